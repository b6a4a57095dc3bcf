// An OPC UA client of one server: a session over a secure channel, the services as blocking
// calls, and subscriptions that keep publishing.
//
// Contract:
// - Every service call may come from any thread but the connection's own (the listener's
//   callbacks run there), and returns within its time-out: BadTimeout when the server did not
//   answer in time, BadTooManyOperations when the request pipeline stayed full (ua_channel.h),
//   BadNotConnected while the connection is down. A call never hangs on a dead server.
// - Connect opens the channel, creates the session on the endpoint with the configured
//   security and the user token policy of the configured identity (BadIdentityTokenRejected
//   when it has none), activates it, reads the namespace array and creates the subscriptions the client holds. Up is
//   reported to the listener.
// - With a policy other than None, Connect first asks the server's endpoints over a channel
//   without security, takes the one of the configured policy and mode (or the highest
//   security level among those this client speaks, for "Best"; BadSecurityPolicyRejected when
//   none fits), checks its certificate against the PKI folder (ua_pki.h), opens the channel
//   signed (and encrypted) with it, and checks that the session's answer carries the same
//   certificate and a valid signature of the client's nonce (BadSecurityChecksFailed).
// - A password is sent only enciphered for the server's key with the user token's policy (the
//   channel's when the token names none), or in the token's clear form over a channel that
//   encrypts; anything else is refused with BadIdentityTokenRejected. It is never logged.
// - The connection is down when the socket closes, the server sends an ERR or bytes that are
//   not a message, the server no longer knows the session, or the server status read every
//   status interval fails or reports a state other than running. Down is reported once.
// - Reconnect (asked by the layer above, refused with BadInvalidState sooner than the
//   interval after the last attempt: the minimum, doubled with every attempt, successful or
//   not, up to the maximum, and the minimum again once a connection stayed up for the
//   maximum interval; measured on the process's clock) opens a new channel, activates the old session or
//   creates a new one when the server no longer knows it, re-reads the namespace array and
//   re-creates every subscription with its monitored items that the server lost.
// - Subscriptions and monitored items are known by the client's own handles, which survive
//   re-creation. The publish loop keeps at most maxPublishRequests Publish requests
//   outstanding, acknowledges every notification message, asks Republish once for each
//   missing sequence number (then logs the loss) and re-creates a subscription that the
//   server reports lost.
// - Every answer is decoded within the limits of the channel settings (ua_binary.h), and Abort
//   ends a decode under way on any thread.
// - The listener must outlive the client; no callback runs once Disconnect has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "opc/ua/ua_channel.h"
#include "opc/ua/ua_pki.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

struct UaSecuritySettings {
  // "None", "Best" or a policy's name or URI (ua_crypto.h).
  std::string policy = "None";
  // Invalid: any mode but None (with "Best" only).
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::filesystem::path pkiFolder;
  bool trustOnFirstUse = false;
  // Empty: anonymous.
  std::string userName;
  std::string password;
};

struct UaClientSettings {
  std::string endpointUrl;
  std::string applicationUri = "urn:zorvik:opcua-client";
  std::string sessionName = "Zorvik";
  double sessionTimeoutMs = 60000;
  // The default time-out of calls, and the bound of a whole connect.
  std::chrono::milliseconds callTimeout{10000};
  std::chrono::milliseconds statusInterval{5000};
  // The least time between the end of a failed connect and the next; it doubles with every
  // failure up to the most.
  std::chrono::milliseconds minReconnectInterval{1000};
  std::chrono::milliseconds maxReconnectInterval{60000};
  std::uint32_t maxPublishRequests = 3;
  UaChannelSettings channel;
  UaSecuritySettings security;
};

struct SubscriptionSettings {
  double publishingInterval = 500;
  std::uint32_t lifetimeCount = 60;
  std::uint32_t maxKeepAliveCount = 10;
  std::uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  std::uint8_t priority = 0;
};

class UaClientListener {
 public:
  virtual ~UaClientListener() = default;
  virtual void OnConnectionStatus(bool up, StatusCode status) = 0;
  virtual void OnDataChange(std::uint32_t subscription, std::uint32_t clientHandle, const DataValue& value) = 0;
  virtual void OnEvent(std::uint32_t subscription, std::uint32_t clientHandle, const std::vector<Variant>& fields) = 0;
};

struct UaClientCounters {
  std::uint64_t notificationMessages = 0;
  // Acknowledgements that the server confirmed.
  std::uint64_t acknowledged = 0;
  std::uint64_t republished = 0;
  std::uint64_t lostMessages = 0;
  std::uint64_t subscriptionsRecreated = 0;
  std::uint64_t sessionsCreated = 0;
  std::uint64_t sessionsReactivated = 0;
  std::uint64_t tokensRenewed = 0;
  std::uint64_t tooManyOperations = 0;
  std::uint64_t droppedAcknowledgements = 0;
};

class UaClient {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;

  UaClient(UaClientSettings settings, UaClientListener* listener);
  ~UaClient();
  UaClient(const UaClient&) = delete;
  UaClient& operator=(const UaClient&) = delete;

  StatusCode Connect();
  StatusCode Reconnect();
  // Closes the session and the channel; the subscriptions are forgotten.
  void Disconnect();
  // From any thread, before the owner stops: a connect in progress gives up at once, later
  // ones are refused, calls waiting for the server and decodes under way end with
  // BadConnectionClosed, later calls answer BadNotConnected, and Disconnect sends the closing
  // of the session without waiting for the server's answer.
  void Abort();
  bool IsConnected() const;
  std::vector<std::string> NamespaceArray() const;
  UaClientCounters Counters() const;
  std::size_t RequestsInFlight() const;

  // A node id text; "nsu=" resolves through the namespace array.
  StatusCode ResolveNodeId(std::string_view text, NodeId& node) const;

  StatusCode Read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>& results, Timeout timeout = {});
  StatusCode Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results, Timeout timeout = {});
  StatusCode TranslateBrowsePaths(const std::vector<BrowsePath>& paths, std::vector<BrowsePathResult>& results,
                                  Timeout timeout = {});
  // A relative path text from the Objects folder to the node it names.
  StatusCode TranslatePath(std::string_view path, NodeId& node, Timeout timeout = {});
  // Every reference of the node that the description selects, across BrowseNext.
  StatusCode Browse(const BrowseDescription& description, std::vector<ReferenceDescription>& references,
                    Timeout timeout = {});
  StatusCode Call(const std::vector<CallMethodRequest>& methods, std::vector<CallMethodResult>& results,
                  Timeout timeout = {});

  StatusCode CreateSubscription(const SubscriptionSettings& settings, std::uint32_t& subscription, Timeout timeout = {});
  StatusCode ModifySubscription(std::uint32_t subscription, const SubscriptionSettings& settings, Timeout timeout = {});
  StatusCode DeleteSubscription(std::uint32_t subscription, Timeout timeout = {});
  // The id the server gave the subscription now (it changes when the subscription is made
  // again); 0 when it has none.
  std::uint32_t ServerSubscriptionId(std::uint32_t subscription) const;
  StatusCode SetPublishingMode(std::uint32_t subscription, bool enabled, Timeout timeout = {});
  // The items' client handles (requestedParameters.clientHandle) name them from then on and
  // must be unique within the subscription.
  StatusCode CreateMonitoredItems(std::uint32_t subscription, const std::vector<MonitoredItemCreateRequest>& items,
                                  std::vector<MonitoredItemCreateResult>& results, Timeout timeout = {});
  StatusCode ModifyMonitoredItems(std::uint32_t subscription, const std::vector<MonitoringParameters>& items,
                                  std::vector<MonitoredItemModifyResult>& results, Timeout timeout = {});
  StatusCode SetMonitoringMode(std::uint32_t subscription, MonitoringMode mode,
                               const std::vector<std::uint32_t>& clientHandles, std::vector<StatusCode>& results,
                               Timeout timeout = {});
  StatusCode DeleteMonitoredItems(std::uint32_t subscription, const std::vector<std::uint32_t>& clientHandles,
                                  std::vector<StatusCode>& results, Timeout timeout = {});

  // Any service: the request header is filled in, the answer's service result returned.
  template <UaEncodable Request, UaEncodable Response>
  StatusCode Exchange(Request& request, Response& response, Timeout timeout = {});

 private:
  struct Item {
    MonitoredItemCreateRequest request;
    std::uint32_t serverId = 0;
    // The server's subscription the item was made on: another than the subscription's own
    // once the subscription was made again while the item was being created.
    std::uint32_t createdOn = 0;
  };
  struct Subscription {
    SubscriptionSettings settings;
    std::uint32_t serverId = 0;
    double revisedInterval = 0;
    std::uint32_t revisedKeepAlive = 0;
    std::uint32_t lastSequence = 0;
    std::map<std::uint32_t, Item> items;
  };
  enum class State { Down, Connecting, Up, Closing };

  StatusCode Open(bool reconnecting);
  // `quiet`: one of a row of attempts, whose success is a debug line.
  StatusCode Attempt(bool reconnecting, bool quiet);
  // True (and logged) when called from a listener's callback, where waiting for the
  // connection's thread would wait for itself.
  bool OnConnectionThread(std::string_view what) const;
  StatusCode OpenSession(bool reuse, bool& sessionKept);

  // Security, on the connecting thread (ua_client_security.cpp).
  StatusCode PrepareSecurity(const EndpointUrl& url, UaClock::time_point deadline,
                             std::unique_ptr<ChunkSecurity>& security);
  StatusCode FetchEndpoints(const EndpointUrl& url, UaClock::time_point deadline,
                            std::vector<EndpointDescription>& endpoints);
  StatusCode OpenPki();
  // The user token policy of the configured identity among the session's endpoints.
  StatusCode ChooseTokenPolicy(const CreateSessionResponse& response);
  StatusCode CheckSessionAnswer(const CreateSessionRequest& request, const CreateSessionResponse& response);
  StatusCode MakeIdentityToken(ExtensionObject& token);
  StatusCode SignSession(SignatureData& signature);
  StatusCode ReadNamespaces();
  StatusCode RestoreSubscriptions(bool sessionKept);
  StatusCode RecreateSubscription(std::uint32_t handle);
  StatusCode CreateOnServer(Subscription& subscription);
  // Creates on the subscription the items made on an earlier one of it.
  StatusCode CatchUpItems(std::uint32_t handle);
  void Close(bool sayGoodbye);
  StatusCode ExchangeBytes(std::vector<std::uint8_t> body, std::vector<std::uint8_t>& answer,
                           UaClock::time_point deadline);
  RequestHeader MakeHeader(UaClock::time_point deadline);
  UaClock::time_point DeadlineOf(Timeout timeout) const;
  void NoteServiceResult(StatusCode status);
  StatusCode ResolveReferenceType(const QualifiedName& name, NodeId& type, UaClock::time_point deadline);
  Subscription* FindLocked(std::uint32_t handle);

  // On the connection's thread.
  void Tick();
  void ChannelClosed(StatusCode reason);
  void MarkDown(StatusCode reason);
  void PostPublish();
  void OnPublish(StatusCode status, std::span<const std::uint8_t> body);
  void Deliver(std::uint32_t handle, const NotificationMessage& message);
  void AskRepublish(std::uint32_t handle, std::uint32_t serverId, std::uint32_t sequence);
  void PostStatusRead();
  // A request of the stack itself on the current channel, its header made here; without a
  // channel it completes at once with BadConnectionClosed.
  template <UaEncodable Request>
  void PostService(Request& request, UaClock::time_point deadline, UaChannel::Completion completion);
  void FailChannel(StatusCode reason);
  void QueueAcknowledgement(std::uint32_t serverId, std::uint32_t sequence);

  void RunMaintenance();

  const UaClientSettings m_settings;
  UaClientListener* const m_listener;
  // Set by Abort: a decode under way ends at once.
  std::atomic<bool> m_decodesCancelled{false};
  // The channel's settings with decodes that Abort cancels.
  const UaChannelSettings m_channelSettings;

  // Connect, Reconnect and Disconnect one at a time.
  std::mutex m_connectLock;
  std::shared_ptr<UaChannel> m_channel;
  // When the last attempt ended, in ticks of the process's clock (platform/win/clock.h): the
  // interval counts from there.
  std::optional<std::uint32_t> m_lastAttempt;
  std::chrono::milliseconds m_retryDelay;
  // Attempts since the connection last stayed up for the longest interval: each doubles the
  // spacing, and all but the first log their repeated failures as debug lines.
  std::uint32_t m_attemptsInRow = 0;
  StatusCode m_lastFailure = kGood;
  // The last endpoint line logged: logged again only when it changes.
  std::string m_endpointLogged;

  mutable std::mutex m_lock;
  State m_state = State::Down;
  // The thread that runs Connect or Reconnect: its calls alone pass while connecting.
  std::thread::id m_connectingThread;
  bool m_downReported = true;
  bool m_aborted = false;
  // Ticks when the last connect succeeded and when that connection was lost; the loss of an
  // attempt in a row of them is a debug line.
  std::optional<std::uint32_t> m_upAt;
  std::optional<std::uint32_t> m_downAt;
  bool m_quietDown = false;
  NodeId m_authenticationToken;

  // The connecting thread only (under m_connectLock).
  std::unique_ptr<UaPki> m_pki;
  // Null for SecurityPolicy None.
  const UaSecurityPolicy* m_policy = nullptr;
  EndpointDescription m_endpoint;
  std::vector<EndpointDescription> m_discoveredEndpoints;
  Bytes m_serverCertificate;
  Bytes m_serverNonce;
  UserTokenPolicy m_tokenPolicy;

  std::uint32_t m_nextRequestHandle = 1;
  std::vector<std::string> m_namespaces;
  std::map<std::uint32_t, Subscription> m_subscriptions;
  std::uint32_t m_nextSubscriptionHandle = 1;
  std::deque<SubscriptionAcknowledgement> m_acknowledgements;
  bool m_ackDropBurst = false;
  std::uint32_t m_publishOutstanding = 0;
  std::uint32_t m_publishLimit = 0;
  bool m_statusReadOutstanding = false;
  UaClock::time_point m_nextStatusRead;
  UaClientCounters m_counters;
  // What the publish loop found lost: handles of subscriptions to re-create.
  std::deque<std::uint32_t> m_lostSubscriptions;
  // Handles of subscriptions with items made on an earlier server subscription.
  std::deque<std::uint32_t> m_itemsBehind;
  std::condition_variable m_maintenanceWake;
  // A subscription got a server id again, or the connection went down.
  std::condition_variable m_subscriptionMade;
  bool m_stopping = false;
  std::thread m_maintenance;
};

template <UaEncodable Request, UaEncodable Response>
StatusCode UaClient::Exchange(Request& request, Response& response, Timeout timeout) {
  const UaClock::time_point deadline = DeadlineOf(timeout);
  request.requestHeader = MakeHeader(deadline);
  StatusCode status = kGood;
  std::vector<std::uint8_t> body = EncodeServiceMessage(request, status, m_channelSettings.limits);
  if (status != kGood) return status;
  std::vector<std::uint8_t> answer;
  status = ExchangeBytes(std::move(body), answer, deadline);
  if (status != kGood) return status;
  status = DecodeServiceAnswer(answer, response, m_channelSettings.limits);
  NoteServiceResult(status);
  return status;
}

template <UaEncodable Request>
void UaClient::PostService(Request& request, UaClock::time_point deadline, UaChannel::Completion completion) {
  request.requestHeader = MakeHeader(deadline);
  std::shared_ptr<UaChannel> channel;
  {
    std::lock_guard lock(m_lock);
    channel = m_channel;
  }
  if (!channel) {
    completion(kBadConnectionClosed, {});
    return;
  }
  channel->PostService(request, deadline, std::move(completion));
}

}  // namespace zorvik::opcua
