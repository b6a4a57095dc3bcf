/*
 * Turns change messages of the core library into update frames for subscribed clients. Each
 * subscription entry hangs on a watch shared by the entries of one element key. The task thread
 * stamps the watch with a rising sequence number, Flush queues a job for clients that may be
 * behind, and SendUpdates walks a client's entries and writes those whose watch has a newer number
 * than the entry's own. Values are read while a record is written, so waiting changes collapse
 * into one. A client's entry lock is taken before the lock over the watches, and an entry must be
 * unwatched before it returns to the pool.
 */
#include "tcp/tag_update_fan_out.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <vector>

#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_queue_clean.h"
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

constexpr std::uint8_t kCommandUpdate = '1';
// First byte of a binary record for an element or field: 2 means a name follows, 1 means a packed
// key follows.
constexpr std::uint8_t kIdentifiedByName = 2;
constexpr std::uint8_t kIdentifiedByKey = 1;
constexpr int kScreenMarksByEventBelowVersion = 4;
// Also decides, for binary frames, whether field changes get records of their own; it is not
// limited to text clients.
constexpr int kTextFieldsMinVersion = 2;
// What a frame adds around its payload at most (header, counter, delimiters, escapes aside).
constexpr std::size_t kFrameOverhead = 64;

// Zero means the element itself; any other result is the code of one of its fields.
int FieldOf(const TagAddressKey& key) { return key.field & kFieldMask; }

// The part of a name from its first '-' (the "->field" of a field element).
std::u16string_view FieldSuffix(std::u16string_view name) {
  const std::size_t dash = name.find(u'-');
  return dash == std::u16string_view::npos ? std::u16string_view{} : name.substr(dash);
}

// Arming and disarming both build their message here, so both carry the same watch address in
// lParam. OnTagChanged gets that address back, and the queue clean-up finds waiting messages by
// it.
TaskMessage ChangeMessage(int taskId, const void* watch) {
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_TCP_TAG_CHANGED, 0, reinterpret_cast<std::intptr_t>(watch), kTcpMessagePriority,
                static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  return message;
}

}  // namespace

TagUpdateFanOut::TagUpdateFanOut(CTCPServerTask& server) : m_server(server) {}

TagUpdateFanOut::~TagUpdateFanOut() = default;

// Splits the clients in two for Flush: each belongs to exactly one of the priority and
// non-priority rounds, so a caller has to run both to reach everyone.
bool TagUpdateFanOut::IsPriority(const CClientSocket& client) {
  return client.Kind() == ClientKind::Viewer || (client.Kind() == ClientKind::ThinViewer && client.IsLocal());
}

// --- Registration ------------------------------------------------------------------------

void TagUpdateFanOut::SetTagEvent(CClientTagItem& item, bool on) { SwitchTagEvent(item, on, nullptr); }

// With `gone` null, a watch that loses its last entry is freed before this returns; otherwise it
// moves into `gone` and the caller must pass that to ForgetWatches. An entry without an owner is
// neither watched nor marked on screen.
void TagUpdateFanOut::SwitchTagEvent(CClientTagItem& item, bool on, std::vector<std::unique_ptr<TagWatch>>* gone) {
  const int taskId = m_server.GetTaskId();
  CClientSocket* client = item.owner;
  if (on)
    Watch(item, taskId);
  else
    Unwatch(item, taskId, gone);
  if (client == nullptr || !client->IsScreenClient()) return;
  // Clients below version 4 get one screen mark set or cleared per switch. From version 4 on,
  // switching on marks nothing here, and switching off clears what screenMarks has counted for the
  // key.
  if (client->ClientVersion() < kScreenMarksByEventBelowVersion) {
    CVSetVarOnScreen(item.key, on ? 1 : 0);
    return;
  }
  if (on) return;
  ClientTagState& state = client->Tags();
  std::lock_guard guard(state.subscriptionLock);
  std::int32_t marks = 0;
  if (!state.screenMarks.Lookup(item.key, marks)) return;
  // Each counted mark needs a clearing call of its own: a count of 3 makes three calls, and then
  // the key is dropped so a second switch-off clears nothing.
  for (std::int32_t i = 0; i < marks; ++i) CVSetVarOnScreen(item.key, 0);
  state.screenMarks.RemoveKey(item.key);
}

namespace {

// The entry leaves its list in one step: the last one takes its place.
void RemoveAt(std::vector<CClientTagItem*>& list, std::size_t at, const CClientTagItem* item,
              std::size_t CClientTagItem::*index) {
  // The slot is checked first, so a stale index removes nothing. Removing a from [a, b, c] puts c
  // in slot 0, sets its index to 0 and leaves [c, b]; when the entry is itself the last, it is
  // written onto itself and then popped.
  if (at >= list.size() || list[at] != item) return;
  list[at] = list.back();
  list[at]->*index = at;
  list.pop_back();
}

}  // namespace

// Armed and disarmed under the lock: a disarm of an element's last entry can then never
// overtake the arm of a new first one.
void TagUpdateFanOut::Watch(CClientTagItem& item, int taskId) {
  if (item.owner == nullptr) return;
  ClientTagState& state = item.owner->Tags();
  std::lock_guard entries(state.entryLock);
  // Switching on twice is harmless: an entry that already has a watch keeps its place in the
  // lists.
  if (item.watch != nullptr) return;
  {
    std::lock_guard lock(m_lock);
    std::unique_ptr<TagWatch>& watch = m_watches[item.key];
    if (watch == nullptr) {
      watch = std::make_unique<TagWatch>();
      watch->key = item.key;
      TagNameRoom room{};
      // The name is read with field code 0, so it is the element's own name even if the entry
      // subscribes a field. The generation kept beside it tells RecordElementName whether the tags
      // database has been reloaded since.
      watch->name = ElementName(WithFieldCode(item.key, 0), room);
      watch->nameGeneration = m_tagListGeneration.load(std::memory_order_acquire);
      // Entered in the live set before the event is armed. OnTagChanged needs the same lock, so
      // even a change posted at once finds the watch live and this entry in place.
      m_liveWatches.Insert(watch.get());
      CVPrepareEvent(1, item.key, ChangeMessage(taskId, watch.get()), kEventCoalesce);
    }
    // Names equal ignoring case are one subscription for the changes: one entry sends them.
    std::vector<CClientTagItem*>& twins = watch->twins[TwinKeyOf(item)];
    // The first entry of a group stays unflagged and does the sending; each later one is flagged
    // and is merely marked as sent by the passes.
    if (!twins.empty()) item.flags |= CClientTagItem::kTwin;
    item.twinIndex = twins.size();
    twins.push_back(&item);
    item.watchIndex = watch->entries.size();
    watch->entries.push_back(&item);
    item.watch = watch.get();
    // What changed before the subscription was answered with its values.
    item.sentSeq = watch->latestSeq.load(std::memory_order_acquire);
    // Starts the count of merged changes here, so changes older than the subscription are not
    // reported as merged.
    item.sentChanges = watch->elementChanges.load(std::memory_order_relaxed);
  }
  item.entryIndex = state.entries.size();
  state.entries.push_back(&item);
  state.hasEntries.store(true);
}

// Undoes Watch under the same two locks. Since a pass holds the entry lock from start to end, this
// waits for a running pass, and afterwards no pass can meet the entry. An entry without a watch is
// left alone, so a second call does nothing.
void TagUpdateFanOut::Unwatch(CClientTagItem& item, int taskId, std::vector<std::unique_ptr<TagWatch>>* gone) {
  if (item.owner == nullptr) return;
  ClientTagState& state = item.owner->Tags();
  std::lock_guard entries(state.entryLock);
  TagWatch* watch = item.watch;
  if (watch == nullptr) return;
  // The last entry takes its place: a client closing with many entries releases them without
  // a walk each. It may wait one pass more for its turn.
  std::vector<CClientTagItem*>& list = state.entries;
  if (item.entryIndex < list.size() && list[item.entryIndex] == &item) {
    list[item.entryIndex] = list.back();
    list[item.entryIndex]->entryIndex = item.entryIndex;
    list.pop_back();
  }
  state.hasEntries.store(!list.empty());
  item.watch = nullptr;
  std::lock_guard lock(m_lock);
  RemoveAt(watch->entries, item.watchIndex, &item, &CClientTagItem::watchIndex);
  if (const auto group = watch->twins.find(TwinKeyOf(item)); group != watch->twins.end()) {
    std::vector<CClientTagItem*>& twins = group->second;
    RemoveAt(twins, item.twinIndex, &item, &CClientTagItem::twinIndex);
    if (twins.empty()) {
      watch->twins.erase(group);
    } else if ((item.flags & CClientTagItem::kTwin) == 0) {
      // A twin sends in its place from where it left off.
      CClientTagItem* other = twins.front();
      other->flags &= ~CClientTagItem::kTwin;
      // A pass marks a twin as sent even if it is cut before it reaches the sending entry. With
      // the sender at 10 and the twin already at 12, keeping 12 would lose changes 11 and 12 once
      // the sender leaves; taking over 10 sends them.
      other->sentSeq = item.sentSeq;
      other->sentChanges = item.sentChanges;
    }
  }
  if (watch->entries.empty()) {
    CVPrepareEvent(0, watch->key, ChangeMessage(taskId, watch), kEventCoalesce);
    // From here on OnTagChanged rejects the address, so a message that was posted before the
    // disarm is counted as stale instead of being followed to freed memory.
    m_liveWatches.Erase(watch);
    const auto found = m_watches.find(watch->key);
    if (gone != nullptr) {
      gone->push_back(std::move(found->second));
    } else if (taskId >= 0) {
      // No change message that was already posted may reach a watch made later at this address.
      CVDelMessagesInTaskLParam(taskId, reinterpret_cast<std::intptr_t>(watch));
    }
    // Without `gone` this frees the watch, which is why its waiting messages are deleted first.
    // With `gone` the pointer has moved out, and just the empty map slot goes.
    m_watches.erase(found);
  }
}

// Does the whole release in one call: with no deadline, the second step runs until nothing is
// left.
void TagUpdateFanOut::ReleaseSubscriptions(CClientSocket& client) {
  DetachSubscriptions(client);
  ReleaseSomeSubscriptions(client, std::nullopt);
}

void TagUpdateFanOut::DetachSubscriptions(CClientSocket& client) {
  ClientTagState& state = client.Tags();
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>> subscriptions;
  {
    std::lock_guard guard(state.subscriptionLock);
    subscriptions.swap(state.subscriptions);
  }
  // Changes waiting now are counted as dropped and marked as sent. The entries stay watched until
  // ReleaseSomeSubscriptions reaches them.
  Forget(client);
  if (state.releasing.empty()) {
    state.releasing.swap(subscriptions);
  } else {
    // merge moves the names that `releasing` lacks and leaves the others behind. With A in
    // `releasing` and A and B in `subscriptions`, B moves over, A stays, and the loop appends A's
    // entries to the kept list.
    state.releasing.merge(subscriptions);
    // Names in both (subscribed again after an earlier detach) keep their entries apart.
    for (auto& [name, entries] : subscriptions) {
      std::vector<CClientTagItem*>& kept = state.releasing[name];
      kept.insert(kept.end(), entries.begin(), entries.end());
    }
  }
}

// Returns false when the deadline has passed and entries remain; the next call continues from
// `releasing`, which holds what is left. The clock is checked after a chunk of up to 64 entries,
// so even a deadline already past makes progress.
bool TagUpdateFanOut::ReleaseSomeSubscriptions(CClientSocket& client, std::optional<std::uint32_t> deadline) {
  // The clock is read, and the waiting messages of the watches that went are dropped, once a
  // chunk; each call gives back one chunk at least.
  constexpr std::size_t kReleasesPerChunk = 64;
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>>& releasing = client.Tags().releasing;
  std::vector<std::unique_ptr<TagWatch>> gone;
  std::vector<std::intptr_t> goneParams;
  while (!releasing.empty()) {
    for (std::size_t released = 0; released < kReleasesPerChunk && !releasing.empty(); ++released) {
      std::vector<CClientTagItem*>& entries = releasing.begin()->second;
      // Relies on every list in the map being non-empty; the erase two lines below keeps this true
      // by removing a name along with its last entry.
      CClientTagItem* item = entries.back();
      entries.pop_back();
      if (entries.empty()) releasing.erase(releasing.begin());
      // The entry must be out of the watch and client lists before it is released, as the pool may
      // hand it out again at once.
      SwitchTagEvent(*item, false, &gone);
      m_items.Release(item);
    }
    ForgetWatches(gone, goneParams);
    // The signed difference survives the wrap of the 32-bit tick: with a deadline of 0xFFFFFFF0
    // and a clock at 5, the difference is 21, so the deadline counts as passed.
    if (deadline && !releasing.empty() && static_cast<std::int32_t>(TickCount() - *deadline) >= 0) return false;
  }
  return true;
}

// One look through the task's queue for the changes of all the watches that went: a look per
// watch took the queue's lock, which every posted change needs, a hundred thousand times for
// a client closing with as many. Until then the watches stay, so no watch made meanwhile has
// the address of one whose message still waits.
void TagUpdateFanOut::ForgetWatches(std::vector<std::unique_ptr<TagWatch>>& gone, std::vector<std::intptr_t>& params) {
  if (gone.empty()) return;
  const int taskId = m_server.GetTaskId();
  if (taskId >= 0) {
    params.clear();
    for (const std::unique_ptr<TagWatch>& watch : gone) params.push_back(reinterpret_cast<std::intptr_t>(watch.get()));
    // Sorted so that each queued message costs a binary search rather than a walk over all the
    // addresses.
    std::sort(params.begin(), params.end());
    CVCleanMessagesWhere(
        taskId, [&](const TaskMessage& message) { return std::binary_search(params.begin(), params.end(), message.lParam); });
  }
  // Freed after the clean-up, not before it: until now the addresses were still taken and could
  // not be given to a new watch.
  gone.clear();
}

// --- Changes on the task thread ----------------------------------------------------------

void TagUpdateFanOut::OnTagChanged(std::intptr_t watchParam, std::uint32_t field, bool forced) {
  auto* watch = reinterpret_cast<TagWatch*>(watchParam);
  std::lock_guard lock(m_lock);
  // The watch went with its last subscription after the change was posted.
  if (watch == nullptr || !m_liveWatches.Contains(watch)) {
    NoteStaleChange();
    return;
  }
  // A change for a live watch ends the burst, so the next stale one is traced again.
  m_staleBurst = false;
  const std::uint64_t seq = m_seq.load(std::memory_order_relaxed) + 1;
  watch->Stamp(field & kFieldMask, seq, forced);
  // Published after the stamp. A pass that reads sequence 42 is then sure to see stamp 42; the
  // other way round it could miss the stamp, store 42 as passSeq and leave the change unsent until
  // some later change.
  m_seq.store(seq, std::memory_order_release);
}

void TagUpdateFanOut::NoteTagListReload() {
  // Watches are not touched here. Their stored generation no longer matches, and RecordElementName
  // then asks the library for the name.
  if (DBGetRestartComm() != 0) m_tagListGeneration.fetch_add(1, std::memory_order_release);
}

void TagUpdateFanOut::NoteStaleChange() {
  ++m_staleChanges;
  if (m_staleBurst) return;
  m_staleBurst = true;
  TcpTraceText(u"TCPServer: change of a tag no longer subscribed ignored (%llu so far)", m_staleChanges);
}

void TagUpdateFanOut::QueueFullRefresh(CClientSocket& client) { client.Tags().fullRefresh.store(true); }

void TagUpdateFanOut::Flush(bool priority) {
  CListenSocket* listen = m_server.ListenSocket();
  if (listen == nullptr) return;
  for (CClientSocket* client : listen->Clients()) {
    // A client whose job runs keeps its changes merged until its next turn.
    // A closed client still running the frames it sent before its close gets no changes.
    if (IsPriority(*client) != priority || client->ReadLockedFlag(ClientFlag::TagUpdateJob) ||
        !client->ReadLockedFlag(ClientFlag::TagsAdded) || client->ReadLockedFlag(ClientFlag::CloseNotified))
      continue;
    if (!HasUpdates(*client)) continue;
    // Stored before the job is queued, because the job may start at once and set handedSeq back to
    // 0 when its pass is cut; a later store would hide the changes it left.
    client->Tags().handedSeq.store(m_seq.load(std::memory_order_relaxed));
    m_server.QueueTagUpdateJob(*client);
  }
}

// A cheap check without the entry lock that may say yes too often: m_seq counts changes of all
// tags, so with passSeq 40 and m_seq 41 the client gets a job even if tag 41 is not one of its
// own. That pass then finds nothing to send.
bool TagUpdateFanOut::HasUpdates(CClientSocket& client) const {
  const ClientTagState& state = client.Tags();
  return state.fullRefresh.load() || state.passCut.load() ||
         (state.hasEntries.load() && m_seq.load(std::memory_order_acquire) > state.passSeq.load());
}

// Needs an entry from the client's list: those have a watch, since Unwatch takes an entry off the
// list under the same lock that clears its watch.
bool TagUpdateFanOut::IsPending(const CClientTagItem& item) {
  return item.watch->latestSeq.load(std::memory_order_acquire) > item.sentSeq;
}

std::uint64_t TagUpdateFanOut::DropPending(ClientTagState& state) {
  std::uint64_t dropped = state.fullRefresh.exchange(false) ? 1 : 0;
  for (CClientTagItem* item : state.entries) {
    if (!IsPending(*item)) continue;
    // Twins are marked as sent but not counted, as they would have produced no record. A sender,
    // its twin and a full refresh, all waiting, count as 2.
    if ((item->flags & CClientTagItem::kTwin) == 0) ++dropped;
    item->sentSeq = item->watch->latestSeq.load(std::memory_order_acquire);
    item->sentChanges = item->watch->elementChanges.load(std::memory_order_relaxed);
  }
  state.passCut.store(false);
  return dropped;
}

void TagUpdateFanOut::Forget(CClientSocket& client) {
  ClientTagState& state = client.Tags();
  std::uint64_t dropped = 0;
  {
    std::lock_guard entries(state.entryLock);
    dropped = DropPending(state);
  }
  if (dropped != 0) state.dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void TagUpdateFanOut::Clear() {
  CListenSocket* listen = m_server.ListenSocket();
  if (listen == nullptr) return;
  for (CClientSocket* client : listen->Clients()) Forget(*client);
}

std::size_t TagUpdateFanOut::Waiting() const {
  CListenSocket* listen = m_server.ListenSocket();
  if (listen == nullptr) return 0;
  std::size_t waiting = 0;
  for (CClientSocket* client : listen->Clients()) {
    ClientTagState& state = client->Tags();
    std::lock_guard entries(state.entryLock);
    if (state.fullRefresh.load()) ++waiting;
    // Changes up to this sequence belong to a job already queued. With sentSeq 10 and handedSeq
    // 15, a watch at 12 is not counted but one at 16 is.
    const std::uint64_t handed = state.handedSeq.load();
    for (const CClientTagItem* item : state.entries)
      if ((item->flags & CClientTagItem::kTwin) == 0 && item->watch->latestSeq.load() > std::max(item->sentSeq, handed))
        ++waiting;
  }
  return waiting;
}

// --- Sending on a worker -----------------------------------------------------------------

bool TagUpdateFanOut::HasRoomForFrame(CClientSocket& client) const {
  const SendQueue* queue = client.Queue();
  if (queue == nullptr) return false;
  // A frame is cut at about a quarter of the buffer size, so that much plus the overhead must fit.
  // With a buffer of 16384 this asks for 4160 free bytes; under a bound of 65536, the client gets
  // frames while at most 61376 are queued.
  const std::size_t frame = m_server.Settings().wire.bufferSize / 4 + kFrameOverhead;
  return queue->QueuedBytes() + frame <= queue->Bound();
}

void TagUpdateFanOut::NoteDropped(CClientSocket& client, std::uint64_t count, const char16_t* why) {
  if (count == 0) return;
  client.Tags().dropped.fetch_add(count, std::memory_order_relaxed);
  CVTrace(FormatWide(u"TCPServer: %d change(s) for client %s (%d) dropped: %s", static_cast<int>(count),
                     client.PeerAddress(), static_cast<int>(client.Slot()), why));
}

bool TagUpdateFanOut::SkipPass(CClientSocket& client) {
  ClientTagState& state = client.Tags();
  state.skippedPasses.fetch_add(1, std::memory_order_relaxed);
  // exchange makes the trace appear once per stall; the next pass that finds room clears the flag.
  if (!state.behind.exchange(true))
    CVTrace(FormatWide(u"TCPServer: client %s (%d) takes no more frames: its changes wait merged", client.PeerAddress(),
                       static_cast<int>(client.Slot())));
  // Zero stands for no stall, hence the non-zero tick. A stall that began at tick 1000 is still
  // tolerated at 61000, exactly 60000 ms later, and closes the client at a pass from 61001 on.
  if (state.notWritableSince == 0) state.notWritableSince = NonZeroTick();
  if (TicksBetween(state.notWritableSince, TickCount()) <= kUnwritableCloseMs) return false;
  state.notWritableSince = 0;
  return true;
}

void TagUpdateFanOut::SendUpdates(CClientSocket& client, bool inCallerThread) {
  ClientTagState& state = client.Tags();
  std::optional<int> closeError;
  if (client.ReadLockedFlag(ClientFlag::TagsAdded)) {
    // Held for the whole pass: an entry that leaves meanwhile waits for it, so the pass never
    // reads one that left, and two passes of one client never interleave.
    std::lock_guard entries(state.entryLock);
    if (!HasRoomForFrame(client)) {
      if (SkipPass(client)) closeError = kSocketWouldBlock;
    } else {
      state.notWritableSince = 0;
      state.behind.store(false);
      const int version = client.ClientVersion();
      const WireModes modes = client.Wire().Modes();
      const bool text = modes.protocolVersion < 2;
      const ValueRecordForm valueForm{.wide = modes.wide, .date = DateFormFor(client.IsScreenClient(), version)};
      // Older clients hear of a field's change as one of the element.
      const bool fieldsApart = version >= kTextFieldsMinVersion;
      const bool local = client.IsLocal();
      const FieldCodes fields = state.fields.Get();
      const std::size_t frameLimit = m_server.Settings().wire.bufferSize / 4;
      // The setting plus one: 100 allows 101 entries a pass, and zero or a negative value still
      // allows one, so a pass can always advance.
      const auto limit = static_cast<std::size_t>(std::max(m_server.Settings().maxTagsBySend, 0)) + 1;
      // Changes stamped up to here are all seen by this walk.
      const std::uint64_t passSeq = m_seq.load(std::memory_order_acquire);
      // Taken at the start, so a refresh asked for during the pass sets the flag again and is kept
      // for the next one.
      const bool refresh = state.fullRefresh.exchange(false);
      CByteBuffer* buffer = m_buffers.Get();
      const std::uint32_t start = TickCount();
      int records = 0;
      int waitingAtStart = 0;  // the trace's total: the entries with a change when the pass began
      int queued = 0;
      bool failed = false;
      std::uint64_t lost = 0;
      const auto startFrame = [&] {
        buffer->Reset();
        // Holds the place of the record count, which sendFrame writes over these four bytes once
        // it is known. Text frames carry no count.
        buffer->WriteInt32(0);
        state.updateText.clear();
        records = 0;
      };
      const auto write = [&](const UpdateRecord& record) {
        const bool written = text ? WriteTextLine(client, record, fields, state.updateText)
                                  : WriteBinaryRecord(client, record, fields, valueForm, *buffer);
        if (written) ++records;
      };
      const auto sendFrame = [&] {
        // A frame without records is not sent and is no failure: the changes may all have been for
        // fields this client did not ask for.
        if (records == 0) return true;
        int sent = 0;
        if (text) {
          sent = client.Wire().QueueText(kCommandUpdate, state.updateText.c_str());
        } else {
          const auto count = static_cast<std::uint32_t>(records);
          buffer->SetBytes(0, &count, sizeof count);
          sent = client.Wire().QueueData(kCommandUpdate, {buffer->GetData(), buffer->GetLength()});
        }
        if (sent < 0) {
          failed = true;
          lost += static_cast<std::uint64_t>(records);
          return false;
        }
        ++queued;
        TcpTraceText(u"TCPServer: Sending %d buffered tag(s) (Total: %d) in %ld ms to '%s' (%d)", records, waitingAtStart,
                     static_cast<long>(TicksBetween(start, TickCount())), client.PeerAddress(),
                     static_cast<int>(client.Slot()));
        startFrame();
        return true;
      };
      startFrame();
      std::vector<CClientTagItem*>& list = state.entries;
      const std::size_t count = list.size();
      if (TcpTraceOn())
        for (const CClientTagItem* item : list)
          if (item->watch->latestSeq.load(std::memory_order_acquire) > item->sentSeq) ++waitingAtStart;
      // Resumes where a cut pass stopped: with 5 entries and nextEntry 3 the walk goes 3, 4, 0, 1,
      // 2. The remainder keeps the start in range if entries have left since.
      const std::size_t first = count == 0 ? 0 : state.nextEntry % count;
      std::size_t taken = 0;
      bool cut = false;
      for (std::size_t step = 0; step < count && !failed; ++step) {
        const std::size_t at = (first + step) % count;
        CClientTagItem& item = *list[at];
        TagWatch& watch = *item.watch;
        // Read before the value. A change that arrives while the record is written gets a higher
        // number than the one stored in sentSeq below, so the next pass sends it again.
        const std::uint64_t latest = watch.latestSeq.load(std::memory_order_acquire);
        if (latest <= item.sentSeq) continue;
        if ((item.flags & CClientTagItem::kTwin) != 0) {
          item.sentSeq = latest;
          continue;
        }
        // Checked ahead of each entry, not after it, so a frame may exceed the limit by the
        // records of the last entry it took.
        if ((text ? state.updateText.size() : buffer->GetLength()) >= frameLimit && !sendFrame()) break;
        if (taken == limit || TicksBetween(start, TickCount()) >= kUpdatePassMs ||
            (records == 0 && !HasRoomForFrame(client))) {
          // Points at the entry not yet sent, so the next pass begins with it. Room in the queue
          // is tested only when a new frame would begin; a frame already holding records is
          // finished and sent.
          state.nextEntry = at;
          cut = true;
          break;
        }
        ++taken;
        UpdateRecord record{
            .key = item.key, .watch = &watch, .name = item.name.get(), .fullRefresh = false, .forced = false};
        // Clears just the field code and keeps the other bits of the field member; the loop below
        // puts each changed field's code into the same place.
        record.key.field &= static_cast<std::uint16_t>(~kFieldMask);
        const std::uint64_t element = watch.elementStamp.load(std::memory_order_relaxed);
        if (!fieldsApart || SeqOfStamp(element) > item.sentSeq) {
          record.forced = ForcedStamp(element);
          write(record);
          const std::uint64_t changes = watch.elementChanges.load(std::memory_order_relaxed);
          // Of several changes one is sent and the rest count as merged: going from 4 to 7 adds 2.
          if (changes > item.sentChanges + 1)
            state.merged.fetch_add(changes - item.sentChanges - 1, std::memory_order_relaxed);
          item.sentChanges = changes;
        }
        const TagWatch::FieldStamps* stamps = watch.fieldStamps.load(std::memory_order_relaxed);
        if (fieldsApart && stamps != nullptr) {
          for (std::size_t word = 0; word < watch.fieldsChanged.size(); ++word) {
            // Visits the set bits from the lowest up, clearing one each round. Bit 3 of word 1 is
            // field 67. The bits tell which fields have ever been worth a look; the stamp check
            // below decides whether one changed since the last send.
            for (std::uint64_t bits = watch.fieldsChanged[word].load(std::memory_order_relaxed); bits != 0;
                 bits &= bits - 1) {
              const auto field = static_cast<int>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
              const std::uint64_t stamp = (*stamps)[static_cast<std::size_t>(field)].load(std::memory_order_relaxed);
              if (SeqOfStamp(stamp) <= item.sentSeq || (field == kFieldCodeHistory && !local)) continue;
              record.key.field = static_cast<std::uint16_t>((item.key.field & ~kFieldMask) | field);
              record.forced = ForcedStamp(stamp);
              write(record);
            }
          }
        }
        item.sentSeq = latest;
      }
      // Written last and only after a full walk. If the pass is cut, or a send fails, the flag is
      // set again further down so the refresh is not lost.
      if (!failed && !cut && refresh) write(UpdateRecord{.key = {}, .watch = nullptr, .name = nullptr, .fullRefresh = true, .forced = false});
      if (!failed) sendFrame();
      if (!failed && queued > 0 && client.Wire().FlushQueue() < 0) failed = true;
      m_buffers.Release(buffer);
      if (refresh && (cut || failed)) state.fullRefresh.store(true);
      state.passCut.store(cut);
      // Takes back the claim Flush made, so that Waiting counts the entries this pass did not
      // reach.
      if (cut) state.handedSeq.store(0);
      if (!cut) state.passSeq.store(passSeq);
      if (failed) {
        const int error = WSAGetLastError();
        NoteDropped(client, lost, u"the send failed");
        closeError = error != 0 ? error : kSocketConnectionReset;
      }
    }
  }
  // Done after the entry lock is released, since the lock order puts the close lock ahead of it.
  if (closeError.has_value()) client.OnClose(*closeError);
  // Until this flag is cleared, Flush passes the client over. A pass run inside another job did
  // not come from Flush, so it leaves the flag alone.
  if (!inCallerThread) client.SetLockedFlag(ClientFlag::TagUpdateJob, false);
}

// The result may point into the watch or into `room`, so both must outlive its use. The kept name
// serves only element records, as it was read with field code 0.
std::u16string_view TagUpdateFanOut::RecordElementName(const UpdateRecord& record, TagNameRoom& room) const {
  if (record.watch != nullptr && FieldOf(record.key) == 0 &&
      record.watch->nameGeneration == m_tagListGeneration.load(std::memory_order_acquire))
    return record.watch->name;
  return ElementName(record.key, room);
}

bool TagUpdateFanOut::WriteBinaryRecord(CClientSocket& client, const UpdateRecord& item, const FieldCodes& fields,
                                        const ValueRecordForm& valueForm, CByteBuffer& buffer) {
  const int version = client.ClientVersion();
  const int field = FieldOf(item.key);
  // The marker 255 stands where other records have their identifying byte 1 or 2, and nothing
  // follows it. Clients below version 7 get a record with an all-zero key instead.
  if (item.fullRefresh && version >= kFullRefreshMinVersion) {
    buffer.WriteInt8(kFullRefreshMarker);
    return true;
  }
  if (field != 0 && !fields.Holds(field)) return false;
  const TagAddressKey key = item.fullRefresh ? TagAddressKey{} : item.key;
  if (client.Kind() == ClientKind::Tcp) {
    // Left unfilled: a record that reads a name writes its end itself, and most read none.
    TagNameRoom room;
    buffer.WriteInt8(kIdentifiedByName);
    if (item.name == nullptr) {
      buffer.WriteString(RecordElementName(item, room), false);
    } else if (field == 0) {
      buffer.WriteString(*item.name, false);
    } else {
      std::u16string& name = client.Tags().nameScratch;
      const std::u16string_view own = *item.name;
      // Keeps the client's own spelling of the element and takes the field part from the library:
      // an entry named Level->a whose field b changed is sent as Level->b. A name without an arrow
      // is used whole.
      name.assign(own.substr(0, own.find(u"->")));
      name += FieldSuffix(ElementName(key, room));
      buffer.WriteString(name, false);
    }
  } else {
    buffer.WriteInt8(kIdentifiedByKey);
    WriteTagAddressKey(buffer, key);
  }
  if (field == 0) {
    // Quality comes before the time stamp, and both before the value. Field records carry neither,
    // so a reader must know the field code to find where the value starts.
    if (fields.Holds(kFieldCodeQuality)) buffer.WriteInt16(CVGetQuality(key));
    if (fields.Holds(kFieldCodeTimeStamp)) buffer.WriteInt64(CVGetTimeStamp(key).ticks);
  }
  if (client.IsScreenClient() && version >= kForcedFlagMinVersion) {
    // A remote client sees a write as forced only if the writeForce setting is on; a local one
    // sees it regardless. The byte itself is written either way, which keeps the record layout
    // fixed.
    const bool forced = item.forced && (m_server.Settings().writeForce || client.IsLocal());
    buffer.WriteInt8(forced ? 1 : 0);
  }
  AppendValueRecord(buffer, key, valueForm);
  return true;
}

bool TagUpdateFanOut::WriteTextLine(CClientSocket& client, const UpdateRecord& item, const FieldCodes& fields,
                                    std::u16string& text) {
  const int field = FieldOf(item.key);
  if (field != 0 && !fields.Holds(field)) return false;
  TagNameRoom room{};
  const std::u16string_view name = RecordElementName(item, room);
  // Without a name there is no line to write; the caller does not count the record.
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
    // Only element lines get the extra parts. An element Level with value 7, quality 192 and a
    // time stamp with halves 1 and 2 becomes Level, a tab, then 7|192|1|2.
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
    // For clients below version 2, the index or member part comes from the library's name, from
    // its first bracket or, without one, its first dot: an entry named Arr for the element Arr[3]
    // is sent as Arr[3].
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
