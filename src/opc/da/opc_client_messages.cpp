// The task's messages: a changed tag written to its item (1024, or 1434 with the value the
// change carried), a group set up again (1025), its state brought in line with the worksheet
// (1026-1028), a refresh from the device (1029), the items of the open screens (1030) and a
// row whose item IDs changed (1032).
#include <memory>

#include "core/resource_strings.h"
#include "opc/da/opc_client_sheet_layout.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "platform/win/locale_info.h"

namespace zorvik {
using namespace opc_sheet;

namespace {

// Carries out the messages sent to the task. Both write messages end in SendWrite: WriteItem reads
// the tag's present value, WriteItemState unpacks the record that came with the message, and both
// first pass IsWritable and CanWrite. SendWrite scales and converts the text and writes that one
// item. The state and refresh handlers take a reference on an interface around their calls to the
// server, and group data is looked up again after such calls. Failures go to the group's status
// and to the trace.
constexpr std::uint32_t kScreenItemsTimeText = 292;
constexpr std::uint32_t kRefreshOkText = 293;
constexpr std::uint32_t kWritingTagText = 294;
constexpr std::uint32_t kGroupStateRevisedRateText = 303;
constexpr std::uint32_t kNoAsyncIoText = 325;
constexpr std::uint32_t kRefreshFailedText = 326;
constexpr std::uint32_t kNoStateMgtText = 329;
constexpr std::uint32_t kGetStateFailedText = 330;
constexpr std::uint32_t kGroupStateSetFailedText = 331;
constexpr std::uint32_t kConversionFailedText = 441;
constexpr int kTagNameSize = 1024;
constexpr int kTagTextSize = 1025;
constexpr char16_t kSeparatorLine[] = u"OPCClient:-------------------------------";

void TraceAlways(std::uint32_t id, const std::vector<FormatArg>& args) {
  CVTrace(FormatWideArgs(LoadResourceString(id), args));
}

// The canonical types that take the text as a 32-bit integer (VT_I2, VT_I4, VT_BOOL, VT_I1 to
// VT_UINT).
bool TakesInteger(VARTYPE type) {
  // Other types, such as VT_R8, skip the integer step in SendWrite and are converted straight from
  // the text.
  return type == VT_I2 || type == VT_I4 || type == VT_BOOL || (type >= VT_I1 && type <= VT_UINT);
}

// A Real tag's text with the user's decimal separator for its first '.'.
void UseUserSeparator(const TagAddressKey& tag, std::u16string& text) {
  // VariantChangeType reads numbers by the user's locale, so where the separator is a comma "2.5"
  // has to become "2,5" before the conversion. Tags of other types keep their text, in which a '.'
  // may be just a character.
  if (CVTypeVar(tag) != static_cast<int>(TagType::Real)) return;
  if (const std::size_t at = text.find(u'.'); at != std::u16string::npos) text[at] = UserDecimalSeparator().front();
}

}  // namespace

// The texts of the two write paths.
struct OpcWriteTexts {
  std::uint32_t noSyncIo;
  std::uint32_t value;
  // callFailed is for a Write that failed as a whole, itemFailed for a call that went through but
  // whose error array refuses the item.
  std::uint32_t callFailed;
  std::uint32_t itemFailed;
  bool itemFailedNamesError;  // the item's error comes first in itemFailed
  std::uint32_t done;
};

namespace {
// The flag has to match the arguments of the itemFailed text: 297 is given group and item, 301 the
// error, group and item.
constexpr OpcWriteTexts kTagWriteTexts{327, 295, 296, 297, false, 298};
constexpr OpcWriteTexts kStateWriteTexts{328, 299, 300, 301, true, 302};
}  // namespace

std::intptr_t COPCClientTask::TaskProc(std::intptr_t sender, std::uint32_t messageId, std::uint16_t wParam,
                                       std::intptr_t lParam) {
  switch (messageId) {
    case UM_OPC_WRITE_ITEM:
      WriteItem(sender, wParam, lParam);
      break;
    case UM_OPC_WRITE_ITEM_STATE:
      WriteItemState(sender, lParam);
      break;
    case UM_OPC_REINIT_GROUP:
      // This message counts groups from one, so wParam 1 is group 0; the other messages here pass
      // the index from zero.
      ReinitGroup(static_cast<int>(wParam) - 1);
      break;
    // The three IDs share one handler, because ChangeGroupState compares the active flag, rate and
    // deadband together.
    case UM_OPC_GROUP_STATE:
    case UM_OPC_GROUP_STATE + 1:
    case UM_OPC_GROUP_STATE + 2:
      ChangeGroupState(wParam);
      break;
    case UM_OPC_REFRESH_GROUP:
      RefreshGroup(wParam);
      break;
    case UM_OPC_SCREEN_ITEMS_UPDATE:
      ScreenItemsUpdate();
      break;
    case UM_OPC_ITEM_NAME_CHANGED:
      ReloadRowItems(wParam, lParam);
      break;
    default:
      break;
  }
  return 1;
}

bool COPCClientTask::IsGroupDisabled(const OpcClientGroup& group) const { return CellNumber(group.disable) != 0.0; }

bool COPCClientTask::IsServerPresent(const OpcClientGroup& group) const { return m_servers.contains(group.serverKey); }

// ResetItem clears `valid`, so an item that was refused or taken off the server is not written.
bool COPCClientTask::IsWritable(int g, int i) {
  const OpcClientGroup& group = Group(g);
  return !IsGroupDisabled(group) && Item(g, i).valid && IsServerPresent(group);
}

// Traces as well as tests, so callers ask IsWritable first; otherwise writes that are skipped
// would still leave lines in the log.
bool COPCClientTask::CanWrite(int g, const OpcWriteTexts& texts) {
  if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(kSeparatorLine);
  if (Group(g).pSyncIO != nullptr) return true;
  TraceOpc(texts.noSyncIo, {g + 1});
  return false;
}

void COPCClientTask::WriteItem(std::intptr_t sender, int g, std::intptr_t i) {
  // A change made by this task itself is dropped, so a value it stored in a tag is not sent back
  // to the server.
  if (sender == GetTaskId() || ItemCount(g) == 0 || GroupItems(g).empty()) return;
  // Called for its range check alone, on the full-width index, before the cast to int could cut
  // it.
  CheckedAt(GroupItems(g), i, "item");
  const int item = static_cast<int>(i);
  if (!IsWritable(g, item) || !CanWrite(g, kTagWriteTexts)) return;
  const TagAddressKey tag = Item(g, item).tag;
  TraceOpc(kWritingTagText, {TagName(tag, kTagNameSize)});
  std::vector<char16_t> buffer(kTagTextSize, u'\0');
  // Reads what the tag holds now, not what it held when the message was sent: after quick changes
  // to 5 and then 6, both messages may write 6. WriteItemState sends the value that its change
  // carried.
  CVReadString(tag, buffer.data(), kTagTextSize);
  std::u16string text = buffer.data();
  UseUserSeparator(tag, text);
  SendWrite(g, item, text, kTagWriteTexts);
}

void COPCClientTask::WriteItemState(std::intptr_t sender, std::intptr_t block) {
  if (block == 0) return;
  // The copy is this task's whatever the message turns out to be.
  MathValue value;
  std::uint32_t identity = 0;
  {
    // Takes over the record and frees it at the end of this block, so none of the returns below
    // can leak it.
    const std::unique_ptr<WriteStateRecord> record(reinterpret_cast<WriteStateRecord*>(block));
    value = record->value;
    identity = record->identity;
  }
  // The low 16 bits are the group and the high 16 the item: 0x00030001 is item 3 of group 1.
  const int g = static_cast<int>(identity & 0xFFFFu);
  const int i = static_cast<int>(identity >> 16);
  if (g >= GetSheetCountLoaded() + m_virtualGroupCount || static_cast<std::size_t>(g) >= m_groups.size()) return;
  if (i >= ItemCount(g) || static_cast<std::size_t>(i) >= GroupItems(g).size()) return;
  if (value.type == kNoValue || sender == GetTaskId() || !IsWritable(g, i)) return;
  if (!CanWrite(g, kStateWriteTexts)) return;
  std::vector<char16_t> buffer(kMathTextSize, u'\0');
  MTGetString(buffer.data(), value, kMathTextSize);
  std::u16string text = buffer.data();
  UseUserSeparator(Item(g, i).tag, text);
  SendWrite(g, i, text, kStateWriteTexts);
}

// The text becomes a BSTR, is scaled, turned back into text and then into the item's canonical
// type. `value` owns what it holds, so each way out has to clear it.
void COPCClientTask::SendWrite(int g, int i, const std::u16string& text, const OpcWriteTexts& texts) {
  const std::u16string name = TagName(Item(g, i).tag, kTagNameSize);
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
  TraceOpc(texts.value, {name, text});
  ScaleValue(value, g, i, true);
  // Makes a BSTR again of whatever type ScaleValue left, since the integer step below reads one.
  bool converted = Succeeded(VariantChangeType(&value, &value, 0, VT_BSTR));
  const VARTYPE canonical = Item(g, i).canonicalType;
  if (converted && TakesInteger(canonical)) {
    const std::int32_t number = WideAtol(BstrView(value.bstrVal));
    // The string is freed before the number takes its place, or its pointer would be lost. For a
    // VT_BOOL item, the text "1" becomes VT_I4 1 here and VARIANT_TRUE in the conversion below.
    VariantClear(&value);
    value.vt = VT_I4;
    value.lVal = number;
  }
  // VT_EMPTY names no type to convert to, so the value is sent as it stands.
  if (converted && canonical != VT_EMPTY) converted = Succeeded(VariantChangeType(&value, &value, 0, canonical));
  if (!converted) {
    TraceOpc(kConversionFailedText, {name, text});
    VariantClear(&value);
    return;
  }
  if (Group(g).readBeforeWrite != 0) ReadSingleItem(&Item(g, i), g, i);
  // The read may have let the server's calls in: the group is looked up again.
  IOPCSyncIO* syncIo = Group(g).pSyncIO;
  if (syncIo == nullptr) {
    VariantClear(&value);
    return;
  }
  OPCHANDLE handle = Item(g, i).hServer;
  HRESULT* errors = nullptr;
  // Calls may come in while the server works and could release the group's pointer; this reference
  // keeps the interface alive until Write returns.
  syncIo->AddRef();
  HRESULT result = syncIo->Write(1, &handle, &value, &errors);
  syncIo->Release();
  // A server that answers success without its error array has answered nothing.
  if (Succeeded(result) && errors == nullptr) result = kEPointer;
  if (Failed(result)) {
    WriteStatus(Group(g), result);
    TraceOpc(texts.callFailed, {g + 1, i + 1});
  } else {
    if (Failed(errors[0])) {
      WriteStatus(Group(g), errors[0]);
      if (texts.itemFailedNamesError)
        TraceOpc(texts.itemFailed, {static_cast<std::uint32_t>(errors[0]), g + 1, i + 1});
      else
        TraceOpc(texts.itemFailed, {g + 1, i + 1});
    } else {
      TraceOpc(texts.done);
    }
    // Also runs when the server refused the item, but not when the whole call failed.
    if (Group(g).readAfterWrite != 0) ReadSingleItem(&Item(g, i), g, i);
  }
  FreeTaskMemory(errors);
  VariantClear(&value);
}

void COPCClientTask::ReinitGroup(int g) {
  // An index at or past the loaded sheets has nothing set up to take down, so it goes straight to
  // InitSheet.
  if (g < GetSheetCountLoaded()) ExitSheet(g);
  InitSheet(g);
  // A start offers on-screen-only items too, so the open screens have to be matched again
  // afterwards.
  RequestScreenItemsUpdate();
}

void COPCClientTask::ChangeGroupState(int g) {
  IOPCGroupStateMgt* stateMgt = Group(g).pGroupStateMgt;
  if (stateMgt == nullptr) {
    TraceAlways(kNoStateMgtText, {g + 1});
    return;
  }
  OpcGroupState state;
  stateMgt->AddRef();
  HRESULT result = GetGroupState(*stateMgt, state);
  if (Failed(result)) {
    stateMgt->Release();
    WriteStatus(Group(g), result);
    TraceAlways(kGetStateFailedText, {g + 1});
    return;
  }
  const OpcClientGroup& group = Group(g);
  // Starts from the state the server reported, so fields the worksheet does not set go back
  // unchanged.
  OpcGroupState wanted = state;
  wanted.active = IsGroupDisabled(group) ? 0 : 1;
  wanted.rate = CellRate(group.updateRate);
  wanted.deadband = CellDeadband(group.deadband);
  // Any non-zero `active` counts as 1 before the comparison, so a server that reports true as
  // another number causes no needless SetState.
  if ((state.active != 0 ? 1 : 0) == wanted.active && state.rate == wanted.rate && state.deadband == wanted.deadband) {
    stateMgt->Release();
    return;
  }
  // The server may grant another rate than the one asked for: with 100 wanted and 250 granted,
  // both numbers are traced.
  std::uint32_t revisedRate = 0;
  result = SetGroupState(*stateMgt, wanted, revisedRate);
  stateMgt->Release();
  // A failed call revised nothing: its rate is not reported as the server's.
  if (Succeeded(result) && revisedRate != wanted.rate) TraceAlways(kGroupStateRevisedRateText, {wanted.rate, revisedRate, g + 1});
  if (Failed(result)) {
    WriteStatus(Group(g), result);
    TraceAlways(kGroupStateSetFailedText, {g + 1});
  }
}

void COPCClientTask::RefreshGroup(int g) {
  OpcClientGroup& group = MutableGroup(g);
  if (!group.serverProgId.has_value()) return;
  // Taken before the checks below, so a request for a disabled group moves the tick too.
  m_lastPollTick = TickCount();
  if (IsGroupDisabled(group) || !IsServerPresent(group)) return;
  CVTrace(kSeparatorLine);
  if (group.pAsyncIO == nullptr && group.pAsyncIO2 == nullptr) {
    TraceAlways(kNoAsyncIoText, {g + 1});
    return;
  }
  HRESULT result = kSOk;
  if (IOPCAsyncIO* asyncIo = group.pAsyncIO; asyncIo != nullptr) {
    std::uint32_t transactionId = 0;
    asyncIo->AddRef();
    result = asyncIo->Refresh(group.adviseConnection, OPC_DS_DEVICE, &transactionId);
    asyncIo->Release();
  }
  // The group is looked up again after the call above. If it has both interfaces, the result of
  // this second refresh is the one reported.
  if (IOPCAsyncIO2* asyncIo2 = MutableGroup(g).pAsyncIO2; asyncIo2 != nullptr) {
    // The reply may come during the call: the group waits for it from before.
    MutableGroup(g).refreshTransaction = kRefreshTransactionId;
    std::uint32_t cancelId = 0;
    asyncIo2->AddRef();
    result = asyncIo2->Refresh2(OPC_DS_DEVICE, kRefreshTransactionId, &cancelId);
    asyncIo2->Release();
    OpcClientGroup& after = MutableGroup(g);
    after.refreshCancelId = cancelId;
    // No reply comes to a refused refresh.
    if (Failed(result)) after.refreshTransaction = 0;
  }
  // A success code other than S_OK is neither stored nor traced.
  if (Failed(result)) {
    WriteStatus(Group(g), result);
    TraceAlways(kRefreshFailedText, {g + 1});
  } else if (result == kSOk) {
    TraceAlways(kRefreshOkText, {});
  }
}

void COPCClientTask::ScreenItemsUpdate() {
  const std::uint32_t start = TickCount();
  UpdateItemStates();
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 32.
  TraceOpc(kScreenItemsTimeText, {static_cast<std::int32_t>(TickCount() - start)});
}

}  // namespace zorvik
