// References of one alarm element as the alarm task compares and writes them.
#pragma once

#include "platform/corelib/corelib_tags.h"
#include "util/tag_address_key.h"

namespace zorvik {

// The element without its field.
inline TagAddressKey AlarmElement(const TagAddressKey& key) {
  TagAddressKey element = key;
  element.field = 0;
  return element;
}

// Same tag, array position and class member.
inline bool SameAlarmElement(const TagAddressKey& a, const TagAddressKey& b) {
  return a.tag == b.tag && a.index == b.index && (a.member & kMemberMask) == (b.member & kMemberMask);
}

// A field of the element as the alarm task writes it: the field byte set, the other bits kept.
inline TagAddressKey AlarmTaskField(const TagAddressKey& key, std::uint32_t field) {
  TagAddressKey target = key;
  target.field = static_cast<std::uint16_t>((key.field & ~kFieldMask) | field | kAlarmTaskMark);
  return target;
}

}  // namespace zorvik
