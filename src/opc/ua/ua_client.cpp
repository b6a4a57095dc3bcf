/*
 * Keeps an OPC UA session and its subscriptions going over channels that come and go. A connect
 * builds a new channel, activates or creates the session, reads the namespace array and puts the
 * recorded subscriptions back on the server. Callers block in service calls, the channel's thread
 * posts publishes and status reads and delivers notifications, and the maintenance thread makes
 * lost subscriptions again. They share the records, session token and state under m_lock, which is
 * released before waiting for the server or calling the listener. m_connectLock puts connects and
 * disconnects in sequence and is taken before m_lock.
 */
#include "opc/ua/ua_client.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "opc/ua/ua_log.h"
#include "opc/ua/ua_path_texts.h"
#include "platform/opcua/ua_node_id_text.h"
#include "platform/win/clock.h"

namespace zorvik::opcua {

namespace {
// Node ids of namespace 0 are fixed by the OPC UA standard, so they can be used before the
// server's namespace array has been read.
constexpr std::uint32_t kObjectsFolderId = 85;
constexpr std::uint32_t kNamespaceArrayId = 2255;
// The time-out a stop gives the closing of the session, which it does not wait for.
constexpr auto kBriefGoodbye = std::chrono::milliseconds(500);
constexpr std::uint32_t kServerStateId = 2259;
constexpr std::int32_t kServerRunning = 0;
// Browse masks are bit sets: this one restricts an answer to reference types, and the next one
// sets the six lowest bits (1+2+4+8+16+32 = 63) to ask for every result field.
constexpr std::uint32_t kReferenceTypeClass = 32;
constexpr std::uint32_t kAllBrowseResults = 63;
// Bounds of what a server's answers can make the client do.
constexpr std::size_t kMaxAcknowledgements = 256;
// A gap longer than this is not fetched in full; OnPublish counts the rest as lost.
constexpr std::uint32_t kMaxRepublishPerGap = 16;
constexpr std::size_t kMaxBrowseRounds = 1000;
constexpr std::size_t kMaxReferenceTypes = 512;
// Bounds both queues of the maintenance thread, m_lostSubscriptions and m_itemsBehind.
constexpr std::size_t kMaxLostSubscriptions = 64;

// These statuses mean that the session is gone although the channel still works. The callers
// answer them by failing the channel, so that a reconnect sets up the session again.
bool SessionLost(StatusCode status) {
  return status == kBadSessionIdInvalid || status == kBadSessionClosed || status == kBadSessionNotActivated;
}

ReadValueId ValueOf(std::uint32_t id) {
  ReadValueId read;
  read.nodeId = NodeId::Numeric(0, id);
  return read;
}

std::string HandleText(std::uint32_t handle) { return std::to_string(handle); }
}  // namespace

namespace {
// The limits keep a pointer to the flag, not its value, so the flag has to outlive every copy of
// these settings. Abort sets it to reach decodes that are already running.
UaChannelSettings Cancellable(UaChannelSettings settings, const std::atomic<bool>& cancel) {
  settings.limits.cancel = &cancel;
  return settings;
}
}  // namespace

// The maintenance thread starts inside the initializer list and locks m_lock at once. Members are
// initialized in the order of their declaration, so whatever RunMaintenance uses has to be
// declared before m_maintenance. The listener may be null and is tested before its calls.
UaClient::UaClient(UaClientSettings settings, UaClientListener* listener)
    : m_settings(std::move(settings)),
      m_listener(listener),
      m_channelSettings(Cancellable(m_settings.channel, m_decodesCancelled)),
      m_retryDelay(m_settings.minReconnectInterval),
      m_maintenance([this] { RunMaintenance(); }) {}

UaClient::~UaClient() {
  // Comes first because the maintenance thread may be waiting for an answer: closing the channel
  // ends that call, and the join below does not have to sit out a time-out.
  Disconnect();
  {
    std::lock_guard lock(m_lock);
    // Set under m_lock so that the maintenance thread cannot test its condition, miss the change
    // and then sleep through the notification.
    m_stopping = true;
  }
  m_maintenanceWake.notify_all();
  m_maintenance.join();
}

StatusCode UaClient::Connect() { return Open(false); }

StatusCode UaClient::Reconnect() { return Open(true); }

// True means that the caller must give up. Connecting and disconnecting close the channel, which
// stops and waits for its thread, and that thread cannot wait for itself.
bool UaClient::OnConnectionThread(std::string_view what) const {
  std::lock_guard lock(m_lock);
  if (!m_channel || !m_channel->OnChannelThread()) return false;
  UaLog(LogLevel::Error, std::string(what) + " was asked on the connection's own thread", kBadInvalidState);
  return true;
}

// Both kinds of connect come through here. A reconnect keeps to the retry spacing, may take over
// the old session and replaces even a connection that is up; a plain connect ignores the spacing
// and does nothing when already connected.
StatusCode UaClient::Open(bool reconnecting) {
  if (OnConnectionThread("a connect")) return kBadInvalidState;
  std::lock_guard connecting(m_connectLock);
  // The interval counts from the end of the last attempt (one to a silent server lasts the
  // whole call time-out) and doubles with every attempt, so that a server that is down,
  // refuses the login or drops every connection at once is not asked every second.
  const std::uint32_t now = TickCount();
  // Too early for another try: the server is not contacted, and neither the delay nor the count of
  // attempts changes.
  if (reconnecting && m_lastAttempt && std::int64_t{TicksBetween(*m_lastAttempt, now)} < m_retryDelay.count()) {
    return kBadInvalidState;
  }
  if (!reconnecting && IsConnected()) return kGood;
  // Guards against a maximum configured below the minimum, which would otherwise make the delay
  // shrink after the first attempt.
  const auto longest = std::max(m_settings.maxReconnectInterval, m_settings.minReconnectInterval);
  {
    // A connection that is still up has no m_downAt, so its time is measured up to now. With a
    // longest interval of 30 s, one that lasted 40 s resets the count, while one that dropped
    // after 5 s goes on with the doubled delays.
    std::lock_guard lock(m_lock);
    // A connection that stayed up for the longest interval worked: the spacing and the log
    // start again.
    if (m_upAt && std::int64_t{TicksBetween(*m_upAt, m_downAt.value_or(now))} >= longest.count()) {
      m_attemptsInRow = 0;
      m_lastFailure = kGood;
    }
    m_upAt.reset();
    m_downAt.reset();
  }
  // The first attempt of a row logs in full. Later ones run under UaQuietLog, and the flag also
  // lowers the connected message here and the matching down message in MarkDown to Debug.
  const bool quiet = m_attemptsInRow > 0;
  StatusCode status = kGood;
  {
    const UaQuietLog quietLog(quiet);
    status = Attempt(reconnecting, quiet);
  }
  m_lastAttempt = TickCount();
  // With a minimum of 1 s and a maximum of 30 s the delays run 1, 2, 4, 8, 16, 30, 30 s. A
  // successful attempt counts too, which slows down a server that accepts and then drops.
  m_retryDelay = m_attemptsInRow == 0 ? m_settings.minReconnectInterval : std::min(m_retryDelay * 2, longest);
  // Stops at the maximum instead of wrapping to 0, since 0 would restart both the spacing and the
  // full logging.
  if (m_attemptsInRow < std::numeric_limits<std::uint32_t>::max()) ++m_attemptsInRow;
  if (status == kGood) return kGood;
  // A repeated failure is logged once. m_lastFailure survives a short success, because only a
  // connection that lasted long enough clears it above.
  if (status != m_lastFailure) UaLog(LogLevel::Warning, "no connection to " + m_settings.endpointUrl, status);
  m_lastFailure = status;
  return status;
}

// Runs the steps of a connect in their required order; each one needs the channel or session that
// the step before it made. A failure at any step after the channel is installed closes the channel
// again. The URL is parsed first, so a malformed one leaves an existing connection untouched.
StatusCode UaClient::Attempt(bool reconnecting, bool quiet) {
  const auto now = UaClock::now();
  const auto url = ParseEndpointUrl(m_settings.endpointUrl);
  if (!url) {
    UaLog(LogLevel::Error, "the endpoint URL \"" + m_settings.endpointUrl + "\" is not opc.tcp://host:port[/path]",
          kBadTcpEndpointUrlInvalid);
    return kBadTcpEndpointUrlInvalid;
  }
  // The old channel has to be closed before the new one is installed: its hooks do not run after
  // Close, so a late closed hook cannot mark the new connection down.
  Close(false);
  auto channel = std::make_shared<UaChannel>(
      m_channelSettings, UaChannel::Hooks{[this] { Tick(); }, [this](StatusCode reason) { ChannelClosed(reason); }});
  bool reuse = false;
  {
    std::lock_guard lock(m_lock);
    // The test and the installing of the channel share one hold of m_lock. An Abort therefore
    // either is seen here or finds the new channel in state Connecting and fails it.
    if (m_aborted) return kBadNotConnected;
    m_channel = channel;
    m_state = State::Connecting;
    // While the state is Connecting, ExchangeBytes lets through the calls of this thread and
    // refuses those of other threads, which would otherwise reach a session that is not ready.
    m_connectingThread = std::this_thread::get_id();
    // Closing the old channel completed its posted requests, so no late completion can decrement
    // the new count. The publish limit also returns to its configured value, as an earlier server
    // may have lowered it.
    m_publishOutstanding = 0;
    m_publishLimit = m_settings.maxPublishRequests;
    m_statusReadOutstanding = false;
    m_acknowledgements.clear();
    // Every subscription the server lost is created again below, with all its items.
    m_lostSubscriptions.clear();
    m_itemsBehind.clear();
    // A session can be taken over only when an earlier connect left its token behind; Disconnect
    // clears the token.
    reuse = reconnecting && !m_authenticationToken.IsNull();
  }
  std::unique_ptr<ChunkSecurity> security;
  // Preparing the security and opening the channel share one deadline, counted from the start of
  // the attempt.
  StatusCode status = PrepareSecurity(*url, now + m_settings.callTimeout, security);
  if (status == kGood) status = channel->Open(*url, m_settings.endpointUrl, now + m_settings.callTimeout, std::move(security));
  bool sessionKept = false;
  if (status == kGood) status = OpenSession(reuse, sessionKept);
  if (status == kGood) status = ReadNamespaces();
  if (status == kGood) status = RestoreSubscriptions(sessionKept);
  if (status != kGood) {
    Close(false);
    return status;
  }
  {
    std::lock_guard lock(m_lock);
    // The channel may have closed after its last answer: then the connect failed after all.
    if (m_state == State::Connecting) {
      m_state = State::Up;
      // Arms the single down report that MarkDown gives for this connection.
      m_downReported = false;
      m_nextStatusRead = UaClock::now() + m_settings.statusInterval;
      m_upAt = TickCount();
      m_quietDown = quiet;
    } else {
      // MarkDown has already set the state to Down, and it made no report because the connection
      // was not Up yet. The caller learns of the loss from this status.
      status = kBadConnectionClosed;
    }
  }
  if (status != kGood) {
    Close(false);
    return status;
  }
  // The maintenance thread waits for State::Up as well as for work, so reaching Up has to wake it.
  m_maintenanceWake.notify_all();
  UaLog(quiet ? LogLevel::Debug : LogLevel::Info, "connected to " + m_settings.endpointUrl, kGood);
  // m_lock is free here, so the listener can ask for state, but m_connectLock is still held by
  // this thread.
  if (m_listener) m_listener->OnConnectionStatus(true, kGood);
  return kGood;
}

// Tries to activate the old session on the new channel and falls back to creating one. sessionKept
// tells RestoreSubscriptions whether the server may still hold the old subscriptions; it stays
// false for a new session.
StatusCode UaClient::OpenSession(bool reuse, bool& sessionKept) {
  auto activate = [&] {
    ActivateSessionRequest request;
    StatusCode status = MakeIdentityToken(request.userIdentityToken);
    if (status == kGood && m_policy) status = SignSession(request.clientSignature);
    if (status != kGood) return status;
    ActivateSessionResponse response;
    status = Exchange(request, response);
    // The server's nonce goes into the next client signature, so the latest one is kept for the
    // activation after this, possibly on another channel.
    if (status == kGood && response.serverNonce.bytes) {
      m_serverNonce.assign(response.serverNonce.bytes->begin(), response.serverNonce.bytes->end());
    }
    return status;
  };
  if (reuse) {
    const StatusCode status = activate();
    if (status == kGood) {
      sessionKept = true;
      std::lock_guard lock(m_lock);
      ++m_counters.sessionsReactivated;
      return kGood;
    }
    // Whatever the reason of the refusal, a new session is tried. If the channel itself has
    // failed, the create request fails as well and ends the attempt.
    UaLog(LogLevel::Info, "the server no longer knows the session: a new one is created", status);
  }
  {
    std::lock_guard lock(m_lock);
    // MakeHeader copies this token into the request header. CreateSession belongs to no session
    // yet and has to go out with a null token.
    m_authenticationToken = NodeId{};
  }
  CreateSessionRequest request;
  request.clientDescription.applicationUri = m_settings.applicationUri;
  request.clientDescription.productUri = m_settings.applicationUri;
  request.clientDescription.applicationName.text = m_settings.sessionName;
  request.clientDescription.applicationType = ApplicationType::Client;
  request.endpointUrl = m_settings.endpointUrl;
  request.sessionName = m_settings.sessionName;
  const Bytes nonce = RandomNonce(32);
  // An empty nonce means that no random bytes could be had; the session is not created with a
  // predictable one.
  if (nonce.empty()) return kBadUnexpectedError;
  request.clientNonce.bytes = std::string(nonce.begin(), nonce.end());
  if (m_policy) request.clientCertificate.bytes = std::string(m_pki->Certificate().begin(), m_pki->Certificate().end());
  request.requestedSessionTimeout = m_settings.sessionTimeoutMs;
  request.maxResponseMessageSize = m_settings.channel.limits.maxMessageSize;
  CreateSessionResponse response;
  StatusCode status = Exchange(request, response);
  if (status != kGood) return status;
  {
    std::lock_guard lock(m_lock);
    // Stored before anything is checked, because the activation and the CloseSession below both
    // need it in their headers.
    m_authenticationToken = response.authenticationToken;
  }
  const std::string& serverNonce = response.serverNonce.bytes ? *response.serverNonce.bytes : std::string();
  m_serverNonce.assign(serverNonce.begin(), serverNonce.end());
  if (m_policy) status = CheckSessionAnswer(request, response);
  if (status == kGood) status = ChooseTokenPolicy(response);
  if (status != kGood) {
    // The session exists on the server although its answer was not accepted. It is closed so that
    // it does not linger until its time-out, and its token is dropped so that the next reconnect
    // does not try to reuse it. The outcome of the close does not matter.
    CloseSessionRequest close;
    CloseSessionResponse closed;
    Exchange(close, closed);
    std::lock_guard lock(m_lock);
    m_authenticationToken = NodeId{};
    return status;
  }
  status = activate();
  if (status == kGood) {
    std::lock_guard lock(m_lock);
    ++m_counters.sessionsCreated;
    // A new session has none of the old subscriptions.
    for (auto& [handle, subscription] : m_subscriptions) subscription.serverId = 0;
  }
  return status;
}

// Read again with each connect, since a namespace index holds only for the server's current array.
// Without the array a namespace URI cannot be turned into an index, so a failure here fails the
// connect.
StatusCode UaClient::ReadNamespaces() {
  std::vector<DataValue> values;
  StatusCode status = Read({ValueOf(kNamespaceArrayId)}, values);
  if (status == kGood && (values.size() != 1 || !values[0].value || values[0].value->type != BuiltinType::String)) {
    status = kBadDecodingError;
  }
  if (status != kGood) {
    UaLog(LogLevel::Warning, "the namespace array could not be read", status);
    return status;
  }
  std::vector<std::string> namespaces;
  for (const VariantElement& element : values[0].value->elements) {
    const auto* text = std::get_if<UaString>(&element);
    // A null string is kept as an empty entry. Skipping it would shift the entries behind it, and
    // a position in this vector is the namespace index that ResolveNodeId hands out.
    namespaces.push_back(text && *text ? **text : std::string());
  }
  std::lock_guard lock(m_lock);
  m_namespaces = std::move(namespaces);
  return kGood;
}

// Works in two passes over a snapshot of the handles, because m_lock cannot be held during server
// calls. The first makes sure that each subscription exists on the server, the second adds the
// items that are not on it yet.
StatusCode UaClient::RestoreSubscriptions(bool sessionKept) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handles;
  {
    std::lock_guard lock(m_lock);
    for (const auto& [handle, subscription] : m_subscriptions) handles.emplace_back(handle, subscription.serverId);
  }
  for (const auto& [handle, serverId] : handles) {
    if (sessionKept && serverId != 0) {
      // The kept session may still hold it: its publishing mode answers whether it does.
      SetPublishingModeRequest request;
      request.publishingEnabled = true;
      request.subscriptionIds = {serverId};
      {
        std::lock_guard lock(m_lock);
        // Asks with the recorded mode, so the probe changes nothing: a subscription that was
        // switched off stays off.
        if (Subscription* subscription = FindLocked(handle)) request.publishingEnabled = subscription->settings.publishingEnabled;
      }
      SetPublishingModeResponse response;
      const StatusCode status = Exchange(request, response);
      // Any other answer, a failed call included, counts as a subscription that is gone, and it is
      // created anew below.
      if (status == kGood && response.results.size() == 1 && response.results[0] == kGood) continue;
    }
    const StatusCode status = RecreateSubscription(handle);
    if (status != kGood) return status;
  }
  for (const auto& [handle, serverId] : handles) {
    const StatusCode status = CatchUpItems(handle);
    if (status != kGood) return status;
  }
  return kGood;
}

// Copies the record, creates subscription and items on the server without the lock, then merges
// the new ids back. A handle that is no longer recorded gives kGood, as nothing is left to
// restore.
StatusCode UaClient::RecreateSubscription(std::uint32_t handle) {
  Subscription copy;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kGood;
    copy = *subscription;
  }
  const StatusCode status = CreateOnServer(copy);
  if (status != kGood) {
    UaLog(LogLevel::Warning, "subscription " + HandleText(handle) + " could not be created again", status);
    return status;
  }
  std::lock_guard lock(m_lock);
  // Looked up again because the lock was free meanwhile: a delete may have erased the record, and
  // the earlier pointer would dangle.
  Subscription* subscription = FindLocked(handle);
  if (!subscription) return kGood;
  subscription->serverId = copy.serverId;
  subscription->revisedInterval = copy.revisedInterval;
  subscription->revisedKeepAlive = copy.revisedKeepAlive;
  // The new subscription numbers its messages afresh. Zero makes OnPublish take the first number
  // as it comes instead of seeing a gap.
  subscription->lastSequence = 0;
  // Walks the current items, not the copied ones, so an item deleted during the server calls does
  // not come back.
  for (auto& [clientHandle, item] : subscription->items) {
    // An item recorded while this ran keeps what it was made on; it is caught up below.
    const auto found = copy.items.find(clientHandle);
    if (found != copy.items.end()) item = found->second;
  }
  ++m_counters.subscriptionsRecreated;
  // Wakes a CreateMonitoredItems call that waits for this subscription to have a server id again.
  m_subscriptionMade.notify_all();
  return kGood;
}

// Makes the items whose createdOn differs from the subscription's present server id. After a
// re-creation from id 7 to id 9, an item made on 9 is skipped and one recorded with 7 is sent
// again.
StatusCode UaClient::CatchUpItems(std::uint32_t handle) {
  CreateMonitoredItemsRequest request;
  std::vector<std::uint32_t> clientHandles;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription || subscription->serverId == 0) return kGood;
    request.subscriptionId = subscription->serverId;
    for (auto& [clientHandle, item] : subscription->items) {
      if (item.createdOn == subscription->serverId) continue;
      // Claimed, so that no other catch-up makes it too.
      item.createdOn = subscription->serverId;
      item.serverId = 0;
      request.itemsToCreate.push_back(item.request);
      clientHandles.push_back(clientHandle);
    }
  }
  if (clientHandles.empty()) return kGood;
  request.timestampsToReturn = TimestampsToReturn::Both;
  CreateMonitoredItemsResponse response;
  StatusCode status = Exchange(request, response);
  if (status == kGood && response.results.size() != clientHandles.size()) status = kBadUnknownResponse;
  std::lock_guard lock(m_lock);
  Subscription* subscription = FindLocked(handle);
  if (!subscription) return status;
  for (std::size_t i = 0; i < clientHandles.size(); ++i) {
    const auto found = subscription->items.find(clientHandles[i]);
    // The claim has to be still the one made above. If the subscription was created yet again
    // meanwhile, the item belongs to that newer one and this answer must not touch it.
    if (found == subscription->items.end() || found->second.createdOn != request.subscriptionId) continue;
    // When the call as a whole failed, each claimed item gets that status and is released. Reading
    // results[i] is in range because a count that does not match was turned into a bad status
    // before.
    const StatusCode result = status == kGood ? response.results[i].statusCode : status;
    if (result == kGood) {
      found->second.serverId = response.results[i].monitoredItemId;
    } else {
      // Made again with the next re-creation or reconnect.
      found->second.createdOn = 0;
      UaLog(LogLevel::Warning, "monitored item " + HandleText(clientHandles[i]) + " was not made on subscription " +
                                   HandleText(handle) + " again", result);
    }
  }
  // The status of the call, not of the single items: one refused item does not make a reconnect
  // fail.
  return status;
}

// Fills in the record it is given and takes no lock for it, so it must be handed a private copy,
// as RecreateSubscription does. On an error the copy may be half filled and is to be thrown away.
StatusCode UaClient::CreateOnServer(Subscription& subscription) {
  CreateSubscriptionRequest request;
  request.requestedPublishingInterval = subscription.settings.publishingInterval;
  request.requestedLifetimeCount = subscription.settings.lifetimeCount;
  request.requestedMaxKeepAliveCount = subscription.settings.maxKeepAliveCount;
  request.maxNotificationsPerPublish = subscription.settings.maxNotificationsPerPublish;
  request.publishingEnabled = subscription.settings.publishingEnabled;
  request.priority = subscription.settings.priority;
  CreateSubscriptionResponse response;
  StatusCode status = Exchange(request, response);
  if (status != kGood) return status;
  subscription.serverId = response.subscriptionId;
  subscription.revisedInterval = response.revisedPublishingInterval;
  subscription.revisedKeepAlive = response.revisedMaxKeepAliveCount;
  subscription.lastSequence = 0;
  // A CreateMonitoredItems request without items would be answered with an error, so it is not
  // sent.
  if (subscription.items.empty()) return kGood;
  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription.serverId;
  for (const auto& [clientHandle, item] : subscription.items) items.itemsToCreate.push_back(item.request);
  CreateMonitoredItemsResponse created;
  status = Exchange(items, created);
  if (status != kGood) return status;
  // Results carry no client handle and are matched by position. The loop below walks the same
  // unchanged container as the one that filled the request, so entry i of both belongs to the same
  // item.
  if (created.results.size() != items.itemsToCreate.size()) return kBadUnknownResponse;
  std::size_t index = 0;
  for (auto& [clientHandle, item] : subscription.items) {
    const MonitoredItemCreateResult& result = created.results[index++];
    item.serverId = result.statusCode == kGood ? result.monitoredItemId : 0;
    // Set for a refused item too, so that CatchUpItems does not ask for it again on this same
    // subscription. Its serverId of 0 shows that the server has no such item.
    item.createdOn = subscription.serverId;
    if (result.statusCode != kGood) {
      UaLog(LogLevel::Warning, "monitored item " + HandleText(clientHandle) + " was refused", result.statusCode);
    }
  }
  return kGood;
}

// Ends the session for good: unlike a lost connection it forgets the subscriptions and the token,
// so a later connect starts empty. The listener gets no down report, since the state has left Up
// before the channel closes.
void UaClient::Disconnect() {
  if (OnConnectionThread("a disconnect")) return;
  std::lock_guard connecting(m_connectLock);
  bool wasUp = false;
  bool aborted = false;
  {
    std::lock_guard lock(m_lock);
    wasUp = m_state == State::Up;
    aborted = m_aborted;
    // What the closing session makes the server answer is no loss of the connection.
    if (wasUp) m_state = State::Closing;
  }
  if (wasUp) {
    // ExchangeBytes lets calls through in state Closing, even after Abort; in state Down this
    // request would be refused.
    CloseSessionRequest request;
    request.deleteSubscriptions = true;
    if (aborted) {
      // A stop does not wait for the server: the request leaves with the channel's goodbye.
      PostService(request, DeadlineOf(kBriefGoodbye), [](StatusCode, std::span<const std::uint8_t>) {});
    } else {
      CloseSessionResponse response;
      Exchange(request, response);
    }
  }
  Close(true);
  std::lock_guard lock(m_lock);
  m_subscriptions.clear();
  m_authenticationToken = NodeId{};
  m_namespaces.clear();
}

// Makes a stop quick from another thread. It cancels decodes, fails a connect in progress and ends
// waiting calls, but leaves an established channel open so that Disconnect can still send its
// CloseSession. New attempts end in Attempt with kBadNotConnected.
void UaClient::Abort() {
  m_decodesCancelled = true;
  std::lock_guard lock(m_lock);
  m_aborted = true;
  if (!m_channel) return;
  if (m_state == State::Connecting) m_channel->Fail(kBadConnectionClosed);
  // A server that stopped answering would hold each call for its time-out; the channel
  // stays for the closing of the session.
  m_channel->GiveUpCalls(kBadConnectionClosed);
}

// Drops the channel but keeps the subscriptions and the token, from which a reconnect restores the
// connection.
void UaClient::Close(bool sayGoodbye) {
  std::shared_ptr<UaChannel> channel;
  {
    std::lock_guard lock(m_lock);
    channel = m_channel;
    m_state = State::Down;
    // Set before the channel closes, so that a closed hook running meanwhile does not report a
    // loss the client caused itself.
    m_downReported = true;
  }
  // A CreateMonitoredItems call waiting for a re-creation gives up once the state is no longer Up.
  m_subscriptionMade.notify_all();
  if (!channel) return;
  // Must run without m_lock. It waits for the channel's thread, and that thread may be inside a
  // hook that needs the lock.
  channel->Close(sayGoodbye);
  std::lock_guard lock(m_lock);
  // The channel's totals are added to the client's before it goes. Counters adds those of the live
  // channel on top, so the sums carry on across reconnects.
  m_counters.tokensRenewed += channel->TokensRenewed();
  m_counters.tooManyOperations += channel->TooManyOperations();
  if (m_channel == channel) m_channel.reset();
}

bool UaClient::IsConnected() const {
  std::lock_guard lock(m_lock);
  return m_state == State::Up;
}

std::vector<std::string> UaClient::NamespaceArray() const {
  std::lock_guard lock(m_lock);
  return m_namespaces;
}

UaClientCounters UaClient::Counters() const {
  std::lock_guard lock(m_lock);
  UaClientCounters counters = m_counters;
  if (m_channel) {
    counters.tokensRenewed += m_channel->TokensRenewed();
    counters.tooManyOperations += m_channel->TooManyOperations();
  }
  return counters;
}

std::size_t UaClient::RequestsInFlight() const {
  std::lock_guard lock(m_lock);
  return m_channel ? m_channel->RequestsInFlight() : 0;
}

UaClock::time_point UaClient::DeadlineOf(Timeout timeout) const {
  return UaClock::now() + timeout.value_or(m_settings.callTimeout);
}

// Runs for requests of any thread, so the token and the request handle are taken under m_lock.
RequestHeader UaClient::MakeHeader(UaClock::time_point deadline) {
  RequestHeader header;
  std::lock_guard lock(m_lock);
  header.authenticationToken = m_authenticationToken;
  header.timestamp = UaNow();
  header.requestHandle = m_nextRequestHandle++;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UaClock::now()).count();
  // At least 1, because a hint of 0 means no time-out in OPC UA. A deadline that passed 20 ms ago
  // gives -20 and is sent as 1.
  header.timeoutHint = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1));
  return header;
}

// The gate for blocking service calls: open when the connection is Up, while the session is being
// closed, and during a connect for the connecting thread.
StatusCode UaClient::ExchangeBytes(std::vector<std::uint8_t> body, std::vector<std::uint8_t>& answer,
                                   UaClock::time_point deadline) {
  std::shared_ptr<UaChannel> channel;
  {
    std::lock_guard lock(m_lock);
    const bool mine = m_state == State::Connecting && m_connectingThread == std::this_thread::get_id();
    if (!m_channel || !(m_state == State::Up || m_state == State::Closing || mine)) return kBadNotConnected;
    // Once aborted only the closing of the session is asked, and only briefly.
    if (m_aborted && m_state != State::Closing) return kBadNotConnected;
    // The copied pointer keeps the channel alive during the request, which runs without m_lock,
    // even if a Close drops m_channel meanwhile.
    channel = m_channel;
  }
  // The request would wait for an answer that this very thread has to read from the socket, and so
  // would block until its deadline.
  if (channel->OnChannelThread()) {
    UaLog(LogLevel::Error, "a service was called from the connection's own thread", kBadInvalidState);
    return kBadInvalidState;
  }
  return channel->Request(std::move(body), deadline, answer);
}

void UaClient::NoteServiceResult(StatusCode status) {
  if (!SessionLost(status)) return;
  std::lock_guard lock(m_lock);
  // Ignored while connecting: there a session the server no longer knows is expected, and
  // OpenSession still needs the channel to create a new one.
  if (m_state == State::Up && m_channel) m_channel->Fail(status);
}

StatusCode UaClient::ResolveNodeId(std::string_view text, NodeId& node) const {
  const auto parsed = ParseNodeIdText(text);
  if (!parsed || parsed->serverIndex != 0) return kBadNodeIdInvalid;
  // Assigned before the namespace is looked up, so node is changed even when the URI turns out to
  // be unknown.
  node = parsed->nodeId;
  if (!parsed->namespaceUri) return kGood;
  std::lock_guard lock(m_lock);
  const auto found = std::find(m_namespaces.begin(), m_namespaces.end(), *parsed->namespaceUri);
  if (found == m_namespaces.end()) return kBadNodeIdUnknown;
  // The position in the array is the index: a URI found third gives namespace index 2.
  node.namespaceIndex = static_cast<std::uint16_t>(found - m_namespaces.begin());
  return kGood;
}

namespace {

// A service whose answer holds one result per item asked: a short or long answer is refused.
template <class Response, class Request, class Result>
StatusCode ExchangeOneResultPerItem(UaClient& client, Request& request, std::size_t items, std::vector<Result>& results,
                                    UaClient::Timeout timeout) {
  Response response;
  const StatusCode status = client.Exchange(request, response, timeout);
  // Callers pair results with their items by position, so a wrong count cannot be used at all. In
  // that case the caller's vector is left as it was.
  if (status == kGood && response.results.size() != items) return kBadUnknownResponse;
  results = std::move(response.results);
  return status;
}

}  // namespace

StatusCode UaClient::Read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>& results, Timeout timeout) {
  ReadRequest request;
  request.timestampsToReturn = TimestampsToReturn::Both;
  request.nodesToRead = nodes;
  return ExchangeOneResultPerItem<ReadResponse>(*this, request, nodes.size(), results, timeout);
}

StatusCode UaClient::Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results, Timeout timeout) {
  WriteRequest request;
  request.nodesToWrite = nodes;
  return ExchangeOneResultPerItem<WriteResponse>(*this, request, nodes.size(), results, timeout);
}

StatusCode UaClient::TranslateBrowsePaths(const std::vector<BrowsePath>& paths, std::vector<BrowsePathResult>& results,
                                          Timeout timeout) {
  TranslateBrowsePathsToNodeIdsRequest request;
  request.browsePaths = paths;
  return ExchangeOneResultPerItem<TranslateBrowsePathsToNodeIdsResponse>(*this, request, paths.size(), results,
                                                                        timeout);
}

// Resolves a text path from the Objects folder to a node. Looking up reference type names and the
// translation itself may take several server calls, which share one deadline.
StatusCode UaClient::TranslatePath(std::string_view path, NodeId& node, Timeout timeout) {
  const UaClock::time_point deadline = DeadlineOf(timeout);
  auto steps = ParseRelativePath(path);
  if (!steps) {
    UaLog(LogLevel::Warning, "\"" + std::string(path) + "\" is not a relative path", kBadInvalidArgument);
    return kBadInvalidArgument;
  }
  BrowsePath browsePath;
  browsePath.startingNode = NodeId::Numeric(0, kObjectsFolderId);
  for (RelativePathStep& step : *steps) {
    // A step that names its reference type needs a node id for it, because the request carries ids
    // and not names.
    if (step.referenceName) {
      const StatusCode status = ResolveReferenceType(*step.referenceName, step.element.referenceTypeId, deadline);
      if (status != kGood) return status;
    }
    browsePath.relativePath.elements.push_back(std::move(step.element));
  }
  std::vector<BrowsePathResult> results;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UaClock::now());
  // The time left is at least 1 ms, so a deadline that has just passed ends as a time-out of the
  // call and not as a negative duration.
  StatusCode status = TranslateBrowsePaths({browsePath}, results, std::max(left, std::chrono::milliseconds(1)));
  if (status != kGood) return status;
  // results[0] exists, since TranslateBrowsePaths refuses an answer whose count differs from the
  // one path sent.
  if (results[0].statusCode != kGood) return results[0].statusCode;
  if (results[0].targets.empty()) return kBadNoMatch;
  const ExpandedNodeId& target = results[0].targets[0].targetId;
  if (target.serverIndex != 0) return kBadNodeIdUnknown;
  // The first target is taken when the path matches several nodes.
  node = target.nodeId;
  // A target given by namespace URI is written out as text and read back through ResolveNodeId,
  // which replaces the URI by an index of the current array.
  if (target.namespaceUri) return ResolveNodeId(FormatNodeIdText(target), node);
  return kGood;
}

// Collects the references of one node over as many rounds as the server needs. The time-out covers
// the whole browse, not each round. After an error the vector may hold the part collected so far.
StatusCode UaClient::Browse(const BrowseDescription& description, std::vector<ReferenceDescription>& references,
                            Timeout timeout) {
  const UaClock::time_point deadline = DeadlineOf(timeout);
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UaClock::now()),
                    std::chrono::milliseconds(1));
  };
  references.clear();
  BrowseRequest request;
  request.nodesToBrowse = {description};
  BrowseResponse response;
  StatusCode status = Exchange(request, response, left());
  if (status == kGood && response.results.size() != 1) status = kBadUnknownResponse;
  if (status != kGood) return status;
  BrowseResult result = std::move(response.results[0]);
  for (std::size_t round = 0;; ++round) {
    if (result.statusCode != kGood) return result.statusCode;
    references.insert(references.end(), result.references.begin(), result.references.end());
    // No continuation point, or an empty one, means that the server has sent everything.
    if (!result.continuationPoint.bytes || result.continuationPoint.bytes->empty()) return kGood;
    BrowseNextRequest next;
    next.continuationPoints = {result.continuationPoint};
    // The last permitted round asks the server to free the continuation point instead of sending
    // more. With a limit of 1000, the Browse and 999 BrowseNext answers are used; the next
    // BrowseNext just releases, and the call ends with kBadTooManyOperations.
    next.releaseContinuationPoints = round + 1 >= kMaxBrowseRounds;
    BrowseNextResponse nextResponse;
    status = Exchange(next, nextResponse, left());
    if (status == kGood && nextResponse.results.size() != 1) status = kBadUnknownResponse;
    if (status != kGood) return status;
    if (next.releaseContinuationPoints) {
      UaLog(LogLevel::Warning, "a browse gave more rounds than the client follows", kBadTooManyOperations);
      return kBadTooManyOperations;
    }
    result = std::move(nextResponse.results[0]);
  }
}

// Searches the reference types breadth first along HasSubtype, starting below References, and
// returns the first one whose browse name matches.
StatusCode UaClient::ResolveReferenceType(const QualifiedName& name, NodeId& type, UaClock::time_point deadline) {
  std::vector<NodeId> queue{NodeId::Numeric(0, kReferencesId)};
  // The queue keeps visited nodes too, so its size counts all types met. The bound therefore also
  // ends a search through a hierarchy that loops back on itself.
  for (std::size_t next = 0; next < queue.size() && queue.size() < kMaxReferenceTypes; ++next) {
    BrowseDescription description;
    description.nodeId = queue[next];
    description.referenceTypeId = NodeId::Numeric(0, kHasSubtypeId);
    description.includeSubtypes = false;
    description.nodeClassMask = kReferenceTypeClass;
    description.resultMask = kAllBrowseResults;
    std::vector<ReferenceDescription> references;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UaClock::now());
    // Checked here because Browse would stretch an expired deadline to 1 ms for every further
    // type.
    if (left.count() <= 0) return kBadTimeout;
    const StatusCode status = Browse(description, references, left);
    if (status != kGood) return status;
    for (const ReferenceDescription& reference : references) {
      if (reference.browseName == name) {
        type = reference.nodeId.nodeId;
        return kGood;
      }
      // Only a node on this server that is given by index can be browsed in the next step; others
      // are left out of the search.
      if (reference.nodeId.serverIndex == 0 && !reference.nodeId.namespaceUri) queue.push_back(reference.nodeId.nodeId);
    }
  }
  UaLog(LogLevel::Warning, "the server has no reference type " + name.name.value_or(""), kBadNoMatch);
  return kBadNoMatch;
}

StatusCode UaClient::Call(const std::vector<CallMethodRequest>& methods, std::vector<CallMethodResult>& results,
                          Timeout timeout) {
  CallRequest request;
  request.methodsToCall = methods;
  return ExchangeOneResultPerItem<CallResponse>(*this, request, methods.size(), results, timeout);
}

// The caller must hold m_lock. The pointer is valid until the lock is released, because another
// thread may then erase the record.
UaClient::Subscription* UaClient::FindLocked(std::uint32_t handle) {
  const auto found = m_subscriptions.find(handle);
  return found == m_subscriptions.end() ? nullptr : &found->second;
}

// The subscription is recorded after the server has accepted it, so a failed call leaves nothing
// to restore. The handle is the client's own number and stays valid when a re-creation changes the
// server id.
StatusCode UaClient::CreateSubscription(const SubscriptionSettings& settings, std::uint32_t& handle, Timeout timeout) {
  Subscription subscription;
  subscription.settings = settings;
  CreateSubscriptionRequest request;
  request.requestedPublishingInterval = settings.publishingInterval;
  request.requestedLifetimeCount = settings.lifetimeCount;
  request.requestedMaxKeepAliveCount = settings.maxKeepAliveCount;
  request.maxNotificationsPerPublish = settings.maxNotificationsPerPublish;
  request.publishingEnabled = settings.publishingEnabled;
  request.priority = settings.priority;
  CreateSubscriptionResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status != kGood) return status;
  subscription.serverId = response.subscriptionId;
  subscription.revisedInterval = response.revisedPublishingInterval;
  subscription.revisedKeepAlive = response.revisedMaxKeepAliveCount;
  std::lock_guard lock(m_lock);
  handle = m_nextSubscriptionHandle++;
  m_subscriptions.emplace(handle, std::move(subscription));
  return kGood;
}

// Gives 0 for an unknown handle and also for a subscription that is lost and not made again yet.
std::uint32_t UaClient::ServerSubscriptionId(std::uint32_t handle) const {
  std::lock_guard lock(m_lock);
  const auto found = m_subscriptions.find(handle);
  return found == m_subscriptions.end() ? 0 : found->second.serverId;
}

StatusCode UaClient::ModifySubscription(std::uint32_t handle, const SubscriptionSettings& settings, Timeout timeout) {
  ModifySubscriptionRequest request;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionId = subscription->serverId;
  }
  request.requestedPublishingInterval = settings.publishingInterval;
  request.requestedLifetimeCount = settings.lifetimeCount;
  request.requestedMaxKeepAliveCount = settings.maxKeepAliveCount;
  request.maxNotificationsPerPublish = settings.maxNotificationsPerPublish;
  request.priority = settings.priority;
  ModifySubscriptionResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status != kGood) return status;
  std::lock_guard lock(m_lock);
  if (Subscription* subscription = FindLocked(handle)) {
    // The publishing mode is not part of a ModifySubscription request. The recorded one is kept,
    // whatever the new settings say, so that a reconnect restores what the server really has.
    const bool enabled = subscription->settings.publishingEnabled;
    subscription->settings = settings;
    subscription->settings.publishingEnabled = enabled;
    subscription->revisedInterval = response.revisedPublishingInterval;
    subscription->revisedKeepAlive = response.revisedMaxKeepAliveCount;
  }
  return kGood;
}

StatusCode UaClient::DeleteSubscription(std::uint32_t handle, Timeout timeout) {
  DeleteSubscriptionsRequest request;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionIds = {subscription->serverId};
    // Forgotten at once, so that no re-creation brings it back.
    m_subscriptions.erase(handle);
  }
  DeleteSubscriptionsResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status == kGood && response.results.size() == 1) return response.results[0];
  return status;
}

StatusCode UaClient::SetPublishingMode(std::uint32_t handle, bool enabled, Timeout timeout) {
  SetPublishingModeRequest request;
  request.publishingEnabled = enabled;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionIds = {subscription->serverId};
  }
  SetPublishingModeResponse response;
  StatusCode status = Exchange(request, response, timeout);
  if (status == kGood) status = response.results.size() == 1 ? response.results[0] : kBadUnknownResponse;
  if (status != kGood) return status;
  std::lock_guard lock(m_lock);
  // Recorded after the server agreed, since RestoreSubscriptions and a re-creation send this mode
  // again.
  if (Subscription* subscription = FindLocked(handle)) subscription->settings.publishingEnabled = enabled;
  return kGood;
}

StatusCode UaClient::CreateMonitoredItems(std::uint32_t handle, const std::vector<MonitoredItemCreateRequest>& items,
                                          std::vector<MonitoredItemCreateResult>& results, Timeout timeout) {
  CreateMonitoredItemsRequest request;
  request.timestampsToReturn = TimestampsToReturn::Both;
  request.itemsToCreate = items;
  const UaClock::time_point deadline = DeadlineOf(timeout);
  {
    std::unique_lock lock(m_lock);
    Subscription* subscription = nullptr;
    // A subscription the server lost is being made again: its items go onto the new one.
    const bool made = m_subscriptionMade.wait_until(lock, deadline, [&] {
      // Looked up at each wake-up because the record may have been erased during the wait. After
      // the wait the pointer is good, as the lock is held. A connection that went down also ends
      // the wait, and the request then fails in ExchangeBytes.
      subscription = FindLocked(handle);
      return !subscription || subscription->serverId != 0 || m_state != State::Up;
    });
    if (!made) return kBadTimeout;
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionId = subscription->serverId;
    std::set<std::uint32_t> seen;
    for (const MonitoredItemCreateRequest& item : items) {
      const std::uint32_t clientHandle = item.requestedParameters.clientHandle;
      // Client handles are the keys of the records and name the item in notifications, so a
      // duplicate in the request or on the subscription is refused before anything is sent.
      if (!seen.insert(clientHandle).second || subscription->items.contains(clientHandle)) return kBadInvalidArgument;
    }
  }
  CreateMonitoredItemsResponse response;
  const StatusCode status =
      Exchange(request, response, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UaClock::now()));
  if (status == kGood && response.results.size() != items.size()) return kBadUnknownResponse;
  if (status != kGood) return status;
  std::lock_guard lock(m_lock);
  if (Subscription* subscription = FindLocked(handle)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (response.results[i].statusCode != kGood) continue;
      // Notes the server id the request was sent with, not the current one. If the subscription
      // went from 7 to 9 meanwhile, the item says 7, and CatchUpItems sees that it is missing on
      // 9.
      subscription->items[items[i].requestedParameters.clientHandle] =
          Item{items[i], response.results[i].monitoredItemId, request.subscriptionId};
    }
    // Lost and made again while the server answered: a re-creation in progress takes the
    // items when it ends, else the maintenance thread makes them on the new subscription.
    if (subscription->serverId != request.subscriptionId && subscription->serverId != 0 &&
        m_itemsBehind.size() < kMaxLostSubscriptions &&
        std::find(m_itemsBehind.begin(), m_itemsBehind.end(), handle) == m_itemsBehind.end()) {
      m_itemsBehind.push_back(handle);
      m_maintenanceWake.notify_all();
    }
  }
  results = std::move(response.results);
  return kGood;
}

StatusCode UaClient::ModifyMonitoredItems(std::uint32_t handle, const std::vector<MonitoringParameters>& items,
                                          std::vector<MonitoredItemModifyResult>& results, Timeout timeout) {
  ModifyMonitoredItemsRequest request;
  request.timestampsToReturn = TimestampsToReturn::Both;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionId = subscription->serverId;
    for (const MonitoringParameters& parameters : items) {
      const auto found = subscription->items.find(parameters.clientHandle);
      // One unknown client handle refuses the whole request before it is sent.
      if (found == subscription->items.end()) return kBadInvalidArgument;
      request.itemsToModify.push_back(MonitoredItemModifyRequest{found->second.serverId, parameters});
    }
  }
  ModifyMonitoredItemsResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status == kGood && response.results.size() != items.size()) return kBadUnknownResponse;
  if (status != kGood) return status;
  std::lock_guard lock(m_lock);
  if (Subscription* subscription = FindLocked(handle)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto found = subscription->items.find(items[i].clientHandle);
      if (response.results[i].statusCode == kGood && found != subscription->items.end()) {
        // Changes the server accepted go into the record, so that a re-creation asks for the item
        // as it is now. An item deleted during the call is passed over.
        found->second.request.requestedParameters = items[i];
      }
    }
  }
  results = std::move(response.results);
  return kGood;
}

StatusCode UaClient::SetMonitoringMode(std::uint32_t handle, MonitoringMode mode,
                                       const std::vector<std::uint32_t>& clientHandles,
                                       std::vector<StatusCode>& results, Timeout timeout) {
  SetMonitoringModeRequest request;
  request.monitoringMode = mode;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionId = subscription->serverId;
    for (std::uint32_t clientHandle : clientHandles) {
      const auto found = subscription->items.find(clientHandle);
      if (found == subscription->items.end()) return kBadInvalidArgument;
      // The server knows items by its own ids, so client handles are translated here. The order is
      // kept, which lets results[i] belong to clientHandles[i].
      request.monitoredItemIds.push_back(found->second.serverId);
    }
  }
  SetMonitoringModeResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status == kGood && response.results.size() != clientHandles.size()) return kBadUnknownResponse;
  if (status != kGood) return status;
  std::lock_guard lock(m_lock);
  if (Subscription* subscription = FindLocked(handle)) {
    for (std::size_t i = 0; i < clientHandles.size(); ++i) {
      const auto found = subscription->items.find(clientHandles[i]);
      if (response.results[i] == kGood && found != subscription->items.end()) found->second.request.monitoringMode = mode;
    }
  }
  results = std::move(response.results);
  return kGood;
}

StatusCode UaClient::DeleteMonitoredItems(std::uint32_t handle, const std::vector<std::uint32_t>& clientHandles,
                                          std::vector<StatusCode>& results, Timeout timeout) {
  DeleteMonitoredItemsRequest request;
  {
    std::lock_guard lock(m_lock);
    Subscription* subscription = FindLocked(handle);
    if (!subscription) return kBadSubscriptionIdInvalid;
    request.subscriptionId = subscription->serverId;
    for (std::uint32_t clientHandle : clientHandles) {
      const auto found = subscription->items.find(clientHandle);
      if (found == subscription->items.end()) return kBadInvalidArgument;
      request.monitoredItemIds.push_back(found->second.serverId);
      // Forgotten at once, so that no re-creation brings it back.
      subscription->items.erase(found);
    }
  }
  DeleteMonitoredItemsResponse response;
  const StatusCode status = Exchange(request, response, timeout);
  if (status == kGood && response.results.size() != clientHandles.size()) return kBadUnknownResponse;
  results = std::move(response.results);
  return status;
}

// --- The connection's thread ---

void UaClient::Tick() {
  // Runs on the channel's thread after each wake-up. It decides under m_lock what is due and posts
  // afterwards: a post on a closed channel completes at once on this thread, and the completion
  // takes m_lock itself.
  const auto now = UaClock::now();
  bool readStatus = false;
  std::uint32_t publishes = 0;
  {
    std::lock_guard lock(m_lock);
    if (m_state != State::Up) return;
    if (!m_statusReadOutstanding && now >= m_nextStatusRead) {
      // Marked before the request is posted, so that the next tick does not send a second one
      // while the answer is out.
      m_statusReadOutstanding = true;
      readStatus = true;
    }
    // Without a subscription on the server a Publish request would be answered with an error, so
    // none is sent.
    const bool anyActive = std::any_of(m_subscriptions.begin(), m_subscriptions.end(),
                                       [](const auto& entry) { return entry.second.serverId != 0; });
    // Refills up to the limit: with a limit of 3 and 1 request out, 2 are posted.
    if (anyActive && m_publishOutstanding < m_publishLimit) publishes = m_publishLimit - m_publishOutstanding;
  }
  if (readStatus) PostStatusRead();
  for (std::uint32_t i = 0; i < publishes; ++i) PostPublish();
}

// Serves as the heartbeat of the connection. The answer passes a chain of checks in which the
// first failure sets the status, and a server that answers but is not running counts as down too.
void UaClient::PostStatusRead() {
  ReadRequest request;
  request.nodesToRead = {ValueOf(kServerStateId)};
  PostService(request, DeadlineOf({}), [this](StatusCode status, std::span<const std::uint8_t> body) {
    ReadResponse response;
    if (status == kGood) status = DecodeServiceAnswer(body, response, m_channelSettings.limits);
    if (status == kGood && (response.results.size() != 1 || !response.results[0].value)) status = kBadUnknownResponse;
    // A missing status stands for good. A bad one is therefore present and can be read directly.
    if (status == kGood && IsBad(response.results[0].status.value_or(kGood))) status = *response.results[0].status;
    if (status == kGood) {
      const Variant& value = *response.results[0].value;
      const auto* state = value.elements.size() == 1 ? std::get_if<std::int32_t>(&value.elements[0]) : nullptr;
      if (!state || *state != kServerRunning) status = kBadShutdown;
    }
    {
      std::lock_guard lock(m_lock);
      m_statusReadOutstanding = false;
      // Counted from the answer, not from the request, so a slow server is not asked more often.
      m_nextStatusRead = UaClock::now() + m_settings.statusInterval;
    }
    // With kBadConnectionClosed the channel has already ended, so there is nothing left to fail or
    // to log.
    if (status != kGood && status != kBadConnectionClosed) {
      UaLog(LogLevel::Warning, "the server status read failed: the connection is down", status);
      FailChannel(status);
    }
  });
}

void UaClient::PostPublish() {
  PublishRequest request;
  UaClock::time_point deadline;
  {
    std::lock_guard lock(m_lock);
    double longest = 0;
    for (const auto& [handle, subscription] : m_subscriptions) {
      // With nothing to report, the server may hold a Publish until the keep-alive is due. An
      // interval of 500 ms with a keep-alive count of 10 gives 500 * 11 = 5500 ms, which is added
      // to the call time-out. The slowest subscription decides, because any of them may take the
      // request.
      longest = std::max(longest, subscription.revisedInterval * (subscription.revisedKeepAlive + 1));
    }
    deadline = UaClock::now() + m_settings.callTimeout + std::chrono::milliseconds(static_cast<std::int64_t>(longest));
    request.subscriptionAcknowledgements.assign(m_acknowledgements.begin(), m_acknowledgements.end());
    m_acknowledgements.clear();
    ++m_publishOutstanding;
  }
  PostService(request, deadline, [this](StatusCode status, std::span<const std::uint8_t> body) { OnPublish(status, body); });
}

void UaClient::OnPublish(StatusCode status, std::span<const std::uint8_t> body) {
  PublishResponse response;
  // Decoded before m_lock is taken, so that a large message does not hold up the callers.
  if (status == kGood) status = DecodeServiceAnswer(body, response, m_channelSettings.limits);
  std::uint32_t handle = 0;
  std::vector<std::uint32_t> missing;
  {
    std::lock_guard lock(m_lock);
    --m_publishOutstanding;
    // The server takes fewer requests than were sent. If 4 were out, this answer leaves 3, and 3
    // becomes the limit; it does not go below 1, as notifications would stop altogether. The limit
    // lasts until the next connect.
    if (status == kBadTooManyPublishRequests) m_publishLimit = std::max<std::uint32_t>(1, m_publishOutstanding);
    if (status != kGood) {
      if (SessionLost(status) && m_channel) m_channel->Fail(status);
      // Other failures need no action here: the count has gone down, so a later tick posts a
      // replacement.
      return;
    }
    for (StatusCode result : response.results) {
      if (result == kGood) ++m_counters.acknowledged;
    }
    const NotificationMessage& message = response.notificationMessage;
    auto found = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                              [&](const auto& entry) { return entry.second.serverId == response.subscriptionId; });
    // The answer names the server's id, so one for a subscription deleted or made again meanwhile
    // finds no record and is dropped without an acknowledgement.
    if (found == m_subscriptions.end() || message.notificationData.empty()) return;  // a keep-alive
    handle = found->first;
    Subscription& subscription = found->second;
    if (subscription.lastSequence != 0 && message.sequenceNumber > subscription.lastSequence + 1) {
      // If 5 was the last number and 9 arrives, 6, 7 and 8 are asked for again. If 30 arrives, 6
      // to 21 fill the limit of 16, and the loop stops at 22 with 30 - 22 = 8 messages counted as
      // lost.
      for (std::uint32_t sequence = subscription.lastSequence + 1; sequence < message.sequenceNumber; ++sequence) {
        if (missing.size() == kMaxRepublishPerGap) {
          m_counters.lostMessages += message.sequenceNumber - sequence;
          UaLog(LogLevel::Warning, "notification messages of subscription " + HandleText(handle) + " are lost",
                kBadSequenceNumberUnknown);
          break;
        }
        missing.push_back(sequence);
      }
    }
    // Does not go backwards when an older message arrives late; otherwise the next one would look
    // like a gap.
    subscription.lastSequence = std::max(subscription.lastSequence, message.sequenceNumber);
    QueueAcknowledgement(response.subscriptionId, message.sequenceNumber);
    ++m_counters.notificationMessages;
  }
  // Posted without m_lock, since a completion may run at once and takes it. The current message is
  // delivered straight after, so the listener can see it before the older ones that are
  // republished.
  for (std::uint32_t sequence : missing) AskRepublish(handle, response.subscriptionId, sequence);
  Deliver(handle, response.notificationMessage);
}

// The caller must hold m_lock. The acknowledgements wait here until PostPublish puts them into the
// next Publish request.
void UaClient::QueueAcknowledgement(std::uint32_t serverId, std::uint32_t sequence) {
  if (m_acknowledgements.size() == kMaxAcknowledgements) {
    // The server keeps what is not acknowledged until it times out; nothing else is lost.
    m_acknowledgements.pop_front();
    ++m_counters.droppedAcknowledgements;
    // Warns once per burst; the flag is cleared when an acknowledgement finds room again.
    if (!m_ackDropBurst) {
      m_ackDropBurst = true;
      UaLog(LogLevel::Warning, "acknowledgements pile up without Publish requests: the oldest are dropped",
            kBadTooManyOperations);
    }
  } else {
    m_ackDropBurst = false;
  }
  m_acknowledgements.push_back(SubscriptionAcknowledgement{serverId, sequence});
}

void UaClient::AskRepublish(std::uint32_t handle, std::uint32_t serverId, std::uint32_t sequence) {
  RepublishRequest request;
  request.subscriptionId = serverId;
  request.retransmitSequenceNumber = sequence;
  PostService(request, DeadlineOf({}),
              [this, handle, serverId, sequence](StatusCode status, std::span<const std::uint8_t> body) {
                  RepublishResponse response;
                  if (status == kGood) status = DecodeServiceAnswer(body, response, m_channelSettings.limits);
                  {
                    std::lock_guard lock(m_lock);
                    // The server no longer has the message or did not answer. It is counted as
                    // lost and not asked for a second time.
                    if (status != kGood) {
                      ++m_counters.lostMessages;
                      UaLog(LogLevel::Warning,
                            "notification message " + std::to_string(sequence) + " of subscription " +
                                HandleText(handle) + " is lost",
                            status);
                      return;
                    }
                    ++m_counters.republished;
                    QueueAcknowledgement(serverId, sequence);
                  }
                  Deliver(handle, response.notificationMessage);
                });
}

// Must be called without m_lock: it takes the lock itself for a lost subscription, and the
// listener may query the client. It runs on the channel's thread, where blocking services called
// by the listener are refused with kBadInvalidState.
void UaClient::Deliver(std::uint32_t handle, const NotificationMessage& message) {
  for (const ExtensionObject& data : message.notificationData) {
    Notification notification;
    const StatusCode status = DecodeNotification(data, notification, m_channelSettings.limits);
    if (status != kGood) {
      UaLog(LogLevel::Warning, "a notification of subscription " + HandleText(handle) + " was not understood", status);
      // One notification that cannot be decoded does not keep the others of the same message from
      // being delivered.
      continue;
    }
    if (const auto* changes = std::get_if<DataChangeNotification>(&notification)) {
      // Tested here and not at the top, because status changes have to be handled without a
      // listener too.
      if (!m_listener) continue;
      for (const MonitoredItemNotification& item : changes->monitoredItems) {
        m_listener->OnDataChange(handle, item.clientHandle, item.value);
      }
    } else if (const auto* events = std::get_if<EventNotificationList>(&notification)) {
      if (!m_listener) continue;
      for (const EventFieldList& event : events->events) m_listener->OnEvent(handle, event.clientHandle, event.eventFields);
    } else if (const auto* change = std::get_if<StatusChangeNotification>(&notification)) {
      // A time-out says that the server has dropped the subscription because its lifetime ran out;
      // other status changes need no re-creation.
      if (change->status != kBadTimeout) continue;
      UaLog(LogLevel::Warning, "the server lost subscription " + HandleText(handle) + ": it is created again",
            change->status);
      std::lock_guard lock(m_lock);
      if (m_lostSubscriptions.size() < kMaxLostSubscriptions &&
          std::find(m_lostSubscriptions.begin(), m_lostSubscriptions.end(), handle) == m_lostSubscriptions.end()) {
        m_lostSubscriptions.push_back(handle);
      }
      // Zero marks it as gone: it no longer counts as active in Tick, and CreateMonitoredItems
      // waits for the new id instead of using the old one.
      if (Subscription* subscription = FindLocked(handle)) subscription->serverId = 0;
      m_maintenanceWake.notify_all();
    }
  }
}

void UaClient::ChannelClosed(StatusCode reason) { MarkDown(reason); }

void UaClient::FailChannel(StatusCode reason) {
  std::lock_guard lock(m_lock);
  if (m_channel) m_channel->Fail(reason);
}

// Runs on the channel's thread when the channel ends. It reports the loss once, and only for a
// connection that was Up; a failed connect is reported by its own status instead.
void UaClient::MarkDown(StatusCode reason) {
  bool report = false;
  bool quiet = false;
  {
    std::lock_guard lock(m_lock);
    // Has to be worked out before the next lines overwrite the state and the flag it depends on.
    report = m_state == State::Up && !m_downReported;
    m_state = State::Down;
    m_downReported = true;
    // Keeps the first moment of the loss, from which Open works out how long the connection
    // lasted.
    if (m_upAt && !m_downAt) m_downAt = TickCount();
    quiet = m_quietDown;
  }
  m_subscriptionMade.notify_all();
  if (!report) return;
  UaLog(quiet ? LogLevel::Debug : LogLevel::Warning, "the connection to " + m_settings.endpointUrl + " is down",
        reason);
  if (m_listener) m_listener->OnConnectionStatus(false, reason);
}

// Creating a subscription again needs blocking calls, which the channel's thread cannot make, so
// Deliver and CreateMonitoredItems queue handles for this thread.
void UaClient::RunMaintenance() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_maintenanceWake.wait(lock, [&] {
      return m_stopping || ((!m_lostSubscriptions.empty() || !m_itemsBehind.empty()) && m_state == State::Up);
    });
    if (m_stopping) return;
    // Lost subscriptions go first, because catching up items does nothing while their subscription
    // has no server id.
    if (m_lostSubscriptions.empty()) {
      const std::uint32_t handle = m_itemsBehind.front();
      m_itemsBehind.pop_front();
      // Released for the call, which takes m_lock itself and waits for the server. The queues may
      // change meanwhile, so the loop starts over with its condition.
      lock.unlock();
      CatchUpItems(handle);
      lock.lock();
      continue;
    }
    const std::uint32_t handle = m_lostSubscriptions.front();
    m_lostSubscriptions.pop_front();
    const Subscription* subscription = FindLocked(handle);
    if (!subscription || subscription->serverId != 0) continue;  // deleted, or made again by a reconnect
    lock.unlock();
    // If this fails, the record stays with server id 0, and the next reconnect creates the
    // subscription. The catch-up afterwards covers items recorded while the re-creation ran.
    if (RecreateSubscription(handle) == kGood) CatchUpItems(handle);
    lock.lock();
  }
}

}  // namespace zorvik::opcua
