// The cryptography of the secured channels, all of it through OpenSSL: the security policies
// this stack speaks, RSA signatures and encryption block by block, the symmetric keys derived
// with P_SHA256, AES-CBC without padding and HMAC-SHA256.
//
// Contract:
// - Every function reports failure (a malformed key, a wrong length, a bad signature) by its
//   result and never throws or aborts; nothing here logs, since the inputs may be secrets.
// - Nonces come from the system's random source; a source that fails gives an empty nonce.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::opcua {

using Bytes = std::vector<std::uint8_t>;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class AsymmetricPadding { OaepSha1, OaepSha256 };
enum class AsymmetricSignature { Pkcs1Sha256, PssSha256 };

struct UaSecurityPolicy {
  std::string_view name;
  std::string_view uri;
  AsymmetricPadding encryption;
  AsymmetricSignature signature;
  std::size_t signingKeyLength;
  std::size_t encryptingKeyLength;
  std::size_t nonceLength;
  // What a signature or an encrypted user password names as its algorithm.
  std::string_view signatureAlgorithmUri;
  std::string_view encryptionAlgorithmUri;
};

constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kHmacSha256Size = 32;

// The secured policies, strongest last; null for None or an unknown URI or name.
const UaSecurityPolicy* FindSecurityPolicy(std::string_view uriOrName);
std::span<const UaSecurityPolicy> SecuredPolicies();

Bytes RandomNonce(std::size_t size);
Bytes Sha1(std::span<const std::uint8_t> data);
Bytes HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// P_SHA256(secret, seed) cut to `size` bytes; empty when the library refuses.
Bytes PSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t size);

// A DER certificate; null when it does not parse or has bytes after its end.
X509Ptr ParseCertificate(std::span<const std::uint8_t> der);
Bytes CertificateDer(X509* certificate);
// True when `chain` (a certificate followed by its issuers, as servers send it) starts with
// exactly `certificate`.
// The first certificate of a chain, DER; empty when it does not parse.
Bytes FirstCertificate(std::span<const std::uint8_t> chain);
bool ChainStartsWith(std::span<const std::uint8_t> chain, std::span<const std::uint8_t> certificate);
PKey PublicKeyOf(X509* certificate);
// A self-signed application certificate for `key` (SHA-256), valid from `notBefore` to
// `notAfter` seconds from now, with the URI and the host name in subjectAltName.
X509Ptr MakeApplicationCertificate(EVP_PKEY* key, const std::string& commonName, const std::string& applicationUri,
                                   const std::string& hostName, long notBefore, long notAfter);
// The RSA key size in bytes; 0 for a key that is not RSA.
std::size_t RsaKeyBytes(EVP_PKEY* key);

// Plain bytes per RSA block for the policy's padding, with a key of `keyBytes`.
std::size_t PlainBlockSize(const UaSecurityPolicy& policy, std::size_t keyBytes);
bool AsymmetricSign(const UaSecurityPolicy& policy, EVP_PKEY* privateKey, std::span<const std::uint8_t> data,
                    Bytes& signature);
bool AsymmetricVerify(const UaSecurityPolicy& policy, EVP_PKEY* publicKey, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature);
// Block by block; `plain` need not fill the last block.
bool AsymmetricEncrypt(const UaSecurityPolicy& policy, EVP_PKEY* publicKey, std::span<const std::uint8_t> plain,
                       Bytes& cipher);
bool AsymmetricDecrypt(const UaSecurityPolicy& policy, EVP_PKEY* privateKey, std::span<const std::uint8_t> cipher,
                       Bytes& plain);

// Overwrites a secret where it lies, in a way the compiler may not leave out, and empties it.
void Cleanse(Bytes& secret);

// Wiped when they end.
struct SymmetricKeys {
  Bytes signing;
  Bytes encrypting;
  Bytes iv;
  ~SymmetricKeys() {
    Cleanse(signing);
    Cleanse(encrypting);
    Cleanse(iv);
  }
};
// The keys one side signs and encrypts with: P_SHA256(secret, seed) split in that order.
SymmetricKeys DeriveKeys(const UaSecurityPolicy& policy, std::span<const std::uint8_t> secret,
                         std::span<const std::uint8_t> seed);
// AES-CBC over whole blocks, in place.
bool AesCbc(const SymmetricKeys& keys, bool encrypt, std::span<std::uint8_t> data);

}  // namespace zorvik::opcua
