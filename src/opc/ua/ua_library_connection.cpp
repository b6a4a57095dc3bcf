/*
 * Runs one OPC UA client connection on a thread of its own. The task's calls copy their arguments
 * into queued commands, the client's reports become queued notices and changes, and Run takes them
 * in rounds, calling the task back with m_lock released. A group has two halves: its entry in
 * m_queues, under m_lock, tells callers that it exists, while m_groups belongs to the connection's
 * thread and needs no lock. Commands largely record what is wanted; Flush then makes subscriptions
 * and looks up and monitors items at the end of the round. LoadConfiguration must succeed before
 * commands are accepted.
 */
#include "opc/ua/ua_library_connection.h"

#include <algorithm>
#include <utility>

#include "opc/ua/ua_event_fields.h"
#include "opc/ua/ua_log.h"
#include "opc/ua/ua_trace_file.h"
#include "opc/ua/ua_values.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Item handles are row numbers cast from a non-negative int32, so they end at 0x7FFFFFFF and
// cannot collide with this one.
constexpr std::uint32_t kEventHandle = 0xFFFFFFFFu;
// The attribute numbers here and the node ids below are fixed by the OPC UA standard; the ids are
// used in namespace 0. They are part of the protocol, not settings to tune.
constexpr std::uint32_t kEventNotifierAttribute = 12;
constexpr std::uint32_t kDataTypeAttribute = 14;
constexpr std::uint32_t kValueRankAttribute = 15;
constexpr std::uint32_t kServerStateId = 2259;
constexpr std::uint32_t kConditionTypeId = 2782;
constexpr std::uint32_t kConditionRefreshId = 3875;
constexpr std::uint32_t kAcknowledgeId = 9111;
// Used where the caller gives no positive limit, and as the number of items per type lookup. A
// lookup reads two attributes per item, so a full one carries 128 reads.
constexpr std::int32_t kDefaultRequestSize = 64;
constexpr std::uint32_t kEventQueueSize = 1000;

enum Severity : std::int32_t { kError = 0, kWarning = 1, kInformation = 2 };

// Callbacks receive a pointer to one of these on the caller's stack, so it holds only until the
// callback returns.
class LibraryStatus final : public UaStatus {
 public:
  LibraryStatus(StatusCode code, std::u16string text) : m_code(code), m_text(std::move(text)) {}
  std::int32_t GetText(std::u16string& text, std::u16string_view defaultText) const override {
    text = m_text.empty() ? std::u16string(defaultText) : m_text;
    // The cast keeps the bits: a bad status has its top bit set and so comes out negative, while
    // good gives 0.
    return static_cast<std::int32_t>(m_code);
  }
  bool IsBad() const override { return opcua::IsBad(m_code); }

 private:
  StatusCode m_code;
  std::u16string m_text;
};

// Bad before uncertain before good; the first of the worst wins.
StatusCode Worse(StatusCode current, StatusCode next) {
  // Ranks are compared strictly, so an equal one does not replace the current status: uncertain
  // followed by bad gives the bad one, and a second, different bad status leaves the first in
  // place.
  auto rank = [](StatusCode status) { return IsBad(status) ? 2 : IsUncertain(status) ? 1 : 0; };
  return rank(next) > rank(current) ? next : current;
}

std::u16string Number(std::int64_t value) { return Utf8ToUtf16(std::to_string(value)); }

// Groups and rows count from 0 in the code and from 1 in texts: group 0, row 4 reads "Group 1 item
// 5".
std::u16string GroupText(std::int32_t group) { return u"Group " + Number(group + 1); }

std::u16string ItemText(std::int32_t group, std::int32_t row) {
  return GroupText(group) + u" item " + Number(row + 1);
}

std::u16string ServerStateText(std::int32_t state) {
  static const char16_t* const kStates[] = {u"Running",  u"Failed", u"NoConfiguration",    u"Suspended",
                                            u"Shutdown", u"Test",   u"CommunicationFault", u"Unknown"};
  // A state outside the table is shown as its number, so 2 gives "NoConfiguration" and 9 gives
  // "9".
  return state >= 0 && state < 8 ? kStates[state] : Number(state);
}

template <typename T>
std::vector<std::vector<T>> Chunks(std::vector<T> all, std::int32_t size) {
  // A size of 0 or less would never advance the loop, hence the default. 150 entries with size 64
  // give chunks of 64, 64 and 22; an empty vector gives no chunk, so callers send no request.
  const std::size_t step = static_cast<std::size_t>(size > 0 ? size : kDefaultRequestSize);
  std::vector<std::vector<T>> chunks;
  for (std::size_t at = 0; at < all.size(); at += step) {
    const std::size_t end = std::min(all.size(), at + step);
    chunks.emplace_back(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return chunks;
}

}  // namespace

// A value to write, copied from the caller's array.
struct UaLibraryConnection::WriteEntry {
  std::int32_t row = 0;
  VARIANT value;
  StatusCode status = kGood;
  std::u16string text;
  WriteEntry() = default;
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;
  WriteEntry(WriteEntry&& other) noexcept : row(other.row), value(other.value), status(other.status), text(std::move(other.text)) {
    // The move copies the VARIANT's bits, so both entries briefly refer to the same string or
    // array. Emptying the source leaves one owner; otherwise both destructors would free it when
    // the vector grows.
    VariantInit(&other.value);
  }
  WriteEntry& operator=(WriteEntry&&) = delete;
  ~WriteEntry() { VariantClear(&value); }
};

// The order matters: the flag is set under the lock so that Run cannot miss it between its test
// and its wait, and the client is released after the join because the thread uses it until then.
// Commands still waiting are discarded.
UaLibraryConnection::~UaLibraryConnection() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
  }
  // A connect to a server that does not answer would hold the thread for the call time-out.
  if (m_client) m_client->Abort();
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  m_client.reset();
}

std::int32_t UaLibraryConnection::LoadConfiguration(const char16_t* path, const char16_t* name,
                                                    UaConnectionCallback* callback) {
  // A running thread is the mark of a loaded configuration. A failed load below returns before
  // anything is stored, so the call may be repeated with another path or name.
  if (m_thread.joinable()) {
    LogLine(LogLevel::Error, u"OPC UA: connection '" + m_name + u"' is loaded already");
    return 0;
  }
  const std::u16string nameText = name ? name : u"";
  auto settings = LoadUaConnectionSettings(path ? path : u"", nameText);
  if (!settings) return 0;
  m_settings = std::move(*settings);
  m_name = nameText;
  m_callback = callback;
  // The client has to exist before the thread starts, since commands use it unchecked. The connect
  // is posted first and so runs ahead of the commands that follow; the 1 returned means that the
  // settings loaded, not that the server answered.
  m_client = std::make_unique<UaClient>(m_settings.client, static_cast<UaClientListener*>(this));
  m_thread = std::thread([this] { Run(); });
  Post([this] { Connect(false); });
  return 1;
}

// --- The task's calls ---

bool UaLibraryConnection::Post(std::function<void()> command) {
  {
    std::lock_guard lock(m_lock);
    if (!m_thread.joinable()) {
      LogLine(LogLevel::Error, u"OPC UA: a connection was used before its configuration loaded");
      return false;
    }
    // The bound counts waiting commands, not those Run has already taken. With a bound of 2 and
    // two waiting, a third and a fourth are both refused and counted, but logged once; the next
    // accepted command ends the burst.
    if (m_commands.size() < m_settings.commandQueue) {
      m_commands.push_back(std::move(command));
      m_refusingBurst = false;
    } else {
      ++m_refusedCommands;
      if (!m_refusingBurst) {
        m_refusingBurst = true;
        UaLog(LogLevel::Error, "the command queue of connection '" + Utf16ToUtf8(m_name) + "' is full: commands are refused",
              kBadTooManyOperations);
      }
      return false;
    }
  }
  m_wake.notify_all();
  return true;
}

// Asks m_queues because m_groups may be changing on the connection's thread at this moment. A
// group therefore counts as known from AddGroup on, even before its command has run.
bool UaLibraryConnection::KnownGroup(std::int32_t group) const {
  std::lock_guard lock(m_lock);
  return m_queues.contains(group);
}

std::int32_t UaLibraryConnection::AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                                           const char16_t* notifierText, std::int32_t readAfterConnect,
                                           std::int32_t queueSize) {
  if (group < 0 || itemCount < 0 || queueSize <= 0 || !m_thread.joinable()) return 0;
  {
    std::lock_guard lock(m_lock);
    if (m_queues.contains(group)) return 0;
    // The index is reserved at once, so a second AddGroup for it fails and a SetSubscription right
    // after this call is accepted. If the command is then refused, the reservation is taken back
    // below.
    m_queues[group].bound = static_cast<std::size_t>(queueSize);
  }
  Group made;
  made.itemCount = itemCount;
  made.findByNode = findByNode != 0;
  made.notifierText = notifierText ? notifierText : u"";
  made.readAfterConnect = readAfterConnect != 0;
  const bool posted = Post([this, group, made = std::move(made)]() mutable {
    Group& stored = m_groups[group] = std::move(made);
    ResolveNotifier(stored);
    // On a live connection the first read is due now. Without one, OnConnectionChange sets the
    // flag when the connection comes up.
    stored.readPending = stored.readAfterConnect && m_connected;
    // The connection may have come up or failed before this group existed, so it is told the last
    // known state; nothing is reported if no attempt has finished yet.
    ReportConnection(group);
  });
  if (!posted) {
    std::lock_guard lock(m_lock);
    m_queues.erase(group);
  }
  return posted ? 1 : 0;
}

void UaLibraryConnection::RemoveGroup(std::int32_t group) {
  {
    std::lock_guard lock(m_lock);
    // The queue and the subscription's owner go at once, so notices still arriving from the client
    // find no owner and are dropped while the command that deletes the subscription waits its
    // turn.
    if (m_queues.erase(group) == 0) return;
    std::erase_if(m_subscriptionGroups, [&](const auto& entry) { return entry.second == group; });
  }
  Post([this, group] {
    const auto found = m_groups.find(group);
    if (found == m_groups.end()) return;
    if (found->second.subscription != 0) m_client->DeleteSubscription(found->second.subscription);
    m_groups.erase(found);
  });
}

void UaLibraryConnection::AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText,
                                  const char16_t* nameText, std::int32_t subscribe) {
  Item item;
  item.nodeText = nodeText ? nodeText : u"";
  item.nameText = nameText ? nameText : u"";
  item.mode = subscribe != 0 ? MonitoringMode::Reporting : MonitoringMode::Disabled;
  // Nothing is sent to the server here: the item is stored and the Flush of the same round looks
  // it up and monitors it. The caller gets no result, so a row outside 0 to itemCount - 1 shows up
  // in the trace alone.
  Post([this, group, row, item = std::move(item)] {
    Group* found = FindGroup(group);
    if (!found) return;
    if (row < 0 || row >= found->itemCount) {
      Trace(1, kError, ItemText(group, row) + u" is beyond the group's " + Number(found->itemCount) + u" items");
      return;
    }
    found->items[row] = item;
  });
}

void UaLibraryConnection::SetScreenItems(std::int32_t group, const std::int32_t* rows, const std::int32_t* onScreen,
                                         std::int32_t count) {
  std::vector<std::pair<std::int32_t, bool>> entries;
  // The pairs are copied because the command runs after the caller's arrays may be gone. A null
  // array gives an empty list.
  for (std::int32_t i = 0; rows && onScreen && i < count; ++i) entries.emplace_back(rows[i], onScreen[i] != 0);
  Post([this, group, entries = std::move(entries)] {
    if (Group* found = FindGroup(group)) ApplyScreenItems(group, *found, entries);
  });
}

std::int32_t UaLibraryConnection::SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                                                  std::int32_t samplingRate, std::int32_t) {
  if (!KnownGroup(group)) return 0;
  // The result tells whether the command was queued; what the server says to it later appears in
  // the trace. The rates are applied before publishing, so a group being switched on starts with
  // its new ones.
  return Post([this, group, subscribe, publishRate, samplingRate] {
    Group* found = FindGroup(group);
    if (!found) return;
    found->subscribed = subscribe != 0;
    ApplySubscription(group, *found, publishRate, samplingRate);
    ApplyPublishing(group, *found);
  }) ? 1 : 0;
}

std::int32_t UaLibraryConnection::EnableGroup(std::int32_t group, std::int32_t enabled) {
  if (!KnownGroup(group)) return 0;
  return Post([this, group, enabled] {
    Group* found = FindGroup(group);
    if (!found) return;
    found->enabled = enabled != 0;
    ApplyPublishing(group, *found);
  }) ? 1 : 0;
}

void UaLibraryConnection::ForceRetryFailedItems() {
  {
    // One retry waits at most, and after the other commands: the task asks every second,
    // and a connect to a silent server takes far longer than that.
    std::lock_guard lock(m_lock);
    // The wish is a flag beside the command queue, so a full queue does not refuse it and it takes
    // no room from other commands.
    if (!m_thread.joinable() || m_retryWanted) return;
    m_retryWanted = true;
  }
  m_wake.notify_all();
}

void UaLibraryConnection::Retry() {
  // Clears the refusals of subscriptions and event items, so that the Flush after this tries them
  // again. Refused items keep their state until RetryAddItems.
  for (auto& [index, group] : m_groups) {
    group.subscriptionRefused = false;
    group.eventItemRefused = false;
  }
  if (!m_client->IsConnected()) Connect(true);
}

void UaLibraryConnection::RetryAddItems() {
  Post([this] {
    for (auto& [index, group] : m_groups) {
      group.eventItemRefused = false;
      for (auto& [row, item] : group.items) {
        // Pending is the state ResolveItems looks for, so refused items go through the whole
        // lookup again in the Flush of this round. Items already resolved or monitored are left
        // alone.
        if (item.state == ItemState::Refused) item.state = ItemState::Pending;
      }
    }
  });
}

void UaLibraryConnection::ReadGroup(std::int32_t group, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode) {
  Post([this, group, maxRead, maxAge, mode] { Read(group, maxRead, maxAge, mode); });
}

void UaLibraryConnection::WriteItems(std::int32_t group, std::int32_t maxWrite, const std::int32_t* rows,
                                     const UaDataValue* values, std::int32_t count, std::int32_t) {
  // A std::function must be copyable and WriteEntry can only be moved, so the command holds the
  // entries through a shared pointer.
  auto entries = std::make_shared<std::vector<WriteEntry>>();
  for (std::int32_t i = 0; rows && values && i < count; ++i) {
    WriteEntry& entry = entries->emplace_back();
    entry.row = rows[i];
    // An entry whose value could not be copied stays in the list with a bad status: Write does not
    // send it but still reports a result for its row.
    if (VariantCopy(&entry.value, &values[i].value) != kSOk) entry.status = kBadTypeMismatch;
  }
  Post([this, group, maxWrite, entries] { Write(group, maxWrite, *entries); });
}

void UaLibraryConnection::AcknowledgeEvent(std::int32_t, const char16_t* eventId, const char16_t* conditionText,
                                           const char16_t* comment) {
  // The texts are copied and null becomes empty. On a live connection an empty event id ends in
  // Acknowledge as kBadEventIdUnknown, without a call to the server.
  Post([this, eventId = std::u16string(eventId ? eventId : u""),
        conditionText = std::u16string(conditionText ? conditionText : u""),
        comment = std::u16string(comment ? comment : u"")] { Acknowledge(eventId, conditionText, comment); });
}

// The count runs from AddGroup on and goes with the group's queue, so a removed or unknown group
// gives 0.
std::uint64_t UaLibraryConnection::DroppedNotifications(std::int32_t group) const {
  std::lock_guard lock(m_lock);
  const auto found = m_queues.find(group);
  return found == m_queues.end() ? 0 : found->second.dropped;
}

std::uint64_t UaLibraryConnection::RefusedCommands() const {
  std::lock_guard lock(m_lock);
  return m_refusedCommands;
}

// --- The client's thread ---

void UaLibraryConnection::OnConnectionStatus(bool up, StatusCode status) {
  {
    std::lock_guard lock(m_lock);
    // Only queued here: the handling reads from the server and calls the task back, which belongs
    // on the connection's thread.
    m_changes.push_back(ConnectionChange{up, status});
  }
  m_wake.notify_all();
}

void UaLibraryConnection::OnDataChange(std::uint32_t subscription, std::uint32_t clientHandle, const DataValue& value) {
  // The client handle is the row that MonitorItems gave the item; Deliver casts it back. Events
  // arrive as a plain field list instead, and that difference in type is how Deliver tells them
  // apart.
  Queue(subscription, DataChange{clientHandle, value});
}

void UaLibraryConnection::OnEvent(std::uint32_t subscription, std::uint32_t, const std::vector<Variant>& fields) {
  Queue(subscription, fields);
}

void UaLibraryConnection::Queue(std::uint32_t subscription, Notice notice) {
  {
    std::lock_guard lock(m_lock);
    const auto owner = m_subscriptionGroups.find(subscription);
    if (owner == m_subscriptionGroups.end()) return;  // a group being removed
    GroupQueue& queue = m_queues[owner->second];
    // The newest value matters more than the oldest, so the front makes room. With a bound of 3
    // holding a, b and c, an arriving d leaves b, c and d and a drop count of 1.
    if (queue.notices.size() >= queue.bound) {
      queue.notices.pop_front();
      ++queue.dropped;
      if (!queue.inBurst) {
        queue.inBurst = true;
        // The trace also goes to the task's callback, so this thread only sets a flag and Run does
        // the tracing. The burst ends when a notice finds the queue below its bound again.
        queue.burstToTrace = true;
        UaLog(LogLevel::Warning,
              "the data changes of group " + std::to_string(owner->second + 1) + " of connection '" +
                  Utf16ToUtf8(m_name) + "' come faster than they are taken: the oldest are dropped",
              kBadTooManyOperations);
      }
    } else {
      queue.inBurst = false;
    }
    queue.notices.push_back(std::move(notice));
    m_noticesWaiting = true;
  }
  m_wake.notify_all();
}

// --- The connection's thread ---

void UaLibraryConnection::Run() {
  // The lock is held at the top of each round and while the queues are emptied into locals, then
  // released for the work. Callbacks and network calls thus do not hold up the task or the
  // client's thread, and whatever they queue meanwhile wakes the next round.
  std::unique_lock lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [&] {
      return m_stopping || !m_commands.empty() || !m_changes.empty() || m_noticesWaiting || m_retryWanted;
    });
    // Stopping comes before the waiting work, which is abandoned rather than finished.
    if (m_stopping) return;
    std::vector<std::pair<std::int32_t, Notice>> notices;
    std::vector<std::pair<std::int32_t, std::uint64_t>> bursts;
    for (auto& [group, queue] : m_queues) {
      for (Notice& notice : queue.notices) notices.emplace_back(group, std::move(notice));
      queue.notices.clear();
      if (queue.burstToTrace) bursts.emplace_back(group, queue.dropped);
      queue.burstToTrace = false;
    }
    m_noticesWaiting = false;
    std::deque<ConnectionChange> changes = std::move(m_changes);
    // A moved-from deque has no guaranteed content, so it is cleared before it is used again.
    m_changes.clear();
    std::deque<std::function<void()>> commands = std::move(m_commands);
    m_commands.clear();
    const bool retry = m_retryWanted;
    m_retryWanted = false;
    lock.unlock();
    for (const auto& [group, dropped] : bursts) {
      Trace(0, kWarning, GroupText(group) + u": data changes come faster than they are taken; the oldest are dropped (" +
                             Number(static_cast<std::int64_t>(dropped)) + u" so far)");
    }
    // Values received so far are delivered before connection changes and commands, so a value that
    // came in ahead of a drop is not reported after it.
    for (auto& [group, notice] : notices) Deliver(group, notice);
    for (const ConnectionChange& change : changes) OnConnectionChange(change);
    for (auto& command : commands) {
      // Asked again before each command, since one command can take a whole network call and the
      // destructor waits for this thread.
      if (Stopping()) return;
      command();
    }
    if (retry && !Stopping()) Retry();
    // Runs once after the commands, so a group and its items added in one round are looked up and
    // monitored in shared requests rather than one by one.
    Flush();
    lock.lock();
  }
}

bool UaLibraryConnection::Stopping() const {
  std::lock_guard lock(m_lock);
  return m_stopping;
}

UaLibraryConnection::Group* UaLibraryConnection::FindGroup(std::int32_t index) {
  const auto found = m_groups.find(index);
  return found == m_groups.end() ? nullptr : &found->second;
}

void UaLibraryConnection::Trace(std::int32_t level, std::int32_t severity, const std::u16string& text) {
  WriteUaTrace(level, severity, m_name + u": " + text);
  if (m_callback) m_callback->OnTrace(level, severity, text.c_str());
}

// The kinds used here are 0 for the connection, 1 for a finished read and 2 for a finished write.
void UaLibraryConnection::Status(std::int32_t group, std::int32_t kind, StatusCode status, const std::u16string& text) {
  if (!m_callback) return;
  LibraryStatus reported(status, text);
  m_callback->OnConnectionStatus(group, kind, &reported);
}

void UaLibraryConnection::Connect(bool retry) {
  // A retry keeps to the client's back-off even before the first connection.
  const StatusCode status = m_everConnected || retry ? m_client->Reconnect() : m_client->Connect();
  if (status == kBadInvalidState && retry) return;  // sooner than the minimum interval: the next retry does it
  // At once, so that the commands after this one find the connection up; the client's own
  // report of it follows and changes nothing.
  OnConnectionChange(ConnectionChange{status == kGood, status});
}

void UaLibraryConnection::OnConnectionChange(const ConnectionChange& change) {
  const std::u16string url = Utf8ToUtf16(m_settings.client.endpointUrl);
  std::u16string text;
  if (change.up) {
    // A connect made by this thread is handled directly and then reported again by the client. The
    // second report stops here, so the state is not read and the groups are not told twice.
    if (m_connected) return;
    m_connected = true;
    m_everConnected = true;
    std::vector<DataValue> state;
    ReadValueId read;
    read.nodeId = NodeId::Numeric(0, kServerStateId);
    std::u16string stateText = u"Unknown";
    // The server's state only enriches the message: if the read fails or the value is not a single
    // Int32, the text says "Unknown" and the connection still counts as up.
    if (m_client->Read({read}, state) == kGood && state[0].value && state[0].value->elements.size() == 1) {
      if (const auto* number = std::get_if<std::int32_t>(&state[0].value->elements[0])) stateText = ServerStateText(*number);
    }
    text = u"Connected to " + url + u" (server state: " + stateText + u")";
    Trace(1, kInformation, text);
    for (auto& [index, group] : m_groups) {
      group.readPending = group.readAfterConnect;
      // An "nsu=" text resolves only through the namespaces of a server that answered.
      ResolveNotifier(group);
      // A subscription the client made again needs the alarms that are active now.
      if (group.eventItemMade) RefreshConditions(group);
    }
  } else {
    m_connected = false;
    text = u"Connection to " + url + u" failed: " + StatusText(change.status);
    // Once per change: a server that stays down fails every retry the same way. At the detail
    // level 1, since each group's status report of it is the error line of the default level.
    const bool again = m_lastConnection && !m_lastConnection->up && m_lastConnection->status == change.status;
    if (!again) Trace(1, kError, text);
  }
  m_lastConnection = change;
  m_lastConnectionText = text;
  for (const auto& [index, group] : m_groups) ReportConnection(index);
}

void UaLibraryConnection::ResolveNotifier(Group& group) {
  // Once the event item exists its notifier is in use and stays. A failed lookup keeps whatever
  // was found earlier, and the next connection tries again.
  if (group.notifierText.empty() || group.eventItemMade) return;
  NodeId notifier;
  if (m_client->ResolveNodeId(Utf16ToUtf8(group.notifierText), notifier) == kGood) group.notifier = notifier;
}

void UaLibraryConnection::ReportConnection(std::int32_t group) {
  if (m_lastConnection) Status(group, 0, m_lastConnection->up ? kGood : m_lastConnection->status, m_lastConnectionText);
}

void UaLibraryConnection::Flush() {
  if (!m_connected) return;
  for (auto& [index, group] : m_groups) {
    // Asked for each group because the requests of the one before may have lost the connection;
    // the remaining groups wait for a later round.
    if (!m_client->IsConnected()) return;
    if (group.subscription == 0 && !group.subscriptionRefused) MakeSubscription(index, group);
    // Items are looked up even if the subscription was refused, since reads and writes need only
    // the node and its type. Monitoring and events need the subscription and so come after it.
    ResolveItems(index, group);
    if (group.subscription != 0) {
      MonitorItems(index, group);
      if (group.notifier && !group.eventItemMade && !group.eventItemRefused) MakeEventItem(index, group);
    }
    if (group.readPending) {
      // Cleared before the read, so a read that fails is not repeated in every round; the next
      // connection sets it again for groups that want it.
      group.readPending = false;
      Read(index, group.maxRead, group.maxAge, 0);
    }
  }
}

void UaLibraryConnection::MakeSubscription(std::int32_t index, Group& group) {
  SubscriptionSettings settings;
  settings.publishingInterval = group.publishRate;
  // SetSubscription and EnableGroup may have run before there was a subscription. Their wishes are
  // in these two flags and both must hold; the result is kept in publishing so that
  // ApplyPublishing can spot a later difference.
  settings.publishingEnabled = group.subscribed && group.enabled;
  std::uint32_t handle = 0;
  const StatusCode status = m_client->CreateSubscription(settings, handle);
  if (status != kGood) {
    group.subscriptionRefused = true;
    Trace(0, kError, GroupText(index) + u": the subscription was refused: " + StatusText(status));
    return;
  }
  group.subscription = handle;
  group.publishing = settings.publishingEnabled;
  // Items of an earlier subscription are made again in this one.
  for (auto& [row, item] : group.items) {
    if (item.state == ItemState::Monitored) item.state = ItemState::Resolved;
  }
  group.eventItemMade = false;
  std::lock_guard lock(m_lock);
  // The task may have removed the group while the server was answering. Registering the handle
  // anyway would make Queue create a new queue for an index that no longer exists.
  if (m_queues.contains(index)) m_subscriptionGroups[handle] = index;
}

void UaLibraryConnection::Refuse(std::int32_t index, std::int32_t row, Item& item, StatusCode status) {
  item.state = ItemState::Refused;
  item.refusal = status;
  Trace(1, kError,
        ItemText(index, row) + u" (node '" + item.nodeText + u"', name '" + item.nameText + u"') was refused: " +
            StatusText(status));
  if (!m_callback) return;
  // The row is sent a default UaDataValue so that the task hears about the item at once; without
  // it a refused item would simply stay silent.
  UaDataValue bad;
  m_callback->OnDataChange(index, row, &bad, 0);
}

void UaLibraryConnection::ResolveItems(std::int32_t index, Group& group) {
  std::vector<std::int32_t> rows;
  for (auto& [row, item] : group.items) {
    if (item.state != ItemState::Pending) continue;
    // The group's preference picks the text and an empty preferred text gives way to the other.
    // Without findByNode, an item holding both is tried by name first and by node if that fails;
    // with findByNode, a failed node text does not fall back to the name.
    const bool byName = group.findByNode ? item.nodeText.empty() : !item.nameText.empty();
    StatusCode status = kBadNodeIdInvalid;
    if (byName) status = m_client->TranslatePath(Utf16ToUtf8(item.nameText), item.node);
    if (!byName || (status != kGood && !item.nodeText.empty() && !group.findByNode)) {
      status = m_client->ResolveNodeId(Utf16ToUtf8(item.nodeText), item.node);
    }
    if (status != kGood) {
      Refuse(index, row, item, status);
      continue;
    }
    rows.push_back(row);
  }
  for (const auto& chunk : Chunks(rows, kDefaultRequestSize)) {
    std::vector<ReadValueId> reads;
    for (std::int32_t row : chunk) {
      // Two reads per item in a fixed order, so item i of the chunk finds its type at 2 * i and
      // its rank at 2 * i + 1: the third item uses results 4 and 5. Another attribute here would
      // change both indexes below.
      for (std::uint32_t attribute : {kDataTypeAttribute, kValueRankAttribute}) {
        ReadValueId read;
        read.nodeId = group.items[row].node;
        read.attributeId = attribute;
        reads.push_back(read);
      }
    }
    std::vector<DataValue> results;
    const StatusCode status = m_client->Read(reads, results);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      Item& item = group.items[chunk[i]];
      if (status != kGood) {
        // Not the item's fault: it is tried again with the next round.
        if (status == kBadNotConnected || status == kBadTimeout) continue;
        Refuse(index, chunk[i], item, status);
        continue;
      }
      const DataValue& type = results[2 * i];
      const DataValue& rank = results[2 * i + 1];
      const StatusCode itemStatus = type.status.value_or(kGood);
      const auto* typeId = type.value && type.value->elements.size() == 1 ? std::get_if<NodeId>(&type.value->elements[0]) : nullptr;
      // Without a data type a value to write could not be converted, so the item is refused. A
      // missing rank is tolerated and becomes -2, the standard's value for any rank.
      if (IsBad(itemStatus) || !typeId) {
        Refuse(index, chunk[i], item, IsBad(itemStatus) ? itemStatus : kBadNodeIdUnknown);
        continue;
      }
      item.dataType = BuiltinTypeOfDataType(*typeId);
      const auto* rankValue = rank.value && rank.value->elements.size() == 1 ? std::get_if<std::int32_t>(&rank.value->elements[0]) : nullptr;
      item.valueRank = rankValue ? *rankValue : -2;
      item.state = ItemState::Resolved;
    }
  }
}

void UaLibraryConnection::MonitorItems(std::int32_t index, Group& group) {
  std::vector<std::int32_t> rows;
  std::vector<MonitoredItemCreateRequest> requests;
  for (auto& [row, item] : group.items) {
    if (item.state != ItemState::Resolved) continue;
    MonitoredItemCreateRequest request;
    request.itemToMonitor.nodeId = item.node;
    // Items off the screen are created too, only disabled, so that ApplyScreenItems can later
    // switch them with a mode change instead of creating them.
    request.monitoringMode = item.mode;
    request.requestedParameters.clientHandle = static_cast<std::uint32_t>(row);
    request.requestedParameters.samplingInterval = group.samplingRate;
    rows.push_back(row);
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return;
  std::vector<MonitoredItemCreateResult> results;
  const StatusCode status = m_client->CreateMonitoredItems(group.subscription, requests, results);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Item& item = group.items[rows[i]];
    // A failed request has no usable results, so its status stands for every item; otherwise each
    // has its own. After a lost connection or a time-out the items stay Resolved and a later round
    // asks again.
    const StatusCode itemStatus = status == kGood ? results[i].statusCode : status;
    if (itemStatus == kGood) {
      item.state = ItemState::Monitored;
    } else if (status != kBadNotConnected && status != kBadTimeout) {
      Refuse(index, rows[i], item, itemStatus);
    }
  }
}

void UaLibraryConnection::MakeEventItem(std::int32_t index, Group& group) {
  MonitoredItemCreateRequest request;
  request.itemToMonitor.nodeId = *group.notifier;
  request.itemToMonitor.attributeId = kEventNotifierAttribute;
  request.requestedParameters.clientHandle = kEventHandle;
  request.requestedParameters.queueSize = kEventQueueSize;
  StatusCode status = kGood;
  // Building the filter can fail as well. The request is then not sent, and the failure takes the
  // same path as a refusal by the server.
  request.requestedParameters.filter = MakeExtensionObject(MakeEventFilter(), status, m_settings.client.channel.limits);
  std::vector<MonitoredItemCreateResult> results;
  if (status == kGood) status = m_client->CreateMonitoredItems(group.subscription, {request}, results);
  if (status == kGood) status = results[0].statusCode;
  if (status != kGood) {
    group.eventItemRefused = true;
    Trace(0, kError, GroupText(index) + u": the events of '" + group.notifierText + u"' were refused: " + StatusText(status));
    return;
  }
  group.eventItemMade = true;
  RefreshConditions(group);
}

void UaLibraryConnection::RefreshConditions(const Group& group) {
  CallMethodRequest refresh;
  refresh.objectId = NodeId::Numeric(0, kConditionTypeId);
  refresh.methodId = NodeId::Numeric(0, kConditionRefreshId);
  // The method expects the id the server knows, while group.subscription is the client's own
  // handle. A failed refresh is traced but leaves the event item in place, so new events still
  // arrive.
  refresh.inputArguments = {Variant::Scalar(BuiltinType::UInt32, m_client->ServerSubscriptionId(group.subscription))};
  std::vector<CallMethodResult> results;
  StatusCode status = m_client->Call({refresh}, results);
  if (status == kGood) status = results[0].statusCode;
  if (status != kGood) Trace(2, kWarning, u"The refresh of the active alarms failed: " + StatusText(status));
}

void UaLibraryConnection::ApplyPublishing(std::int32_t index, Group& group) {
  const bool wanted = group.subscribed && group.enabled;
  // Nothing is sent when the server already has the wanted state. After a failed switch,
  // publishing keeps the old value, so the next call sees the difference and tries again.
  if (group.subscription == 0 || wanted == group.publishing) return;
  const StatusCode status = m_client->SetPublishingMode(group.subscription, wanted);
  if (status == kGood) {
    group.publishing = wanted;
  } else {
    Trace(1, kError, GroupText(index) + u": publishing could not be switched: " + StatusText(status));
  }
}

void UaLibraryConnection::ApplyScreenItems(std::int32_t index, Group& group,
                                           const std::vector<std::pair<std::int32_t, bool>>& rows) {
  std::map<MonitoringMode, std::vector<std::uint32_t>> changes;
  for (const auto& [row, onScreen] : rows) {
    const auto found = group.items.find(row);
    if (found == group.items.end()) continue;
    const MonitoringMode mode = onScreen ? MonitoringMode::Reporting : MonitoringMode::Disabled;
    if (found->second.mode == mode) continue;
    // The mode is stored even for an item not yet monitored, and MonitorItems creates it with that
    // mode. Only monitored items go into a request, grouped by mode: rows 3 and 5 turned on and 4
    // turned off give one request for 3 and 5 and one for 4.
    found->second.mode = mode;
    if (found->second.state == ItemState::Monitored) changes[mode].push_back(static_cast<std::uint32_t>(row));
  }
  for (const auto& [mode, handles] : changes) {
    std::vector<StatusCode> results;
    const StatusCode status = m_client->SetMonitoringMode(group.subscription, mode, handles, results);
    if (status != kGood) Trace(1, kError, GroupText(index) + u": screen items could not be switched: " + StatusText(status));
  }
}

void UaLibraryConnection::ApplySubscription(std::int32_t index, Group& group, std::int32_t publishRate,
                                            std::int32_t samplingRate) {
  // A publish rate of 0 or less keeps the current one, but a sampling rate of 0 is accepted and
  // only a negative one is ignored. Both are stored even without a subscription, for
  // MakeSubscription and MonitorItems to use.
  if (publishRate > 0 && publishRate != group.publishRate) {
    group.publishRate = publishRate;
    if (group.subscription != 0) {
      SubscriptionSettings settings;
      settings.publishingInterval = publishRate;
      const StatusCode status = m_client->ModifySubscription(group.subscription, settings);
      if (status != kGood) Trace(1, kError, GroupText(index) + u": the publish rate was refused: " + StatusText(status));
    }
  }
  if (samplingRate >= 0 && samplingRate != group.samplingRate) {
    group.samplingRate = samplingRate;
    std::vector<MonitoringParameters> parameters;
    for (const auto& [row, item] : group.items) {
      if (item.state != ItemState::Monitored) continue;
      MonitoringParameters changed;
      changed.clientHandle = static_cast<std::uint32_t>(row);
      changed.samplingInterval = samplingRate;
      parameters.push_back(changed);
    }
    if (parameters.empty()) return;
    std::vector<MonitoredItemModifyResult> results;
    const StatusCode status = m_client->ModifyMonitoredItems(group.subscription, parameters, results);
    if (status != kGood) Trace(1, kError, GroupText(index) + u": the sampling rate was refused: " + StatusText(status));
  }
}

void UaLibraryConnection::Read(std::int32_t index, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode) {
  Group* group = FindGroup(index);
  if (!group) {
    Trace(2, kError, GroupText(index) + u" is no group of this connection: nothing read");
    return;
  }
  // Remembered for the read that Flush makes by itself after a reconnect.
  group->maxRead = maxRead;
  group->maxAge = maxAge;
  // Items added just before the read are looked up first.
  if (m_connected) ResolveItems(index, *group);
  // The read's status is what the service answered: an item's own bad status reaches its
  // row only, so that one bad sensor does not mark the whole group bad.
  StatusCode result = m_connected ? kGood : kBadNotConnected;
  auto rowResult = [&](std::int32_t row, StatusCode status, const std::u16string& valueText) {
    if (!m_callback) return;
    LibraryStatus reported(status, StatusText(status));
    m_callback->OnReadResult(index, row, &reported, valueText.c_str());
  };
  std::vector<std::int32_t> rows;
  for (const auto& [row, item] : group->items) {
    const bool known = item.state == ItemState::Resolved || item.state == ItemState::Monitored;
    if (!m_connected) rowResult(row, kBadNotConnected, u"");
    else if (!known) rowResult(row, item.state == ItemState::Refused ? item.refusal : kBadWaitingForInitialData, u"");
    else rows.push_back(row);
  }
  const std::int32_t count = static_cast<std::int32_t>(group->items.size());
  for (const auto& chunk : Chunks(rows, maxRead)) {
    ReadRequest request;
    // Mode 1 asks for a maximum age of 0, which makes the server fetch a fresh value; otherwise a
    // cached one up to maxAge old will do, and a negative age is raised to 0.
    request.maxAge = mode == 1 ? 0 : std::max(maxAge, 0);
    request.timestampsToReturn = TimestampsToReturn::Both;
    for (std::int32_t row : chunk) {
      ReadValueId read;
      read.nodeId = group->items[row].node;
      request.nodesToRead.push_back(read);
    }
    ReadResponse response;
    StatusCode status = m_client->Exchange(request, response);
    // Results are matched to rows by position, so an answer of another length cannot be assigned
    // and fails the whole chunk.
    if (status == kGood && response.results.size() != chunk.size()) status = kBadUnknownResponse;
    result = Worse(result, status);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (status != kGood) {
        rowResult(chunk[i], status, u"");
        continue;
      }
      UaDataValue value = ToUaDataValue(response.results[i]);
      // The text is taken before the value is cleared, because the read result needs it after the
      // data change has been delivered.
      const std::u16string text = ValueText(value.value);
      if (m_callback) m_callback->OnDataChange(index, chunk[i], &value, 1);
      ClearUaDataValue(value);
      rowResult(chunk[i], response.results[i].status.value_or(kGood), text);
    }
  }
  if (!m_callback) return;
  m_callback->OnReadComplete(index, count);
  Status(index, 1, result, StatusText(result));
}

void UaLibraryConnection::Write(std::int32_t index, std::int32_t maxWrite, std::vector<WriteEntry>& entries) {
  Group* group = FindGroup(index);
  if (!group) {
    Trace(3, kError, GroupText(index) + u" is no group of this connection: nothing written");
    return;
  }
  // Entries that fail a check are not sent, so positions in the requests differ from those in
  // entries; sent keeps the way back. If entry 1 of 0 to 3 fails, sent holds 0, 2 and 3.
  std::vector<std::size_t> sent;
  std::vector<WriteValue> values;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    WriteEntry& entry = entries[i];
    entry.text = ValueText(entry.value);
    if (entry.status != kGood) continue;
    const auto found = group->items.find(entry.row);
    if (found == group->items.end()) {
      entry.status = kBadInvalidArgument;
      continue;
    }
    Item& item = found->second;
    if (!m_connected) {
      entry.status = kBadNotConnected;
    } else if (item.state == ItemState::Refused) {
      entry.status = item.refusal;
    } else if (item.state == ItemState::Pending) {
      entry.status = kBadWaitingForInitialData;
    } else {
      WriteValue write;
      write.nodeId = item.node;
      Variant converted;
      // The conversion needs the type and rank that ResolveItems read from the server. A value
      // that does not fit gets its own bad status and the other entries are still written.
      entry.status = FromVariant(entry.value, item.dataType, item.valueRank, converted);
      if (entry.status != kGood) continue;
      // A tag holds the text alone; once per item, so that writes do not flood the log.
      if (converted.type == BuiltinType::LocalizedText && !std::exchange(item.localeTold, true))
        Trace(0, kWarning, ItemText(index, entry.row) + u": a LocalizedText is written as its text without a locale; "
                           u"the server may drop the locale the node had");
      write.value.value = std::move(converted);
      sent.push_back(i);
      values.push_back(std::move(write));
    }
  }
  std::size_t at = 0;
  for (auto& chunk : Chunks(std::move(values), maxWrite)) {
    std::vector<StatusCode> results;
    const std::size_t size = chunk.size();
    const StatusCode status = m_client->Write(chunk, results);
    // at counts the values of earlier chunks. With sent holding 0, 2 and 3 and maxWrite 2, the
    // second chunk starts at 2, so its first result goes to entry 3.
    for (std::size_t i = 0; i < size; ++i) entries[sent[at + i]].status = status == kGood ? results[i] : status;
    at += size;
  }
  StatusCode worst = kGood;
  for (const WriteEntry& entry : entries) {
    // Unlike a read, the write's overall status includes the single entries: one refused row makes
    // the whole write report bad, though the others may have been written.
    worst = Worse(worst, entry.status);
    if (!m_callback) continue;
    LibraryStatus reported(entry.status, StatusText(entry.status));
    m_callback->OnWriteResult(index, entry.row, &reported, entry.text.c_str());
  }
  if (!m_callback) return;
  m_callback->OnWriteComplete(index, static_cast<std::int32_t>(entries.size()));
  Status(index, 2, worst, StatusText(worst));
}

void UaLibraryConnection::Acknowledge(const std::u16string& eventId, const std::u16string& conditionText,
                                      const std::u16string& comment) {
  StatusCode status = kGood;
  NodeId condition;
  const auto bytes = BytesOfHex(eventId);
  // The checks run from the cheapest on, and the first failure decides the status that is traced.
  // The method is called on the condition itself, so its node must resolve before the call.
  if (!m_connected) status = kBadNotConnected;
  else if (!bytes || bytes->empty()) status = kBadEventIdUnknown;
  else status = m_client->ResolveNodeId(Utf16ToUtf8(conditionText), condition);
  if (status == kGood) {
    CallMethodRequest acknowledge;
    acknowledge.objectId = condition;
    acknowledge.methodId = NodeId::Numeric(0, kAcknowledgeId);
    acknowledge.inputArguments = {Variant::Scalar(BuiltinType::ByteString, ByteString{*bytes}),
                                  Variant::Scalar(BuiltinType::LocalizedText, LocalizedText{"", Utf16ToUtf8(comment)})};
    std::vector<CallMethodResult> results;
    status = m_client->Call({acknowledge}, results);
    // A good service status only says that the call was processed; whether the server accepted the
    // acknowledgement is in the method's own result.
    if (status == kGood) status = results[0].statusCode;
  }
  // The server's condition and event id may be long: they end the line, after what happened,
  // so that a line cut at its bound still says it.
  const std::u16string which = u"condition '" + conditionText + u"' (event " + eventId + u")";
  if (status == kGood) {
    Trace(2, kInformation, u"An acknowledgement was sent: " + which);
    return;
  }
  UaLog(LogLevel::Warning, "an acknowledgement failed (" + Utf16ToUtf8(StatusText(status)) + "): " + Utf16ToUtf8(which),
        status);
  Trace(0, kError, u"An acknowledgement failed (" + StatusText(status) + u"): " + which);
}

void UaLibraryConnection::Deliver(std::int32_t index, Notice& notice) {
  // A notice whose group is not in m_groups, or that has no callback to go to, is dropped here.
  if (!m_callback || !FindGroup(index)) return;
  if (auto* change = std::get_if<DataChange>(&notice)) {
    UaDataValue value = ToUaDataValue(change->value);
    // Flag 0 marks a subscribed value, where Read passes 1. The value is cleared right after the
    // call, so the task has to copy what it keeps; the event below likewise ends with this method.
    m_callback->OnDataChange(index, static_cast<std::int32_t>(change->row), &value, 0);
    ClearUaDataValue(value);
    return;
  }
  ServerEvent event(std::get<std::vector<Variant>>(notice));
  m_callback->OnEvent(index, &event);
}

}  // namespace zorvik::opcua
