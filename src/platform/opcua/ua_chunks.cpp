/*
 * Frames OPC UA messages for the wire and puts received frames together again. Hello, acknowledge
 * and error messages travel as one frame each through EncodeFramed and DecodeFramed, while secure
 * messages are cut up by SplitIntoChunks and rebuilt by ChunkAssembler::Add. Both receiving paths
 * rely on ScanFrame to judge the message header first. Add reads sequence header and body as plain
 * bytes, so a protected chunk has to pass ChunkSecurity::Unprotect before it gets there.
 */
#include "platform/opcua/ua_chunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/opcua/ua_chunk_security.h"
#include "util/little_endian.h"

namespace zorvik::opcua {

namespace {
// Read in both directions: KindName goes from kind to letters, ScanFrame from letters to kind.
constexpr std::array<std::pair<MessageKind, const char*>, 6> kKindNames{{
    {MessageKind::Hello, "HEL"},
    {MessageKind::Acknowledge, "ACK"},
    {MessageKind::Error, "ERR"},
    {MessageKind::OpenChannel, "OPN"},
    {MessageKind::Message, "MSG"},
    {MessageKind::CloseChannel, "CLO"},
}};
// Sequence numbers wrap once they pass this, starting again below 1024.
constexpr std::uint32_t kSequenceWrapFrom = 0xFFFFFFFFu - 1024;
// An endpoint URL in a hello is at most this long.
constexpr std::uint32_t kMaxEndpointUrlLength = 4096;

// The fallback matches no table entry, so ScanFrame would refuse a frame that carried it.
const char* KindName(MessageKind kind) {
  for (const auto& [known, name] : kKindNames) {
    if (known == kind) return name;
  }
  return "???";
}

// These kinds carry a channel id and a sequence header, and only they may be split or aborted.
bool IsSecureKind(MessageKind kind) {
  return kind == MessageKind::OpenChannel || kind == MessageKind::Message || kind == MessageKind::CloseChannel;
}

// Needs eight writable bytes at `at`; the size counts the header itself.
void PutHeader(std::uint8_t* at, MessageKind kind, ChunkType chunkType, std::size_t size) {
  std::memcpy(at, KindName(kind), 3);
  at[3] = static_cast<std::uint8_t>(chunkType);
  PutLittleEndian(at + 4, size, 4);
}

std::vector<std::uint8_t> Frame(MessageKind kind, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> frame(kMessageHeaderSize + body.size());
  PutHeader(frame.data(), kind, ChunkType::Final, frame.size());
  std::copy(body.begin(), body.end(), frame.begin() + kMessageHeaderSize);
  return frame;
}

// The string limit holds for each string of the message, an error's reason included. On failure
// the result is empty and `status` tells why.
template <typename T>
std::vector<std::uint8_t> EncodeFramed(MessageKind kind, const T& message, StatusCode& status) {
  UaLimits limits;
  limits.maxStringLength = kMaxEndpointUrlLength;
  const std::vector<std::uint8_t> body = UaEncode(message, status, limits);
  if (status != kGood) return {};
  return Frame(kind, body);
}

// The frame must hold exactly one message: trailing bytes make the announced size differ from the
// frame's length and are refused.
template <typename T>
StatusCode DecodeFramed(std::span<const std::uint8_t> frame, MessageKind kind, T& message) {
  const FrameScan scan = ScanFrame(frame, static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), 0xFFFFFFFFu)));
  if (scan.status != kGood) return scan.status;
  if (!scan.complete || scan.header.messageSize != frame.size()) return kBadDecodingError;
  if (scan.header.kind != kind || scan.header.chunkType != ChunkType::Final) return kBadTcpMessageTypeInvalid;
  UaLimits limits;
  limits.maxStringLength = kMaxEndpointUrlLength;
  return UaDecode(frame.subspan(kMessageHeaderSize), message, limits);
}
}  // namespace

// Looks at the start of a stream that may hold part of a frame or several. With a good status and
// `complete` unset, the caller has to wait for more bytes; after eight bytes the header already
// tells how many. Bytes behind the first frame are ignored.
FrameScan ScanFrame(std::span<const std::uint8_t> stream, std::uint32_t receiveBufferSize) {
  FrameScan scan;
  if (stream.size() < kMessageHeaderSize) return scan;
  std::optional<MessageKind> kind;
  for (const auto& [known, name] : kKindNames) {
    if (std::memcmp(stream.data(), name, 3) == 0) kind = known;
  }
  const char chunkType = static_cast<char>(stream[3]);
  // 'C' (more to come) and 'A' (abort) make sense only for kinds that can be split.
  const bool chunkTypeKnown = chunkType == 'F' || ((chunkType == 'C' || chunkType == 'A') && kind && IsSecureKind(*kind));
  if (!kind || !chunkTypeKnown) {
    scan.status = kBadTcpMessageTypeInvalid;
    return scan;
  }
  scan.header.kind = *kind;
  scan.header.chunkType = static_cast<ChunkType>(chunkType);
  scan.header.messageSize = static_cast<std::uint32_t>(GetLittleEndian(stream.data() + 4, 4));
  // A size below the header's own eight bytes is refused too, under the same code, since no frame
  // can be that short.
  if (scan.header.messageSize < kMessageHeaderSize || scan.header.messageSize > receiveBufferSize) {
    scan.status = kBadTcpMessageTooLarge;
    return scan;
  }
  scan.complete = stream.size() >= scan.header.messageSize;
  return scan;
}

std::vector<std::uint8_t> EncodeTransportMessage(const HelloMessage& message, StatusCode& status) {
  return EncodeFramed(MessageKind::Hello, message, status);
}
std::vector<std::uint8_t> EncodeTransportMessage(const AcknowledgeMessage& message, StatusCode& status) {
  return EncodeFramed(MessageKind::Acknowledge, message, status);
}
std::vector<std::uint8_t> EncodeTransportMessage(const ErrorMessage& message, StatusCode& status) {
  return EncodeFramed(MessageKind::Error, message, status);
}
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, HelloMessage& message) {
  return DecodeFramed(frame, MessageKind::Hello, message);
}
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, AcknowledgeMessage& message) {
  return DecodeFramed(frame, MessageKind::Acknowledge, message);
}
StatusCode DecodeTransportMessage(std::span<const std::uint8_t> frame, ErrorMessage& message) {
  return DecodeFramed(frame, MessageKind::Error, message);
}

// `sequenceNumber` is the number of the next chunk and advances by one chunk at a time, so the
// caller keeps it between messages. The early refusals leave it untouched; a failure in Protect
// comes after it has moved on.
StatusCode SplitIntoChunks(const SecureMessage& message, const ChunkLimits& peer, std::uint32_t& sequenceNumber,
                           std::vector<std::vector<std::uint8_t>>& chunks, const ChunkSecurity* security) {
  chunks.clear();
  if (!IsSecureKind(message.kind)) return kBadTcpMessageTypeInvalid;
  StatusCode status = kGood;
  std::vector<std::uint8_t> securityHeader;
  if (message.kind == MessageKind::OpenChannel) {
    securityHeader = UaEncode(message.asymmetricHeader, status);
    if (status != kGood) return status;
  } else {
    securityHeader.resize(4);
    PutLittleEndian(securityHeader.data(), message.tokenId, 4);
  }
  // The 4 is the channel id; the 8 added below is the sequence header. A symmetric chunk thus has
  // a 16-byte header and 24 bytes of overhead.
  const std::size_t headerSize = kMessageHeaderSize + 4 + securityHeader.size();
  const std::size_t overhead = headerSize + 8;
  if (peer.bufferSize <= overhead) return kBadEncodingLimitsExceeded;
  // A peer limit of 0 means no limit, here and for the chunk count. The size compared is the
  // body's, without headers.
  if (peer.maxMessageSize != 0 && message.body.size() > peer.maxMessageSize) return kBadRequestTooLarge;
  const std::size_t perChunk =
      security ? security->MaxBodySize(message.kind, headerSize, peer.bufferSize) : peer.bufferSize - overhead;
  if (perChunk == 0) return kBadEncodingLimitsExceeded;
  // Rounds up, and an empty body still gets one chunk. With 8168 bytes per chunk, a body of 20000
  // gives three chunks of 8168, 8168 and 3664 bytes.
  const std::size_t count = std::max<std::size_t>(1, (message.body.size() + perChunk - 1) / perChunk);
  if (peer.maxChunkCount != 0 && count > peer.maxChunkCount) return kBadRequestTooLarge;

  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * perChunk;
    const std::size_t part = std::min(perChunk, message.body.size() - std::min(offset, message.body.size()));
    std::vector<std::uint8_t> chunk(overhead + part);
    // This is the plain size; with security, Protect replaces it by the protected one.
    PutHeader(chunk.data(), message.kind, i + 1 == count ? ChunkType::Final : ChunkType::Intermediate, chunk.size());
    std::uint8_t* at = PutLittleEndian(chunk.data() + kMessageHeaderSize, message.secureChannelId, 4);
    at = std::copy(securityHeader.begin(), securityHeader.end(), at);
    at = PutLittleEndian(at, sequenceNumber, 4);
    at = PutLittleEndian(at, message.requestId, 4);
    std::copy_n(message.body.begin() + static_cast<std::ptrdiff_t>(offset), part, at);
    // 0xFFFFFBFF is still followed by 0xFFFFFC00, and that one by 1.
    sequenceNumber = sequenceNumber > kSequenceWrapFrom ? 1 : sequenceNumber + 1;
    if (security) {
      // Must come after the sequence header and body are written, because the signature covers
      // them. The chunk grows here, which MaxBodySize has left room for.
      status = security->Protect(message.kind, chunk, headerSize);
      if (status != kGood) {
        // Earlier chunks go too, so the caller cannot send part of a message.
        chunks.clear();
        return status;
      }
    }
    chunks.push_back(std::move(chunk));
  }
  return kGood;
}

// After 0xFFFFFC00 both 0xFFFFFC01 and 5 are accepted; after 0xFFFFFBFF only 0xFFFFFC00 is.
bool ChunkAssembler::SequenceFollows(std::uint32_t number) const {
  // A sender may go on counting past the wrap point or start again below 1024.
  if (m_lastSequence > kSequenceWrapFrom && number < 1024) return true;
  return m_lastSequence != 0xFFFFFFFFu && number == m_lastSequence + 1;
}

// Takes one whole frame per call and gathers bodies in m_partial until a final chunk completes the
// message. An intermediate chunk returns a good status without a message.
ChunkAssembler::Result ChunkAssembler::Add(std::span<const std::uint8_t> frame) {
  Result result;
  // A recorded failure is final: later frames get the same status and are not looked at.
  if (m_failure != kGood) {
    result.status = m_failure;
    return result;
  }
  const FrameScan scan = ScanFrame(frame, m_receiveBufferSize);
  if (scan.status != kGood) {
    result.status = Fail(scan.status);
    return result;
  }
  if (!scan.complete || scan.header.messageSize != frame.size()) {
    result.status = Fail(kBadDecodingError);
    return result;
  }
  if (!IsSecureKind(scan.header.kind)) {
    result.status = Fail(kBadTcpMessageTypeInvalid);
    return result;
  }

  UaDecoder d(frame.subspan(kMessageHeaderSize), m_limits);
  std::uint32_t channelId = 0;
  AsymmetricSecurityHeader asymmetricHeader;
  std::uint32_t tokenId = 0;
  std::uint32_t sequence = 0;
  std::uint32_t requestId = 0;
  UaRead(d, channelId);
  if (scan.header.kind == MessageKind::OpenChannel) {
    UaRead(d, asymmetricHeader);
  } else {
    UaRead(d, tokenId);
  }
  UaRead(d, sequence);
  UaRead(d, requestId);
  if (!d.Ok()) {
    result.status = Fail(d.Status());
    return result;
  }
  // Only an OpenSecureChannel chunk names its policy; the other kinds carry a token id instead.
  if (scan.header.kind == MessageKind::OpenChannel && asymmetricHeader.securityPolicyUri != m_policyUri) {
    result.status = Fail(kBadSecurityPolicyRejected);
    return result;
  }
  // The first chunk may start at any number; from then on each must follow the last.
  if (m_anySequence && !SequenceFollows(sequence)) {
    result.status = Fail(kBadSequenceNumberInvalid);
    return result;
  }
  // Recorded before the chunk type is looked at, so an abort chunk uses up a number as well.
  m_anySequence = true;
  m_lastSequence = sequence;

  // An abort carries an error and a reason and nothing more. It drops the chunks gathered so far
  // but is not a failure, so the next message can start afresh.
  if (scan.header.chunkType == ChunkType::Abort) {
    UaRead(d, result.abort.error);
    UaRead(d, result.abort.reason);
    if (!d.Ok() || d.Remaining() != 0) {
      result.status = Fail(d.Ok() ? kBadDecodingError : d.Status());
      return result;
    }
    result.aborted = true;
    result.message.requestId = requestId;
    m_partial = SecureMessage{};
    m_chunks = 0;
    return result;
  }

  // The first chunk sets the message's identity. Later ones must agree in kind, channel and
  // request; the token id is not compared, and the message keeps the first chunk's.
  if (m_chunks == 0) {
    m_partial.kind = scan.header.kind;
    m_partial.secureChannelId = channelId;
    m_partial.asymmetricHeader = std::move(asymmetricHeader);
    m_partial.tokenId = tokenId;
    m_partial.requestId = requestId;
  } else if (m_partial.kind != scan.header.kind || m_partial.secureChannelId != channelId ||
             m_partial.requestId != requestId) {
    // A chunk of another message before this one's final chunk.
    result.status = Fail(kBadSequenceNumberInvalid);
    return result;
  }
  ++m_chunks;
  // The chunk just counted is included: with a limit of 3, the fourth is refused.
  if (m_limits.maxChunkCount != 0 && m_chunks > m_limits.maxChunkCount) {
    result.status = Fail(kBadEncodingLimitsExceeded);
    return result;
  }
  // Everything behind the sequence header is body, which holds because Unprotect has cut off
  // padding and signature.
  const std::span<const std::uint8_t> part = frame.subspan(kMessageHeaderSize + d.Position());
  // Tested before the insert, so the gathered body never grows past the limit.
  if (m_limits.maxMessageSize != 0 && m_partial.body.size() + part.size() > m_limits.maxMessageSize) {
    result.status = Fail(kBadEncodingLimitsExceeded);
    return result;
  }
  m_partial.body.insert(m_partial.body.end(), part.begin(), part.end());
  if (scan.header.chunkType == ChunkType::Final) {
    result.complete = true;
    result.message = std::move(m_partial);
    // Gives the moved-from message a known empty state before the next one starts.
    m_partial = SecureMessage{};
    m_chunks = 0;
  }
  return result;
}

}  // namespace zorvik::opcua
