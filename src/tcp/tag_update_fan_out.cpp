#include "tcp/tag_update_fan_out.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "tcp/client_socket.h"
#include "tcp/listen_socket.h"
#include "tcp/tag_text.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kEventPriority = 999;
constexpr std::uint8_t kCommandUpdate = '1';
constexpr std::uint8_t kIdentifiedByName = 2;
constexpr std::uint8_t kIdentifiedByKey = 1;
constexpr int kScreenMarksByEventBelowVersion = 4;
constexpr int kTextFieldsMinVersion = 2;
// What a frame adds around its payload at most (header, counter, delimiters, escapes aside).
constexpr std::size_t kFrameOverhead = 64;

std::uint32_t NonZeroTick() {
  const std::uint32_t now = TickCount();
  return now == 0 ? 1 : now;
}

int FieldOf(const TagAddressKey& key) { return key.field & kFieldMask; }

// The part of a name from its first '-' (the "->field" of a field element).
std::u16string_view FieldSuffix(std::u16string_view name) {
  const std::size_t dash = name.find(u'-');
  return dash == std::u16string_view::npos ? std::u16string_view{} : name.substr(dash);
}

TaskMessage ChangeMessage(int taskId, const void* watch) {
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_TCP_TAG_CHANGED, 0, reinterpret_cast<std::intptr_t>(watch), kEventPriority,
                static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  return message;
}

}  // namespace

TagUpdateFanOut::TagUpdateFanOut(CTCPServerTask& server) : m_server(server) {}

TagUpdateFanOut::~TagUpdateFanOut() { Clear(); }

bool TagUpdateFanOut::IsPriority(const CClientSocket& client) {
  return client.Kind() == ClientKind::Viewer || (client.Kind() == ClientKind::ThinViewer && client.IsLocal());
}

// --- Registration ------------------------------------------------------------------------

void TagUpdateFanOut::SetTagEvent(CClientTagItem& item, bool on) {
  const int taskId = m_server.GetTaskId();
  CClientSocket* client = item.owner;
  if (on)
    Watch(item, taskId);
  else
    Unwatch(item, taskId);
  if (client == nullptr || !client->IsScreenClient()) return;
  if (client->ClientVersion() < kScreenMarksByEventBelowVersion) {
    CVSetVarOnScreen(item.key, on ? 1 : 0);
    return;
  }
  if (on) return;
  ClientTagState& state = client->Tags();
  std::lock_guard guard(state.subscriptionLock);
  std::int32_t marks = 0;
  if (!state.screenMarks.Lookup(item.key, marks)) return;
  for (std::int32_t i = 0; i < marks; ++i) CVSetVarOnScreen(item.key, 0);
  state.screenMarks.RemoveKey(item.key);
}

// Armed and disarmed under the lock: a disarm of an element's last entry can then never
// overtake the arm of a new first one.
void TagUpdateFanOut::Watch(CClientTagItem& item, int taskId) {
  std::lock_guard lock(m_lock);
  std::unique_ptr<TagWatch>& watch = m_watches[item.key];
  if (watch == nullptr) {
    watch = std::make_unique<TagWatch>(TagWatch{.key = item.key, .entries = {}});
    m_liveWatches.Insert(watch.get());
    CVPrepareEvent(1, item.key, ChangeMessage(taskId, watch.get()), kEventCoalesce);
  }
  if (std::find(watch->entries.begin(), watch->entries.end(), &item) == watch->entries.end())
    watch->entries.push_back(&item);
}

void TagUpdateFanOut::Unwatch(CClientTagItem& item, int taskId) {
  std::lock_guard lock(m_lock);
  if (const auto found = m_watches.find(item.key); found != m_watches.end()) {
    TagWatch* watch = found->second.get();
    std::erase(watch->entries, &item);
    if (watch->entries.empty()) {
      CVPrepareEvent(0, item.key, ChangeMessage(taskId, watch), kEventCoalesce);
      m_liveWatches.Erase(watch);
      // No change message that was already posted may reach a watch made later at this address.
      if (taskId >= 0) CVDelMessagesInTaskLParam(taskId, reinterpret_cast<std::intptr_t>(watch));
      m_watches.erase(found);
    }
  }
  if (CClientTagItem* waiting = m_changes.Find(item)) {
    RemoveWaiting(waiting);
    m_items.Release(waiting);
  }
  // A copy of the entry's that another key still finds waits on, owning its name.
  if (item.waitingCopy != nullptr) {
    item.waitingCopy->madeFrom = nullptr;
    item.waitingCopy = nullptr;
  }
}

void TagUpdateFanOut::ReleaseSubscriptions(CClientSocket& client) {
  ClientTagState& state = client.Tags();
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>> subscriptions;
  {
    std::lock_guard guard(state.subscriptionLock);
    subscriptions.swap(state.subscriptions);
  }
  for (auto& [name, entries] : subscriptions) {
    for (CClientTagItem* item : entries) {
      SetTagEvent(*item, false);
      m_items.Release(item);
    }
  }
}

// --- Changes on the task thread ----------------------------------------------------------

void TagUpdateFanOut::OnTagChanged(std::intptr_t watchParam, std::uint32_t field, bool forced) {
  const auto* watch = reinterpret_cast<const TagWatch*>(watchParam);
  std::lock_guard lock(m_lock);
  // The watch went with its last subscription after the change was posted.
  if (watch == nullptr || !m_liveWatches.Contains(watch)) {
    NoteStaleChange();
    return;
  }
  for (CClientTagItem* item : watch->entries) {
    // An entry a closing client subscribed after its subscriptions were released.
    if (item->owner == nullptr || !IsListed(item->owner)) {
      NoteStaleChange();
      continue;
    }
    m_staleBurst = false;
    QueueChange(*item, field, forced);
  }
}

void TagUpdateFanOut::NoteStaleChange() {
  ++m_staleChanges;
  if (m_staleBurst) return;
  m_staleBurst = true;
  TcpTraceText(u"TCPServer: change of a tag no longer subscribed ignored (%llu so far)", m_staleChanges);
}

bool TagUpdateFanOut::IsListed(const CClientSocket* client) {
  const CListenSocket* listen = m_server.ListenSocket();
  if (listen == nullptr) return false;
  if (listen->ClientsVersion() != m_listedGeneration) {
    m_listed.Clear();
    for (const CClientSocket* listed : listen->Clients()) m_listed.Insert(listed);
    m_listedGeneration = listen->ClientsVersion();
  }
  return m_listed.Contains(client);
}

void TagUpdateFanOut::QueueChange(CClientTagItem& item, std::uint32_t field, bool forced) {
  CClientSocket& owner = *item.owner;
  if (field == static_cast<std::uint32_t>(kFieldCodeHistory) &&
      (!owner.IsLocal() || !owner.Tags().fields.Holds(kFieldCodeHistory)))
    return;
  const bool ofElement = field == 0 || owner.ClientVersion() < kTextFieldsMinVersion;
  if (ofElement && item.waitingCopy != nullptr) {
    owner.Tags().merged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CClientTagItem* copy = m_items.Get();
  copy->key = item.key;
  copy->name = item.name;
  copy->owner = item.owner;
  copy->recordFlag = item.recordFlag;
  copy->flags = (item.flags & ~(CClientTagItem::kOwnsName | CClientTagItem::kChangeKinds)) |
                (forced ? CClientTagItem::kForcedChange : 0);
  copy->key.field &= static_cast<std::uint16_t>(~kFieldMask);
  if (!ofElement) copy->key.field |= static_cast<std::uint16_t>(field & kFieldMask);
  if (m_changes.Find(*copy) != nullptr) {
    m_items.Release(copy);
    owner.Tags().merged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AddWaiting(copy);
  if (ofElement) {
    item.waitingCopy = copy;
    copy->madeFrom = &item;
  }
}

void TagUpdateFanOut::QueueFullRefresh(CClientSocket& client) {
  std::lock_guard lock(m_lock);
  CClientTagItem* marker = m_items.Get();
  marker->owner = &client;
  marker->flags = CClientTagItem::kFullRefresh;
  if (m_changes.Find(*marker) != nullptr) {
    m_items.Release(marker);
    return;
  }
  AddWaiting(marker);
}

void TagUpdateFanOut::AddWaiting(CClientTagItem* item) {
  ClientTagState& state = item->owner->Tags();
  if (!state.listedWaiting) {
    state.listedWaiting = true;
    (IsPriority(*item->owner) ? m_priorityWaiting : m_normalWaiting).push_back(item->owner);
  }
  m_changes.Insert(item);
  state.waiting.PushBack(item);
}

void TagUpdateFanOut::RemoveWaiting(CClientTagItem* item) {
  m_changes.Remove(item);
  if (item->madeFrom != nullptr) {
    item->madeFrom->waitingCopy = nullptr;
    item->madeFrom = nullptr;
  }
  if (item->chain != nullptr) item->chain->Remove(item);
}

void TagUpdateFanOut::Flush(bool priority) {
  {
    std::lock_guard lock(m_lock);
    std::vector<CClientSocket*>& clients = priority ? m_priorityWaiting : m_normalWaiting;
    const auto limit = static_cast<std::size_t>(std::max(m_server.Settings().maxTagsBySend, 0));
    for (CClientSocket* owner : clients) {
      ClientTagState& state = owner->Tags();
      // A client whose job runs, or that holds its share already, waits with its changes
      // merged; the flush goes on to the others.
      if (owner->ReadLockedFlag(ClientFlag::TagUpdateJob)) continue;
      while (state.updates.Count() <= limit && !state.waiting.Empty()) {
        CClientTagItem* item = state.waiting.Front();
        RemoveWaiting(item);
        state.updates.PushBack(item);
      }
    }
    std::erase_if(clients, [](CClientSocket* owner) {
      ClientTagState& state = owner->Tags();
      state.listedWaiting = !state.waiting.Empty();
      return !state.listedWaiting;
    });
  }
  CListenSocket* listen = m_server.ListenSocket();
  if (listen == nullptr) return;
  for (CClientSocket* client : listen->Clients())
    if (HasUpdates(*client)) m_server.QueueTagUpdateJob(*client);
}

bool TagUpdateFanOut::HasUpdates(CClientSocket& client) const {
  std::lock_guard lock(m_lock);
  return !client.Tags().updates.Empty();
}

void TagUpdateFanOut::Forget(CClientSocket& client) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(m_lock);
    ForgetWaiting(client);
    while (CClientTagItem* item = client.Tags().waiting.Front()) {
      RemoveWaiting(item);
      m_items.Release(item);
      ++dropped;
    }
    while (CClientTagItem* item = client.Tags().updates.PopFront()) {
      m_items.Release(item);
      ++dropped;
    }
  }
  if (dropped != 0) client.Tags().dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void TagUpdateFanOut::Clear() {
  std::lock_guard lock(m_lock);
  for (std::vector<CClientSocket*>* clients : {&m_priorityWaiting, &m_normalWaiting}) {
    for (CClientSocket* owner : *clients) {
      owner->Tags().listedWaiting = false;
      while (CClientTagItem* item = owner->Tags().waiting.Front()) {
        RemoveWaiting(item);
        m_items.Release(item);
      }
    }
    clients->clear();
  }
}

void TagUpdateFanOut::ForgetWaiting(CClientSocket& client) {
  if (!client.Tags().listedWaiting) return;
  client.Tags().listedWaiting = false;
  std::erase(m_priorityWaiting, &client);
  std::erase(m_normalWaiting, &client);
}

std::size_t TagUpdateFanOut::Waiting() const {
  std::lock_guard lock(m_lock);
  return m_changes.Count();
}

// --- Sending on a worker -----------------------------------------------------------------

bool TagUpdateFanOut::HasRoomForFrame(CClientSocket& client) const {
  const SendQueue* queue = client.Queue();
  if (queue == nullptr) return false;
  const std::size_t frame = m_server.Settings().wire.bufferSize / 4 + kFrameOverhead;
  return queue->QueuedBytes() + frame <= queue->Bound();
}

void TagUpdateFanOut::NoteDropped(CClientSocket& client, std::uint64_t count, const char16_t* why) {
  if (count == 0) return;
  client.Tags().dropped.fetch_add(count, std::memory_order_relaxed);
  CVTrace(FormatWide(u"TCPServer: %d change(s) for client %s (%d) dropped: %s", static_cast<int>(count),
                     client.PeerAddress(), static_cast<int>(client.Slot()), why));
}

void TagUpdateFanOut::SkipPass(CClientSocket& client) {
  ClientTagState& state = client.Tags();
  state.skippedPasses.fetch_add(1, std::memory_order_relaxed);
  if (!state.behind.exchange(true))
    CVTrace(FormatWide(u"TCPServer: client %s (%d) takes no more frames: its changes wait merged", client.PeerAddress(),
                       static_cast<int>(client.Slot())));
  if (state.notWritableSince == 0) state.notWritableSince = NonZeroTick();
  if (TicksBetween(state.notWritableSince, TickCount()) > kUnwritableCloseMs) {
    state.notWritableSince = 0;
    client.OnClose(kSocketWouldBlock);
  }
}

void TagUpdateFanOut::SendUpdates(CClientSocket& client, bool inCallerThread) {
  ClientTagState& state = client.Tags();
  if (client.ReadLockedFlag(ClientFlag::TagsAdded)) {
    if (!HasRoomForFrame(client)) {
      SkipPass(client);
    } else {
      state.notWritableSince = 0;
      state.behind.store(false);
      const bool text = client.Wire().Modes().protocolVersion < 2;
      const FieldCodes fields = state.fields.Get();
      const std::size_t frameLimit = m_server.Settings().wire.bufferSize / 4;
      CByteBuffer* buffer = m_buffers.Get();
      const std::uint32_t start = TickCount();
      // The queue is taken whole and at once, so that writing the records takes the lock once,
      // not once a record against the task thread's changes, and holds it for no walk of the
      // queue; what this pass leaves goes back in front.
      TagItemChain batch;
      {
        std::lock_guard lock(m_lock);
        batch.TakeAll(state.updates);
      }
      const std::size_t total = batch.Count();
      int queued = 0;
      bool failed = false;
      std::uint64_t lost = 0;
      while (!failed && TicksBetween(start, TickCount()) < kUpdatePassMs && HasRoomForFrame(client)) {
        buffer->Reset();
        buffer->WriteInt32(0);
        state.updateText.clear();
        int records = 0;
        while (TicksBetween(start, TickCount()) < kUpdatePassMs &&
               (text ? state.updateText.size() : buffer->GetLength()) < frameLimit) {
          CClientTagItem* item = batch.PopFront();
          if (item == nullptr) break;
          const bool written = text ? WriteTextLine(client, *item, fields, state.updateText)
                                    : WriteBinaryRecord(client, *item, fields, *buffer);
          if (written) ++records;
          m_items.Release(item);
        }
        if (records == 0) break;
        int sent = 0;
        if (text) {
          sent = client.Wire().QueueText(kCommandUpdate, state.updateText.c_str());
        } else {
          const std::uint32_t count = static_cast<std::uint32_t>(records);
          buffer->SetBytes(0, &count, sizeof count);
          sent = client.Wire().QueueData(kCommandUpdate, {buffer->GetData(), buffer->GetLength()});
        }
        if (sent < 0) {
          failed = true;
          lost += static_cast<std::uint64_t>(records);
          break;
        }
        ++queued;
        TcpTraceText(u"TCPServer: Sending %d buffered tag(s) (Total: %d) in %ld ms to '%s' (%d)", records,
                     static_cast<int>(total), static_cast<long>(TicksBetween(start, TickCount())), client.PeerAddress(),
                     static_cast<int>(client.Slot()));
      }
      if (!failed && queued > 0 && client.Wire().FlushQueue() < 0) failed = true;
      m_buffers.Release(buffer);
      if (!batch.Empty()) {
        std::lock_guard lock(m_lock);
        state.updates.SpliceFront(batch);
      }
      if (failed) {
        const int error = WSAGetLastError();
        NoteDropped(client, lost, u"the send failed");
        client.OnClose(error != 0 ? error : kSocketConnectionReset);
      }
    }
  }
  if (!inCallerThread) client.SetLockedFlag(ClientFlag::TagUpdateJob, false);
}

bool TagUpdateFanOut::WriteBinaryRecord(CClientSocket& client, const CClientTagItem& item, const FieldCodes& fields,
                                        CByteBuffer& buffer) {
  const int version = client.ClientVersion();
  const int field = FieldOf(item.key);
  if (item.IsFullRefresh() && version >= kFullRefreshMinVersion) {
    buffer.WriteInt8(kFullRefreshMarker);
    return true;
  }
  if (field != 0 && !fields.Holds(field)) return false;
  const TagAddressKey key = item.IsFullRefresh() ? TagAddressKey{} : item.key;
  if (client.Kind() == ClientKind::Tcp) {
    TagNameRoom room{};
    const std::u16string_view elementName = ElementName(key, room);
    buffer.WriteInt8(kIdentifiedByName);
    if (item.name == nullptr) {
      buffer.WriteString(elementName, false);
    } else if (field == 0) {
      buffer.WriteString(*item.name, false);
    } else {
      std::u16string& name = client.Tags().nameScratch;
      const std::u16string_view own = *item.name;
      name.assign(own.substr(0, own.find(u"->")));
      name += FieldSuffix(elementName);
      buffer.WriteString(name, false);
    }
  } else {
    buffer.WriteInt8(kIdentifiedByKey);
    WriteTagAddressKey(buffer, key);
  }
  if (field == 0) {
    if (fields.Holds(kFieldCodeQuality)) buffer.WriteInt16(CVGetQuality(key));
    if (fields.Holds(kFieldCodeTimeStamp)) buffer.WriteInt64(CVGetTimeStamp(key).ticks);
  }
  if (client.IsScreenClient() && version >= kForcedFlagMinVersion) {
    const bool forced = (item.flags & CClientTagItem::kForcedChange) != 0 &&
                        (m_server.Settings().writeForce || client.IsLocal());
    buffer.WriteInt8(forced ? 1 : 0);
  }
  AppendValueRecord(buffer, key,
                    {.wide = client.Wire().Modes().wide, .date = DateFormFor(client.IsScreenClient(), version)});
  return true;
}

bool TagUpdateFanOut::WriteTextLine(CClientSocket& client, const CClientTagItem& item, const FieldCodes& fields,
                                    std::u16string& text) {
  const int field = FieldOf(item.key);
  if (field != 0 && !fields.Holds(field)) return false;
  TagNameRoom room{};
  const std::u16string_view name = ElementName(item.key, room);
  if (name.empty()) return false;
  std::array<char16_t, kMaxValueTextLength + 1> value{};
  CVReadStringUnblock(item.key, value.data(), static_cast<int>(value.size()));
  const std::u16string_view display = item.name != nullptr ? std::u16string_view(*item.name) : name;
  if (client.ClientVersion() >= kTextFieldsMinVersion) {
    text += display;
    if (field != 0 && item.name != nullptr) text += FieldSuffix(name);
    text += u'\t';
    if (field == kFieldCodeQuality) {
      AppendNumber(text, CVGetQuality(item.key));
    } else if (field == kFieldCodeTimeStamp) {
      AppendTimeStamp(text, CVGetTimeStamp(item.key));
    } else {
      text += value.data();
    }
    if (field == 0) {
      if (fields.Holds(kFieldCodeQuality)) {
        text += u'|';
        AppendNumber(text, CVGetQuality(item.key));
      }
      if (fields.Holds(kFieldCodeTimeStamp)) {
        text += u'|';
        AppendTimeStamp(text, CVGetTimeStamp(item.key));
      }
    }
    text += u'\n';
    return true;
  }
  text += display;
  if (item.name != nullptr) {
    std::size_t from = name.find(u'[');
    if (from == std::u16string_view::npos) from = name.find(u'.');
    if (from != std::u16string_view::npos) text += name.substr(from);
  }
  text += u'\t';
  text += value.data();
  text += u'\n';
  return true;
}

}  // namespace zorvik
