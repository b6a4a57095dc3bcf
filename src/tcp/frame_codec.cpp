/*
 * Turns commands and payloads into wire frames and cuts a received byte stream back into them.
 * BuildFrame lays out header, body and padding in the caller's buffer and scrambles the body in
 * place; BuildTextFrame only converts text and hands it on. On the way in, Feed copies runs of
 * body bytes and leaves headers and frame ends to ParseFrameByte, whose numbered states persist
 * between calls, so a frame may arrive in pieces. Finish then undoes the wrapping in the reverse
 * order of BuildFrame. A finished frame stays in the reader's buffer until the next STX resets it,
 * so it must be used before more bytes are fed.
 */
#include "tcp/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/diagnostic_log.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The counter and the command byte: the least body of a protocol-2 frame.
constexpr std::uint32_t kProtocol2MinimumBody = 3;
constexpr std::uint8_t kTerminatorZeros[4] = {};

// Serves both directions with the same Encode call, which works only because the transform is its
// own inverse.
int TransformBlock(std::uint8_t* bytes, std::size_t length) {
  if (length == 0 || length % kScrambleBlockSize != 0) return 0;
  const std::span<std::uint8_t> block(bytes, length);
  return CByteScrambler().Encode(block, block) ? 1 : 0;
}

}  // namespace

int ScrambleBlock(std::uint8_t* bytes, std::size_t length) { return TransformBlock(bytes, length); }
int UnscrambleBlock(std::uint8_t* bytes, std::size_t length) { return TransformBlock(bytes, length); }

std::uint32_t BuildFrame(WireState& state, std::uint8_t command, std::span<const std::uint8_t> payload,
                         CByteBuffer& buffer) {
  buffer.Reset();
  const bool protocol2 = state.protocolVersion >= 2;
  // Counted in 64 bits so that the limit check below sees the true sum. Scrambled example: 5
  // payload bytes give 5 + 1 + 2 = 8 under protocol 2, so pad is 8, the body 16 and the frame 24
  // bytes.
  std::uint64_t bodyLength = payload.size() + 1 + (protocol2 ? 2 : 0);
  std::uint8_t pad = 0;
  if (state.scrambled && bodyLength % kScrambleBlockSize != 0)
    pad = static_cast<std::uint8_t>(kScrambleBlockSize - bodyLength % kScrambleBlockSize);
  bodyLength += pad;
  // Leaves room for the overhead, so the returned frame length fits 32 bits too. Refusing here
  // comes before the counter moves, so no counter value is used up.
  if (bodyLength > std::numeric_limits<std::uint32_t>::max() - kProtocol2Overhead) {
    LogLine(LogLevel::Error, FormatWide(u"TCP: a frame of %u payload bytes is too long to send",
                                        static_cast<std::uint64_t>(payload.size())));
    return 0;
  }
  buffer.WriteInt8(kStx);
  if (protocol2) {
    buffer.WriteInt8('0').WriteInt32(static_cast<std::uint32_t>(bodyLength)).WriteInt8(pad);
  }
  const std::uint32_t bodyStart = buffer.GetLength();
  if (protocol2) buffer.WriteInt16(++state.sendCounter);
  buffer.WriteInt8(command);
  if (!payload.empty()) buffer.Write(payload.data(), payload.size());
  for (std::uint8_t i = 0; i < pad; ++i) buffer.WriteInt8(0);
  if (buffer.WriteFailed()) return 0;
  if (state.scrambled) {
    std::uint8_t* body = buffer.GetData() + bodyStart;
    ScrambleBlock(body, bodyLength);
    // Only protocol 1 needs this search: a protocol-2 reader goes by the announced length and
    // takes an ETX inside the body as data.
    if (!protocol2 && std::memchr(body, kEtx, bodyLength) != nullptr) {
      LogLine(LogLevel::Warning,
              FormatWide(u"TCP: frame '%c' not sent: its scrambled protocol-1 body holds ETX, where the peer "
                         u"would cut it",
                         static_cast<char16_t>(command)));
      buffer.Reset();
      return 0;
    }
  }
  buffer.WriteInt8(kEtx);
  return buffer.WriteFailed() ? 0 : buffer.GetLength();
}

std::uint32_t BuildTextFrame(WireState& state, std::uint8_t command, const char16_t* text, CByteBuffer& buffer) {
  const std::u16string_view view = text ? std::u16string_view(text) : std::u16string_view();
  const std::string bytes = state.wide ? Utf16ToLeBytes(view) : Utf16ToCp1252(view);
  return BuildFrame(state, command, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, buffer);
}

// The limit is raised to at least one scramble block, since no smaller scrambled body exists.
FrameReader::FrameReader(std::uint32_t maxFrameSize) : m_maxFrameSize(std::max(maxFrameSize, kScrambleBlockSize)) {}

FrameStatus FrameReader::Oversize(std::uint64_t bodyLength) {
  LogLine(LogLevel::Warning,
          FormatWide(u"TCP %s: a frame body of %u bytes or more passes [TCP] MaxFrameSize (%u); the connection is "
                     u"closed",
                     m_label, bodyLength, m_maxFrameSize));
  m_frame.FreeStorage();
  m_state = 0;
  return FrameStatus::Oversize;
}

// The limit is tested before the write, so the body never grows past it; the logged size is the
// one this byte would have made.
FrameStatus FrameReader::Append(std::uint8_t byte) {
  if (BodyBytes() >= m_maxFrameSize) return Oversize(static_cast<std::uint64_t>(BodyBytes()) + 1);
  m_frame.WriteInt8(byte);
  if (m_frame.WriteFailed()) return Oversize(static_cast<std::uint64_t>(BodyBytes()) + 1);
  return FrameStatus::Incomplete;
}

// States: 0 looks for STX, 10 to 15 read the protocol-2 header, 16 to 18 store counter and
// command, 19 the rest of the body, and 1 stores bytes until ETX.
FrameStatus FrameReader::ParseFrameByte(std::uint8_t byte, const WireModes& modes) {
  switch (m_state) {
    case 0:
      if (byte != kStx) return FrameStatus::Incomplete;
      m_frame.Reset();
      m_bodyLength = 0;
      m_padCount = 0;
      m_receivedCounter = 0;
      m_protocol2 = modes.protocolVersion >= 2;
      // Latched for the whole frame: BodyBytes subtracts the stored STX by this flag, so a mode
      // change halfway must not alter it.
      m_storedStx = modes.keepDelimiters;
      if (m_storedStx) m_frame.WriteInt8(kStx);
      m_state = m_protocol2 ? 10 : 1;
      return FrameStatus::Incomplete;
    case 1:
      return byte == kEtx ? Finish(modes) : Append(byte);
    case 10:
      m_state = 11;
      return FrameStatus::Incomplete;
    case 11:
    case 12:
    case 13:
    case 14:
      // Little-endian, lowest byte first: 18 01 00 00 (hex) gives 0x118 = 280. The limit is
      // checked at the last length byte, before any body byte is stored.
      m_bodyLength |= static_cast<std::uint32_t>(byte) << (8 * (m_state - 11));
      if (m_state == 14 && m_bodyLength > m_maxFrameSize) return Oversize(m_bodyLength);
      ++m_state;
      return FrameStatus::Incomplete;
    case 15:
      m_padCount = byte;
      m_state = 16;
      return FrameStatus::Incomplete;
    case 16:
    case 17:
      ++m_state;
      return Append(byte);
    case 18:
      // A body of 3 is already complete here; state 19 would append the closing ETX to it.
      m_state = m_bodyLength == kProtocol2MinimumBody ? 1 : 19;
      return Append(byte);
    default: {  // 19: the rest of the announced body
      const FrameStatus status = Append(byte);
      if (status == FrameStatus::Incomplete && BodyBytes() >= m_bodyLength) m_state = 1;
      return status;
    }
  }
}

FrameStatus FrameReader::Finish(const WireModes& modes) {
  m_state = 0;
  const std::uint32_t start = m_storedStx ? 1 : 0;
  std::uint32_t length = BodyBytes();
  if (modes.scrambled) {
    // The transform runs for both protocols; only the protocol-1 failure drops the frame. An empty
    // protocol-1 body also fails and is dropped.
    if (!UnscrambleBlock(m_frame.GetData() + start, length) && !m_protocol2) {
      ++m_dropped;
      if (!m_dropBurst) {
        LogLine(LogLevel::Warning,
                FormatWide(u"TCP %s: a scrambled protocol-1 frame of %u body bytes (not a multiple of 16) is "
                           u"dropped; further ones until a sound frame are counted only",
                           m_label, length));
      }
      m_dropBurst = true;
      return FrameStatus::Dropped;
    }
  }
  // Padding was scrambled with the body, so it can be cut only now. The count comes from the peer
  // and is clamped to the body. Protocol 1 carries no count, so its padding zeros stay in the
  // payload.
  const std::uint32_t pad = std::min<std::uint32_t>(m_padCount, length);
  if (pad > 0) m_frame.Delete(start + length - pad, pad);
  length -= pad;
  // Cutting the padding may leave fewer than two bytes; the received counter then stays 0.
  if (m_protocol2 && length >= 2) {
    const std::uint8_t* counter = m_frame.GetData() + start;
    m_receivedCounter = static_cast<std::uint16_t>(counter[0] | counter[1] << 8);
    m_frame.Delete(start, 2);
  }
  if (m_storedStx) m_frame.WriteInt8(kEtx);
  const std::uint32_t frameLength = m_frame.GetLength();
  // The zeros are written and the length set back, so they lie behind the frame without being
  // counted.
  m_frame.Write(kTerminatorZeros, sizeof kTerminatorZeros);
  m_frame.SetLength(frameLength);
  m_dropBurst = false;
  return FrameStatus::Complete;
}

// In state 1 the run stops before ETX, which must reach Finish. With a limit of 16, 10 bytes held
// and 20 more without ETX, the run is 6; the next call gives 0 and Append reports Oversize.
std::size_t FrameReader::BodyRun(std::span<const std::uint8_t> bytes) const {
  std::size_t run = 0;
  if (m_state == 19 && m_bodyLength > BodyBytes()) {
    run = std::min<std::size_t>(bytes.size(), m_bodyLength - BodyBytes());
  } else if (m_state == 1) {
    const void* etx = std::memchr(bytes.data(), kEtx, bytes.size());
    run = etx ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(etx) - bytes.data()) : bytes.size();
  }
  return std::min<std::size_t>(run, m_maxFrameSize - BodyBytes());
}

FrameReader::FeedResult FrameReader::Feed(std::span<const std::uint8_t> bytes, const WireModes& modes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Body bytes that end no frame go in as one run; the byte path takes the rest.
    if (const std::size_t run = BodyRun(bytes.subspan(i)); run > 0) {
      m_frame.Write(bytes.data() + i, run);
      if (m_frame.WriteFailed()) return {i + run, Oversize(static_cast<std::uint64_t>(BodyBytes()) + run)};
      i += run;
      // Repeats the step from state 19 to 1 that ParseFrameByte makes; without it the closing ETX
      // would be stored as body.
      if (m_state == 19 && BodyBytes() >= m_bodyLength) m_state = 1;
      // A frame still arriving counts against its client's memory bounds.
      if (!m_hold.Resize(BodyBytes())) return {i, MemoryRefused()};
      continue;
    }
    const FrameStatus status = ParseFrameByte(bytes[i++], modes);
    if (status != FrameStatus::Incomplete) {
      // The hold covers only a frame still arriving, so it is released however the frame ended.
      m_hold.Clear();
      return {i, status};
    }
  }
  // Also accounts for body bytes that went in singly since the last run.
  if (!m_hold.Resize(BodyBytes())) return {bytes.size(), MemoryRefused()};
  return {bytes.size(), FrameStatus::Incomplete};
}

// Answers Oversize, so the caller handles a memory refusal like a frame that is too long.
FrameStatus FrameReader::MemoryRefused() {
  LogLine(LogLevel::Warning, FormatWide(u"TCP %s: a frame still arriving (%u bytes) is refused: %s; the connection is "
                                        u"closed",
                                        m_label, BodyBytes(), kClientMemoryRefusal));
  m_frame.FreeStorage();
  m_state = 0;
  m_hold.Clear();
  return FrameStatus::Oversize;
}

}  // namespace zorvik
