/*
 * Carries out the cryptography of the secured policies on top of OpenSSL: RSA signatures and
 * encryption, key derivation, AES, HMAC and application certificates. A row of the policy table
 * steers the RSA and key functions, which take from it the padding, the digest and the key
 * lengths. On the symmetric path DeriveKeys turns a secret and a seed into the keys that AesCbc
 * uses; on the asymmetric path a parsed certificate yields the public key for verifying and
 * encrypting. Failures come back as false, null or an empty result, so callers must check before
 * they use the output.
 */
#include "platform/opcua/ua_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

namespace zorvik::opcua {
namespace {

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// The rows are filled by position, so they must follow the field order of UaSecurityPolicy; two
// lengths swapped would still compile. The table has static storage, which lets pointers and spans
// into it be handed out.
constexpr std::array<UaSecurityPolicy, 3> kPolicies{{
    {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     AsymmetricPadding::OaepSha1, AsymmetricSignature::Pkcs1Sha256, 32, 16, 32, kRsaSha256, kRsaOaep},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", AsymmetricPadding::OaepSha1,
     AsymmetricSignature::Pkcs1Sha256, 32, 32, 32, kRsaSha256, kRsaOaep},
    {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     AsymmetricPadding::OaepSha256, AsymmetricSignature::PssSha256, 32, 32, 32, kRsaPssSha256, kRsaOaepSha256},
}};

// These deleters let the functions below return early on a failed step without leaking the OpenSSL
// context.
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree>;
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Sets the same digest for OAEP and for its mask function, since a peer that uses another one for
// either cannot decrypt. The context must already be initialised for encryption or decryption,
// because OpenSSL refuses padding settings before that.
bool SetPadding(const UaSecurityPolicy& policy, EVP_PKEY_CTX* context) {
  if (EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) <= 0) return false;
  const EVP_MD* digest = policy.encryption == AsymmetricPadding::OaepSha256 ? EVP_sha256() : EVP_sha1();
  return EVP_PKEY_CTX_set_rsa_oaep_md(context, digest) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(context, digest) > 0;
}

// Signs or verifies with the policy's padding; `context` belongs to the digest context.
bool SetSignaturePadding(const UaSecurityPolicy& policy, EVP_PKEY_CTX* context) {
  if (policy.signature == AsymmetricSignature::Pkcs1Sha256) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
  }
  // The salt is as long as the digest, 32 bytes for SHA-256. Both sides have to agree on this, so
  // it is not left to the library's default.
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) > 0;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject, as it is self-signed. The "hash" key
  // identifier is computed from the subject's public key, so the key must be set before this is
  // called.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

// Matches the full URI or the short name, case included. The policy None is not in the table, so
// it gives null just as an unknown name does.
const UaSecurityPolicy* FindSecurityPolicy(std::string_view uriOrName) {
  for (const UaSecurityPolicy& policy : kPolicies) {
    if (policy.uri == uriOrName || policy.name == uriOrName) return &policy;
  }
  return nullptr;
}

std::span<const UaSecurityPolicy> SecuredPolicies() { return kPolicies; }

// An empty result for a size above zero means that the random generator failed.
Bytes RandomNonce(std::size_t size) {
  Bytes nonce(size);
  if (RAND_bytes(nonce.data(), static_cast<int>(size)) != 1) return {};
  return nonce;
}

Bytes Sha1(std::span<const std::uint8_t> data) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

// Returns the full 32-byte code, or nothing if OpenSSL fails.
Bytes HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes mac(kHmacSha256Size);
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &size) ==
          nullptr ||
      size != kHmacSha256Size) {
    return {};
  }
  return mac;
}

Bytes PSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t size) {
  // The TLS 1.2 PRF with an empty label is P_SHA256 itself.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  if (kdf == nullptr) return {};
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, before the
  // null check.
  EVP_KDF_free(kdf);
  if (context == nullptr) return {};
  char digest[] = "SHA256";
  // The parameter constructors take pointers to non-const data, hence the casts and the local
  // array; the derivation only reads them. A length of 0 makes OpenSSL measure the digest name
  // itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(size);
  const bool done = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  // Wipes what may have been derived and also empties the vector, which is how the caller learns
  // of the failure.
  if (!done) Cleanse(out);
  return out;
}

// The wipe has to come before clear(), which sets the size to 0 but leaves the bytes in memory.
// OPENSSL_cleanse is used because a plain memset before the release could be optimised away.
void Cleanse(Bytes& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Accepts exactly one certificate: d2i_X509 moves `at` past what it parsed, and bytes left over
// give null. For a chain use FirstCertificate.
X509Ptr ParseCertificate(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (certificate && at != der.data() + der.size()) certificate.reset();
  return certificate;
}

Bytes CertificateDer(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  Bytes der(static_cast<std::size_t>(size));
  // The first call only measures. The second writes and moves its pointer to the end, so it gets a
  // copy of the pointer.
  unsigned char* at = der.data();
  i2d_X509(certificate, &at);
  return der;
}

// Returns the bytes of the leading certificate and ignores what follows: of a 900-byte and an
// 1100-byte certificate in a row, the first 900 bytes. Empty if the start does not parse.
Bytes FirstCertificate(std::span<const std::uint8_t> chain) {
  const unsigned char* at = chain.data();
  X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(chain.size())));
  return certificate ? Bytes(chain.data(), at) : Bytes{};
}

// Compares bytes without parsing. An empty certificate is refused, since it would be a prefix of
// every chain.
bool ChainStartsWith(std::span<const std::uint8_t> chain, std::span<const std::uint8_t> certificate) {
  // A DER certificate says its own length, so a whole one as prefix is the first of the chain.
  return !certificate.empty() && chain.size() >= certificate.size() &&
         std::equal(certificate.begin(), certificate.end(), chain.begin());
}

// X509_get_pubkey hands out a reference of its own, so the key may outlive the certificate.
PKey PublicKeyOf(X509* certificate) { return PKey(X509_get_pubkey(certificate)); }

// The size of the modulus, which is also that of one encrypted block: 256 for a 2048-bit key. 0
// stands for a null key or one that is not RSA, and the callers below treat it as failure.
std::size_t RsaKeyBytes(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
  return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

std::size_t PlainBlockSize(const UaSecurityPolicy& policy, std::size_t keyBytes) {
  // OAEP costs two digests and two bytes: 2 * 20 + 2 = 42 with SHA-1, 2 * 32 + 2 = 66 with
  // SHA-256. A 256-byte key thus takes 214 or 190 bytes per block.
  const std::size_t overhead = policy.encryption == AsymmetricPadding::OaepSha256 ? 66 : 42;
  return keyBytes > overhead ? keyBytes - overhead : 0;
}

bool AsymmetricSign(const UaSecurityPolicy& policy, EVP_PKEY* privateKey, std::span<const std::uint8_t> data,
                    Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> digest(EVP_MD_CTX_new());
  // Set by the init call and owned by the digest context, so it must not be freed here.
  EVP_PKEY_CTX* context = nullptr;
  if (!digest || EVP_DigestSignInit(digest.get(), &context, EVP_sha256(), nullptr, privateKey) != 1 ||
      !SetSignaturePadding(policy, context)) {
    return false;
  }
  std::size_t size = 0;
  // With no buffer this gives the largest possible size; the real call may report less, hence the
  // second resize.
  if (EVP_DigestSign(digest.get(), nullptr, &size, data.data(), data.size()) != 1) return false;
  signature.resize(size);
  if (EVP_DigestSign(digest.get(), signature.data(), &size, data.data(), data.size()) != 1) return false;
  signature.resize(size);
  return true;
}

bool AsymmetricVerify(const UaSecurityPolicy& policy, EVP_PKEY* publicKey, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> digest(EVP_MD_CTX_new());
  EVP_PKEY_CTX* context = nullptr;
  if (!digest || EVP_DigestVerifyInit(digest.get(), &context, EVP_sha256(), nullptr, publicKey) != 1 ||
      !SetSignaturePadding(policy, context)) {
    return false;
  }
  // OpenSSL returns 0 for a signature that does not match and may return a negative value for an
  // error; only 1 counts as verified.
  return EVP_DigestVerify(digest.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Encrypts block by block, as RSA takes only a limited input. With a 2048-bit key and SHA-1, 500
// bytes become parts of 214, 214 and 72 and give 768 bytes. Empty input gives empty output and
// true. `cipher` must not be the storage behind `plain`, since it is cleared first.
bool AsymmetricEncrypt(const UaSecurityPolicy& policy, EVP_PKEY* publicKey, std::span<const std::uint8_t> plain,
                       Bytes& cipher) {
  const std::size_t keyBytes = RsaKeyBytes(publicKey);
  const std::size_t block = PlainBlockSize(policy, keyBytes);
  PKeyContext context(EVP_PKEY_CTX_new(publicKey, nullptr));
  // A block size of 0 has to stop here, or the loop below would never advance.
  if (block == 0 || !context || EVP_PKEY_encrypt_init(context.get()) != 1 || !SetPadding(policy, context.get())) {
    return false;
  }
  cipher.clear();
  for (std::size_t offset = 0; offset < plain.size(); offset += block) {
    const std::size_t part = std::min(block, plain.size() - offset);
    const std::size_t at = cipher.size();
    cipher.resize(at + keyBytes);
    std::size_t size = keyBytes;
    if (EVP_PKEY_encrypt(context.get(), cipher.data() + at, &size, plain.data() + offset, part) != 1 ||
        size != keyBytes) {
      return false;
    }
  }
  return true;
}

bool AsymmetricDecrypt(const UaSecurityPolicy& policy, EVP_PKEY* privateKey, std::span<const std::uint8_t> cipher,
                       Bytes& plain) {
  const std::size_t keyBytes = RsaKeyBytes(privateKey);
  PKeyContext context(EVP_PKEY_CTX_new(privateKey, nullptr));
  // The zero test must stay ahead of the remainder, which would otherwise divide by zero.
  if (keyBytes == 0 || cipher.size() % keyBytes != 0 || !context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      !SetPadding(policy, context.get())) {
    return false;
  }
  plain.clear();
  for (std::size_t offset = 0; offset < cipher.size(); offset += keyBytes) {
    const std::size_t at = plain.size();
    // OpenSSL wants room for a whole key length, though the plain text is shorter; the resize
    // after the call cuts it to the real size so that the next block follows directly.
    plain.resize(at + keyBytes);
    std::size_t size = keyBytes;
    if (EVP_PKEY_decrypt(context.get(), plain.data() + at, &size, cipher.data() + offset, keyBytes) != 1) return false;
    plain.resize(at + size);
  }
  return true;
}

// Builds a self-signed certificate for `key`. `notBefore` and `notAfter` are offsets in seconds
// from now, so -3600 means an hour ago. Returns null if a checked step fails.
X509Ptr MakeApplicationCertificate(EVP_PKEY* key, const std::string& commonName, const std::string& applicationUri,
                                   const std::string& hostName, long notBefore, long notAfter) {
  X509Ptr certificate(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) return nullptr;
  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
  // With the top bit clear, the serial number fits in 16 bytes of DER without an extra leading
  // zero.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
  // This points into the certificate and is not freed; the entries added below change the subject
  // in place.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostName.c_str()), -1,
                             -1, 0);
  if (X509_set_issuer_name(certificate.get(), name) != 1 || X509_set_pubkey(certificate.get(), key) != 1) return nullptr;
  const bool extended =
      AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(certificate.get(), NID_key_usage,
                   "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
      AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
      AddExtension(certificate.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(certificate.get(), NID_subject_alt_name, "URI:" + applicationUri + ",DNS:" + hostName);
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, so success is any positive value.
  if (!extended || X509_sign(certificate.get(), key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

// Cuts one derived stream into signing key, encrypting key and IV, in that order. With two 32-byte
// keys that is 80 bytes: 0 to 31, 32 to 63 and 64 to 79. On failure all three parts are empty, and
// AesCbc refuses such keys.
SymmetricKeys DeriveKeys(const UaSecurityPolicy& policy, std::span<const std::uint8_t> secret,
                         std::span<const std::uint8_t> seed) {
  Bytes material = PSha256(secret, seed, policy.signingKeyLength + policy.encryptingKeyLength + kAesBlockSize);
  if (material.empty()) return {};
  const auto signingEnd = material.begin() + static_cast<std::ptrdiff_t>(policy.signingKeyLength);
  const auto encryptingEnd = signingEnd + static_cast<std::ptrdiff_t>(policy.encryptingKeyLength);
  SymmetricKeys keys{Bytes(material.begin(), signingEnd), Bytes(signingEnd, encryptingEnd),
                     Bytes(encryptingEnd, material.end())};
  // The keys are copies, so the joint buffer is wiped before it is released.
  Cleanse(material);
  return keys;
}

// Works in place and keeps the length, so the caller does the padding and passes whole 16-byte
// blocks. The key's length picks AES-128 or AES-256. Each call starts again from keys.iv; nothing
// is chained from one call to the next. After a false result `data` may already be partly changed.
bool AesCbc(const SymmetricKeys& keys, bool encrypt, std::span<std::uint8_t> data) {
  const EVP_CIPHER* cipher = keys.encrypting.size() == 16   ? EVP_aes_128_cbc()
                             : keys.encrypting.size() == 32 ? EVP_aes_256_cbc()
                                                            : nullptr;
  if (cipher == nullptr || keys.iv.size() != kAesBlockSize || data.size() % kAesBlockSize != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, keys.encrypting.data(), keys.iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    return false;
  }
  int size = 0;
  if (EVP_CipherUpdate(context.get(), data.data(), &size, data.data(), static_cast<int>(data.size())) != 1) return false;
  int last = 0;
  // With padding off the final step adds no bytes; the sum confirms that the whole input was
  // processed.
  return EVP_CipherFinal_ex(context.get(), data.data() + size, &last) == 1 &&
         static_cast<std::size_t>(size + last) == data.size();
}

}  // namespace zorvik::opcua
