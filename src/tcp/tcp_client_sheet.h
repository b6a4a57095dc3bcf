// What a TCP client worksheet binds: its rows with one item per local element and member, the
// remote name each item travels under, and the tag fields that travel besides the values.
//
// Contract:
// - A row's items keep their addresses while the row lives: the change events and the task's
//   messages point at them. Rows are freed only after their events are disarmed and their
//   waiting messages removed (the task's ExitSheet).
// - Remote naming and the field map read only what they are given and the project settings;
//   a broken [TCPIPFields] section leaves the default fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tcp/client_tag_state.h"
#include "util/tag_address_key.h"

namespace zorvik {

struct TCPClientTagItem {
  TagAddressKey key;  // the element and member; a queued copy may carry a field
  int sheet = 0;
  int row = 0;
};

struct TCPClientRow {
  TagAddressKey localTag;  // tag number 0: the name is not known here
  std::u16string localName;
  std::u16string remoteName;
  bool explicitIndex = false;  // the local name holds "["
  std::vector<std::unique_ptr<TCPClientTagItem>> items;
};

// Calls `visit` (element key, whether it is a class tag itself) for each element and member the
// key covers, in ascending order: one element when the key names one, else 0 to the array size;
// the key's member when it names one, else 0 to the class's member count, where member 0 is the
// class tag itself, which holds no value. False (nothing visited) for an unknown tag or class.
template <typename Visit>
bool ForEachLinkedElement(const TagAddressKey& key, Visit&& visit);

// The row's items, built as the server expands the same request.
void BuildRowItems(TCPClientRow& row, int sheet, int rowNumber);

// How one item's remote name is formed.
struct RemoteNameParts {
  std::u16string_view localName;   // the item's element name (with its field when it has one)
  std::u16string_view remoteName;  // the row's remote-name column
  bool rowElement = false;         // the item's index and member are the row's own
  bool hasField = false;
  int protocol = 1;
};
std::u16string RemoteItemName(const RemoteNameParts& parts);

// Field slots by the core library's field numbers.
inline constexpr int kClientFieldSlots = 79;
struct ClientFieldSlot {
  bool selected = false;
  std::u16string name;
};
using ClientFieldSlots = std::array<ClientFieldSlot, kClientFieldSlots>;
// The twelve default fields, then [TCPIPFields] Count, FieldNameN and FieldStatusN.
ClientFieldSlots ReadClientFieldSlots();
// What a link asks the server for: every selected field with `allFields`, else only quality
// and time stamp; field 16 never.
struct RequestedFields {
  FieldCodes ids;
  std::vector<std::u16string> names;
};
RequestedFields RequestFields(const ClientFieldSlots& slots, bool allFields);
// The 'F' payload: names each ended by LF (protocol 1), or a 16-bit count and archive texts.
std::vector<std::uint8_t> FieldListPayload(const RequestedFields& fields, int protocol);

// Whether an item changed in field `field` travels at all (field 0 always).
bool FieldTravels(const FieldCodes& ids, bool allFields, int field);

}  // namespace zorvik

#include "platform/corelib/corelib_tags.h"
#include "tcp/tag_subscriptions.h"

namespace zorvik {

template <typename Visit>
bool ForEachLinkedElement(const TagAddressKey& key, Visit&& visit) {
  TagElements elements;
  if (!FindTagElements(key, key.index != 0, elements)) return false;
  for (int e = elements.firstElement; e <= elements.lastElement; ++e) {
    for (int m = elements.firstMember; m <= elements.lastMember; ++m) {
      TagAddressKey element = key;
      element.index = static_cast<std::int16_t>(-e);
      element.member = static_cast<std::uint16_t>(m & kMemberMask);
      element.field = 0;
      if (!visit(element, m == 0 && elements.lastMember > 0)) return true;
    }
  }
  return true;
}

}  // namespace zorvik
