// Values from the OPC servers into tags: the scaling in both directions, the text a received
// value gives its tag, the test for a write that waits, and the single read of one item.
#include "core/resource_strings.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/locale_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Turns values from an OPC server into tag text and scales numbers in both directions.
// ReadSingleItem runs the whole path: a synchronous read, ValueToText with ScaleValue inside it,
// then a store unless IsWriteWaiting finds a write from elsewhere. The checks of client handle and
// transaction id decide whether a server's data belongs to a known item and an expected reply.
constexpr std::uint32_t kReadTextFormat = 516;
constexpr std::uint32_t kReadFailedText = 517;
constexpr std::uint32_t kReadEmptyText = 656;
constexpr std::uint32_t kInvalidClientHandleText = 662;
constexpr std::uint32_t kInvalidTransactionText = 664;
constexpr int kLocaleBufferSize = 63;
constexpr int kReadTagNameSize = 256;
constexpr int kStoreMessagePriority = 2;

VARTYPE TargetTypeOf(int tagType) {
  switch (static_cast<TagType>(tagType)) {
    case TagType::Boolean:
      return VT_BOOL;
    case TagType::Integer:
      return VT_I4;
    case TagType::Real:
      return VT_R8;
    default:
      return VT_BSTR;
  }
}

char16_t UserDecimalCharacter() {
  char16_t separator[kLocaleBufferSize] = {};
  return GetLocaleInfo(kLocaleUserDefault, kLocaleSDecimal, separator, kLocaleBufferSize) > 0 ? separator[0] : u'.';
}

}  // namespace

std::u16string COPCClientTask::TagName(const TagAddressKey& tag, int size) {
  std::vector<char16_t> name(static_cast<std::size_t>(size), u'\0');
  DBGetVarName(tag, name.data(), size);
  return name.data();
}

// Reading divides by the factor, then adds the offset; writing undoes this in reverse order. With
// factor 2 and offset 1 a received 10 becomes 10 / 2 + 1 = 6, and a written 6 becomes (6 - 1) * 2
// = 10. A factor or offset of 0 leaves its step out, so nothing is divided by 0. If a conversion
// fails, the caller gets the original value and type back.
void COPCClientTask::ScaleValue(VARIANT& value, int g, int i, bool write) {
  // A negative group passes this signed comparison and fails in CheckedAt instead.
  if (g >= static_cast<int>(m_groupItems.size())) return;
  const std::vector<OpcClientItem>& items = CheckedAt(m_groupItems, g, "group");
  if (items.empty()) return;
  const OpcClientItem& item = CheckedAt(items, i, "item");
  if (item.scaleFactor == 0 && item.scaleOffset == 0) return;
  const VARTYPE target = TargetTypeOf(CVTypeVar(item.tag));
  VARIANT saved;
  // VariantChangeType works in place, so the original must be kept: 5e9 / 0.001 does not fit a
  // 32-bit Integer tag, and by then `value` is already a VT_R8.
  VariantCopy(&saved, &value);
  bool converted = Succeeded(VariantChangeType(&value, &value, 0, VT_R8));
  if (converted) {
    if (write) {
      if (item.scaleOffset != 0) value.dblVal -= item.scaleOffset;
      if (item.scaleFactor != 0) value.dblVal *= item.scaleFactor;
    } else {
      if (item.scaleFactor != 0) value.dblVal /= item.scaleFactor;
      if (item.scaleOffset != 0) value.dblVal += item.scaleOffset;
    }
    converted = Succeeded(VariantChangeType(&value, &value, 0, target));
  }
  if (!converted) {
    VariantClear(&value);
    value = saved;  // the saved copy's text or array goes over to `value`
    return;
  }
  VariantClear(&saved);
}

// No text means that nothing may be stored: an array or a failed conversion. VT_EMPTY gives an
// empty text instead, so a caller that counts it as bad tests for it first, as ReadSingleItem
// does. Texts are not scaled.
std::optional<std::u16string> COPCClientTask::ValueToText(const VARIANT& value, int g, int i, bool traceAlways) {
  const auto trace = [&](const std::u16string& text) {
    if (traceAlways || CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(text);
  };
  if ((value.vt & VT_ARRAY) != 0) {
    trace(FormatWide(u"OPCClient: Array is not supported (Group: %d, item %d)", g + 1, i + 1));
    return std::nullopt;
  }
  std::u16string text;
  if (value.vt == VT_BSTR) {
    text = BstrView(value.bstrVal);
  } else if (value.vt != VT_EMPTY) {
    VARIANT copy;
    VariantCopy(&copy, &value);
    // VARIANT_TRUE is -1; the tag's text is to be 1.
    if (copy.vt == VT_BOOL && copy.boolVal == kVariantTrue) copy.boolVal = 1;
    ScaleValue(copy, g, i, false);
    const HRESULT converted = VariantChangeType(&copy, &copy, 0, VT_BSTR);
    if (Failed(converted)) {
      VariantClear(&copy);
      trace(FormatWide(u"OPCClient: Couldn't convert to string (Group: %d, item %d)", g + 1, i + 1));
      return std::nullopt;
    }
    text = BstrView(copy.bstrVal);
    VariantClear(&copy);
  }
  if (text.size() > kMaxValueText) text.resize(kMaxValueText);
  const TagAddressKey& tag = CheckedAt(CheckedAt(m_groupItems, g, "group"), i, "item").tag;
  if (CVTypeVar(tag) == static_cast<int>(TagType::Real)) {
    if (CVGetLogDebug(kOpcTraceCategory) != 0)
      CVTrace(FormatWide(u"OPCClient: Tag type is real. Value(no conversion): %s!", text));
    // The conversion to text follows the user's locale, so 12.5 may stand here as 12,5.
    const char16_t separator = UserDecimalCharacter();
    if (const std::size_t at = text.find(separator); separator != u'.' && at != std::u16string::npos) text[at] = u'.';
  }
  return text;
}

bool COPCClientTask::IsWriteWaiting(int g, int i) {
  const int taskId = GetTaskId();
  TaskMessage write;
  // The search needs the same message that a write of this item posts, with the group in wParam
  // and the item in lParam.
  CVMakeMessage(write, taskId, UM_OPC_WRITE_ITEM, static_cast<std::uint16_t>(g), i, kStoreMessagePriority,
                MainWindow());
  // The task's own writes come back as tag changes: those are echoes, not writes on their way.
  if (CVFindMessageNotFrom(write, taskId, taskId) != 0) return true;
  if (m_driverAndOpc == 0) return false;
  // This second form of a write is known by its record's address, so m_writeStates must not be
  // reallocated while tags are armed with it.
  WriteStateRecord& record = CheckedAt(CheckedAt(m_writeStates, g, "group"), i, "item");
  TaskMessage state;
  CVMakeMessage(state, taskId, UM_OPC_WRITE_ITEM_STATE, 0, reinterpret_cast<std::intptr_t>(&record),
                kStoreMessagePriority, MainWindow());
  return CVFindMessageNotFrom(state, taskId, taskId) != 0;
}

// The group is in the low 16 bits and the item in the high 16: 0x90000 is group 0, item 9. Both
// outputs are set even when the answer is false and may then be out of range.
bool COPCClientTask::FindItemByClientHandle(OPCHANDLE handle, int& g, int& i) const {
  g = static_cast<int>(handle & 0xFFFFu);
  i = static_cast<int>(handle >> 16);
  if (static_cast<std::size_t>(g) < m_groupItems.size()) {
    const std::vector<OpcClientItem>& items = m_groupItems[static_cast<std::size_t>(g)];
    if (static_cast<std::size_t>(i) < items.size() && items[static_cast<std::size_t>(i)].valid) return true;
  }
  if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(FormatWide(LoadResourceString(kInvalidClientHandleText), handle));
  return false;
}

// Id 0 is an ordinary change. A match clears the waiting id, so one refresh lets one reply
// through; a mismatch leaves it waiting.
bool COPCClientTask::CheckRefreshTransaction(std::uint32_t transactionId, int g) {
  if (transactionId == 0) return true;
  OpcClientGroup& group = CheckedAt(m_groups, g, "group");
  if (group.refreshTransaction != 0 && transactionId == group.refreshTransaction) {
    group.refreshTransaction = 0;
    return true;
  }
  if (CVGetLogDebug(kOpcTraceCategory) != 0)
    CVTrace(FormatWide(LoadResourceString(kInvalidTransactionText), transactionId));
  return false;
}

void COPCClientTask::ReadSingleItem(OpcClientItem* item, int g, int i) {
  OpcClientGroup& group = CheckedAt(m_groups, g, "group");
  if (item == nullptr || group.pSyncIO == nullptr) return;
  const int taskId = GetTaskId();
  OPCHANDLE handle = item->hServer;
  OPCITEMSTATE* states = nullptr;
  HRESULT* errors = nullptr;
  HRESULT result = group.pSyncIO->Read(OPC_DS_CACHE, 1, &handle, &states, &errors);
  // A server that answers success without its arrays has answered nothing.
  if (Succeeded(result) && (states == nullptr || errors == nullptr)) result = kEPointer;
  const auto markBad = [&] { CVSetQuality(item->tag, 0, taskId); };
  // The variant may own a text or an array, so it is cleared before the memory around it goes.
  const auto freeState = [&] {
    if (states != nullptr) VariantClear(&states->vDataValue);
    FreeTaskMemory(states);
  };
  if (Failed(result) || Failed(errors[0])) {
    const HRESULT code = Failed(result) ? result : errors[0];
    freeState();
    const std::u16string text = LoadResourceString(kReadFailedText);
    if (group.HasStatusTag()) CVWriteInt(group.statusTag, code, taskId);
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(text);
    markBad();
    FreeTaskMemory(errors);
    return;
  }
  FreeTaskMemory(errors);
  // This refers into the server's memory, so freeState must come after the last use of value,
  // quality and time stamp.
  const VARIANT& value = states->vDataValue;
  if (value.vt == VT_EMPTY) {
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(LoadResourceString(kReadEmptyText));
    freeState();
    markBad();
    return;
  }
  const std::optional<std::u16string> text = ValueToText(value, g, i, false);
  if (!text) {
    freeState();
    markBad();
    return;
  }
  if (CVGetLogDebug(kOpcTraceCategory) != 0) {
    SystemTime time;
    FileTimeToSystemTime(states->ftTimeStamp, time);
    CVTrace(FormatWide(LoadResourceString(kReadTextFormat), TagName(item->tag, kReadTagNameSize), *text,
                       states->wQuality, time.wMonth, time.wDay, time.wYear, time.wHour, time.wMinute, time.wSecond,
                       time.wMilliseconds));
  }
  // A waiting write wins over the value just read. Passing taskId as the writer lets
  // IsWriteWaiting tell the echo of this store from a user's write.
  if (!IsWriteWaiting(g, i)) CVWriteStringEx(item->tag, *text, states->wQuality, states->ftTimeStamp, taskId);
  freeState();
}

}  // namespace zorvik
