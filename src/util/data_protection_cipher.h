// The Data Protection cipher: AES-128 in electronic code book mode over a zero-padded
// plaintext with a length trailer, hexadecimal text as the stored form, two format variants
// that differ in their key forms, and a key derivation through MD5. It enciphers the lines
// and the password fields of protected files and stored passwords of other subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

class CKELStdioFile;
struct DataProtectionSettings;

// AES (FIPS-197), each block enciphered on its own. Errors throw: std::invalid_argument for
// a key length other than 16, 24 or 32, a block length other than 16 (the only AES block)
// or a length that is 0 or not whole blocks; std::logic_error when no key is set.
class CAesCipher {
 public:
  static constexpr std::size_t kBlockLength = 16;

  CAesCipher();
  ~CAesCipher();
  CAesCipher(const CAesCipher&) = delete;
  CAesCipher& operator=(const CAesCipher&) = delete;

  void MakeKey(std::span<const std::uint8_t> key, std::size_t blockLength = kBlockLength);
  bool HasKey() const { return key_set_; }
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out);
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out);
  // n bytes, a multiple of the block length; in and out may be the same memory.
  void Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
  void Decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

 private:
  struct Contexts;
  void Run(bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

  std::unique_ptr<Contexts> contexts_;
  bool key_set_ = false;
};

// MD5 (RFC 1321) of UTF-16LE text.
class CMd5Digest {
 public:
  CMd5Digest();
  ~CMd5Digest();
  CMd5Digest(const CMd5Digest&) = delete;
  CMd5Digest& operator=(const CMd5Digest&) = delete;

  // Adds the text's UTF-16LE bytes, without a terminator.
  void Update(std::u16string_view text);
  // The digest of everything added, as 32 lower-case hexadecimal characters; starts anew.
  std::u16string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class CDataProtectionCipher {
 public:
  static constexpr int kBlockSize = 16;
  static constexpr std::size_t kHeaderSize = 1040;
  static constexpr std::size_t kFieldChars = 256;
  static constexpr std::size_t kMaxKeyLength = 512;

  // Results of the buffer operations.
  static constexpr int kErrorLength = -1;    // bad size, or destination too small to encipher
  static constexpr int kErrorTrailer = -2;   // impossible length trailer (wrong key, damage)
  static constexpr int kErrorTooSmall = -3;  // destination too small, or raw size not whole blocks
  // Further results of the text operations.
  static constexpr int kErrorNotHex = -4;      // a pair of characters is not hexadecimal
  static constexpr int kErrorShortText = -5;   // plaintext shorter than one code unit

  // A key text that SetKey refuses throws std::invalid_argument.
  CDataProtectionCipher(std::u16string_view keyText, bool raw);

  // Set: format 2 keys the engine with the derived form of the key text.
  void SetDeriveKey(bool derive) { derive_ = derive; }

  // Keys the engine with the text's UTF-16LE bytes without their zero bytes (the first 16,
  // zero-filled when fewer); the key text is remembered in that byte form. A text of more
  // than 512 characters or key bytes is refused: false, `previous` (when given) empty and
  // nothing changed; otherwise `previous` receives the key that was in use.
  bool SetKey(std::u16string* previous, std::u16string_view keyText);
  // As SetKey, but the remembered key text stays.
  bool SetKeyText(std::u16string_view text);
  // 1 or 2: stores the format, clears the header with that format's tag and keys the
  // engine (format 2 with the derived key text when deriving). Returns 1.
  int SetMode(int format);
  int GetMode() const { return format_; }
  const std::u16string& GetKeyText() const { return key_text_; }

  // Result: the byte count written, or one of the errors (destination then untouched).
  int EncryptBuffer(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);
  int DecryptBuffer(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);

  // The text and a zero code unit enciphered, as upper-case hexadecimal text; the text
  // itself when it cannot be enciphered.
  std::u16string EncryptTextToHex(std::u16string_view text);
  // The deciphered text, or the input unchanged when it does not decipher.
  std::u16string DecryptHexText(std::u16string_view hex);
  // As DecryptHexText, with the reason: the plaintext byte count or an error; `text` is set
  // only on success.
  int TryDecryptHexText(std::u16string_view hex, std::u16string& text);

  // Raw: the bytes enciphered (whole blocks) as hexadecimal text, empty on failure.
  // Otherwise the bytes' hexadecimal text enciphered with EncryptTextToHex.
  std::u16string EncryptBytesToHex(std::span<const std::uint8_t> bytes);
  // The reverse: the full byte count (at most destination.size() copied) or an error.
  int DecryptHexToBytes(std::span<std::uint8_t> destination, std::u16string_view hex);

  // Reads and checks the 1040-byte header of a protected file at the file's position. On
  // success the format and key of the file are in use and the remembered key text is the
  // file's password.
  bool ReadHeader(CKELStdioFile& file);
  // Writes a format-2 header for the remembered key text (the password) at the position.
  bool WriteHeader(CKELStdioFile& file);

  // The password a header carries: field A deciphered with the key-1 form of the header's
  // format. Nothing for a header of another format or a field that does not decipher.
  static std::optional<std::u16string> PasswordFromHeader(std::span<const std::uint8_t> header);
  // 1, 2 or -1 by the tag at the header's start.
  static int FormatFromTag(std::span<const std::uint8_t> header);
  // Format 1: the key texts as configured; other formats: their derived forms.
  static std::u16string GetKeyText1(int format);
  static std::u16string GetKeyText2(int format);
  // MD5 of the configured prefix, the text and the salt: 32 lower-case hex characters.
  static std::u16string DeriveProtectionKey(std::u16string_view text);
  // The key bytes of a text (UTF-16LE without zero bytes), one character per byte.
  static std::u16string KeyBytesText(std::u16string_view text);

 private:
  using Header = std::array<std::uint8_t, kHeaderSize>;
  // The password from field A when field B deciphers to `expected`.
  bool CheckHeader(const Header& header, std::u16string_view expected,
                   std::u16string_view fieldAKey);
  bool ApplyKey(std::u16string_view text);

  Header header_{};
  CAesCipher aes_;
  std::u16string key_in_use_;
  bool raw_;
  int format_ = 2;
  std::u16string key_text_;
  bool derive_ = false;
  // The last derived key, with the key text and settings it came from: a protected file sets
  // its mode at every open and close.
  std::u16string derived_key_;
  std::u16string derived_from_;
  std::shared_ptr<const DataProtectionSettings> derived_settings_;
};

}  // namespace zorvik
