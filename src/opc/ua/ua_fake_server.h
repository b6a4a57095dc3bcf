// A server of the tests that misbehaves on purpose, on a loopback port: it stays silent,
// sends garbage, refuses with an ERR, offers no anonymous login, or lets a session open and
// then stalls, closes the session or ends with an ERR.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/opcua/ua_chunks.h"
#include "platform/opcua/ua_services.h"
#include "platform/opcua/ua_test_support.h"
#include "testing/loopback_listener.h"

namespace zorvik::opcua::testing {

// The choice is fixed when the server is made. Answer tests it at each stage of the connection,
// and Publish handles the last steps of the publishing kinds.
enum class FakeBehaviour {
  // Even the Hello gets no answer, while the connection stays open, so a client can only run into
  // its own timeout.
  Silent,
  // The Hello is answered with text that is no frame, and the connection is left open.
  Garbage,
  // The Hello gets an ERR of BadTcpServerTooBusy, then the connection closes.
  RefuseHello,
  // The endpoint lists a user name policy only. Activation itself is still accepted if the client
  // asks for it.
  NoAnonymous,
  // The session opens; later requests get no answer.
  StallAfterConnect,
  // The session opens; later requests answer BadSessionClosed.
  CloseSessionAfterConnect,
  // The session opens; the next request gets an ERR and the connection closes.
  ErrorAfterConnect,
  // The session opens; the next request closes the connection, until Steady is called: then
  // later requests get no answer.
  DropAfterConnect,
  // Reads answer the server state; a subscription publishes value 1 (sequence 1), value 3
  // (sequence 3, so 2 is missing and answers Republish), then reports itself lost.
  Publishing,
  // As Publishing, but Republish answers BadMessageNotAvailable.
  PublishingWithoutRepublish,
  // The secure channel is refused with a ServiceFault of BadSecurityChecksFailed.
  RefuseChannel,
  // The namespace array comes as 1 MiB of Variant arrays nested 60 deep.
  NestedNamespaces,
  // The namespace array comes as a message of the largest size a client takes (16 MiB) of
  // Variant arrays nested 60 deep, once Release was called.
  LargestNestedNamespaces,
  // Publish requests are held. The first CreateMonitoredItems is answered only after a held
  // Publish reported the subscription lost and the next CreateSubscription was answered.
  LoseSubscriptionWhileItemsAreMade,
};

constexpr StatusCode kBadMessageNotAvailable = 0x807B0000;

// What a publishing fake server was asked.
struct FakeRequests {
  // Also the id last given out: the first subscription gets 1, the next 2, across all connections.
  std::uint32_t subscriptionsCreated = 0;
  std::uint32_t itemsCreated = 0;
  // (subscription id, client handle) of every item asked for.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> itemsAsked;
  // Connections accepted, and requests after the session opened left without an answer.
  std::uint32_t connections = 0;
  // Publish requests that the publishing kinds hold back are not counted here.
  std::uint32_t unanswered = 0;
  // A namespace read held until Release, and the held answers sent whole.
  bool holding = false;
  std::uint32_t heldAnswersSent = 0;
  std::vector<SubscriptionAcknowledgement> acknowledgements;
};

constexpr StatusCode kBadTcpServerTooBusy = 0x807D0000;

// One thread runs Run and serves one connection at a time. The test's threads reach it through
// single bytes in the m_stop pipe (0 ends it, 1 drops the connection, 2 releases the held answer)
// and through the atomic m_steady. What the server saw comes back as m_requests, under m_lock.
class FakeServer {
 public:
  explicit FakeServer(FakeBehaviour behaviour) : m_behaviour(behaviour) {
    m_listener = test::ListenOnLoopback(m_port);
    if (pipe(m_stop) != 0) m_stop[0] = m_stop[1] = -1;
    // Started last, because Run polls the listener and the pipe at once. As the port already
    // listens, a client may connect as soon as the constructor returns.
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = write(m_stop[1], &byte, 1);
    // The thread must have ended before the descriptors are closed, since it polls them; a closed
    // number could be taken over by another file of the process.
    m_thread.join();
    close(m_listener);
    close(m_stop[0]);
    close(m_stop[1]);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
  FakeRequests Requests() const {
    // A copy is returned, so a test can look at it while the server goes on counting.
    std::lock_guard lock(m_lock);
    return m_requests;
  }
  // Closes the connection it serves, as a crash would.
  void DropConnection() {
    // Only asks the server thread to close, so the connection may still be open for a moment after
    // the return. The listener stays, and the client can connect again.
    const char byte = 1;
    [[maybe_unused]] const auto ignored = write(m_stop[1], &byte, 1);
  }
  // A DropAfterConnect server keeps the connections made from now on.
  void Steady() { m_steady = true; }
  // Sends the answer it holds.
  void Release() {
    const char byte = 2;
    [[maybe_unused]] const auto ignored = write(m_stop[1], &byte, 1);
  }

 private:
  // Each round waits without a timeout for a command byte, a new client or input, and handles one
  // of them, in that order. The frames of the connection are answered on this same thread.
  void Run() {
    int connection = -1;
    std::vector<std::uint8_t> input;
    std::unique_ptr<ChunkAssembler> assembler;
    for (;;) {
      // Built anew each round because connection changes. Without a connection only the first two
      // entries are polled.
      pollfd entries[3] = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}, {connection, POLLIN, 0}};
      poll(entries, connection >= 0 ? 3 : 2, -1);
      if (entries[0].revents & POLLIN) {
        char byte = 0;
        // Takes a single byte per round, so two commands written close together are both carried
        // out.
        [[maybe_unused]] const auto ignored = read(m_stop[0], &byte, 1);
        if (byte == 2) {
          // Sent before the counter goes up, so a test that sees heldAnswersSent rise knows that
          // the send calls have returned. The connection is kept.
          if (connection >= 0 && m_held) ReplyBody(connection, MessageKind::Message, m_held->first, m_held->second);
          m_held.reset();
          std::lock_guard lock(m_lock);
          m_requests.holding = false;
          ++m_requests.heldAnswersSent;
          continue;
        }
        // Bytes 0 and 1 both close the connection, and 0 then ends the thread as well.
        if (connection >= 0) close(connection);
        connection = -1;
        if (byte == 0) return;
        continue;
      }
      if (entries[1].revents & POLLIN) {
        // A new client replaces the old one, whose connection is closed even if it still works.
        if (connection >= 0) close(connection);
        connection = accept(m_listener, nullptr, nullptr);
        {
          std::lock_guard lock(m_lock);
          ++m_requests.connections;
        }
        // Half a frame or half a message of the old connection must not run into the new one, and
        // the new session starts unopened. m_published, m_lostReported and m_requests are left
        // alone and so run on across reconnects.
        input.clear();
        assembler = std::make_unique<ChunkAssembler>(UaLimits{}, 65536);
        m_sessionOpen = false;
        m_sequence = 1;
        continue;
      }
      // A hang-up is handled as input too: the read then gives what is left, and at the end 0,
      // which closes the connection.
      if (connection < 0 || !(entries[2].revents & (POLLIN | POLLHUP))) continue;
      std::uint8_t buffer[65536];
      const ssize_t got = read(connection, buffer, sizeof(buffer));
      if (got <= 0) {
        close(connection);
        connection = -1;
        continue;
      }
      // TCP keeps no message borders. If one read brings a frame and a half, the loop below
      // answers the first frame and leaves the half in input until the rest arrives.
      input.insert(input.end(), buffer, buffer + got);
      for (;;) {
        const FrameScan scan = ScanFrame(input, 65536);
        if (scan.status != kGood || !scan.complete) break;
        const std::vector<std::uint8_t> frame(input.begin(), input.begin() + scan.header.messageSize);
        input.erase(input.begin(), input.begin() + scan.header.messageSize);
        // After a false the remaining input is dropped; the next accept clears it.
        if (!Answer(connection, scan.header.kind, frame, *assembler)) {
          close(connection);
          connection = -1;
          break;
        }
      }
    }
  }

  static void Send(int connection, const std::vector<std::uint8_t>& bytes) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the whole test process.
    [[maybe_unused]] const auto ignored = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The request id must be that of the request, for the client matches answers by it; this lets
  // answers go out late or out of order.
  template <typename T>
  void Reply(int connection, MessageKind kind, std::uint32_t requestId, const T& response) {
    StatusCode status = kGood;
    ReplyBody(connection, kind, requestId, EncodeServiceMessage(response, status));
  }

  void ReplyBody(int connection, MessageKind kind, std::uint32_t requestId, std::vector<std::uint8_t> body) {
    SecureMessage message;
    message.kind = kind;
    // Channel 5 and token 1 are the numbers Answer gives out in its OpenSecureChannelResponse;
    // change them in both places.
    message.secureChannelId = 5;
    message.tokenId = 1;
    message.requestId = requestId;
    message.body = std::move(body);
    std::vector<std::vector<std::uint8_t>> chunks;
    SplitIntoChunks(message, ChunkLimits{}, m_sequence, chunks);
    for (const auto& chunk : chunks) Send(connection, chunk);
  }

  // Sends the ERR only. The caller closes the connection by returning false from Answer.
  static void SendError(int connection, StatusCode code, const char* reason) {
    ErrorMessage error;
    error.error = code;
    error.reason = reason;
    StatusCode status = kGood;
    Send(connection, EncodeTransportMessage(error, status));
  }

  // False once the connection is to close.
  bool Answer(int connection, MessageKind kind, const std::vector<std::uint8_t>& frame, ChunkAssembler& assembler) {
    // Tested before anything else, so the frame is dropped and the connection stays open.
    if (m_behaviour == FakeBehaviour::Silent) return true;
    if (kind == MessageKind::Hello) {
      if (m_behaviour == FakeBehaviour::Garbage) {
        const std::string garbage = "this is no message of the protocol at all";
        Send(connection, std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
        return true;
      }
      if (m_behaviour == FakeBehaviour::RefuseHello) {
        SendError(connection, kBadTcpServerTooBusy, "too busy");
        return false;
      }
      StatusCode status = kGood;
      // The limits in the client's Hello are not looked at; the default Acknowledge is the answer
      // to each.
      Send(connection, EncodeTransportMessage(AcknowledgeMessage{}, status));
      return true;
    }
    const ChunkAssembler::Result result = assembler.Add(frame);
    // A chunk the assembler refuses closes the connection. A message in several chunks gets no
    // answer until its last chunk has come.
    if (result.status != kGood) return false;
    if (!result.complete) return true;
    const SecureMessage& message = result.message;
    if (message.kind == MessageKind::CloseChannel) return false;
    if (message.kind == MessageKind::OpenChannel) {
      if (m_behaviour == FakeBehaviour::RefuseChannel) {
        ServiceFault fault;
        fault.responseHeader.serviceResult = kBadSecurityChecksFailed;
        Reply(connection, MessageKind::OpenChannel, message.requestId, fault);
        return true;
      }
      OpenSecureChannelResponse response;
      // Channel 5, token 1, and a lifetime of 600000 ms, which is ten minutes. A renewal gets the
      // same numbers again.
      response.securityToken = ChannelSecurityToken{5, 1, 0, 600000};
      Reply(connection, MessageKind::OpenChannel, message.requestId, response);
      return true;
    }
    // A service message starts with the node id of its encoding, which is enough to tell the
    // services apart. The fields are decoded only where an answer needs them.
    UaDecoder decoder(message.body);
    NodeId id;
    UaRead(decoder, id);
    switch (id.numeric) {
      case CreateSessionRequest::kEncodingId: {
        CreateSessionResponse response;
        response.authenticationToken = NodeId::Numeric(0, 99);
        EndpointDescription endpoint;
        endpoint.securityMode = MessageSecurityMode::None;
        endpoint.securityPolicyUri = std::string(kSecurityPolicyNone);
        UserTokenPolicy policy;
        policy.policyId = "user";
        policy.tokenType = UserTokenType::UserName;
        endpoint.userIdentityTokens.push_back(policy);
        if (m_behaviour != FakeBehaviour::NoAnonymous) {
          policy.policyId = "anonymous";
          policy.tokenType = UserTokenType::Anonymous;
          endpoint.userIdentityTokens.push_back(policy);
        }
        response.serverEndpoints.push_back(endpoint);
        Reply(connection, MessageKind::Message, message.requestId, response);
        return true;
      }
      // Accepted for whatever identity the client sends.
      case ActivateSessionRequest::kEncodingId:
        Reply(connection, MessageKind::Message, message.requestId, ActivateSessionResponse{});
        return true;
      case CloseSessionRequest::kEncodingId:
        Reply(connection, MessageKind::Message, message.requestId, CloseSessionResponse{});
        return true;
      case ReadRequest::kEncodingId:
        // The first Read of a connection counts as the one for the namespace array, without a look
        // at what it asks for. Later ones leave the switch and meet the chosen behaviour.
        if (!m_sessionOpen) {
          // The namespace array, read as the session opens.
          m_sessionOpen = true;
          ReadResponse response;
          if (m_behaviour == FakeBehaviour::NestedNamespaces) {
            ReplyBody(connection, MessageKind::Message, message.requestId, NestedArraysReadResponse(60, 1 << 20));
            return true;
          }
          if (m_behaviour == FakeBehaviour::LargestNestedNamespaces) {
            // The body and the chunks' headers within the client's largest message.
            m_held.emplace(message.requestId, NestedArraysReadResponse(60, UaLimits{}.maxMessageSize - 16384));
            // The lock covers holding alone, as m_held belongs to the server thread. The answer is
            // stored first, so a test that sees holding set can call Release and find it there.
            std::lock_guard lock(m_lock);
            m_requests.holding = true;
            return true;
          }
          Variant namespaces;
          namespaces.type = BuiltinType::String;
          namespaces.isArray = true;
          namespaces.elements = {UaString("http://opcfoundation.org/UA/"), UaString("urn:fake")};
          DataValue value;
          value.value = namespaces;
          response.results.push_back(value);
          Reply(connection, MessageKind::Message, message.requestId, response);
          return true;
        }
        break;
      default: break;
    }
    if (m_behaviour == FakeBehaviour::Publishing || m_behaviour == FakeBehaviour::PublishingWithoutRepublish ||
        m_behaviour == FakeBehaviour::LoseSubscriptionWhileItemsAreMade) {
      // Publish takes m_lock itself, so it must not be held here.
      Publish(connection, id.numeric, message);
      return true;
    }
    if (m_behaviour == FakeBehaviour::CloseSessionAfterConnect) {
      ServiceFault fault;
      fault.responseHeader.serviceResult = kBadSessionClosed;
      Reply(connection, MessageKind::Message, message.requestId, fault);
    } else if (m_behaviour == FakeBehaviour::DropAfterConnect && !m_steady) {
      // Closes without an ERR. m_steady is read for each request, so a call of Steady also takes
      // effect on a connection already open.
      return false;
    } else if (m_behaviour == FakeBehaviour::ErrorAfterConnect) {
      SendError(connection, kBadTcpServerTooBusy, "going away");
      return false;
    } else {
      // Reached by StallAfterConnect, by DropAfterConnect once steady, and by kinds whose special
      // step lies earlier, such as NoAnonymous.
      std::lock_guard lock(m_lock);
      ++m_requests.unanswered;
    }
    return true;
  }

  // The handle is fixed at 1, so the value reaches only an item that the client created with
  // client handle 1.
  static ExtensionObject Change(std::uint32_t value) {
    DataChangeNotification change;
    MonitoredItemNotification item;
    item.clientHandle = 1;
    item.value.value = Variant::Scalar(BuiltinType::UInt32, value);
    change.monitoredItems.push_back(item);
    StatusCode status = kGood;
    return MakeExtensionObject(change, status);
  }

  void Publish(int connection, std::uint32_t service, const SecureMessage& message) {
    // Held to the end of the call, sending included, so Requests shows a request either not at all
    // or fully handled. AnswerItems and LoseHeldSubscription run under it and must not lock again,
    // because the mutex is not recursive.
    std::lock_guard lock(m_lock);
    switch (service) {
      case ReadRequest::kEncodingId: {
        ReadResponse response;
        DataValue running;
        // 0 is the server state Running, so a client that checks the status sees a healthy server.
        running.value = Variant::Scalar(BuiltinType::Int32, std::int32_t{0});
        response.results.push_back(running);
        Reply(connection, MessageKind::Message, message.requestId, response);
        return;
      }
      case CreateSubscriptionRequest::kEncodingId: {
        CreateSubscriptionResponse response;
        response.subscriptionId = ++m_requests.subscriptionsCreated;
        // Publishing every 10 ms with a keep-alive count of 5 makes a keep-alive due after 50 ms,
        // which keeps the tests short.
        response.revisedPublishingInterval = 10;
        response.revisedMaxKeepAliveCount = 5;
        Reply(connection, MessageKind::Message, message.requestId, response);
        // The order matters: the client first learns of its new subscription and then gets the
        // late answer for items of the lost one. The reset makes this happen once.
        if (m_deferredItems) {
          AnswerItems(connection, m_deferredItems->first, m_deferredItems->second);
          m_deferredItems.reset();
        }
        return;
      }
      case CreateMonitoredItemsRequest::kEncodingId: {
        CreateMonitoredItemsRequest request;
        DecodeServiceMessage(message.body, request);
        // Noted before the answer may be deferred, so a test can see items asked for on the lost
        // subscription and again on its successor.
        for (const auto& item : request.itemsToCreate) {
          m_requests.itemsAsked.emplace_back(request.subscriptionId, item.requestedParameters.clientHandle);
        }
        // Once the loss was reported, further item requests are answered at once.
        if (m_behaviour == FakeBehaviour::LoseSubscriptionWhileItemsAreMade && !m_lostReported) {
          m_deferredItems.emplace(message.requestId, request);
          LoseHeldSubscription(connection);
          return;
        }
        AnswerItems(connection, message.requestId, request);
        return;
      }
      case PublishRequest::kEncodingId: {
        PublishRequest request;
        DecodeServiceMessage(message.body, request);
        if (m_behaviour == FakeBehaviour::LoseSubscriptionWhileItemsAreMade) {
          m_heldPublishes.push_back(message.requestId);
          // The items may already wait, or may come later; whichever is second sets off the
          // report.
          LoseHeldSubscription(connection);
          return;
        }
        PublishResponse response;
        // Each acknowledgement gets one Good result, as the client expects as many results as it
        // sent. The loop runs before the choice to hold the request, so those of a held Publish
        // are noted too.
        for (const auto& acknowledgement : request.subscriptionAcknowledgements) {
          m_requests.acknowledgements.push_back(acknowledgement);
          response.results.push_back(kGood);
        }
        response.subscriptionId = 1;
        // Sequence 2 never comes: the client must ask for it again.
        constexpr std::uint32_t kSequences[] = {1, 3, 4};
        ++m_published;
        // Publish 1 carries sequence 1 with value 1, Publish 2 sequence 3 with value 3, and
        // Publish 3 sequence 4 with the loss. The test for <= 3 keeps the index within the table
        // for later ones.
        if (m_published <= 3) response.notificationMessage.sequenceNumber = kSequences[m_published - 1];
        if (m_published == 1) {
          response.notificationMessage.notificationData.push_back(Change(1));
        } else if (m_published == 2) {
          response.notificationMessage.notificationData.push_back(Change(3));
        } else if (m_published == 3) {
          StatusChangeNotification lost;
          lost.status = kBadTimeout;
          StatusCode status = kGood;
          response.notificationMessage.notificationData.push_back(MakeExtensionObject(lost, status));
        } else {
          return;  // held, as a server with nothing to say holds it
        }
        Reply(connection, MessageKind::Message, message.requestId, response);
        return;
      }
      case RepublishRequest::kEncodingId: {
        RepublishRequest request;
        DecodeServiceMessage(message.body, request);
        if (m_behaviour == FakeBehaviour::PublishingWithoutRepublish) {
          ServiceFault fault;
          fault.responseHeader.serviceResult = kBadMessageNotAvailable;
          Reply(connection, MessageKind::Message, message.requestId, fault);
          return;
        }
        RepublishResponse response;
        response.notificationMessage.sequenceNumber = request.retransmitSequenceNumber;
        // The value equals the sequence asked for, so asking for 2 brings value 2 and closes the
        // gap between 1 and 3.
        response.notificationMessage.notificationData.push_back(Change(request.retransmitSequenceNumber));
        Reply(connection, MessageKind::Message, message.requestId, response);
        return;
      }
      // Other services get no answer, and they are not counted as unanswered.
      default: return;
    }
  }

  // Gives one result per item in the order of the request, since the client pairs them by
  // position. The ids go on from itemsCreated: two items in a first request get 1 and 2.
  void AnswerItems(int connection, std::uint32_t requestId, const CreateMonitoredItemsRequest& request) {
    CreateMonitoredItemsResponse response;
    for (std::size_t i = 0; i < request.itemsToCreate.size(); ++i) {
      MonitoredItemCreateResult result;
      result.monitoredItemId = ++m_requests.itemsCreated;
      response.results.push_back(result);
    }
    Reply(connection, MessageKind::Message, requestId, response);
  }

  // Once items wait and a Publish is held: the subscription is reported lost.
  void LoseHeldSubscription(int connection) {
    // Called from both the item and the Publish branch, since either may come first. Nothing is
    // sent until both are there, and m_lostReported limits it to one report.
    if (m_lostReported || !m_deferredItems || m_heldPublishes.empty()) return;
    m_lostReported = true;
    PublishResponse response;
    response.subscriptionId = 1;
    response.notificationMessage.sequenceNumber = 1;
    StatusChangeNotification lost;
    lost.status = kBadTimeout;
    StatusCode status = kGood;
    response.notificationMessage.notificationData.push_back(MakeExtensionObject(lost, status));
    // Uses the oldest held Publish and then removes it, so no request is answered twice. The
    // others stay held.
    Reply(connection, MessageKind::Message, m_heldPublishes.front(), response);
    m_heldPublishes.erase(m_heldPublishes.begin());
  }

  const FakeBehaviour m_behaviour;
  // Atomic because the test's thread sets it while the server thread reads it, without m_lock.
  std::atomic<bool> m_steady{false};
  // Guards m_requests, which is shared with the test's threads.
  mutable std::mutex m_lock;
  // Request id and encoded body of the answer that waits for Release. Used by the server thread
  // only.
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> m_held;
  // The item request that waits for the next CreateSubscription, with its request id.
  std::optional<std::pair<std::uint32_t, CreateMonitoredItemsRequest>> m_deferredItems;
  std::vector<std::uint32_t> m_heldPublishes;
  bool m_lostReported = false;
  FakeRequests m_requests;
  // Publish requests counted over the server's life, so a client that reconnects does not get the
  // sequence from its start again.
  std::uint32_t m_published = 0;
  int m_listener = -1;
  // Run reads from [0]; the destructor, DropConnection and Release write to [1].
  int m_stop[2] = {-1, -1};
  std::uint16_t m_port = 0;
  bool m_sessionOpen = false;
  std::uint32_t m_sequence = 1;
  std::thread m_thread;
};

}  // namespace zorvik::opcua::testing
