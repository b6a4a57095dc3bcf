/*
 * Encrypts buffers, texts and file headers with AES keyed from text, and derives such key texts
 * with MD5. Key text is folded into bytes, the bytes key the AES contexts, and the buffer methods
 * add or check a length trailer unless the cipher is raw; the hex methods build on those. A cipher
 * holds two keys: key_text_, the lasting one, and key_in_use_, which the header methods switch for
 * a while and then restore. SetMode must follow a change of key_text_ made by a header, because it
 * sets the working key from it.
 */
#include "util/data_protection_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/byte_buffer_hex.h"
#include "util/data_protection_settings.h"
#include "util/diagnostic_log.h"
#include "util/little_endian.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::size_t kTagSize = 16;
// The tag takes bytes 0 to 15, field A starts at 16, and field B follows at 16 + 2 * 256 = 528.
constexpr std::size_t kFieldAOffset = kTagSize;
constexpr std::size_t kFieldBOffset = kFieldAOffset + 2 * CDataProtectionCipher::kFieldChars;

// {559E68B0-427F-4f11-BF9E-EEA51288F2AE} and {BBD31F35-EF7A-45DF-92DF-BEFF33C2AFC7} in their
// binary layout.
constexpr std::array<std::uint8_t, kTagSize> kTagFormat1 = {
    0xB0, 0x68, 0x9E, 0x55, 0x7F, 0x42, 0x11, 0x4F, 0xBF, 0x9E, 0xEE, 0xA5, 0x12, 0x88, 0xF2, 0xAE};
constexpr std::array<std::uint8_t, kTagSize> kTagFormat2 = {
    0x35, 0x1F, 0xD3, 0xBB, 0x7A, 0xEF, 0xDF, 0x45, 0x92, 0xDF, 0xBE, 0xFF, 0x33, 0xC2, 0xAF, 0xC7};

// Writes the low byte first by shifting, so the bytes do not depend on the host's byte order.
void AppendUtf16Le(std::vector<std::uint8_t>& bytes, std::u16string_view text) {
  for (char16_t ch : text) {
    bytes.push_back(static_cast<std::uint8_t>(ch & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
}

// A field: up to 256 UTF-16LE characters, zero-terminated unless full.
std::u16string ReadField(const std::uint8_t* field) {
  // There is no length check here: the caller must have made sure that the whole field is present.
  std::u16string text;
  for (std::size_t i = 0; i < CDataProtectionCipher::kFieldChars; ++i) {
    const auto ch = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
    if (ch == 0) break;
    text.push_back(ch);
  }
  return text;
}

// Demands room for the terminator, so the longest text is 255 characters, although ReadField also
// accepts a full field of 256.
bool WriteField(std::uint8_t* field, std::u16string_view text) {
  if (text.size() + 1 > CDataProtectionCipher::kFieldChars) return false;
  // Clearing the whole field supplies the terminator and removes the rest of a longer earlier
  // text.
  std::memset(field, 0, 2 * CDataProtectionCipher::kFieldChars);
  for (std::size_t i = 0; i < text.size(); ++i) {
    field[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    field[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return true;
}

}  // namespace

// --- CAesCipher --------------------------------------------------------------------------

struct CAesCipher::Contexts {
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> encrypt{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, Free> decrypt{EVP_CIPHER_CTX_new()};
  // The key the contexts hold: a protected file sets the same key several times on opening.
  std::array<std::uint8_t, 32> key{};
  std::size_t keyLength = 0;
  // OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimized
  // away.
  ~Contexts() { OPENSSL_cleanse(key.data(), key.size()); }
};

CAesCipher::CAesCipher() : contexts_(std::make_unique<Contexts>()) {
  // Checked once here, so that later methods can use both contexts without a null test.
  if (!contexts_->encrypt || !contexts_->decrypt) throw std::bad_alloc();
}

// Defined where Contexts is complete, since unique_ptr needs the full type to delete it.
CAesCipher::~CAesCipher() = default;

namespace {

// The cipher fetched from the provider once for the process: a key set up with the built-in
// cipher object fetches it again each time, which costs more than reading a small file.
const EVP_CIPHER* FetchedAesEcb(std::size_t keyBytes) {
  struct Fetched {
    EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
    EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  };
  // A local static is initialized once even when threads arrive together. A failed fetch is
  // remembered as null too, and MakeKey reports it on each call for that key size.
  static const Fetched fetched;
  switch (keyBytes) {
    case 16: return fetched.aes128;
    case 24: return fetched.aes192;
    case 32: return fetched.aes256;
    default: throw std::invalid_argument("AES key length must be 16, 24 or 32 bytes");
  }
}

}  // namespace

// Prepares both directions for one key. The key may have 16, 24 or 32 bytes, and the size picks
// the cipher.
void CAesCipher::MakeKey(std::span<const std::uint8_t> key, std::size_t blockLength) {
  if (blockLength != kBlockLength)
    throw std::invalid_argument("AES block length must be 16 bytes");
  const EVP_CIPHER* cipher = FetchedAesEcb(key.size());
  if (cipher == nullptr) throw std::runtime_error("AES is not available");
  // Electronic code book over whole blocks carries nothing from one call to the next, so
  // contexts holding this key already are as good as new ones.
  if (key_set_ && key.size() == contexts_->keyLength &&
      std::equal(key.begin(), key.end(), contexts_->key.begin()))
    return;
  // Cleared before the contexts are touched: if the second setup fails, one context holds the new
  // key and the other the old, and Run must refuse both. It is set again only after everything
  // succeeded.
  key_set_ = false;
  if (EVP_EncryptInit_ex(contexts_->encrypt.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts_->decrypt.get(), cipher, nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("AES key setup failed");
  // Run makes no final call. With padding on, decryption would hold back the last block and the
  // byte count would fall short of n.
  EVP_CIPHER_CTX_set_padding(contexts_->encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(contexts_->decrypt.get(), 0);
  std::copy(key.begin(), key.end(), contexts_->key.begin());
  contexts_->keyLength = key.size();
  key_set_ = true;
}

void CAesCipher::Run(bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (!key_set_) throw std::logic_error("AES used without a key");
  // OpenSSL takes the length as an int, so n must fit one; the block subtracted leaves some
  // margin.
  if (n == 0 || n % kBlockLength != 0 || n > static_cast<std::size_t>(INT_MAX) - kBlockLength)
    throw std::invalid_argument("AES length must be a positive multiple of 16 bytes");
  EVP_CIPHER_CTX* ctx = encrypt ? contexts_->encrypt.get() : contexts_->decrypt.get();
  int written = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(n))
                         : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(n));
  // Whole blocks without padding come out at once, so a count other than n means failure.
  if (ok != 1 || written != static_cast<int>(n)) throw std::runtime_error("AES failed");
}

void CAesCipher::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) {
  Run(true, in, out, kBlockLength);
}

void CAesCipher::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) {
  Run(false, in, out, kBlockLength);
}

void CAesCipher::Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  Run(true, in, out, n);
}

void CAesCipher::Decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  Run(false, in, out, n);
}

// --- CMd5Digest --------------------------------------------------------------------------

struct CMd5Digest::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

CMd5Digest::CMd5Digest() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 setup failed");
}

CMd5Digest::~CMd5Digest() = default;

// Hashes the text as UTF-16LE without a terminator or separator: updating with "ab" and then "c"
// gives the same digest as "abc".
void CMd5Digest::Update(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  AppendUtf16Le(bytes, text);
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("MD5 failed");
}

// Finishing uses up the state, so the same condition starts it afresh and the object can take the
// next text.
std::u16string CMd5Digest::HexDigest() {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 || length != 16 ||
      EVP_DigestInit_ex(context_->md.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return BytesToHex(digest, true);
}

// --- CDataProtectionCipher -----------------------------------------------------------------

CDataProtectionCipher::CDataProtectionCipher(std::u16string_view keyText, bool raw) : raw_(raw) {
  // The key comes before the mode, because SetMode builds the working key from key_text_.
  if (!SetKey(nullptr, keyText))
    throw std::invalid_argument("Data Protection key text longer than 512 characters");
  SetMode(2);
}

// Splits each unit into its low and high byte and drops the zero ones: U+0041 gives 0x41 alone,
// U+0416 gives 0x16, 0x04. Folding a result again changes nothing, so a text that is already
// folded can be passed back as a key.
std::u16string CDataProtectionCipher::KeyBytesText(std::u16string_view text) {
  std::u16string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t ch : text) {
    if (ch & 0xFF) bytes.push_back(static_cast<char16_t>(ch & 0xFF));
    if (ch >> 8) bytes.push_back(static_cast<char16_t>(ch >> 8));
  }
  return bytes;
}

bool CDataProtectionCipher::ApplyKey(std::u16string_view text) {
  if (text.size() > kMaxKeyLength) return false;
  std::u16string key_bytes = KeyBytesText(text);
  // Checked again after folding, which can double the length: 300 characters with two nonzero
  // bytes each make 600.
  if (key_bytes.size() > kMaxKeyLength) return false;
  // The first 16 folded bytes form the AES key; a shorter text leaves zeros at the end.
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size() && i < key_bytes.size(); ++i)
    key[i] = static_cast<std::uint8_t>(key_bytes[i]);
  aes_.MakeKey(key);
  // Noted only after MakeKey succeeded, so it names the key the contexts hold.
  key_in_use_ = std::move(key_bytes);
  return true;
}

// Replaces both the lasting and the working key. `previous` receives the working key from before,
// in folded form; a refused text empties it and leaves both keys as they were.
bool CDataProtectionCipher::SetKey(std::u16string* previous, std::u16string_view keyText) {
  std::u16string noted = key_in_use_;
  if (!ApplyKey(keyText)) {
    if (previous) previous->clear();
    return false;
  }
  if (previous) *previous = std::move(noted);
  key_text_ = key_in_use_;
  return true;
}

// Changes the working key only. key_text_ stays, which lets the header methods use another key and
// then return.
bool CDataProtectionCipher::SetKeyText(std::u16string_view text) { return ApplyKey(text); }

// Starts a new header with only the tag filled in and sets the working key: key_text_ itself for
// format 1 or when derive_ is off, otherwise the key derived from it. Formats other than 1 get the
// tag of format 2.
int CDataProtectionCipher::SetMode(int format) {
  format_ = format;
  header_.fill(0);
  const auto& tag = format == 1 ? kTagFormat1 : kTagFormat2;
  std::copy(tag.begin(), tag.end(), header_.begin());
  if (format != 1 && derive_) {
    // The derived key is kept and made again only when the settings or the key text differ from
    // those it came from.
    if (auto settings = GetDataProtectionSettings(); settings != derived_settings_ || derived_from_ != key_text_) {
      derived_key_ = DeriveProtectionKey(key_text_);
      derived_from_ = key_text_;
      derived_settings_ = std::move(settings);
    }
    SetKeyText(derived_key_);
  } else
    SetKeyText(key_text_);
  return 1;
}

// Returns the number of bytes written, or a negative error. Unless raw, the data is filled with
// zeros to whole blocks whose last 4 bytes hold the original length. 12 bytes fit one block of 16;
// 13 leave only 3 for the length, so they take 32. Empty input writes nothing, not even a trailer.
int CDataProtectionCipher::EncryptBuffer(std::span<const std::uint8_t> source,
                                         std::span<std::uint8_t> destination) {
  const std::size_t n = source.size();
  if (raw_ && n % kBlockSize != 0) return kErrorTooSmall;
  if (n == 0) return 0;
  if (n > static_cast<std::size_t>(INT_MAX) - 2 * kBlockSize) return kErrorLength;
  std::size_t total = n;
  // Working on a copy leaves the source unchanged and lets the destination be the same memory.
  std::vector<std::uint8_t> plain(source.begin(), source.end());
  if (!raw_) {
    total = (n + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (total - n < 4) total += kBlockSize;
    plain.resize(total, 0);
    const auto count = static_cast<std::uint32_t>(n);
    PutLittleEndian(plain.data() + total - 4, count, 4);
  }
  if (destination.size() < total) return kErrorLength;
  aes_.Encrypt(plain.data(), destination.data(), total);
  return static_cast<int>(total);
}

// Reverses EncryptBuffer. In raw mode the destination needs room for all n bytes; otherwise the
// trailer gives the length, and only that many bytes need room.
int CDataProtectionCipher::DecryptBuffer(std::span<const std::uint8_t> source,
                                         std::span<std::uint8_t> destination) {
  const std::size_t n = source.size();
  if (n == 0) return 0;
  if (n % kBlockSize != 0 || n > static_cast<std::size_t>(INT_MAX) - kBlockSize)
    return kErrorLength;
  if (raw_) {
    if (destination.size() < n) return kErrorLength;
    aes_.Decrypt(source.data(), destination.data(), n);
    return static_cast<int>(n);
  }
  std::vector<std::uint8_t> plain(n);
  aes_.Decrypt(source.data(), plain.data(), n);
  const auto length = static_cast<std::int32_t>(GetLittleEndian(plain.data() + n - 4, 4));
  // The trailer is read as signed, so a set top bit counts as negative. For n = 32 the lengths 0
  // to 28 pass; more would run into the trailer itself.
  if (length < 0 || static_cast<std::size_t>(length) > n - 4) return kErrorTrailer;
  if (static_cast<std::size_t>(length) > destination.size()) return kErrorTooSmall;
  std::copy_n(plain.begin(), length, destination.begin());
  return length;
}

// Encrypts the text with a zero terminator, which TryDecryptHexText expects. If EncryptBuffer
// refuses, as in raw mode when the bytes do not fill whole blocks, the text comes back
// unencrypted.
std::u16string CDataProtectionCipher::EncryptTextToHex(std::u16string_view text) {
  std::vector<std::uint8_t> plain;
  plain.reserve(text.size() * 2 + 2);
  AppendUtf16Le(plain, text);
  plain.push_back(0);
  plain.push_back(0);
  // Padding and trailer add less than two blocks, so this is always enough.
  std::vector<std::uint8_t> cipher(plain.size() + 2 * kBlockSize);
  const int result = EncryptBuffer(plain, cipher);
  if (result < 0) return std::u16string(text);
  cipher.resize(static_cast<std::size_t>(result));
  return BytesToHex(cipher);
}

// Returns the decrypted byte count with the terminator, not the text's length: "ab" gives 6. A
// negative result leaves `text` untouched.
int CDataProtectionCipher::TryDecryptHexText(std::u16string_view hex, std::u16string& text) {
  std::vector<std::uint8_t> cipher;
  if (!HexToBytes(hex, cipher)) return kErrorNotHex;
  std::vector<std::uint8_t> plain(cipher.size());
  const int result = DecryptBuffer(cipher, plain);
  if (result < 0) return result;
  if (result < 2) return kErrorShortText;
  // The last code unit is the terminator the writer put in, whatever it holds now.
  const std::size_t units = static_cast<std::size_t>(result) / 2 - 1;
  text.clear();
  for (std::size_t i = 0; i < units; ++i) {
    const auto ch = static_cast<char16_t>(plain[2 * i] | plain[2 * i + 1] << 8);
    if (ch == 0) break;
    text.push_back(ch);
  }
  return result;
}

// Text that cannot be decrypted is returned as it came.
std::u16string CDataProtectionCipher::DecryptHexText(std::u16string_view hex) {
  std::u16string text;
  return TryDecryptHexText(hex, text) < 0 ? std::u16string(hex) : text;
}

std::u16string CDataProtectionCipher::EncryptBytesToHex(std::span<const std::uint8_t> bytes) {
  // Unless raw, the bytes are written as hex text, which is then encrypted and written as hex
  // again; DecryptHexToBytes undoes both layers.
  if (!raw_) return EncryptTextToHex(BytesToHex(bytes));
  std::vector<std::uint8_t> cipher(bytes.size());
  // Raw encryption keeps the length, so another result is an error code, answered with an empty
  // text.
  if (EncryptBuffer(bytes, cipher) != static_cast<int>(bytes.size())) return {};
  return BytesToHex(cipher);
}

int CDataProtectionCipher::DecryptHexToBytes(std::span<std::uint8_t> destination,
                                             std::u16string_view hex) {
  std::vector<std::uint8_t> bytes;
  if (raw_) {
    if (!HexToBytes(hex, bytes)) return kErrorNotHex;
    return DecryptBuffer(bytes, destination);
  }
  std::u16string inner;
  const int result = TryDecryptHexText(hex, inner);
  if (result < 0) return result;
  if (!HexToBytes(inner, bytes)) return kErrorNotHex;
  // Copies what fits, while the return value is the full length. A result above the destination's
  // size tells the caller that the copy was cut.
  std::copy_n(bytes.begin(), std::min(bytes.size(), destination.size()), destination.begin());
  return static_cast<int>(bytes.size());
}

// Compares only the first 16 bytes; a short header and an unknown tag both give -1.
int CDataProtectionCipher::FormatFromTag(std::span<const std::uint8_t> header) {
  if (header.size() < kTagSize) return -1;
  if (std::equal(kTagFormat1.begin(), kTagFormat1.end(), header.begin())) return 1;
  if (std::equal(kTagFormat2.begin(), kTagFormat2.end(), header.begin())) return 2;
  return -1;
}

// Reads the password from field A through a cipher of its own, so no other cipher's key changes.
// Field B is not compared here; CheckHeader does that.
std::optional<std::u16string> CDataProtectionCipher::PasswordFromHeader(
    std::span<const std::uint8_t> header) {
  const int format = FormatFromTag(header);
  if (format < 0 || header.size() < kHeaderSize) return std::nullopt;
  CDataProtectionCipher cipher(u"", false);
  // Set after construction, because the constructor ends in SetMode, which sets the working key
  // itself.
  cipher.SetKeyText(GetKeyText1(format));
  std::u16string password;
  if (cipher.TryDecryptHexText(ReadField(header.data() + kFieldAOffset), password) < 0)
    return std::nullopt;
  return password;
}

// Format 1 uses the configured text directly, any other format the text derived from it;
// GetKeyText2 follows the same rule.
std::u16string CDataProtectionCipher::GetKeyText1(int format) {
  const auto settings = GetDataProtectionSettings();
  return format == 1 ? settings->keyText1 : DeriveProtectionKey(settings->keyText1);
}

std::u16string CDataProtectionCipher::GetKeyText2(int format) {
  const auto settings = GetDataProtectionSettings();
  return format == 1 ? settings->keyText2 : DeriveProtectionKey(settings->keyText2);
}

// Builds a salt and returns the MD5 of prefix, text and salt, in that order, as 32 hex digits.
// Used as a key text, the digits count as characters, not as the values they spell.
std::u16string CDataProtectionCipher::DeriveProtectionKey(std::u16string_view text) {
  const auto settings = GetDataProtectionSettings();
  std::u16string salt = settings->saltBase;
  // Even steps copy from one source, odd steps from the other: with salt positions 3, 5 and source
  // positions 1, 0, salt[3] takes even[1] and salt[5] takes odd[0]. Positions past the end are
  // skipped. sourcePositions needs at least as many entries as saltPositions.
  for (std::size_t step = 0; step < settings->saltPositions.size(); ++step) {
    const std::u16string& source = step % 2 == 0 ? settings->saltSourceEven : settings->saltSourceOdd;
    const std::size_t to = settings->saltPositions[step];
    const std::size_t from = settings->sourcePositions[step];
    if (to < salt.size() && from < source.size()) salt[to] = source[from];
  }
  CMd5Digest digest;
  digest.Update(settings->digestPrefix);
  digest.Update(text);
  digest.Update(salt);
  return digest.HexDigest();
}

// Field B must decrypt to `expected` under this cipher's key_text_, and field A yields the
// password under fieldAKey. Success makes the password the new key_text_ but leaves the working
// key alone, so the caller must call SetMode. Failure changes neither key.
bool CDataProtectionCipher::CheckHeader(const Header& header, std::u16string_view expected,
                                        std::u16string_view fieldAKey) {
  const std::u16string noted = key_in_use_;
  std::u16string check;
  std::u16string password;
  SetKeyText(key_text_);
  const bool check_read = TryDecryptHexText(ReadField(header.data() + kFieldBOffset), check) >= 0;
  SetKeyText(fieldAKey);
  const bool password_read =
      TryDecryptHexText(ReadField(header.data() + kFieldAOffset), password) >= 0;
  // Restored before the results are judged, so that both outcomes leave the same working key.
  SetKeyText(noted);
  if (!check_read || !password_read || check != expected) return false;
  key_text_ = std::move(password);
  return true;
}

// Reads into a local buffer. On success header_ holds only the tag that SetMode writes, with both
// fields zero. On failure the file stays past the bytes already read.
bool CDataProtectionCipher::ReadHeader(CKELStdioFile& file) {
  Header work{};
  if (file.Read(work.data(), work.size()) != work.size()) return false;
  switch (FormatFromTag(work)) {
    case 2:
      if (!CheckHeader(work, GetKeyText2(2), GetKeyText1(2))) return false;
      // Must follow CheckHeader, which has just replaced the key_text_ that SetMode works from.
      SetMode(2);
      return true;
    case 1:
      if (!CheckHeader(work, GetKeyText2(1), GetKeyText1(1))) return false;
      SetMode(1);
      return true;
    default:
      return false;
  }
}

// Mirrors CheckHeader: field B holds key text 2 encrypted under key_text_, field A holds key_text_
// encrypted under key text 1. The header is written as format 2 whatever format_ says.
bool CDataProtectionCipher::WriteHeader(CKELStdioFile& file) {
  const std::u16string noted = key_in_use_;
  SetKeyText(key_text_);
  const std::u16string field_b = EncryptTextToHex(GetKeyText2(2));
  SetKeyText(GetKeyText1(2));
  const std::u16string field_a = EncryptTextToHex(key_text_);
  SetKeyText(noted);
  std::copy(kTagFormat2.begin(), kTagFormat2.end(), header_.begin());
  // For a cipher that is not raw, 53 characters with terminator make 108 bytes, with the trailer
  // 112, so 224 hex digits. At 54 the trailer no longer fits, and 128 bytes make 256 digits, one
  // too many with the terminator.
  if (!WriteField(header_.data() + kFieldAOffset, field_a) ||
      !WriteField(header_.data() + kFieldBOffset, field_b)) {
    LogLine(LogLevel::Error, u"Protected file header not written: the password is longer than "
                             u"53 characters");
    return false;
  }
  try {
    file.Write(header_.data(), header_.size());
  } catch (const std::system_error& e) {
    // A failed write becomes a log line and false; exceptions of other types pass through to the
    // caller.
    LogLine(LogLevel::Error, u"Protected file header not written: " + Utf8ToUtf16(e.what()));
    return false;
  }
  return true;
}

}  // namespace zorvik
