/*
 * Gathers item values into the two forms that sinks accept, parallel arrays for IOPCDataCallback
 * and a global memory block for IAdviseSink, and sends them through CallSink. Both forms take a
 * null item through the same helper. Each payload sits in a shared pointer captured by the call,
 * so it is freed when the last holder lets go, which after a timeout can be later than the
 * sender's return.
 */
#include "comserver/opc_sink_payloads.h"

#include "comserver/opc_item_object.h"
#include "comserver/opc_item_value.h"
#include "comserver/opc_sink_calls.h"
#include "platform/corelib/corelib.h"

namespace zorvik {
namespace {

// A stream block handed to an IAdviseSink; freed when the call is done with it.
struct StreamCall {
  StreamCall(std::uint32_t clipboardFormat, HGLOBAL made)
      : format{static_cast<CLIPFORMAT>(clipboardFormat), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
        medium{TYMED_HGLOBAL, made, nullptr} {}
  // Two copies would free the same block twice, so the object is only shared by pointer.
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;
  ~StreamCall() { GlobalFree(medium.hGlobal); }
  FORMATETC format;
  STGMEDIUM medium;
};

// For a null item only the quality is written; value and time stamp stay as the caller prepared
// them, which is why Read calls VariantInit first.
HRESULT ReadOrEmpty(const COPCItemObject* item, bool groupActive, OPCDATASOURCE source, VARIANT* value,
                    std::uint16_t* quality, FileTime* timeStamp) {
  if (item != nullptr) return ReadItemValue(*item, groupActive, source, value, quality, timeStamp);
  *quality = OPC_QUALITY_BAD;
  return OPC_E_INVALIDHANDLE;
}

}  // namespace

OpcCallbackValues::~OpcCallbackValues() {
  for (VARIANT& value : m_values) VariantClear(&value);
}

// Appends one element to each of the five arrays, so that index i means the same item in all of
// them. The returned reference holds only until the next Read, since the vector may move its
// elements when it grows.
const VARIANT& OpcCallbackValues::Read(const COPCItemObject* item, OPCHANDLE clientHandle, bool groupActive,
                                       OPCDATASOURCE source) {
  VARIANT& value = m_values.emplace_back();
  VariantInit(&value);
  std::uint16_t quality = 0;
  FileTime timeStamp;
  const HRESULT error = ReadOrEmpty(item, groupActive, source, &value, &quality, &timeStamp);
  m_clientHandles.push_back(clientHandle);
  m_qualities.push_back(quality);
  m_timeStamps.push_back(timeStamp);
  m_errors.push_back(error);
  if (error != kSOk) m_masterError = kSFalse;
  // The mask keeps only the two main quality bits: 0xD8 gives 0xC0 and still counts as good, while
  // 0x40 (uncertain) or the 0 of a null item turns the master quality to S_FALSE. Nothing sets it
  // back, so one such entry marks the whole callback.
  if ((quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) m_masterQuality = kSFalse;
  return value;
}

HRESULT OpcCallbackValues::HandTo(IOPCDataCallback& target, bool readComplete, std::uint32_t transactionId,
                                  OPCHANDLE clientGroup) {
  const auto method = readComplete ? &IOPCDataCallback::OnReadComplete : &IOPCDataCallback::OnDataChange;
  return (target.*method)(transactionId, clientGroup, m_masterQuality, m_masterError,
                          static_cast<std::uint32_t>(m_values.size()), m_clientHandles.data(), m_values.data(),
                          m_qualities.data(), m_timeStamps.data(), m_errors.data());
}

// After a timeout the sink's apartment may still be reading these arrays, so nothing more should
// be read into the same object once it has been passed here.
HRESULT OpcCallbackValues::Call(IOPCDataCallback* sink, bool readComplete, std::uint32_t transactionId,
                                OPCHANDLE clientGroup, const std::shared_ptr<OpcCallbackValues>& values) {
  return CallSink<IOPCDataCallback>(sink, [values, readComplete, transactionId, clientGroup](IOPCDataCallback& target) {
    return values->HandTo(target, readComplete, transactionId, clientGroup);
  });
}

OpcStreamItem& ReadStreamItem(OpcStream& stream, const COPCItemObject* item, OPCHANDLE clientHandle,
                              bool groupActive, OPCDATASOURCE source) {
  OpcStreamItem& entry = stream.items.emplace_back();
  entry.clientHandle = clientHandle;
  // The error is dropped because a stream entry has no place for it here; the client sees a
  // removed item by its bad quality.
  ReadOrEmpty(item, groupActive, source, &entry.value, &entry.quality, &entry.timeStamp);
  entry.type = entry.value.vt;
  return entry;
}

bool SendOpcStream(IAdviseSink* sink, OpcStreamFormat format, const OpcStream& stream) {
  HGLOBAL block = WriteOpcStream(format, stream);
  if (block == nullptr) {
    CVTrace(u"OPCServer: a data stream could not be written");
    return false;
  }
  // From here the StreamCall owns the block and frees it, whether the sink is reached or not.
  auto call = std::make_shared<StreamCall>(OpcStreamClipboardFormat(format), block);
  CallSink<IAdviseSink>(sink, [call](IAdviseSink& target) {
    target.OnDataChange(&call->format, &call->medium);
    return kSOk;
  });
  // True means that the block was written and the call attempted; a timeout or a lost sink is not
  // reported to the caller.
  return true;
}

}  // namespace zorvik
