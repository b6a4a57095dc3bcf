/*
 * Checks the wire format of the transport messages, the scan for a frame at the head of a stream,
 * and the way from SplitIntoChunks to ChunkAssembler and back. Message bodies come from BigMessage
 * and mostly pass through Split; their chunks are then fed whole, reordered, aborted or against
 * tight limits. Literal hex frames pin the byte layout apart from the code that writes it. An
 * assembler remembers the last sequence number and any failure, so a test that needs a clean start
 * builds a new one.
 */
#include "platform/opcua/ua_chunks.h"

#include <gtest/gtest.h>

#include "platform/opcua/ua_test_support.h"

namespace zorvik::opcua {
namespace {

using testing::Hex;
using testing::ToHex;

// Fills the body with a pattern of period 256. A full chunk in these tests carries 8168 bytes,
// which is no multiple of 256, so chunks put together in the wrong order would not compare equal.
SecureMessage BigMessage(std::size_t size) {
  SecureMessage message;
  message.kind = MessageKind::Message;
  message.secureChannelId = 4;
  message.tokenId = 9;
  message.requestId = 77;
  message.body.resize(size);
  for (std::size_t i = 0; i < size; ++i) message.body[i] = static_cast<std::uint8_t>(i * 31);
  return message;
}

// `first` is taken by value, so the advanced number is lost and a test that goes on must give the
// next start itself. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
std::vector<std::vector<std::uint8_t>> Split(const SecureMessage& message, ChunkLimits peer, std::uint32_t first = 1) {
  std::vector<std::vector<std::uint8_t>> chunks;
  EXPECT_EQ(SplitIntoChunks(message, peer, first, chunks), kGood);
  return chunks;
}

TEST(UaChunks, HelloAcknowledgeAndErrorHaveTheirBytes) {
  HelloMessage hello;
  hello.receiveBufferSize = 8192;
  hello.sendBufferSize = 8192;
  hello.endpointUrl = "opc.tcp://h";
  // Starts as an error, so the check below proves that the encoder sets the status on success too.
  StatusCode status = kBadUnexpectedError;
  const std::vector<std::uint8_t> frame = EncodeTransportMessage(hello, status);
  EXPECT_EQ(status, kGood);
  // The size 2B is 43: 8 bytes of header, five 4-byte numbers, a 4-byte text length and 11
  // characters.
  EXPECT_EQ(ToHex(frame), ToHex(Hex("48 45 4C 46 2B 00 00 00 00 00 00 00 00 20 00 00 00 20 00 00 00 00 00 00"
                                    "00 00 00 00 0B 00 00 00 6F 70 63 2E 74 63 70 3A 2F 2F 68")));
  HelloMessage back;
  EXPECT_EQ(DecodeTransportMessage(frame, back), kGood);
  EXPECT_TRUE(back == hello);

  AcknowledgeMessage acknowledge;
  EXPECT_EQ(DecodeTransportMessage(frame, acknowledge), kBadTcpMessageTypeInvalid);
  ErrorMessage error{kBadTcpMessageTooLarge, "too big"};
  ErrorMessage errorBack;
  EXPECT_EQ(DecodeTransportMessage(EncodeTransportMessage(error, status), errorBack), kGood);
  EXPECT_TRUE(errorBack == error);

  // An overlong text is reported through `status` alone; the returned bytes are not looked at.
  hello.endpointUrl = std::string(4097, 'u');
  EncodeTransportMessage(hello, status);
  EXPECT_EQ(status, kBadEncodingLimitsExceeded);
}

TEST(UaChunks, FramesAreFoundByTheirHeader) {
  const auto scan = [](const std::string& hex, std::uint32_t buffer = 8192) { return ScanFrame(Hex(hex), buffer); };
  // Too few bytes is not an error: the status stays good and the reader waits for more. The next
  // frame announces 16 bytes and has 9.
  EXPECT_FALSE(scan("4D 53 47").complete);
  EXPECT_EQ(scan("4D 53 47").status, kGood);
  EXPECT_FALSE(scan("4D 53 47 46 10 00 00 00 00").complete);
  EXPECT_TRUE(scan("4D 53 47 43 08 00 00 00").complete);
  EXPECT_EQ(scan("58 59 5A 46 08 00 00 00").status, kBadTcpMessageTypeInvalid);  // "XYZ"
  EXPECT_EQ(scan("48 45 4C 43 08 00 00 00").status, kBadTcpMessageTypeInvalid);  // a hello in chunks
  EXPECT_EQ(scan("4D 53 47 46 07 00 00 00").status, kBadTcpMessageTooLarge);
  EXPECT_EQ(scan("4D 53 47 46 01 20 00 00").status, kBadTcpMessageTooLarge);  // 8193
  EXPECT_EQ(scan("4D 53 47 46 00 20 00 00").status, kGood);
}

TEST(UaChunks, AMessageInManyChunksIsReassembled) {
  const SecureMessage message = BigMessage(100000);
  std::uint32_t sequence = 41;
  std::vector<std::vector<std::uint8_t>> chunks;
  ASSERT_EQ(SplitIntoChunks(message, {8192, 0, 0}, sequence, chunks), kGood);
  // A body of 100000 bytes at 8168 per chunk fills 12 chunks and leaves 1984 bytes for the 13th.
  ASSERT_EQ(chunks.size(), 13u);  // 8192 less 24 bytes of headers each
  EXPECT_EQ(sequence, 41u + 13u);
  ChunkAssembler assembler({}, 8192);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), 8192u);
    // Byte 3 of a frame is its chunk type.
    EXPECT_EQ(chunks[i][3], i + 1 == chunks.size() ? 'F' : 'C');
    const ChunkAssembler::Result result = assembler.Add(chunks[i]);
    ASSERT_EQ(result.status, kGood) << i;
    EXPECT_EQ(result.complete, i + 1 == chunks.size());
    if (result.complete) {
      EXPECT_TRUE(result.message == message);
    }
  }
}

TEST(UaChunks, AnOpenChannelMessageCarriesTheAsymmetricHeader) {
  SecureMessage open;
  open.kind = MessageKind::OpenChannel;
  open.requestId = 1;
  open.body = {0xAA};
  const auto chunks = Split(open, {});
  ASSERT_EQ(chunks.size(), 1u);
  // The size 50 is 80 bytes. The two runs of FF FF FF FF are the lengths of the absent certificate
  // and thumbprint, written as -1; after them come the sequence number, the request id and the one
  // byte of body.
  EXPECT_EQ(ToHex(chunks[0]),
            ToHex(Hex("4F 50 4E 46 50 00 00 00 00 00 00 00 2F 00 00 00"
                      "68 74 74 70 3A 2F 2F 6F 70 63 66 6F 75 6E 64 61 74 69 6F 6E 2E 6F 72 67 2F 55 41 2F"
                      "53 65 63 75 72 69 74 79 50 6F 6C 69 63 79 23 4E 6F 6E 65"
                      "FF FF FF FF FF FF FF FF 01 00 00 00 01 00 00 00 AA")));
  ChunkAssembler assembler({}, 8192);
  const auto result = assembler.Add(chunks[0]);
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(result.message == open);

  open.asymmetricHeader.securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
  // This assembler takes the default policy, None. The splitter writes whatever URI the message
  // holds, so the refusal comes from the receiving side.
  ChunkAssembler other({}, 8192);
  EXPECT_EQ(other.Add(Split(open, {})[0]).status, kBadSecurityPolicyRejected);
}

TEST(UaChunks, AnAbortChunkDropsTheMessage) {
  const SecureMessage message = BigMessage(20000);
  const auto chunks = Split(message, {8192, 0, 0});
  ASSERT_EQ(chunks.size(), 3u);
  ChunkAssembler assembler({}, 8192);
  ASSERT_EQ(assembler.Add(chunks[0]).status, kGood);
  // The third sequence number, with the abort's error and reason as body.
  const auto abort = Hex("4D 53 47 41 25 00 00 00 04 00 00 00 09 00 00 00 02 00 00 00 4D 00 00 00"
                         "00 00 B9 80 05 00 00 00 6C 61 72 67 65");
  // The abort carries sequence number 2, right after the 1 of the first chunk, and the same
  // request id, 77 (4D). It ends the message but not the connection, hence the good status.
  const auto result = assembler.Add(abort);
  EXPECT_EQ(result.status, kGood);
  EXPECT_TRUE(result.aborted);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.abort.error, kBadResponseTooLarge);
  EXPECT_EQ(result.abort.reason, "large");
  // The next message starts afresh.
  const auto next = Split(BigMessage(10), {8192, 0, 0}, 3);
  // Numbering goes on across an abort: 1 and 2 are used, so this message has to start at 3.
  const auto nextResult = assembler.Add(next[0]);
  EXPECT_TRUE(nextResult.complete);
  EXPECT_EQ(nextResult.message.body.size(), 10u);
}

TEST(UaChunks, LimitsOfTheAssemblerAreMetExactlyAndRefusedOneBeyond) {
  const SecureMessage message = BigMessage(20000);
  const auto chunks = Split(message, {8192, 0, 0});
  ASSERT_EQ(chunks.size(), 3u);
  // Runs the same three chunks through a new assembler under the given limits and returns the last
  // status. The chunks carry 8168, 8168 and 3664 bytes.
  const auto feed = [&](UaLimits limits) {
    ChunkAssembler assembler(limits, 8192);
    ChunkAssembler::Result result;
    for (const auto& chunk : chunks) {
      result = assembler.Add(chunk);
      if (result.status != kGood) break;
    }
    // A reader that failed refuses everything after.
    if (result.status != kGood) {
      // The first chunk would be fine for a new assembler; here it must get the earlier failure
      // again.
      EXPECT_EQ(assembler.Add(chunks[0]).status, result.status);
    }
    return result.status;
  };
  UaLimits limits;
  limits.maxChunkCount = 3;
  EXPECT_EQ(feed(limits), kGood);
  limits.maxChunkCount = 2;
  EXPECT_EQ(feed(limits), kBadEncodingLimitsExceeded);
  limits = UaLimits{};
  limits.maxMessageSize = 20000;
  EXPECT_EQ(feed(limits), kGood);
  limits.maxMessageSize = 19999;
  EXPECT_EQ(feed(limits), kBadEncodingLimitsExceeded);

  // The first chunk is exactly 8192 bytes, one more than this receive buffer.
  ChunkAssembler small({}, 8191);
  EXPECT_EQ(small.Add(chunks[0]).status, kBadTcpMessageTooLarge);
}

TEST(UaChunks, ChunksOutOfOrderOrOfAnotherMessageAreRefused) {
  const auto chunks = Split(BigMessage(20000), {8192, 0, 0});
  ChunkAssembler skipped({}, 8192);
  ASSERT_EQ(skipped.Add(chunks[0]).status, kGood);
  // Number 3 arrives where 2 is due.
  EXPECT_EQ(skipped.Add(chunks[2]).status, kBadSequenceNumberInvalid);

  SecureMessage other = BigMessage(10);
  other.requestId = 78;
  ChunkAssembler interleaved({}, 8192);
  ASSERT_EQ(interleaved.Add(chunks[0]).status, kGood);
  // The number 2 is the right one here, but the request id is 78 while message 77 is still
  // unfinished.
  EXPECT_EQ(interleaved.Add(Split(other, {8192, 0, 0}, 2)[0]).status, kBadSequenceNumberInvalid);

  // Sequence numbers wrap below 1024 once they pass 2^32 - 1025, and not before: the two
  // chunks of a message started at that value and just past it.
  const std::uint32_t kWrapPoint = 0xFFFFFFFFu - 1024;
  const std::pair<std::uint32_t, std::uint32_t> starts[] = {{kWrapPoint, 1u}, {kWrapPoint + 1, 2u}};
  for (const auto& [start, next] : starts) {
    std::uint32_t sequence = start;
    std::vector<std::vector<std::uint8_t>> wrapping;
    // 10000 bytes make two chunks. Started at the wrap point, they use that number and the one
    // past it, which leaves 1. Started one later, the second chunk already has number 1, which
    // leaves 2.
    ASSERT_EQ(SplitIntoChunks(BigMessage(10000), {8192, 0, 0}, sequence, wrapping), kGood);
    EXPECT_EQ(sequence, next) << start;
    ChunkAssembler wraps({}, 8192);
    EXPECT_EQ(wraps.Add(wrapping[0]).status, kGood) << start;
    EXPECT_TRUE(wraps.Add(wrapping[1]).complete) << start;
  }

  ChunkAssembler truncated({}, 8192);
  // The size of 12 matches the frame, but the bytes end after the channel id, before the token id.
  EXPECT_EQ(truncated.Add(Hex("4D 53 47 46 0C 00 00 00 04 00 00 00")).status, kBadDecodingError);
}

TEST(UaChunks, ThePeersLimitsBoundWhatIsSent) {
  std::uint32_t sequence = 1;
  std::vector<std::vector<std::uint8_t>> chunks;
  EXPECT_EQ(SplitIntoChunks(BigMessage(20000), {8192, 19999, 0}, sequence, chunks), kBadRequestTooLarge);
  EXPECT_EQ(SplitIntoChunks(BigMessage(20000), {8192, 0, 2}, sequence, chunks), kBadRequestTooLarge);
  // Both refusals must leave the output empty and the sequence number unused, or the next message
  // sent would show a gap.
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(SplitIntoChunks(BigMessage(20000), {8192, 20000, 3}, sequence, chunks), kGood);
  // A buffer of 24 bytes holds just the headers, with no room for body, so no number of chunks
  // would do.
  EXPECT_EQ(SplitIntoChunks(BigMessage(1), {24, 0, 0}, sequence, chunks), kBadEncodingLimitsExceeded);
}

}  // namespace
}  // namespace zorvik::opcua
