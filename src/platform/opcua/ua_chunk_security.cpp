/*
 * Signs and encrypts outgoing chunks and undoes both for received ones; the message kind chooses
 * between the RSA path and the token-key path. Going out, the order is padding, final size,
 * signature, encryption; coming in, it is decryption, signature check, padding check, size
 * rewrite. The constructor fixes the keys and the header values that the RSA path compares
 * against, while the symmetric path also needs SetTokenKeys to have stored the keys of the token
 * named in the chunk. The security header stays unencrypted, because the receiver must read it
 * before it can decrypt.
 */
#include "platform/opcua/ua_chunk_security.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "util/little_endian.h"

namespace zorvik::opcua {
namespace {

// Channel id and token id before a symmetric chunk's sequence header.
constexpr std::size_t kSymmetricHeaderSize = kMessageHeaderSize + 8;
// Sequence number and request id, four bytes each: the first bytes that encryption covers.
constexpr std::size_t kSequenceHeaderSize = 8;
// Beyond this key size (bytes) the padding's size takes a second byte.
constexpr std::size_t kExtraPaddingFrom = 256;

// The view borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void SetSize(std::vector<std::uint8_t>& chunk, std::size_t size) { PutLittleEndian(chunk.data() + 4, size, 4); }

// `count` bytes of padding and its size byte(s), each the low byte of the count.
void AppendPadding(std::vector<std::uint8_t>& chunk, std::size_t count, bool extraByte) {
  // The one extra byte is the size byte, equal to the padding bytes. A count of 300 (0x12C) gives
  // 301 bytes of 0x2C and then 0x01 as the second size byte.
  chunk.insert(chunk.end(), count + 1, static_cast<std::uint8_t>(count & 0xFF));
  if (extraByte) chunk.push_back(static_cast<std::uint8_t>(count >> 8));
}

// The padding at the end of `content` (the signature already taken off): its whole length,
// or 0 when it is not well formed or leaves less than a sequence header before it.
std::size_t PaddingLength(std::span<const std::uint8_t> content, std::size_t headerSize, bool extraByte) {
  const std::size_t sizeBytes = extraByte ? 2 : 1;
  // Keeps the size bytes read next from being taken out of the headers or from before a short
  // chunk.
  if (content.size() < headerSize + kSequenceHeaderSize + sizeBytes) return 0;
  std::size_t count = content[content.size() - sizeBytes];
  if (extraByte) count = (static_cast<std::size_t>(content.back()) << 8) | count;
  const std::size_t length = count + sizeBytes;
  // The count comes from the chunk itself, so it is checked against the bytes present before
  // subspan relies on it.
  if (content.size() < headerSize + kSequenceHeaderSize + length) return 0;
  const std::uint8_t value = static_cast<std::uint8_t>(count & 0xFF);
  // Spans the padding and the low size byte, which must all match; the high size byte is left out.
  // A well-formed length includes a size byte, so it is at least 1 and cannot be confused with the
  // failure value 0.
  const auto padding = content.subspan(content.size() - length, count + 1);
  return std::all_of(padding.begin(), padding.end(), [&](std::uint8_t byte) { return byte == value; }) ? length : 0;
}

}  // namespace

// The policy is held by reference and must outlive this object.
ChunkSecurity::ChunkSecurity(const UaSecurityPolicy& policy, MessageSecurityMode mode, Bytes ownCertificate,
                             EVP_PKEY* ownKey, Bytes peerCertificate)
    : m_policy(policy), m_mode(mode), m_peerCertificate(std::move(peerCertificate)) {
  // m_ownKey releases a reference of its own, so one is added here and the caller's stays valid.
  if (ownKey != nullptr && EVP_PKEY_up_ref(ownKey) == 1) m_ownKey.reset(ownKey);
  // Parses the member because the parameter has already been moved from.
  if (X509Ptr peer = ParseCertificate(m_peerCertificate)) m_peerKey = PublicKeyOf(peer.get());
  m_ownKeyBytes = RsaKeyBytes(m_ownKey.get());
  m_peerKeyBytes = RsaKeyBytes(m_peerKey.get());
  m_header.securityPolicyUri = std::string(policy.uri);
  m_header.senderCertificate.bytes = std::string(ownCertificate.begin(), ownCertificate.end());
  const Bytes thumbprint = Sha1(m_peerCertificate);
  m_header.receiverCertificateThumbprint.bytes = std::string(thumbprint.begin(), thumbprint.end());
}

// Counts the whole cipher blocks that fit, converts them to plain bytes and takes off the sequence
// header, signature and size byte(s). For an encrypted message with a 16-byte header and an
// 8192-byte buffer, 8176 bytes make 511 AES blocks, and 8176 - 8 - 33 leaves 8135 bytes of body.
std::size_t ChunkSecurity::MaxBodySize(MessageKind kind, std::size_t headerSize, std::uint32_t bufferSize) const {
  if (bufferSize <= headerSize) return 0;
  const std::size_t room = bufferSize - headerSize;
  std::size_t plain = 0;
  std::size_t trailer = 0;
  if (kind == MessageKind::OpenChannel) {
    // Blocks are sized by the peer's key, which encrypts; the signature in the trailer is sized by
    // our own key, which signs.
    plain = room / m_peerKeyBytes * PlainBlockSize(m_policy, m_peerKeyBytes);
    trailer = m_ownKeyBytes + 1 + (m_peerKeyBytes > kExtraPaddingFrom ? 1 : 0);
  } else if (Encrypting()) {
    plain = room / kAesBlockSize * kAesBlockSize;
    trailer = kHmacSha256Size + 1;
  } else {
    plain = room;
    trailer = kHmacSha256Size;
  }
  return plain > kSequenceHeaderSize + trailer ? plain - kSequenceHeaderSize - trailer : 0;
}

// On failure the chunk may already be padded and its size rewritten, so the caller must drop it.
StatusCode ChunkSecurity::Protect(MessageKind kind, std::vector<std::uint8_t>& chunk, std::size_t headerSize) const {
  if (!Usable() || chunk.size() < headerSize + kSequenceHeaderSize) return kBadSecurityChecksFailed;
  return kind == MessageKind::OpenChannel ? ProtectAsymmetric(chunk, headerSize) : ProtectSymmetric(chunk, headerSize);
}

// The mode is not consulted: an OpenSecureChannel chunk is encrypted even when the mode is Sign.
StatusCode ChunkSecurity::ProtectAsymmetric(std::vector<std::uint8_t>& chunk, std::size_t headerSize) const {
  const std::size_t plainBlock = PlainBlockSize(m_policy, m_peerKeyBytes);
  const bool extraByte = m_peerKeyBytes > kExtraPaddingFrom;
  const std::size_t content = chunk.size() - headerSize + m_ownKeyBytes + 1 + (extraByte ? 1 : 0);
  // The outer remainder turns a full block of padding into none. With 28 bytes after the header,
  // 256-byte keys and 214-byte plain blocks, the content is 28 + 256 + 1 = 285, and 143 bytes of
  // padding fill two blocks.
  const std::size_t padding = (plainBlock - content % plainBlock) % plainBlock;
  AppendPadding(chunk, padding, extraByte);
  const std::size_t plainSize = chunk.size() - headerSize + m_ownKeyBytes;
  // The signature covers the message header, so the encrypted size must be in place before
  // signing.
  SetSize(chunk, headerSize + plainSize / plainBlock * m_peerKeyBytes);
  Bytes signature;
  if (!AsymmetricSign(m_policy, m_ownKey.get(), chunk, signature) || signature.size() != m_ownKeyBytes) {
    return kBadSecurityChecksFailed;
  }
  chunk.insert(chunk.end(), signature.begin(), signature.end());
  Bytes cipher;
  if (!AsymmetricEncrypt(m_policy, m_peerKey.get(), std::span(chunk).subspan(headerSize), cipher)) {
    return kBadSecurityChecksFailed;
  }
  chunk.resize(headerSize);
  chunk.insert(chunk.end(), cipher.begin(), cipher.end());
  return kGood;
}

StatusCode ChunkSecurity::ProtectSymmetric(std::vector<std::uint8_t>& chunk, std::size_t headerSize) const {
  const TokenKeys* keys = FindToken(static_cast<std::uint32_t>(GetLittleEndian(chunk.data() + kMessageHeaderSize + 4, 4)));
  if (keys == nullptr) return kBadSecurityChecksFailed;
  if (Encrypting()) {
    // A 10-byte body gives 18 + 32 + 1 = 51 bytes, so 13 bytes of padding reach 64, four AES
    // blocks.
    const std::size_t content = chunk.size() - headerSize + kHmacSha256Size + 1;
    AppendPadding(chunk, (kAesBlockSize - content % kAesBlockSize) % kAesBlockSize, false);
  }
  SetSize(chunk, chunk.size() + kHmacSha256Size);
  const Bytes mac = HmacSha256(keys->client.signing, chunk);
  if (mac.size() != kHmacSha256Size) return kBadSecurityChecksFailed;
  chunk.insert(chunk.end(), mac.begin(), mac.end());
  // Encrypts in place after the MAC is appended, so the MAC is encrypted too while the token id
  // stays readable.
  if (Encrypting() && !AesCbc(keys->client, true, std::span(chunk).subspan(headerSize))) return kBadSecurityChecksFailed;
  return kGood;
}

// The frame must not view plain's storage, which is cleared before the frame is read.
StatusCode ChunkSecurity::Unprotect(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain,
                                    const UaLimits& limits) const {
  plain.clear();
  if (!Usable()) return kBadSecurityChecksFailed;
  // With the frame's own size as the limit, a header that announces more bytes than arrived is
  // refused here; one that announces fewer fails the equality check below.
  const FrameScan scan = ScanFrame(frame, static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), 0xFFFFFFFFu)));
  if (scan.status != kGood) return scan.status;
  if (!scan.complete || scan.header.messageSize != frame.size()) return kBadDecodingError;
  StatusCode status = kBadTcpMessageTypeInvalid;
  if (scan.header.kind == MessageKind::OpenChannel) {
    status = UnprotectAsymmetric(frame, plain, limits);
  } else if (scan.header.kind == MessageKind::Message || scan.header.kind == MessageKind::CloseChannel) {
    status = UnprotectSymmetric(frame, plain);
  }
  if (status != kGood) plain.clear();
  return status;
}

StatusCode ChunkSecurity::UnprotectAsymmetric(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain,
                                              const UaLimits& limits) const {
  UaDecoder d(frame.subspan(kMessageHeaderSize), limits);
  std::uint32_t channelId = 0;
  AsymmetricSecurityHeader header;
  UaRead(d, channelId);
  UaRead(d, header);
  if (!d.Ok()) return d.Status();
  if (header.securityPolicyUri != m_header.securityPolicyUri) return kBadSecurityPolicyRejected;
  // The constructor always sets these bytes, so the optional can be dereferenced.
  const Bytes ownThumbprint = Sha1(AsBytes(*m_header.senderCertificate.bytes));
  const std::string sender = header.senderCertificate.bytes.value_or("");
  const std::string receiver = header.receiverCertificateThumbprint.bytes.value_or("");
  if (!ChainStartsWith(AsBytes(sender), m_peerCertificate) ||
      !std::ranges::equal(AsBytes(receiver), ownThumbprint)) {
    return kBadCertificateInvalid;
  }
  const std::size_t headerSize = kMessageHeaderSize + d.Position();
  Bytes decrypted;
  // The length check keeps the signature split below from reaching back into the header.
  if (!AsymmetricDecrypt(m_policy, m_ownKey.get(), frame.subspan(headerSize), decrypted) ||
      decrypted.size() < m_peerKeyBytes) {
    return kBadSecurityChecksFailed;
  }
  plain.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headerSize));
  plain.insert(plain.end(), decrypted.begin(), decrypted.end());
  const std::size_t signedSize = plain.size() - m_peerKeyBytes;
  if (!AsymmetricVerify(m_policy, m_peerKey.get(), std::span(plain).first(signedSize),
                        std::span(plain).subspan(signedSize))) {
    return kBadSecurityChecksFailed;
  }
  // The sender encrypted to our key, so our key size decides on the second size byte, where
  // ProtectAsymmetric looks at the peer's.
  const std::size_t padding = PaddingLength(std::span(plain).first(signedSize), headerSize, m_ownKeyBytes > kExtraPaddingFrom);
  if (padding == 0) return kBadSecurityChecksFailed;
  plain.resize(signedSize - padding);
  // ChunkAssembler::Add requires the header's size to equal the frame's length, which has just
  // shrunk.
  SetSize(plain, plain.size());
  return kGood;
}

StatusCode ChunkSecurity::UnprotectSymmetric(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& plain) const {
  // Guarantees that the token id can be read and that the MAC can be split off.
  if (frame.size() < kSymmetricHeaderSize + kSequenceHeaderSize + kHmacSha256Size) return kBadSecurityChecksFailed;
  const TokenKeys* keys = FindToken(static_cast<std::uint32_t>(GetLittleEndian(frame.data() + kMessageHeaderSize + 4, 4)));
  if (keys == nullptr) return kBadSecurityChecksFailed;
  plain.assign(frame.begin(), frame.end());
  if (Encrypting() && !AesCbc(keys->server, false, std::span(plain).subspan(kSymmetricHeaderSize))) {
    return kBadSecurityChecksFailed;
  }
  const std::size_t signedSize = plain.size() - kHmacSha256Size;
  const Bytes mac = HmacSha256(keys->server.signing, std::span(plain).first(signedSize));
  // The length is tested first so that the constant-time comparison reads only bytes that exist.
  if (mac.size() != kHmacSha256Size || CRYPTO_memcmp(mac.data(), plain.data() + signedSize, kHmacSha256Size) != 0) {
    return kBadSecurityChecksFailed;
  }
  std::size_t padding = 0;
  if (Encrypting()) {
    padding = PaddingLength(std::span(plain).first(signedSize), kSymmetricHeaderSize, false);
    if (padding == 0) return kBadSecurityChecksFailed;
  }
  plain.resize(signedSize - padding);
  SetSize(plain, plain.size());
  return kGood;
}

bool ChunkSecurity::SetTokenKeys(std::uint32_t tokenId, std::span<const std::uint8_t> clientNonce,
                                 std::span<const std::uint8_t> serverNonce) {
  if (serverNonce.size() != m_policy.nonceLength || clientNonce.size() != m_policy.nonceLength) return false;
  // The same nonces in opposite order give the two directions' keys. Protect uses `client` and
  // Unprotect `server`, so a server twin passes the nonces the other way round.
  TokenKeys keys{tokenId, DeriveKeys(m_policy, serverNonce, clientNonce), DeriveKeys(m_policy, clientNonce, serverNonce)};
  // Returning before the push leaves the stored tokens untouched.
  if (keys.client.iv.empty() || keys.server.iv.empty()) return false;
  m_tokens.push_back(std::move(keys));
  while (m_tokens.size() > 2) m_tokens.pop_front();
  return true;
}

// The pointer is good until SetTokenKeys drops its entry.
const ChunkSecurity::TokenKeys* ChunkSecurity::FindToken(std::uint32_t tokenId) const {
  for (const TokenKeys& keys : m_tokens) {
    if (keys.tokenId == tokenId) return &keys;
  }
  return nullptr;
}

}  // namespace zorvik::opcua
