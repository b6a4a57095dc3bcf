// The values OPC UA servers report, into the tags: ordered by time stamp, kept as each item's
// last good value, converted to the item tag's type, arrays spread over tags and bits of
// integers as Boolean items; and the counters, item traces and bad marks of a group.
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/com/bstr.h"
#include "platform/com/safe_array.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_tag_stamps.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// These ids select texts that serve as format strings, so the arguments of each FormatWide call
// must match the placeholders of its text.
constexpr std::uint32_t kArrayNotSupportedText = 657;
constexpr std::uint32_t kInvalidGroupText = 694;
constexpr std::uint32_t kEmptyValueText = 696;
constexpr std::uint32_t kConvertFailedText = 697;
constexpr std::uint32_t kArrayBoundsText = 705;
constexpr std::uint32_t kRestoredText = 707;
constexpr std::uint32_t kCopyFailedText = 709;
constexpr std::uint32_t kElementCopyFailedText = 710;
constexpr std::uint32_t kItemValueText = 735;
constexpr std::uint32_t kItemWriteText = 737;
constexpr std::uint32_t kItemReadText = 739;

constexpr int kOpcDaTraceCategory = 9;
constexpr int kTagNameChars = 1024;
// E_FAIL, traced for a NaN, where no conversion call has supplied an error code.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);

// Changes the quality alone under the database lock; the tag keeps its value.
void SetQualityLocked(const TagAddressKey& tag, std::uint16_t quality, int writer) {
  CVDatabaseLock();
  CVSetQuality(tag, quality, writer);
  CVDatabaseUnlock();
}

// Mended: a 64-bit integer that does not fit 32 bits goes by value as a real rather than
// cut to its low 32 bits.
void NarrowInteger(VARIANT& value) {
  // The number is read into a local first because the members of a VARIANT share storage. As
  // VT_I8, 3000000000 becomes a real; as VT_UI8 it still fits and becomes VT_UI4. A real holds
  // integers exactly up to 2^53 and rounds beyond that.
  if (value.vt == VT_I8) {
    const std::int64_t number = value.llVal;
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
      value.vt = VT_I4;
      value.lVal = static_cast<std::int32_t>(number);
    } else {
      value.vt = VT_R8;
      value.dblVal = static_cast<double>(number);
    }
  } else if (value.vt == VT_UI8) {
    const std::uint64_t number = value.ullVal;
    if (number <= std::numeric_limits<std::uint32_t>::max()) {
      value.vt = VT_UI4;
      value.ulVal = static_cast<std::uint32_t>(number);
    } else {
      value.vt = VT_R8;
      value.dblVal = static_cast<double>(number);
    }
  }
}

// Whether item `row` of the group has not yet traced `fault`; from now on it has.
bool FirstOfFault(UaGroup* group, std::int32_t row, UaValueFault fault) {
  if (group == nullptr || row < 0) return false;
  const std::lock_guard lock(group->m_valuesLock);
  const auto index = static_cast<std::size_t>(row);
  // The list grows on demand, and a zero entry means that the item has traced no fault yet.
  if (group->m_toldFaults.size() <= index) group->m_toldFaults.resize(index + 1, 0);
  // Each fault has its own bit, so an item can trace a matrix fault and a range fault once each.
  std::uint8_t& told = group->m_toldFaults[index];
  if ((told & fault) != 0) return false;
  told = static_cast<std::uint8_t>(told | fault);
  return true;
}

}  // namespace

// Entry point for the library's reports. They are marked as coming from the server, which lets
// them feed the redundancy watchdog, unlike the bad marks of MarkGroupBad.
void COpcUaClientTask::OnDataChange(std::int32_t g, std::int32_t row, UaDataValue* value, std::int32_t traceFlag) {
  AcceptDataChange(g, row, value, traceFlag, true);
}

// Drops outdated reports, settles a pending write, remembers the value if it is good and then
// writes the tags.
void COpcUaClientTask::AcceptDataChange(std::int32_t g, std::int32_t row, UaDataValue* value, std::int32_t traceFlag,
                                        bool fromServer) {
  const GroupCallbackScope inside(*this, g);
  if (!inside || value == nullptr) return;
  Guarded(u"OnDataChange", [&] {
    UaGroup* group = Group(g);
    if (group == nullptr) return;
    UaDataValue accepted = *value;
    // A report without a time stamp is given the current time and skips the age check, so it is
    // not dropped as outdated.
    if (accepted.timeStamp.ticks == 0) {
      accepted.timeStamp = GetSystemTimeAsFileTime();
    } else {
      // Only a report strictly older than the last good value is dropped; an equal stamp passes.
      // Bad values are not stored and so do not move this limit. The lock ends with this block,
      // before StoreLastGoodValue takes the same one.
      const std::lock_guard lock(group->m_valuesLock);
      const auto index = static_cast<std::size_t>(row);
      if (row >= 0 && index < group->m_lastValues.size() && group->m_lastValues[index].value.vt != VT_EMPTY &&
          CompareFileTime(group->m_lastValues[index].timeStamp, accepted.timeStamp) > 0)
        return;
    }
    // Any accepted value confirms a write.
    m_timedRequests.Remove(g, row);
    StoreLastGoodValue(*group, row, accepted);
    ApplyDataChange(g, row, &accepted, traceFlag);
    UaRedundancyGroup* redundancy = group->m_pRedundancyGroup;
    if (fromServer && redundancy != nullptr && redundancy->WatchdogEnabled != 0) redundancy->FeedWatchdog();
  });
}

// Keeps the value that OnRequestTimeout can put back. Values of other quality, empty or null ones
// and arrays of several dimensions leave the stored value as it was.
void COpcUaClientTask::StoreLastGoodValue(UaGroup& group, std::int32_t row, const UaDataValue& value) {
  if (row < 0 || value.quality != kQualityGood || value.value.vt == VT_EMPTY || value.value.vt == VT_NULL) return;
  if ((value.value.vt & VT_ARRAY) != 0 && SafeArrayGetDim(value.value.parray) > 1) return;
  const std::lock_guard lock(group.m_valuesLock);
  const auto index = static_cast<std::size_t>(row);
  // Rows up to this one are created as needed; readers take VT_EMPTY in a row as "no good value
  // yet".
  if (group.m_lastValues.size() <= index) group.m_lastValues.resize(index + 1);
  UaDataValue& last = group.m_lastValues[index];
  VariantClear(&last.value);
  // VariantCopy duplicates strings and arrays, so the stored value does not depend on the
  // library's data.
  VariantCopy(&last.value, &value.value);
  last.quality = kQualityGood;
  last.timeStamp = value.timeStamp;
}

// Gives element i of an array, or the whole value if it is a scalar. The result is initialised
// without being cleared, so the caller must have cleared the previous element, or its string would
// leak.
bool COpcUaClientTask::GetArrayElement(const VARIANT& value, std::int32_t i, VARIANT& out) {
  VariantInit(&out);
  if ((value.vt & VT_ARRAY) == 0) {
    const HRESULT copied = VariantCopy(&out, &value);
    if (Succeeded(copied)) return true;
    Trace(1, 0, FormatWide(LoadResourceString(kCopyFailedText), static_cast<int>(value.vt),
                           static_cast<std::uint32_t>(copied)));
    return false;
  }
  const auto type = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
  // The zeroed extra bytes allow the fixed copy below to take 8 bytes from a smaller element: a
  // 2-byte integer has a 12-byte buffer, and the copy picks up 6 zero bytes after it.
  std::vector<std::uint8_t> element(SafeArrayGetElemsize(value.parray) + 10, 0);
  const HRESULT read = SafeArrayGetElement(value.parray, &i, element.data());
  if (!Succeeded(read)) {
    Trace(1, 0, FormatWide(LoadResourceString(kElementCopyFailedText), static_cast<int>(value.vt),
                           static_cast<std::uint32_t>(read)));
    return false;
  }
  // The raw copy also takes over any string that SafeArrayGetElement allocated; the vector frees
  // just its bytes, and the caller's VariantClear frees the string.
  if (type == VT_VARIANT) {
    std::memcpy(&out, element.data(), sizeof(VARIANT));
  } else {
    out.vt = type;
    std::memcpy(&out.llVal, element.data(), std::min(element.size(), sizeof(out.llVal)));
  }
  return true;
}

// Finds the tag for element i. A plain tag or class member is counted up by the number that ends
// its name; if there is no such number, or no such tag, the element goes to an array index
// instead.
TagAddressKey COpcUaClientTask::ElementTarget(const TagAddressKey& item, std::int32_t i) const {
  if (i == 0) return item;
  int size = -1;
  const bool plain = DBGetTagSize(item.tag, size) != 0 && size == 0;
  if ((item.member & kMemberMask) != 0 || plain) {
    std::vector<char16_t> buffer(kTagNameChars, u'\0');
    DBGetVarName(item, buffer.data(), kTagNameChars);
    const std::u16string name = buffer.data();
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= u'0' && name[digits - 1] <= u'9') --digits;
    if (digits < name.size()) {
      std::u16string number = FormatWide(u"%d", WideAtol(name.substr(digits)) + i);
      // Pads to the old width so that numbered names keep their form: "Tag007" with i = 2 gives
      // "Tag009", while "Tag98" with i = 3 simply grows to "Tag101".
      if (number.size() < name.size() - digits) number.insert(0, name.size() - digits - number.size(), u'0');
      TagAddressKey target;
      if (DBGetVar(target, name.substr(0, digits) + number) != 0) return target;
    }
  }
  TagAddressKey target = item;
  // Fixed array positions are stored as negative indexes, so element 3 is -3.
  if (item.index == 0) target.index = static_cast<std::int16_t>(-i);
  return target;
}

// Writes one value to the item's tag or, for an array, to one target per element. It neither
// checks the age of the value nor stores it; AcceptDataChange does that first, and
// OnRequestTimeout calls here directly to skip it.
void COpcUaClientTask::ApplyDataChange(std::int32_t g, std::int32_t row, const UaDataValue* value,
                                       std::int32_t traceFlag) {
  if (value == nullptr) return;
  if (g < 0 || g >= GroupCount() || row < 0 || row >= GetItemCount(g)) {
    Trace(1, 0, FormatWide(LoadResourceString(kInvalidGroupText), g + 1));
    return;
  }
  const TagAddressKey* tag = GetGroupTagRef(g, kUaTagColumn, row);
  if (tag == nullptr) return;
  const int taskId = GetTaskId();
  auto quality = static_cast<std::uint16_t>(value->quality & 0xFFFF);
  // Quality 0 carries no usable value, so the tag keeps what it has and only its quality changes.
  if (quality == 0) {
    SetQualityLocked(*tag, 0, taskId);
    return;
  }
  VARIANT work;
  VariantInit(&work);
  VariantCopy(&work, &value->value);
  // Frees the working copy on each way out of the method, including the early returns below.
  struct Clear {
    VARIANT& value;
    ~Clear() { VariantClear(&value); }
  } clearWork{work};
  if (work.vt == VT_EMPTY) {
    Trace(1, 0, FormatWide(LoadResourceString(kEmptyValueText), g + 1, row + 1));
    SetQualityLocked(*tag, 0, taskId);
  }
  NarrowInteger(work);
  std::int32_t count = 1;
  if ((work.vt & VT_ARRAY) != 0) {
    if (const std::uint32_t dimensions = SafeArrayGetDim(work.parray); dimensions > 1) {
      if (CVGetLogDebug(kOpcDaTraceCategory) != 0)
        Trace(1, 0, FormatWide(LoadResourceString(kArrayNotSupportedText), g + 1, row + 1));
      // The trace above appears with debug logging for each report; this one appears once per
      // item, so a server that keeps sending matrices does not fill the log.
      if (FirstOfFault(Group(g), row, kFaultMatrix))
        Trace(0, 1, FormatWide(u"Group %d item %d: a value of %u dimensions reaches no tag (only scalars and "
                               u"one-dimensional arrays do); the tag keeps its value",
                               g + 1, row + 1, dimensions));
      return;
    }
    std::int32_t upper = -1;
    // An empty array has the upper bound -1 and ends here without touching a tag.
    if (!Succeeded(SafeArrayGetUBound(work.parray, 1, &upper)) || upper < 0) {
      Trace(1, 0, FormatWide(LoadResourceString(kArrayBoundsText), g + 1, row + 1));
      return;
    }
    // The bound is the last index, so an upper bound of 4 means 5 elements.
    count = upper + 1;
  }
  const UaGroup* group = Group(g);
  // For a bit item the mask selects one bit of the integer: bit 3 gives mask 8, so the value 40
  // writes true and 32 writes false. A mask of 0 means that the value is written whole.
  std::uint32_t mask = 0;
  if (group != nullptr && IsWorksheetGroup(g) && IsBitItem(*group, row)) {
    const auto* addressing = static_cast<const std::int32_t*>(GetHeaderCell(g, kUaBitAddressingField));
    if (addressing != nullptr && *addressing != 0) {
      const std::lock_guard lock(group->m_valuesLock);
      const std::int32_t bit = group->m_itemBits[static_cast<std::size_t>(row)];
      mask = bit < 32 ? 1u << bit : 0u;
    }
  }
  const bool bitItem = mask != 0;
  VARIANT element;
  VariantInit(&element);
  VARIANT converted;
  VariantInit(&converted);
  for (std::int32_t i = 0; i < count; ++i) {
    if (!GetArrayElement(work, i, element)) {
      element.vt = VT_BSTR;
      element.bstrVal = SysAllocString(u"");
      quality = 0;
    }
    const TagAddressKey target = ElementTarget(*tag, i);
    ApplyItemScaling(&element, g, row, false);
    if (traceFlag != 0) IncrementTag(g, kUaReadCounterField);
    // COM's true is -1, and a plain conversion would put -1 into an Integer tag; this makes it 1.
    if (element.vt == VT_BOOL) {
      const bool on = element.boolVal == kVariantTrue;
      element.vt = VT_I4;
      element.lVal = on ? 1 : 0;
    }
    // As the writes below show, 0 is Boolean, 1 Integer and 2 Real, and other types are written as
    // text. A bit item is written as Boolean whatever its tag's type.
    const int type = bitItem ? 0 : CVTypeVar(target);
    if ((element.vt == VT_R8 && std::isnan(element.dblVal)) ||
        (element.vt == VT_R4 && std::isnan(element.fltVal) && type != 2)) {
      Trace(1, 0, FormatWide(LoadResourceString(kConvertFailedText), static_cast<std::uint32_t>(kFail)));
      SetQualityLocked(*tag, 0, taskId);
      VariantClear(&element);
      continue;
    }
    bool written = false;
    bool asText = type != 0 && type != 1 && type != 2;
    if (!asText) {
      // Booleans are converted through a 32-bit integer as well, which gives the bit mask
      // something to work on.
      const VARTYPE numeric = type == 2 ? VT_R8 : VT_I4;
      const HRESULT change = VariantChangeType(&converted, &element, 0, numeric);
      if (change == kDispEOverflow && type == 1) {
        // A number beyond the Integer range (a UInt32 above 2147483647, say) is not cut.
        VARIANT text;
        VariantInit(&text);
        VariantChangeType(&text, &element, 0, VT_BSTR);
        if (FirstOfFault(Group(g), row, kFaultIntegerRange))
          Trace(0, 1, FormatWide(u"Group %d item %d: the value %s is outside the range of its Integer tag; the tag "
                                 u"keeps its value with quality 0",
                                 g + 1, row + 1, std::u16string(text.vt == VT_BSTR ? BstrView(text.bstrVal) : std::u16string_view())));
        VariantClear(&text);
        SetQualityLocked(target, 0, taskId);
        VariantClear(&element);
        continue;
      }
      if (Succeeded(change)) {
        if (type == 2)
          written = CVWriteDoubleEx(target, converted.dblVal, quality, value->timeStamp, taskId) != 0;
        else if (type == 1)
          written = CVWriteIntEx(target, converted.lVal, quality, value->timeStamp, taskId) != 0;
        else
          written = CVWriteBoolEx(target,
                                  bitItem ? (static_cast<std::uint32_t>(converted.lVal) & mask) != 0
                                          : converted.lVal != 0,
                                  quality, value->timeStamp, taskId) != 0;
      } else {
        // A value that does not convert, such as the text "abc" for an Integer tag, is handed over
        // as a string instead. Integer overflow does not get here; it was handled above.
        asText = true;
      }
      VariantClear(&converted);
    }
    VARIANT text;
    VariantInit(&text);
    // The text is made only when it will be traced or written; otherwise the result counts as
    // success and the text stays empty and unused.
    const HRESULT toText = traceFlag != 0 || asText ? VariantChangeType(&text, &element, 0, VT_BSTR) : kSOk;
    if (!Succeeded(toText)) Trace(1, 0, FormatWide(LoadResourceString(kConvertFailedText), static_cast<std::uint32_t>(toText)));
    if (asText && Succeeded(toText)) {
      if (traceFlag != 0) TraceItemValue(g, row, text);
      // A null BSTR is a valid empty string in COM, so it is written as "".
      written = CVWriteStringEx(target, text.bstrVal != nullptr ? text.bstrVal : u"", quality, value->timeStamp,
                                taskId) != 0;
    } else if (!asText && traceFlag != 0 && Succeeded(toText)) {
      TraceItemValue(g, row, text);
    }
    VariantClear(&text);
    if (written) {
      CVDatabaseLock();
      CVSetTimeStampExt(*tag, value->timeStamp, 0, 1, taskId);
      CVDatabaseUnlock();
    }
    // Must come before the next pass, because GetArrayElement initialises the variant again
    // without freeing it.
    VariantClear(&element);
  }
}

// Adds one to the tag named in the given group field, or does nothing if there is none. After
// 2147483647 the count restarts at 0 instead of overflowing. ApplyDataChange calls this from
// inside a group callback, so the scope here can be nested.
void COpcUaClientTask::IncrementTag(std::int32_t g, int field) {
  const GroupCallbackScope inside(*this, g);
  if (!inside) return;
  Guarded(u"IncrementTag", [&] {
    const TagAddressKey* counter = GetGroupTagRef(g, field);
    if (counter == nullptr) return;
    const std::int32_t count = CVReadInt(*counter);
    CVWriteInt(*counter, count >= std::numeric_limits<std::int32_t>::max() ? 0 : count + 1, GetTaskId());
  });
}

void COpcUaClientTask::OnReadComplete(std::int32_t g) { IncrementTag(g, kUaReadCounterField); }

void COpcUaClientTask::OnWriteComplete(std::int32_t g) { IncrementTag(g, kUaWriteCounterField); }

// Sends a default-constructed value for each row along the same path as a report. It is not marked
// as coming from the server, so losing a group does not feed the watchdog, and trace flag 0 leaves
// the read counter alone.
void COpcUaClientTask::MarkGroupBad(std::int32_t g) {
  if (!IsWorksheetGroup(g)) return;
  const int count = GetItemCount(g);
  for (int row = 0; row < count; ++row) {
    UaDataValue bad;
    AcceptDataChange(g, row, &bad, 0, false);
  }
}

// Puts an item's last good value back into its tag when a timed request runs out. Without a stored
// good value the tag is left as it is.
void COpcUaClientTask::OnRequestTimeout(std::int32_t g, std::int32_t row) {
  UaGroup* group = Group(g);
  if (group == nullptr || row < 0) return;
  UaDataValue last;
  {
    // The value is copied out and the lock released before ApplyDataChange, which takes the same
    // lock for bit items.
    const std::lock_guard lock(group->m_valuesLock);
    const auto index = static_cast<std::size_t>(row);
    if (index >= group->m_lastValues.size() || group->m_lastValues[index].value.vt == VT_EMPTY) return;
    last.quality = kQualityGood;
    last.timeStamp = group->m_lastValues[index].timeStamp;
    VariantCopy(&last.value, &group->m_lastValues[index].value);
  }
  Trace(1, 0, FormatWide(LoadResourceString(kRestoredText), g + 1, row + 1));
  ApplyDataChange(g, row, &last, 0);
  VariantClear(&last.value);
}

// --- Item traces ------------------------------------------------------------------------------

std::u16string COpcUaClientTask::ItemTagName(std::int32_t g, std::int32_t row) const {
  // Without a tag the name is empty, and the trace methods below then write nothing.
  const TagAddressKey* tag = GetGroupTagRef(g, kUaTagColumn, row);
  if (tag == nullptr) return {};
  std::vector<char16_t> name(kTagNameChars, u'\0');
  DBGetVarName(*tag, name.data(), kTagNameChars);
  return name.data();
}

void COpcUaClientTask::TraceItemValue(std::int32_t g, std::int32_t row, const VARIANT& text) {
  const std::u16string name = ItemTagName(g, row);
  if (name.empty()) return;
  Trace(1, 2, FormatWide(LoadResourceString(kItemValueText), g + 1, row + 1, name, GetGroupText(g, kUaNodeColumn, row),
                         std::u16string_view(text.vt == VT_BSTR && text.bstrVal != nullptr ? text.bstrVal : u"")));
}

// Shared by the read and write traces, which differ in text and level. A bad status is traced with
// severity 0, another with 2; without a status nothing is traced.
void COpcUaClientTask::TraceItemResult(std::uint32_t textId, int level, std::int32_t g, std::int32_t row,
                                       UaStatus* status, const char16_t* valueText) {
  if (status == nullptr) return;
  const std::u16string name = ItemTagName(g, row);
  if (name.empty()) return;
  std::u16string statusText;
  status->GetText(statusText);
  const bool bad = status->IsBad();
  Trace(level, bad ? 0 : 2,
        FormatWide(LoadResourceString(textId), g + 1, row + 1, name, GetGroupText(g, kUaNodeColumn, row),
                   std::u16string_view(valueText != nullptr ? valueText : u""), statusText));
}

void COpcUaClientTask::TraceItemRead(std::int32_t g, std::int32_t row, UaStatus* status, const char16_t* valueText) {
  TraceItemResult(kItemReadText, 2, g, row, status, valueText);
}

void COpcUaClientTask::TraceItemWrite(std::int32_t g, std::int32_t row, UaStatus* status, const char16_t* valueText) {
  TraceItemResult(kItemWriteText, 3, g, row, status, valueText);
}

}  // namespace zorvik::opcua
