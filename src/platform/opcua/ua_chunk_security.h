// The signatures and encryption of a secured channel's chunks: OpenSecureChannel messages
// with the client's and the server's RSA keys, every other message with the symmetric keys of
// its security token.
//
// Contract:
// - Protect takes a plain chunk as SplitIntoChunks lays it out (its sequence header at
//   `headerSize`), pads it as the mode asks, signs it, encrypts it, and writes the final
//   size into its message header. MaxBodySize says how much body fits in one chunk.
// - Unprotect checks a received chunk and returns it plain, with its size rewritten: an
//   asymmetric header that names another policy (BadSecurityPolicyRejected), another sender
//   certificate or another receiver (BadCertificateInvalid), a token it has no keys for, a
//   ciphertext that does not decrypt, a signature that does not verify or padding that is not
//   what the rules say give BadSecurityChecksFailed, and nothing of the chunk is returned.
// - Keys of the last two tokens are kept, so the server's answers under the old token still
//   verify while a renewal is under way. Protect, Unprotect and SetTokenKeys are not
//   thread-safe among themselves: the channel serializes them.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/opcua/ua_binary.h"
#include "platform/opcua/ua_chunks.h"
#include "platform/opcua/ua_crypto.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

class ChunkSecurity {
 public:
  // The client's side: `ownKey` is shared with the caller.
  ChunkSecurity(const UaSecurityPolicy& policy, MessageSecurityMode mode, Bytes ownCertificate, EVP_PKEY* ownKey,
                Bytes peerCertificate);

  // False when the peer's certificate holds no RSA key.
  bool Usable() const { return m_peerKeyBytes != 0 && m_ownKeyBytes != 0; }
  const UaSecurityPolicy& Policy() const { return m_policy; }
  MessageSecurityMode Mode() const { return m_mode; }
  const AsymmetricSecurityHeader& Header() const { return m_header; }
  EVP_PKEY* PeerKey() const { return m_peerKey.get(); }

  std::size_t MaxBodySize(MessageKind kind, std::size_t headerSize, std::uint32_t bufferSize) const;
  StatusCode Protect(MessageKind kind, std::vector<std::uint8_t>& chunk, std::size_t headerSize) const;
  StatusCode Unprotect(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain,
                       const UaLimits& limits) const;

  // The keys of a new token from the nonces of its OpenSecureChannel exchange; false when
  // the server's nonce is not of the policy's length.
  bool SetTokenKeys(std::uint32_t tokenId, std::span<const std::uint8_t> clientNonce,
                    std::span<const std::uint8_t> serverNonce);

 private:
  struct TokenKeys {
    std::uint32_t tokenId = 0;
    SymmetricKeys client;
    SymmetricKeys server;
  };
  bool Encrypting() const { return m_mode == MessageSecurityMode::SignAndEncrypt; }
  const TokenKeys* FindToken(std::uint32_t tokenId) const;
  StatusCode ProtectAsymmetric(std::vector<std::uint8_t>& chunk, std::size_t headerSize) const;
  StatusCode ProtectSymmetric(std::vector<std::uint8_t>& chunk, std::size_t headerSize) const;
  StatusCode UnprotectAsymmetric(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain,
                                 const UaLimits& limits) const;
  StatusCode UnprotectSymmetric(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain) const;

  const UaSecurityPolicy& m_policy;
  const MessageSecurityMode m_mode;
  AsymmetricSecurityHeader m_header;
  Bytes m_peerCertificate;
  PKey m_ownKey;
  PKey m_peerKey;
  std::size_t m_ownKeyBytes = 0;
  std::size_t m_peerKeyBytes = 0;
  std::deque<TokenKeys> m_tokens;
};

}  // namespace zorvik::opcua
