/*
 * Receives the data that OPC DA servers send, as 2.0 callbacks or 1.0 streams, and writes it to
 * the tags. Each sink of COPCCmdTarget checks the call and borrows the current task through
 * OpcCallbackTarget::Use; without a task the data is dropped. For a single-threaded task the
 * values are stored at once, while for a multithreaded one they are copied into OpcHeldData and
 * handed to the task, and StoreHeldData leads them to the same storing functions. Open must come
 * before the data can find a task, and Close waits for the callbacks still using it.
 */
#include "opc/da/opc_cmd_target.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/resource_strings.h"
#include "opc/da/opc_client_task.h"
#include "platform/com/opc_stream.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kInvalidGroupText = 663;
constexpr std::uint32_t kServerErrorText = 665;
constexpr std::uint32_t kEmptyValueText = 666;
constexpr std::uint32_t kValueText = 667;
constexpr int kTagNameSize = 1024;
// In an OPC quality word the upper byte is left to the vendor. Masking turns 0x01C0 into 0xC0,
// which is plain good quality.
constexpr std::uint16_t kLowQualityBits = 0xFF;

// Suits fixed texts. Callers that have to format a text test the category themselves first,
// because the argument would be built before this check.
void TraceOpc(std::u16string_view text) {
  if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(text);
}

// The value line of a stored value (string 667), with the low 8 quality bits.
void TraceValue(const TagAddressKey& tag, const std::u16string& text, std::uint16_t quality, FileTime timeStamp) {
  // Tested first so that the time conversion and the tag name lookup cost nothing while tracing is
  // off.
  if (CVGetLogDebug(kOpcTraceCategory) == 0) return;
  SystemTime time;
  FileTimeToSystemTime(timeStamp, time);
  CVTrace(FormatWide(LoadResourceString(kValueText), COPCClientTask::TagName(tag, kTagNameSize), text,
                     quality & kLowQualityBits, time.wMonth, time.wDay, time.wYear, time.wHour, time.wMinute,
                     time.wSecond, time.wMilliseconds));
}

// A server's array that the count says holds values must be there.
template <typename T>
const T* Entries(const T* array, std::uint32_t count, const char* what) {
  // A null array is accepted with a count of 0. With a count of 3 it throws, and in a 2.0 callback
  // Guarded turns that into E_FAIL for the server.
  if (array == nullptr && count > 0) throw CInvalidArgException(std::string("the server passed no ") + what);
  return array;
}

// Runs a data callback's work: S_OK, or E_FAIL with `failure` traced when it throws.
template <typename Work>
HRESULT Guarded(std::u16string_view failure, Work work) {
  // A C++ exception must not cross a COM call into the server, so everything is caught here,
  // whatever its type.
  try {
    work();
    return kSOk;
  } catch (...) {
    CVTraceDebug(failure);
    return kEFail;
  }
}

// One state serves all callback targets. The running field counts the live Use objects that got a
// task, and both it and the task pointer are touched only under the lock.
struct CallbackTargetState {
  std::mutex lock;
  std::condition_variable idle;
  COPCClientTask* task = nullptr;
  int running = 0;
};

CallbackTargetState& TargetState() {
  // Built on the first call, which the language makes safe even when several threads arrive
  // together.
  static CallbackTargetState state;
  return state;
}

}  // namespace

void OpcCallbackTarget::Open(COPCClientTask* task) {
  CallbackTargetState& state = TargetState();
  const std::lock_guard guard(state.lock);
  state.task = task;
}

// Ends the lending of the task and returns only when no callback uses it any more. A thread that
// holds a Use itself must not call this, as the count could then never reach zero.
void OpcCallbackTarget::Close(const COPCClientTask* task) {
  CallbackTargetState& state = TargetState();
  std::unique_lock guard(state.lock);
  // Another task may have been opened meanwhile, and a late Close of the old one must not take it
  // away.
  if (state.task != task) return;
  // Cleared before the wait, so no new Use can get the task and the count can only fall. The wait
  // releases the lock, which the ending Uses need.
  state.task = nullptr;
  state.idle.wait(guard, [&] { return state.running == 0; });
}

OpcCallbackTarget::Use::Use() {
  CallbackTargetState& state = TargetState();
  const std::lock_guard guard(state.lock);
  // Pointer and count are taken under one lock. Otherwise Close could return between the two steps
  // and leave the callback with a task that is already gone.
  m_task = state.task;
  if (m_task != nullptr) ++state.running;
}

OpcCallbackTarget::Use::~Use() {
  // A Use that found no task was never counted, so it must not count down.
  if (m_task == nullptr) return;
  CallbackTargetState& state = TargetState();
  const std::lock_guard guard(state.lock);
  if (--state.running == 0) state.idle.notify_all();
}

COPCCmdTarget::COPCCmdTarget(std::u16string progIdText, std::u16string nodeNameText)
    : progId(std::move(progIdText)), nodeName(std::move(nodeNameText)) {
  // The sinks are members of this object, so the registered pointers are good only as long as the
  // object lives.
  AddInterface(InterfaceId<IAdviseSink>::value, &m_xAdviseSink);
  AddInterface(InterfaceId<IOPCDataCallback>::value, &m_xOPCDataCallback);
}

COPCCmdTarget::~COPCCmdTarget() {
  // The object owns one reference to each of these interfaces, and a null pointer means there is
  // none to give back.
  if (pClassFactory != nullptr) pClassFactory->Release();
  if (pInstance != nullptr) pInstance->Release();
  if (pServer != nullptr) pServer->Release();
}

// --- OPC DA 2.0 callbacks -----------------------------------------------------------------------

HRESULT COPCCmdTarget::XOPCDataCallback::OnDataChange(std::uint32_t transactionId, OPCHANDLE group, HRESULT,
                                                      HRESULT, std::uint32_t count, OPCHANDLE* items,
                                                      VARIANT* values, std::uint16_t* qualities,
                                                      FileTime* timeStamps, HRESULT* errors) {
  // The two unnamed results are the master quality and master error of the whole call. They are
  // not used; the error and quality of each item decide.
  return Guarded(u"Exception in XOPCDataCallback::OnDataChange", [&] {
    ProcessDataCallback(transactionId, group, count, items, values, qualities, timeStamps, errors);
  });
}

HRESULT COPCCmdTarget::XOPCDataCallback::OnReadComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT,
                                                        HRESULT, std::uint32_t count, OPCHANDLE* items,
                                                        VARIANT* values, std::uint16_t* qualities,
                                                        FileTime* timeStamps, HRESULT* errors) {
  // The answer to a read takes the same way into the tags as a change reported by the server.
  return Guarded(u"Exception in COPCCmdTarget::XOPCDataCallback::OnReadComplete", [&] {
    ProcessDataCallback(transactionId, group, count, items, values, qualities, timeStamps, errors);
  });
}

HRESULT COPCCmdTarget::XOPCDataCallback::OnWriteComplete(std::uint32_t, OPCHANDLE, HRESULT, std::uint32_t,
                                                         OPCHANDLE*, HRESULT*) {
  // The item errors of a finished write are not looked at; the call is only traced.
  return Guarded(u"Exception in COPCCmdTarget::XOPCDataCallback::OnWriteComplete", [&] { ProcessWriteComplete(); });
}

HRESULT COPCCmdTarget::XOPCDataCallback::OnCancelComplete(std::uint32_t, OPCHANDLE) {
  TraceOpc(u"OPCClient: ---------------------------------------");
  TraceOpc(u"OPCClient: OPC Server called OnCancelComplete!");
  return kSOk;
}

void COPCCmdTarget::XOPCDataCallback::ProcessWriteComplete() {
  TraceOpc(u"OPCClient: ---------------------------------------");
  TraceOpc(u"OPCClient: OPC Server called OnWriteComplete!");
}

void COPCCmdTarget::XOPCDataCallback::ProcessDataCallback(std::uint32_t transactionId, OPCHANDLE clientGroup,
                                                          std::uint32_t count, const OPCHANDLE* items,
                                                          const VARIANT* values, const std::uint16_t* qualities,
                                                          const FileTime* timeStamps, const HRESULT* errors) {
  TraceOpc(u"OPCClient: ------------------------------------------------");
  TraceOpc(u"OPCClient: Data arrived from OPC Server! (using spec 2.0)");
  if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(FormatWide(u"OPCClient: Number of items: %d!", count));
  // Lives to the end of the function, so Close cannot return while the values are being stored or
  // handed over.
  const OpcCallbackTarget::Use use;
  COPCClientTask* task = use.Task();
  if (task == nullptr) return;
  if (!task->IsMultithreaded()) {
    StoreDataCallback(*task, transactionId, clientGroup, count, items, values, qualities, timeStamps, errors);
    return;
  }
  // The arrays belong to the server and are good only during this call, so data that is stored
  // later has to be copied.
  OpcHeldData held;
  held.transactionId = transactionId;
  held.group = clientGroup;
  const auto copy = [count](auto& target, const auto* array, const char* what) {
    const auto* entries = Entries(array, count, what);
    if (entries != nullptr) target.assign(entries, entries + count);
  };
  copy(held.items, items, "client handles");
  copy(held.qualities, qualities, "qualities");
  copy(held.timeStamps, timeStamps, "time stamps");
  copy(held.errors, errors, "errors");
  Entries(values, count, "values");
  // Room for all values at once, so the vector does not move them while it grows.
  held.values.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    VARIANT& value = held.values.emplace_back();
    // A value that cannot be copied stays in the list as an empty one. This keeps all arrays in
    // step, so index k means the same item in each.
    if (Failed(VariantCopy(&value, &values[k]))) VariantInit(&value);
  }
  task->HoldServerData(std::move(held));
}

OpcHeldData::~OpcHeldData() {
  // VariantCopy made deep copies, so strings and arrays inside the values belong to this object
  // and have to be freed here.
  for (VARIANT& value : values) VariantClear(&value);
}

void StoreDataCallback(COPCClientTask& task, std::uint32_t transactionId, OPCHANDLE clientGroup, std::uint32_t count,
                       const OPCHANDLE* items, const VARIANT* values, const std::uint16_t* qualities,
                       const FileTime* timeStamps, const HRESULT* errors) {
  // A client group handle other than 0 is refused, and the whole callback with it.
  if (clientGroup != 0) {
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(FormatWide(LoadResourceString(kInvalidGroupText), clientGroup));
    return;
  }
  // All arrays are checked before the loop, so a missing one stops the call before any tag is
  // touched.
  Entries(items, count, "client handles");
  Entries(values, count, "values");
  Entries(qualities, count, "qualities");
  Entries(timeStamps, count, "time stamps");
  Entries(errors, count, "errors");
  const int taskId = task.GetTaskId();
  bool transactionChecked = false;
  for (std::uint32_t k = 0; k < count; ++k) {
    int g = 0;
    int i = 0;
    if (!task.FindItemByClientHandle(items[k], g, i)) continue;
    // The check needs a group number, which is known only once a handle has been found. So it runs
    // at the first known item and, through the exchange, just once; a refusal drops the whole
    // callback.
    if (!std::exchange(transactionChecked, true) && !task.CheckRefreshTransaction(transactionId, g)) return;
    const VARIANT& value = values[k];
    const std::optional<std::u16string> text = task.ValueToText(value, g, i, false);
    if (!text) continue;
    OpcClientItem& item = task.Item(g, i);
    // The type is learned from the first value that has one. An empty value leaves it open for the
    // next callback.
    if (item.canonicalType == VT_EMPTY) item.canonicalType = value.vt;
    if (CVGetLogDebug(kOpcTraceCategory) != 0) {
      const std::u16string name = COPCClientTask::TagName(item.tag, kTagNameSize);
      if (Failed(errors[k])) {
        CVTrace(FormatWide(LoadResourceString(kServerErrorText), name, static_cast<std::uint32_t>(errors[k])));
      } else if (value.vt == VT_EMPTY) {
        CVTrace(FormatWide(LoadResourceString(kEmptyValueText), name));
      } else {
        TraceValue(item.tag, *text, qualities[k], timeStamps[k]);
      }
    }
    // A tag value still waiting to go out must not be overwritten by the server's. The test comes
    // after the trace, so the log shows such a value although it is not stored.
    if (task.IsWriteWaiting(g, i)) continue;
    if (Failed(errors[k]) || value.vt == VT_EMPTY) {
      // Only the quality is set, to 0, which is bad in OPC; no new value is written to the tag.
      CVSetQuality(item.tag, 0, taskId);
    } else {
      CVWriteStringEx(item.tag, *text, qualities[k] & kLowQualityBits, timeStamps[k], taskId);
    }
  }
}

void StoreHeldData(COPCClientTask& task, const OpcHeldData& data) {
  // A set stream marks data from a 1.0 server; otherwise the arrays of a 2.0 callback are held.
  if (data.stream.has_value()) return StoreDataStream(task, *data.stream);
  // The number of handles serves as the count for all arrays, since ProcessDataCallback filled
  // each with the same count.
  StoreDataCallback(task, data.transactionId, data.group, static_cast<std::uint32_t>(data.items.size()),
                    data.items.data(), data.values.data(), data.qualities.data(), data.timeStamps.data(),
                    data.errors.data());
}

// --- OPC DA 1.0 streams ---------------------------------------------------------------------------

void COPCCmdTarget::XAdviseSink::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
  // This method returns nothing, so a failure can only be traced and the server does not learn of
  // it.
  try {
    ProcessStream(format, medium);
  } catch (...) {
    CVTraceDebug(u"Exception in OnDataChange");
  }
}

void COPCCmdTarget::XAdviseSink::ProcessStream(const FORMATETC* format, const STGMEDIUM* medium) {
  TraceOpc(u"OPCClient: ---------------------------------------");
  TraceOpc(u"OPCClient: Data arrived from OPC Server!");
  if (format == nullptr || medium == nullptr || medium->tymed != TYMED_HGLOBAL) {
    CVTrace(u"OPCClient: Invalid pointers !");
    return;
  }
  const std::optional<OpcStreamFormat> kind = OpcStreamFormatOf(format->cfFormat);
  if (kind == OpcStreamFormat::kData) {
    TraceOpc(u"OPCClient: OPCSTMFORMATDATA not used");
    return;
  }
  if (kind == OpcStreamFormat::kWriteComplete) {
    TraceOpc(u"OPCClient: OPCSTMFORMATWRITECOMPLETE not used");
    return;
  }
  if (!kind) {
    if (CVGetLogDebug(kOpcTraceCategory) != 0)
      CVTrace(FormatWide(u"OPCClient: Invalid format: %u!", static_cast<std::uint32_t>(format->cfFormat)));
    return;
  }
  if (medium->hGlobal == nullptr) {
    TraceOpc(u"OPCClient: Lock memory error!");
    return;
  }
  // The other known formats have returned above, so what is left is read as data with time stamps.
  OpcStreamReadResult read = ReadOpcStream(OpcStreamFormat::kDataTime, medium->hGlobal);
  if (!read.stream) {
    CVTrace(FormatWide(u"OPCClient: The data stream is refused: %s", read.error));
    return;
  }
  if (CVGetLogDebug(kOpcTraceCategory) != 0)
    CVTrace(FormatWide(u"OPCClient: Number of items: %d!", read.stream->items.size()));
  // Taken only after the stream has been read, so Close never has to wait for the parsing.
  const OpcCallbackTarget::Use use;
  COPCClientTask* task = use.Task();
  if (task == nullptr) return;
  if (!task->IsMultithreaded()) return StoreDataStream(*task, *read.stream);
  OpcHeldData held;
  held.stream = std::move(read.stream);
  task->HoldServerData(std::move(held));
}

void StoreDataStream(COPCClientTask& task, const OpcStream& stream) {
  const int taskId = task.GetTaskId();
  for (std::size_t k = 0; k < stream.items.size(); ++k) {
    const OpcStreamItem& entry = stream.items[k];
    // A fault concerns one entry only, and the rest of the stream is still stored. The traced
    // number starts at 1, so the entry at index 0 is item 1.
    if (!entry.fault.empty()) {
      CVTrace(FormatWide(u"OPCClient: Item %u of the data stream is skipped: %s", k + 1, entry.fault));
      continue;
    }
    int g = 0;
    int i = 0;
    if (!task.FindItemByClientHandle(entry.clientHandle, g, i)) continue;
    // For an array entry only the type is passed on to ValueToText, in a VARIANT without the
    // value.
    VARIANT array;
    array.vt = entry.type;
    const std::optional<std::u16string> text =
        task.ValueToText((entry.type & VT_ARRAY) != 0 ? array : entry.value, g, i, true);
    if (!text) continue;
    const TagAddressKey tag = task.Item(g, i).tag;
    TraceValue(tag, *text, entry.quality, entry.timeStamp);
    if (task.IsWriteWaiting(g, i)) continue;
    CVWriteStringEx(tag, *text, entry.quality & kLowQualityBits, entry.timeStamp, taskId);
  }
}

}  // namespace zorvik
