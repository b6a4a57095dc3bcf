/*
 * Holds the items of a group and sends their changed values to the client. A tag change or a
 * client call sets bits in an item's m_changeMask; when the rate has elapsed, Update reads the
 * marked items and clears the bit of the channel served, so the two streams and the callback
 * report a change independently. A failing callback starts a quarantine kept in the server object,
 * which holds back the callbacks of its other groups too. Completions of asynchronous requests do
 * not wait for the rate.
 */
#include "comserver/opc_group_object.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "comserver/opc_async_io.h"
#include "comserver/opc_group_interfaces.h"
#include "comserver/opc_item_value.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "comserver/opc_server_task.h"
#include "comserver/opc_sink_calls.h"
#include "comserver/opc_sink_payloads.h"
#include "core/resource_strings.h"
#include "platform/com/opc_stream.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// One counter for the groups of the whole process, so the first handle is 1. The constructor skips
// a number that another group of the same server has, which can happen once the counter has
// wrapped.
std::atomic<std::uint32_t> g_lastGroupHandle{0};

bool Tracing() { return CVGetLogDebug(COPCServerTask::kTraceCategory) != 0; }

// The change to text works on a separate VARIANT, so the value on its way to the client keeps its
// type; VariantClear frees the text.
void TraceSent(const COPCItemObject& item, const VARIANT& value) {
  char16_t name[256] = {};
  DBGetVarName(item.m_tag, name, 256);
  VARIANT text;
  VariantInit(&text);
  VariantChangeType(&text, &value, 0, VT_BSTR);
  CVTrace(FormatWide(u"OPCServer: Writing %s = %s in OPC Client", name, BstrView(text.bstrVal)));
  VariantClear(&text);
}

}  // namespace

COPCGroupObject::COPCGroupObject(COPCServerObject* server)
    : ComPart<IUnknown>(this),
      m_server(server),
      m_container(this, {{InterfaceId<IOPCDataCallback>::value, 1}}),
      m_dataObject(this, {OpcStreamClipboardFormat(OpcStreamFormat::kData),
                          OpcStreamClipboardFormat(OpcStreamFormat::kDataTime),
                          OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete)}) {
  do {
    m_serverHandle = ++g_lastGroupHandle;
  } while (server != nullptr && server->FindGroup(m_serverHandle) != nullptr);
  m_updateRate = static_cast<std::uint32_t>(OpcServer().period.load());
  AddInterface(kIidIUnknown, static_cast<ComPart<IUnknown>*>(this));
  AddInterface(InterfaceId<IConnectionPointContainer>::value, &m_container);
  AddInterface(InterfaceId<IDataObject>::value, &m_dataObject);
  AddTearOff<OpcGroupStateMgt>(InterfaceId<IOPCGroupStateMgt>::value,
                               [this] { return std::make_unique<OpcGroupStateMgt>(*this); });
  AddTearOff<OpcItemMgt>(InterfaceId<IOPCItemMgt>::value, [this] { return std::make_unique<OpcItemMgt>(*this); });
  AddTearOff<OpcSyncIO>(InterfaceId<IOPCSyncIO>::value, [this] { return std::make_unique<OpcSyncIO>(*this); });
  AddTearOff<OpcAsyncIO>(InterfaceId<IOPCAsyncIO>::value, [this] { return std::make_unique<OpcAsyncIO>(*this); });
  AddTearOff<OpcAsyncIO2>(InterfaceId<IOPCAsyncIO2>::value, [this] { return std::make_unique<OpcAsyncIO2>(*this); });
}

// The list is moved into a local first, so m_items is already empty while the items are disarmed
// and released.
COPCGroupObject::~COPCGroupObject() {
  if (m_server != nullptr) m_server->LeaveList(this);
  std::vector<COPCItemObject*> items = std::exchange(m_items, {});
  for (COPCItemObject* item : items) {
    item->Disarm();
    item->ReleaseObject();
  }
}

HRESULT COPCGroupObject::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  return QueryObject(iid, object);
}

// With the name gone, SetName refuses to rename the group, as it takes an empty name for a group
// that was given up.
void COPCGroupObject::OnReleased(std::uint32_t left) {
  if (left == 1) m_name.clear();
}

// Computed in 64 bits, so adding the period cannot overflow. With a Period of 200, 250 gives (200
// + 250 - 1) / 200 * 200 = 400. At the top, 4294967295 would round to 4294967400, which does not
// fit, and becomes 4294967200. With a Period of 0 the rate stays within 32 bits, so the cap does
// not divide by it.
HRESULT COPCGroupObject::SetUpdateRate(std::uint32_t requested) {
  const std::uint64_t period = static_cast<std::uint32_t>(OpcServer().period.load());
  std::uint64_t rate = requested;
  if (requested == 0) {
    rate = period;
  } else if (period != 0) {
    rate = (period + requested - 1) / period * period;
  }
  // A rate past 32 bits keeps the largest multiple that fits.
  if (rate > UINT32_MAX) rate = UINT32_MAX / period * period;
  m_updateRate = static_cast<std::uint32_t>(rate);
  return m_updateRate == requested ? kSOk : OPC_S_UNSUPPORTEDRATE;
}

COPCItemObject* COPCGroupObject::FindItem(OPCHANDLE serverHandle) const {
  // The binary search needs ascending handles. Removing an item keeps the order; once the flag is
  // false it stays false and the linear search below is used.
  if (m_itemsInHandleOrder) {
    const auto found = std::lower_bound(
        m_items.begin(), m_items.end(), serverHandle,
        [](const COPCItemObject* item, OPCHANDLE handle) { return item->ServerHandle() < handle; });
    return found != m_items.end() && (*found)->ServerHandle() == serverHandle ? *found : nullptr;
  }
  const auto found = std::find_if(m_items.begin(), m_items.end(),
                                  [&](const COPCItemObject* item) { return item->ServerHandle() == serverHandle; });
  return found != m_items.end() ? *found : nullptr;
}

COPCItemObject* COPCGroupObject::NewItem() {
  // Skips 0 and handles still in use, which come up once the counter has wrapped. Until then a
  // removed handle is not given out again: after 1 and 2, with 1 removed, the next is 3.
  do {
    ++m_lastItemHandle;
  } while (m_lastItemHandle == 0 || FindItem(m_lastItemHandle) != nullptr);
  auto* item = new (std::nothrow) COPCItemObject(this, m_lastItemHandle);
  if (item == nullptr) return nullptr;
  item->AddRefObject();
  // Handles count up, so the list stays in their order until the counter wraps.
  if (!m_items.empty() && m_items.back()->ServerHandle() > item->ServerHandle()) m_itemsInHandleOrder = false;
  m_items.push_back(item);
  return item;
}

// ReleaseObject drops the list's reference and may destroy the item, so a caller must not use the
// pointer afterwards.
void COPCGroupObject::RemoveItem(COPCItemObject* item) {
  item->Disarm();
  std::erase(m_items, item);
  item->ReleaseObject();
}

void COPCGroupObject::EndQuarantine() {
  if (m_server != nullptr) m_server->m_quarantineTick = 0;
}

void COPCGroupObject::Update() {
  const std::uint32_t now = TickCount();
  // Due when the tick was reset to 0, when the rate has elapsed, or when the clock has wrapped
  // below the last date.
  if (m_lastUpdateTick == 0 || now - m_lastUpdateTick >= m_updateRate || now < m_lastUpdateTick) {
    if (m_dataObject.HasSink(OpcStreamClipboardFormat(OpcStreamFormat::kData)) ||
        m_dataObject.HasSink(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime))) {
      SendStream(true);
      SendStream(false);
    }
    if (m_callbackEnable) SendDataChange();
    // Set even if the sink was busy or a quarantine held the values back. Their bits stay set, and
    // the next attempt comes a whole rate later.
    m_lastUpdateTick = now;
  }
  m_requests.CompleteVersion1();
  if (HasCallbackSink()) m_requests.CompleteVersion2();
}

void COPCGroupObject::SendStream(bool withTime) {
  if (!m_active) return;
  const OpcStreamFormat streamFormat = withTime ? OpcStreamFormat::kDataTime : OpcStreamFormat::kData;
  const std::uint16_t bit = withTime ? kChangedForTimeStream : kChangedForDataStream;
  const std::uint32_t clipboardFormat = OpcStreamClipboardFormat(streamFormat);
  IAdviseSink* sink = m_dataObject.Sink(clipboardFormat);
  if (sink == nullptr) return;
  if (SinkIsBusy(sink)) {
    sink->Release();
    return;
  }
  // Each value is read once: the block is sized and filled from the same reading.
  OpcStream stream;
  stream.clientGroup = m_clientHandle;
  for (COPCItemObject* item : m_items) {
    if (!item->m_active || (item->m_changeMask & bit) == 0) continue;
    const OpcStreamItem& entry = ReadStreamItem(stream, item, item->m_clientHandle, m_active, OPC_DS_CACHE);
    // Cleared before the send, so a change that arrives while the sink is being called marks the
    // item again and goes out next time.
    item->m_changeMask &= static_cast<std::uint16_t>(~bit);
    if (Tracing()) TraceSent(*item, entry.value);
  }
  if (!stream.items.empty()) SendOpcStream(sink, streamFormat, stream);
  sink->Release();
}

// The caller must release the sink it gets. The references to further sinks are given back here.
IOPCDataCallback* COPCGroupObject::CallbackSink() const {
  std::vector<IUnknown*> sinks = m_container.Point(InterfaceId<IOPCDataCallback>::value)->Sinks();
  if (sinks.empty()) return nullptr;
  for (std::size_t i = 1; i < sinks.size(); ++i) sinks[i]->Release();
  return reinterpret_cast<IOPCDataCallback*>(sinks.front());
}

bool COPCGroupObject::HasCallbackSink() const {
  return m_container.Point(InterfaceId<IOPCDataCallback>::value)->HasSinks();
}

void COPCGroupObject::SendDataChange() {
  if (!m_active) return;
  IOPCDataCallback* sink = CallbackSink();
  if (sink == nullptr) return;
  const auto release = [&] { sink->Release(); };
  // The tick is the start of the quarantine, 0 meaning none; if the clock has wrapped below it,
  // the wait starts again from now. Returning before the items are read keeps their changes
  // marked, so the latest values go out afterwards.
  if (m_server != nullptr && m_server->m_quarantineTick != 0) {
    const std::uint32_t now = TickCount();
    if (now < m_server->m_quarantineTick) m_server->m_quarantineTick = now;
    if (now - m_server->m_quarantineTick < OpcServer().quarantineTime.load()) return release();
    m_server->m_quarantineTick = 0;
  }
  if (SinkIsBusy(sink)) return release();
  auto change = std::make_shared<OpcCallbackValues>();
  for (COPCItemObject* item : m_items) {
    if (!item->m_active || (item->m_changeMask & kChangedForCallback) == 0) continue;
    const VARIANT& value = change->Read(item, item->m_clientHandle, m_active, OPC_DS_CACHE);
    item->m_changeMask &= static_cast<std::uint16_t>(~kChangedForCallback);
    if (Tracing()) TraceSent(*item, value);
  }
  if (change->Empty()) return release();
  const HRESULT result = OpcCallbackValues::Call(sink, false, 0, m_clientHandle, change);
  release();
  // A start of 0 would read as no quarantine, so at least 1 is stored.
  if (Failed(result)) {
    // The group may have left its server while the call waited.
    if (m_server != nullptr) m_server->m_quarantineTick = std::max<std::uint32_t>(TickCount(), 1);
    CVTrace(FormatWide(LoadResourceString(518), static_cast<std::uint32_t>(result)));
  }
}

}  // namespace zorvik
