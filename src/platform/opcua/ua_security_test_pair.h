// Both ends of a secured channel for tests and fuzzing: the client's chunk security and a
// twin that plays the server (its own certificate and key, the nonces the other way round),
// so that what one protects the other must accept.
#pragma once

#include "platform/opcua/ua_chunk_security.h"
#include "util/little_endian.h"

namespace zorvik::opcua::testing {

struct SecurityPair {
  ChunkSecurity client;
  ChunkSecurity server;
};

struct TestIdentity {
  PKey key;
  Bytes certificate;
};

// Made once per process: RSA key generation is slow.
inline const TestIdentity& Identity(bool server) {
  static const auto make = [](const char* uri) {
    TestIdentity identity{PKey(EVP_RSA_gen(2048)), {}};
    X509Ptr certificate = MakeApplicationCertificate(identity.key.get(), uri, uri, "localhost", -3600, 3600);
    identity.certificate = CertificateDer(certificate.get());
    return identity;
  };
  static const TestIdentity client = make("urn:test:client");
  static const TestIdentity serverIdentity = make("urn:test:server");
  return server ? serverIdentity : client;
}

constexpr std::uint32_t kTestToken = 7;

inline std::unique_ptr<SecurityPair> MakeSecurityPair(const UaSecurityPolicy& policy, MessageSecurityMode mode) {
  const TestIdentity& client = Identity(false);
  const TestIdentity& server = Identity(true);
  auto pair = std::unique_ptr<SecurityPair>(new SecurityPair{
      ChunkSecurity(policy, mode, client.certificate, client.key.get(), server.certificate),
      ChunkSecurity(policy, mode, server.certificate, server.key.get(), client.certificate)});
  const Bytes clientNonce(policy.nonceLength, 0x11);
  const Bytes serverNonce(policy.nonceLength, 0x22);
  pair->client.SetTokenKeys(kTestToken, clientNonce, serverNonce);
  pair->server.SetTokenKeys(kTestToken, serverNonce, clientNonce);
  return pair;
}

// One plain chunk of `kind` with `body`, as SplitIntoChunks lays it out for `security`.
inline std::vector<std::uint8_t> PlainChunk(const ChunkSecurity& security, MessageKind kind,
                                            std::span<const std::uint8_t> body) {
  SecureMessage message;
  message.kind = kind;
  message.secureChannelId = 3;
  message.tokenId = kTestToken;
  message.requestId = 9;
  message.asymmetricHeader = security.Header();
  message.body.assign(body.begin(), body.end());
  std::uint32_t sequence = 1;
  std::vector<std::vector<std::uint8_t>> chunks;
  ChunkLimits limits;
  limits.bufferSize = 1u << 20;
  if (SplitIntoChunks(message, limits, sequence, chunks) != kGood || chunks.size() != 1) return {};
  return chunks[0];
}

// Where the sequence header starts in a plain chunk.
inline std::size_t HeaderSize(const ChunkSecurity& security, MessageKind kind) {
  if (kind != MessageKind::OpenChannel) return kMessageHeaderSize + 8;
  StatusCode status = kGood;
  return kMessageHeaderSize + 4 + UaEncode(security.Header(), status).size();
}

}  // namespace zorvik::opcua::testing
