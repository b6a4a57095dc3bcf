// The transport layer of OPC UA over TCP: the 8-byte message header ("HEL", "ACK", "ERR",
// "OPN", "MSG", "CLO", then 'F' final, 'C' intermediate or 'A' abort, then the size), the
// hello, acknowledge and error messages, and the chunks of secure-channel messages with
// SecurityPolicy None: no signature, no padding, no certificates.
//
// A message body larger than the peer's buffer is split into chunks of at most its buffer
// size, each with the channel's security header and a sequence header whose number grows by
// one per chunk. The assembler checks every chunk (size, order, count, total) before it
// keeps its bytes, drops a message whose sender aborted it, and after a failure refuses
// everything, so that the connection's reader stops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/opcua/ua_binary.h"

namespace zorvik::opcua {

enum class MessageKind : std::uint8_t { Hello, Acknowledge, Error, OpenChannel, Message, CloseChannel };
enum class ChunkType : char { Final = 'F', Intermediate = 'C', Abort = 'A' };

constexpr std::size_t kMessageHeaderSize = 8;
constexpr char kSecurityPolicyNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";
// The smallest buffer a peer may announce.
constexpr std::uint32_t kMinimumBufferSize = 8192;

struct MessageHeader {
  MessageKind kind = MessageKind::Message;
  ChunkType chunkType = ChunkType::Final;
  std::uint32_t messageSize = 0;
};

// What the start of a received stream holds.
struct FrameScan {
  StatusCode status = kGood;
  // False while fewer bytes than the header announces have arrived.
  bool complete = false;
  MessageHeader header;
};

// Looks at the header at the start of `stream`: an unknown type or chunk type gives
// BadTcpMessageTypeInvalid, a size below the header or above `receiveBufferSize`
// BadTcpMessageTooLarge.
FrameScan ScanFrame(std::span<const std::uint8_t> stream, std::uint32_t receiveBufferSize);

struct HelloMessage {
  std::uint32_t protocolVersion = 0;
  std::uint32_t receiveBufferSize = 65536;
  std::uint32_t sendBufferSize = 65536;
  std::uint32_t maxMessageSize = 0;
  std::uint32_t maxChunkCount = 0;
  UaString endpointUrl;
  ZORVIK_UA_FIELDS(s.protocolVersion, s.receiveBufferSize, s.sendBufferSize, s.maxMessageSize, s.maxChunkCount,
                   s.endpointUrl)
  bool operator==(const HelloMessage&) const = default;
};

struct AcknowledgeMessage {
  std::uint32_t protocolVersion = 0;
  std::uint32_t receiveBufferSize = 65536;
  std::uint32_t sendBufferSize = 65536;
  // 0: no limit.
  std::uint32_t maxMessageSize = 0;
  std::uint32_t maxChunkCount = 0;
  ZORVIK_UA_FIELDS(s.protocolVersion, s.receiveBufferSize, s.sendBufferSize, s.maxMessageSize, s.maxChunkCount)
  bool operator==(const AcknowledgeMessage&) const = default;
};

struct ErrorMessage {
  StatusCode error = kGood;
  UaString reason;
  ZORVIK_UA_FIELDS(s.error, s.reason)
  bool operator==(const ErrorMessage&) const = default;
};

std::vector<std::uint8_t> EncodeTransportMessage(const HelloMessage& message, StatusCode& status);
std::vector<std::uint8_t> EncodeTransportMessage(const AcknowledgeMessage& message, StatusCode& status);
std::vector<std::uint8_t> EncodeTransportMessage(const ErrorMessage& message, StatusCode& status);
// One whole frame of the kind of `message`; another kind gives BadTcpMessageTypeInvalid.
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, HelloMessage& message);
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, AcknowledgeMessage& message);
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, ErrorMessage& message);

struct AsymmetricSecurityHeader {
  UaString securityPolicyUri = std::string(kSecurityPolicyNone);
  ByteString senderCertificate;
  ByteString receiverCertificateThumbprint;
  ZORVIK_UA_FIELDS(s.securityPolicyUri, s.senderCertificate, s.receiverCertificateThumbprint)
  bool operator==(const AsymmetricSecurityHeader&) const = default;
};

// A message of the secure channel, whole.
struct SecureMessage {
  // OpenChannel (with the asymmetric header), Message or CloseChannel (with the token id).
  MessageKind kind = MessageKind::Message;
  std::uint32_t secureChannelId = 0;
  AsymmetricSecurityHeader asymmetricHeader;
  std::uint32_t tokenId = 0;
  std::uint32_t requestId = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const SecureMessage&) const = default;
};

// What the peer accepts, from its hello or acknowledge: 0 means no limit for the last two.
struct ChunkLimits {
  std::uint32_t bufferSize = 65536;
  std::uint32_t maxMessageSize = 0;
  std::uint32_t maxChunkCount = 0;
};

class ChunkSecurity;

// Splits the message into chunks of at most `peer.bufferSize` bytes, numbered from
// `sequenceNumber`, which is left at the number of the next chunk. A body beyond the peer's
// message size or chunk count gives BadRequestTooLarge and no chunks. With `security` each
// chunk is signed (and encrypted) by it, and carries less body to leave room for that.
StatusCode SplitIntoChunks(const SecureMessage& message, const ChunkLimits& peer, std::uint32_t& sequenceNumber,
                           std::vector<std::vector<std::uint8_t>>& chunks, const ChunkSecurity* security = nullptr);

class ChunkAssembler {
 public:
  struct Result {
    StatusCode status = kGood;
    // A whole message is in `message`.
    bool complete = false;
    // The sender aborted the message it was sending: `abort` says why; the chunks are gone.
    bool aborted = false;
    ErrorMessage abort;
    SecureMessage message;
  };

  // The limits of this side: maxMessageSize, maxChunkCount and the text limits;
  // `receiveBufferSize` bounds one chunk.
  // `policyUri`: the one policy an OpenSecureChannel message may name.
  ChunkAssembler(const UaLimits& limits, std::uint32_t receiveBufferSize,
                 std::string policyUri = kSecurityPolicyNone)
      : m_limits(limits), m_receiveBufferSize(receiveBufferSize), m_policyUri(std::move(policyUri)) {}

  // One frame, whole, as ScanFrame found it.
  Result Add(std::span<const std::uint8_t> frame);

 private:
  StatusCode Fail(StatusCode status) {
    m_failure = status;
    m_partial = SecureMessage{};
    m_chunks = 0;
    return status;
  }
  bool SequenceFollows(std::uint32_t number) const;

  const UaLimits m_limits;
  const std::uint32_t m_receiveBufferSize;
  const std::string m_policyUri;
  StatusCode m_failure = kGood;
  bool m_anySequence = false;
  std::uint32_t m_lastSequence = 0;
  // The message being assembled; m_chunks of it arrived.
  SecureMessage m_partial;
  std::uint32_t m_chunks = 0;
};

}  // namespace zorvik::opcua
