// The frames between the TCP server and its clients, in both protocol generations: the writer
// with its scrambling and counter, and the byte-wise reader. No sockets here; both ends (the
// server's client connections and our TCP client) build and read frames with these.
//
// Protocol 1 (version below 2): STX, command, payload, [zero padding], ETX. No length: the
// first ETX ends the body.
// Protocol 2: STX, '0', body length L (u32 LE), pad count p (u8), counter (u16 LE), command,
// payload, p zero bytes, ETX; L = 2 + 1 + payload + p, the frame is L + 8 bytes.
// Scrambled mode pads the body (P2: counter onwards; P1: command onwards) to a multiple of 16
// and transforms it with CByteScrambler; headers, STX and ETX are never transformed.
//
// Contract:
// - ScrambleBlock and UnscrambleBlock transform only a length that is a non-zero multiple of
//   16 (answer 1); any other length is left alone (answer 0). Each undoes the other.
// - BuildFrame increments the send counter (mod 65536) before every protocol-2 frame and writes
//   the new value. It refuses (answers 0, logs, writes no frame) a protocol-1 scrambled body
//   that holds ETX after scrambling (a payload byte 0xCF does): the peer would cut it there.
// - FrameReader never holds more than its limit: a protocol-2 length, or a protocol-1 body
//   without ETX, beyond it ends the frame as Oversize (logged); the caller closes the
//   connection. A protocol-1 scrambled body whose length is not a multiple of 16 cannot be
//   one we or a sound peer wrote: it is Dropped (counted, logged once per burst) and the
//   reader goes on with the next frame. A protocol-2 scrambled body of another length is
//   handed on untransformed, as peers rely on.
// - The reader chooses the layout by the modes in force at STX and unscrambles by those at
//   ETX; Feed stops after each frame so the caller can change the modes before the next.
// - A completed frame holds the command byte and the payload (with STX and ETX around them
//   while the keep-delimiters mode is on), followed by four zero bytes that are not counted,
//   so a text payload is terminated in both text forms.
// Not locked: one reader per connection, run on one thread; writers lock (wire_connection.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/byte_buffer.h"
#include "util/client_memory.h"

namespace zorvik {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kDle = 0x10;

inline constexpr std::uint32_t kScrambleBlockSize = 16;
// Bytes of a protocol-2 frame around its body length: STX, '0', length, pad count and ETX.
inline constexpr std::uint32_t kProtocol2Overhead = 8;

int ScrambleBlock(std::uint8_t* bytes, std::size_t length);
int UnscrambleBlock(std::uint8_t* bytes, std::size_t length);

// What decides how frames look; the negotiation switches the modes on, never off.
struct WireModes {
  std::uint16_t protocolVersion = 1;
  bool wide = false;
  bool scrambled = false;
  bool keepDelimiters = true;
};

struct WireState : WireModes {
  std::uint16_t sendCounter = 0;
};

// The frame into `buffer` (reset first): its length, or 0 when refused (see the contract) or
// the buffer cannot grow.
std::uint32_t BuildFrame(WireState& state, std::uint8_t command, std::span<const std::uint8_t> payload,
                         CByteBuffer& buffer);
// The payload is the text without terminator: UTF-16LE in wide mode, else one Windows-1252
// byte per character. A null text gives an empty payload.
std::uint32_t BuildTextFrame(WireState& state, std::uint8_t command, const char16_t* text, CByteBuffer& buffer);

enum class FrameStatus { Incomplete, Complete, Dropped, Oversize };

class FrameReader {
 public:
  // `maxFrameSize` bounds the body bytes held ([TCP] MaxFrameSize).
  explicit FrameReader(std::uint32_t maxFrameSize);

  // Names the connection in log lines.
  void SetLabel(std::u16string label) { m_label = std::move(label); }

  // One byte: Complete when it ended a frame (then in Frame()), Dropped or Oversize when it
  // ended one that is not handed on; the reader is then back at the search for STX.
  FrameStatus ParseFrameByte(std::uint8_t byte, const WireModes& modes);

  struct FeedResult {
    std::size_t consumed = 0;  // bytes taken, up to and including the one that ended a frame
    FrameStatus status = FrameStatus::Incomplete;
  };
  // Bytes until one ends a frame (Complete, Dropped or Oversize) or all are taken.
  FeedResult Feed(std::span<const std::uint8_t> bytes, const WireModes& modes);

  const CByteBuffer& Frame() const { return m_frame; }
  std::span<const std::uint8_t> FrameBytes() const { return {m_frame.GetData(), m_frame.GetLength()}; }
  std::uint16_t ReceivedCounter() const { return m_receivedCounter; }
  std::uint64_t Dropped() const { return m_dropped; }
  std::uint32_t MaxFrameSize() const { return m_maxFrameSize; }

 private:
  FrameStatus Append(std::uint8_t byte);
  // How many of the bytes are body bytes the byte path would only append (0: none).
  std::size_t BodyRun(std::span<const std::uint8_t> bytes) const;
  FrameStatus Finish(const WireModes& modes);
  FrameStatus Oversize(std::uint64_t bodyLength);
  FrameStatus MemoryRefused();
  std::uint32_t BodyBytes() const { return m_frame.GetLength() - (m_storedStx ? 1u : 0u); }

  const std::uint32_t m_maxFrameSize;
  std::u16string m_label;
  int m_state = 0;
  bool m_protocol2 = false;
  bool m_storedStx = false;
  std::uint32_t m_bodyLength = 0;
  std::uint8_t m_padCount = 0;
  std::uint16_t m_receivedCounter = 0;
  CByteBuffer m_frame;
  ClientMemoryHold m_hold;
  std::uint64_t m_dropped = 0;
  bool m_dropBurst = false;
};

}  // namespace zorvik
