// One secure channel over one TCP connection, and the thread that owns its socket: with
// SecurityPolicy None, or signed (and encrypted) by the chunk security it is opened with.
//
// Contract:
// - Open connects, exchanges hello and acknowledge on the caller's thread, then starts the
//   channel's own thread and issues the security token through it. Every step is bounded by
//   the deadline: a peer that never answers gives BadTimeout; an ERR message gives its own
//   status, and its reason goes to the log.
// - The channel's thread alone reads and writes the socket. It renews the token before 75% of
//   its revised lifetime (a new client nonce each time; the keys of the new token derive
//   from both nonces), calls the tick hook after every wake-up (at least once a second),
//   and ends when the peer closes, sends an ERR, or sends bytes that are not a well-formed
//   message (BadDecodingError), or a chunk that fails its security checks
//   (BadSecurityChecksFailed; a server nonce of the wrong length BadNonceInvalid): every call still waiting then ends with that status, and the
//   closed hook runs once on the channel's thread.
// - Request may be called from any thread but the channel's own. At most `maxInFlight` of them
//   are in flight at once and at most `maxWaiting` wait for a place; a call that finds no place
//   before its deadline, or no room to wait, answers BadTooManyOperations, counted and logged
//   once per burst. A call without an answer by its deadline answers BadTimeout.
// - Post sends a request of the stack itself (publish, status read, token renewal), outside
//   those bounds; its completion runs on the channel's thread, exactly once, with the answer,
//   BadTimeout after its deadline, or the status that closed the channel. PostService encodes
//   a service request first: one that does not encode within the limits is logged and
//   completes at once, on the caller's thread, with the encoder's status.
// - Fail ends the channel from any thread as a failure of the peer would.
// - GiveUpCalls ends every Request still waiting for its answer with the given status and
//   leaves the channel and its posted requests as they are; a late answer is dropped.
// - Close (never from the channel's thread) may say goodbye with CloseSecureChannel, stops the
//   thread and ends every call still waiting with BadConnectionClosed. The hooks do not run
//   after Close has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "opc/ua/ua_log.h"
#include "opc/ua/ua_path_texts.h"
#include "platform/opcua/ua_chunk_security.h"
#include "platform/opcua/ua_chunks.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

using UaClock = std::chrono::steady_clock;

// The wall clock as request headers carry it.
DateTime UaNow();

struct UaChannelSettings {
  std::uint32_t requestedLifetimeMs = 600000;
  std::uint32_t receiveBufferSize = 65536;
  std::size_t maxInFlight = 32;
  std::size_t maxWaiting = 64;
  UaLimits limits;
};

class UaChannel {
 public:
  using Completion = std::function<void(StatusCode status, std::span<const std::uint8_t> body)>;
  struct Hooks {
    std::function<void()> tick;
    std::function<void(StatusCode reason)> closed;
  };

  UaChannel(const UaChannelSettings& settings, Hooks hooks);
  ~UaChannel();
  UaChannel(const UaChannel&) = delete;
  UaChannel& operator=(const UaChannel&) = delete;

  // Without `security` the channel uses SecurityPolicy None.
  StatusCode Open(const EndpointUrl& url, const std::string& urlText, UaClock::time_point deadline,
                  std::unique_ptr<ChunkSecurity> security = nullptr);
  // A service message (encoding id and structure) and its answer's body.
  StatusCode Request(std::vector<std::uint8_t> body, UaClock::time_point deadline, std::vector<std::uint8_t>& answer);
  void Post(std::vector<std::uint8_t> body, UaClock::time_point deadline, Completion completion);
  template <UaEncodable Service>
  void PostService(const Service& request, UaClock::time_point deadline, Completion completion);
  void Close(bool sayGoodbye);
  // Ends the channel from any thread as if the peer had failed with `reason`: a connect in
  // progress gives up, the thread stops, waiting calls end and the closed hook runs.
  void Fail(StatusCode reason);
  void GiveUpCalls(StatusCode status);

  bool IsOpen() const { return m_open.load(); }
  bool OnChannelThread() const { return std::this_thread::get_id() == m_threadId.load(); }
  std::size_t RequestsInFlight() const;
  std::uint64_t TokensRenewed() const { return m_tokensRenewed.load(); }
  std::uint64_t TooManyOperations() const { return m_tooManyOperations.load(); }

 private:
  struct Pending {
    UaClock::time_point deadline;
    bool done = false;
    StatusCode status = kGood;
    std::vector<std::uint8_t> answer;
    Completion completion;
  };

  // Until the socket is ready for `events`; false at the deadline or once failed.
  bool WaitFor(short events, UaClock::time_point deadline);
  StatusCode Connect(const EndpointUrl& url, UaClock::time_point deadline);
  StatusCode Handshake(const std::string& urlText, UaClock::time_point deadline);
  // Queues the message and wakes the thread; false when the channel is closed.
  bool QueueLocked(MessageKind kind, std::vector<std::uint8_t> body, std::uint32_t requestId);
  std::vector<std::uint8_t> OpenRequestBody(SecurityTokenRequestType type);
  void Run();
  // False once the channel must end; `reason` then says why.
  bool ReadFrames(StatusCode& reason);
  bool WriteOutput(StatusCode& reason);
  bool HandleFrame(std::span<const std::uint8_t> frame, StatusCode& reason);
  void Complete(std::uint32_t requestId, StatusCode status, std::vector<std::uint8_t> answer);
  void ExpireCalls(UaClock::time_point now);
  void RenewTokenIfDue(UaClock::time_point now);
  void FailAll(StatusCode status);
  void Wake();
  int PollTimeout(UaClock::time_point now) const;

  const UaChannelSettings m_settings;
  const Hooks m_hooks;
  int m_socket = -1;
  int m_wake = -1;
  std::thread m_thread;
  std::atomic<std::thread::id> m_threadId{};
  std::atomic<bool> m_open{false};
  std::atomic<bool> m_stop{false};

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  ChunkLimits m_peer;
  std::uint32_t m_channelId = 0;
  std::uint32_t m_tokenId = 0;
  std::uint32_t m_sequenceNumber = 1;
  std::uint32_t m_nextRequestId = 1;
  // Null with SecurityPolicy None; its keys change under m_lock on the channel's thread.
  std::unique_ptr<ChunkSecurity> m_security;
  // The nonce of the OpenSecureChannel request under way.
  Bytes m_clientNonce;
  std::vector<std::uint8_t> m_output;
  std::map<std::uint32_t, std::shared_ptr<Pending>> m_pending;
  std::size_t m_inFlight = 0;
  std::size_t m_waiting = 0;
  bool m_inBurst = false;
  StatusCode m_failure = kGood;
  std::atomic<std::uint64_t> m_tooManyOperations{0};

  // Only the channel's thread touches these once it runs.
  std::vector<std::uint8_t> m_input;
  std::unique_ptr<ChunkAssembler> m_assembler;
  UaClock::time_point m_renewAt = UaClock::time_point::max();
  bool m_renewing = false;
  std::atomic<std::uint64_t> m_tokensRenewed{0};
};

template <UaEncodable Service>
void UaChannel::PostService(const Service& request, UaClock::time_point deadline, Completion completion) {
  StatusCode status = kGood;
  std::vector<std::uint8_t> body = EncodeServiceMessage(request, status, m_settings.limits);
  if (status != kGood) {
    UaLog(LogLevel::Error, "a request of service " + std::to_string(Service::kEncodingId) + " could not be encoded",
          status);
    completion(status, {});
    return;
  }
  Post(std::move(body), deadline, std::move(completion));
}

}  // namespace zorvik::opcua
