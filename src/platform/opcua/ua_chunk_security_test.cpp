/*
 * Runs chunks from a server-side ChunkSecurity to its client-side twin and checks what the client
 * accepts. Each test lays out a plain chunk, lets a sender protect it and hands the result to the
 * client's Unprotect. The tests cover unchanged chunks, changed bytes, replaced tokens, and open
 * answers from a sender with another policy or certificate.
 */
#include "platform/opcua/ua_chunk_security.h"

#include <gtest/gtest.h>

#include "platform/opcua/ua_security_test_pair.h"

namespace zorvik::opcua {
namespace {

using testing::HeaderSize;
using testing::MakeSecurityPair;
using testing::PlainChunk;

// One combination to test; the policy is a name that FindSecurityPolicy looks up.
struct ProtectionVariant {
  const char* policy;
  MessageSecurityMode mode;
  MessageKind kind;
};

// OpenChannel rows take the RSA path in either mode; in the other rows the mode decides whether
// AES and padding are used.
const ProtectionVariant kProtectionVariants[] = {
    {"Basic256Sha256", MessageSecurityMode::Sign, MessageKind::OpenChannel},
    {"Basic256Sha256", MessageSecurityMode::Sign, MessageKind::Message},
    {"Basic256Sha256", MessageSecurityMode::SignAndEncrypt, MessageKind::Message},
    {"Aes128_Sha256_RsaOaep", MessageSecurityMode::SignAndEncrypt, MessageKind::OpenChannel},
    {"Aes128_Sha256_RsaOaep", MessageSecurityMode::SignAndEncrypt, MessageKind::CloseChannel},
    {"Aes256_Sha256_RsaPss", MessageSecurityMode::SignAndEncrypt, MessageKind::OpenChannel},
    {"Aes256_Sha256_RsaPss", MessageSecurityMode::Sign, MessageKind::Message},
};

// Labels a failure with its table row, since one test body runs them all.
std::string Name(const ProtectionVariant& v) {
  return std::string(v.policy) + (v.mode == MessageSecurityMode::Sign ? " Sign " : " SignAndEncrypt ") +
         std::to_string(static_cast<int>(v.kind));
}

TEST(ChunkSecurityTest, WhatTheServerProtectsArrivesPlainWithinTheBufferForEveryBodySize) {
  for (const ProtectionVariant& v : kProtectionVariants) {
    const auto pair = MakeSecurityPair(*FindSecurityPolicy(v.policy), v.mode);
    // 15, 16 and 17 lie around the AES block size, where the padding length wraps; 0 checks a
    // chunk without any body.
    for (const std::size_t bodySize : {0u, 1u, 15u, 16u, 17u, 190u, 300u, 1000u}) {
      SCOPED_TRACE(Name(v) + " body " + std::to_string(bodySize));
      std::vector<std::uint8_t> body(bodySize);
      // Varying bytes make a shifted or reordered body show up.
      for (std::size_t i = 0; i < bodySize; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
      const std::vector<std::uint8_t> plain = PlainChunk(pair->server, v.kind, body);
      std::vector<std::uint8_t> chunk = plain;
      const std::size_t headerSize = HeaderSize(pair->server, v.kind);
      ASSERT_EQ(pair->server.Protect(v.kind, chunk, headerSize), kGood);
      EXPECT_EQ(GetLittleEndian(chunk.data() + 4, 4), chunk.size());
      // A body of exactly the room one chunk has still fits the buffer once protected.
      const std::size_t room = pair->server.MaxBodySize(v.kind, headerSize, static_cast<std::uint32_t>(chunk.size()));
      // At least, not exactly: padding takes room that a longer body could use. An encrypted
      // message with an empty body protects to 64 bytes, and a 64-byte buffer has room for 7 bytes
      // of body.
      EXPECT_GE(room, bodySize);
      std::vector<std::uint8_t> received;
      ASSERT_EQ(pair->client.Unprotect(chunk, received, {}), kGood);
      // Comparing whole chunks also checks that the size field was set back to the plain size.
      EXPECT_EQ(received, plain);
    }
  }
}

// The offsets fall into different checks, so only failure is expected, not one particular status.
TEST(ChunkSecurityTest, AnyChangedByteIsRefusedWithoutData) {
  for (const ProtectionVariant& v : kProtectionVariants) {
    const auto pair = MakeSecurityPair(*FindSecurityPolicy(v.policy), v.mode);
    const std::vector<std::uint8_t> body(100, 0x5A);
    std::vector<std::uint8_t> chunk = PlainChunk(pair->server, v.kind, body);
    ASSERT_EQ(pair->server.Protect(v.kind, chunk, HeaderSize(pair->server, v.kind)), kGood);
    // The channel id, the security header, the middle and the last byte (signature or cipher).
    for (const std::size_t at : {std::size_t{9}, std::size_t{13}, chunk.size() / 2, chunk.size() - 1}) {
      SCOPED_TRACE(Name(v) + " at " + std::to_string(at));
      std::vector<std::uint8_t> changed = chunk;
      changed[at] ^= 0x01;
      // Starts non-empty, so the last expectation proves that Unprotect clears old content.
      std::vector<std::uint8_t> received{1};
      EXPECT_NE(pair->client.Unprotect(changed, received, {}), kGood);
      EXPECT_TRUE(received.empty());
    }
  }
}

TEST(ChunkSecurityTest, TokensKeysNeedNoncesOfThePolicysLengthAndOnlyTheLastTwoTokensAreKnown) {
  const UaSecurityPolicy& policy = *FindSecurityPolicy("Basic256Sha256");
  auto pair = MakeSecurityPair(policy, MessageSecurityMode::SignAndEncrypt);
  const Bytes nonce(32, 0x33);
  // None of these refused calls may store a token: storing two would already push out the pair's
  // first one, which the chunk below needs.
  EXPECT_FALSE(pair->client.SetTokenKeys(8, nonce, Bytes(31, 0x44)));
  EXPECT_FALSE(pair->client.SetTokenKeys(8, nonce, Bytes{}));
  EXPECT_FALSE(pair->client.SetTokenKeys(8, Bytes(33, 0x11), nonce));

  std::vector<std::uint8_t> chunk = PlainChunk(pair->server, MessageKind::Message, Bytes(10, 1));
  ASSERT_EQ(pair->server.Protect(MessageKind::Message, chunk, HeaderSize(pair->server, MessageKind::Message)), kGood);
  std::vector<std::uint8_t> received;
  ASSERT_TRUE(pair->client.SetTokenKeys(8, nonce, nonce));
  // The client now holds the pair's first token and token 8.
  EXPECT_EQ(pair->client.Unprotect(chunk, received, {}), kGood) << "the old token still verifies";
  // Token 9 pushes out the first token, so the same chunk, accepted a moment ago, no longer finds
  // its keys.
  ASSERT_TRUE(pair->client.SetTokenKeys(9, nonce, nonce));
  EXPECT_EQ(pair->client.Unprotect(chunk, received, {}), kBadSecurityChecksFailed);
}

// Both senders produce properly protected chunks, so the refusal comes from the security header,
// which is compared before decryption. The policy is compared before the certificates, hence the
// different codes.
TEST(ChunkSecurityTest, AnOpenAnswerOfAnotherPolicyOrFromAnotherServerIsRefused) {
  const auto pair = MakeSecurityPair(*FindSecurityPolicy("Basic256Sha256"), MessageSecurityMode::Sign);
  const auto other = MakeSecurityPair(*FindSecurityPolicy("Aes128_Sha256_RsaOaep"), MessageSecurityMode::Sign);
  // A stranger: the server's policy, but the client's certificate as its own.
  ChunkSecurity stranger(pair->server.Policy(), MessageSecurityMode::Sign, testing::Identity(false).certificate,
                         testing::Identity(false).key.get(), testing::Identity(false).certificate);
  struct Case {
    const char* what;
    // Held by reference, so the pair and the stranger must outlive the table.
    const ChunkSecurity& sender;
    StatusCode expected;
  };
  const Case cases[] = {
      {"another policy", other->server, kBadSecurityPolicyRejected},
      {"another server", stranger, kBadCertificateInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> chunk = PlainChunk(c.sender, MessageKind::OpenChannel, Bytes(20, 2));
    ASSERT_EQ(c.sender.Protect(MessageKind::OpenChannel, chunk, HeaderSize(c.sender, MessageKind::OpenChannel)), kGood);
    std::vector<std::uint8_t> received;
    EXPECT_EQ(pair->client.Unprotect(chunk, received, {}), c.expected);
  }
}

}  // namespace
}  // namespace zorvik::opcua
