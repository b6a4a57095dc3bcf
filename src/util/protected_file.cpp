/*
 * Reads and writes text files whose lines may be enciphered. An open first closes the previous
 * file and clears its state, then gives the cipher a password, and TakeHeader judges by the file's
 * length and first bytes whether it is new, enciphered or plain; OpenToRead instead opens first
 * and takes the password from the header. The enciphered_ flag set there steers what follows:
 * reads decipher one whole line at a time, while writes gather in pending_line_ until a lone line
 * feed or Close sends them out.
 */
#include "util/protected_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "util/data_protection_settings.h"
#include "util/diagnostic_log.h"
#include "util/split_quoted_text.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};

std::u16string PathText(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }

// Field A holds the password enciphered with its terminator and the length trailer, as
// hexadecimal text with a terminator of its own.
constexpr std::size_t LongestHeaderPassword() {
  // For 53 characters: 2 * 54 + 4 = 112 bytes, seven blocks of 16, so 224 hexadecimal characters
  // and a terminator fit the field's 256. One more character makes 114 bytes, rounded up to 128,
  // and their 256 hexadecimal characters leave no room for the terminator.
  std::size_t chars = 0;
  const auto hexChars = [](std::size_t length) {
    const std::size_t bytes = 2 * (length + 1) + 4;
    return 2 * ((bytes + CDataProtectionCipher::kBlockSize - 1) / CDataProtectionCipher::kBlockSize *
                CDataProtectionCipher::kBlockSize);
  };
  while (hexChars(chars + 1) + 1 <= CDataProtectionCipher::kFieldChars) ++chars;
  return chars;
}
constexpr std::size_t kLongestHeaderPassword = LongestHeaderPassword();
static_assert(kLongestHeaderPassword == 53);

// Whether the open leaves the file without content (empty, or only the mark), so that Open
// must write a new header: a password that does not fit one is refused before the open can
// truncate anything.
bool StartsNewFile(const std::filesystem::path& path, unsigned flags) {
  if ((flags & (CKELStdioFile::modeWrite | CKELStdioFile::modeReadWrite)) == 0) return false;
  if ((flags & CKELStdioFile::modeCreate) && !(flags & CKELStdioFile::modeNoTruncate)) return true;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A size that cannot be read is taken to mean that there is no file yet: only modeCreate would
  // then make one, and it would be empty.
  if (error) return (flags & CKELStdioFile::modeCreate) != 0;
  if (size != sizeof kByteOrderMark) return size == 0;
  std::ifstream file(path, std::ios::binary);
  char head[sizeof kByteOrderMark] = {};
  return file.read(head, sizeof head) && std::memcmp(head, kByteOrderMark, sizeof head) == 0;
}

// A file that exists but cannot be opened may be held by a writer for a moment.
template <typename OpenOnce>
bool OpenRetried(const std::filesystem::path& path, OpenOnce open) {
  // A missing file fails at once. One that exists gets up to 15 more tries, which block the
  // calling thread for about 3 seconds at worst.
  bool opened = open();
  for (int retry = 0; !opened && retry < 15 && CKELStdioFile::IsExistingFile(path); ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    opened = open();
  }
  return opened;
}

// The password of the header at the file's position, plain ASCII as it stands, otherwise in
// its derived form; empty for a file without a known header.
std::u16string PasswordInHeader(CKELStdioFile& file) {
  std::array<std::uint8_t, CDataProtectionCipher::kHeaderSize> header{};
  try {
    if (file.Read(header.data(), header.size()) != header.size()) return {};
  } catch (const std::system_error&) {
    return {};
  }
  const auto password = CDataProtectionCipher::PasswordFromHeader(header);
  if (!password) return {};
  if (CDataProtectionCipher::KeyBytesText(*password) == *password) return *password;
  return CDataProtectionCipher::DeriveProtectionKey(*password);
}

}  // namespace

CProtectedFile::CProtectedFile() : cipher_(u"", false) { cipher_.SetDeriveKey(true); }

// The call is needed here because the base destructor runs after pending_line_ and cipher_ are
// gone and could no longer write the last line.
CProtectedFile::~CProtectedFile() { CProtectedFile::Close(); }

bool CProtectedFile::Open(const std::filesystem::path& path, unsigned flags,
                          std::error_code* error) {
  return Open(path, flags, std::nullopt, error);
}

void CProtectedFile::ResetForOpen() {
  // Has to come first: Close writes out the previous file's pending line, which still needs that
  // file's enciphered_ flag and key.
  Close();
  enciphered_ = false;
  pending_line_.clear();
  read_line_.clear();
  line_number_ = 0;
  undecipherable_line_ = 0;
}

bool CProtectedFile::SetPassword(const std::filesystem::path& path, std::u16string_view password,
                                 std::error_code* error) {
  if (cipher_.SetKey(nullptr, password)) return true;
  LogLine(LogLevel::Error, u"Protected file " + PathText(path) +
                               u" not opened: the password is longer than 512 characters");
  if (error) *error = std::make_error_code(std::errc::invalid_argument);
  return false;
}

bool CProtectedFile::Open(const std::filesystem::path& path, unsigned flags,
                          std::optional<std::u16string_view> password, std::error_code* error) {
  ResetForOpen();
  // A reused object must not open this file with the previous file's password.
  if (!SetPassword(path, password.value_or(u""), error)) return false;
  if (cipher_.GetKeyText().size() > kLongestHeaderPassword && StartsNewFile(path, flags)) {
    LogLine(LogLevel::Error, FormatWide(u"Protected file %s not opened: the password is longer than %u "
                                        u"characters, which a file header cannot hold",
                                        PathText(path), kLongestHeaderPassword));
    if (error) *error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (!CKELStdioFile::Open(path, flags, error)) return false;
  return TakeHeader(path, flags, error);
}

bool CProtectedFile::OpenToRead(const std::filesystem::path& path, std::error_code* error) {
  constexpr unsigned kFlags = modeRead | shareDenyWrite | typeText;
  ResetForOpen();
  if (!OpenRetried(path, [&] { return CKELStdioFile::Open(path, kFlags, error); })) return false;
  std::u16string password;
  try {
    // The open has already moved past a byte order mark, so the header is looked for here and not
    // at 0. TakeHeader reads it again from the same place, hence the Seek back.
    const std::uint64_t opened_at = GetPosition();
    password = PasswordInHeader(*this);
    Seek(static_cast<std::int64_t>(opened_at), begin);
  } catch (const std::system_error& e) {
    CKELStdioFile::Close();
    if (error) *error = e.code();
    return false;
  }
  if (!SetPassword(path, password, error)) {
    CKELStdioFile::Close();
    return false;
  }
  return TakeHeader(path, kFlags, error);
}

bool CProtectedFile::TakeHeader(const std::filesystem::path& path, unsigned flags, std::error_code* error) {
  try {
    const std::uint64_t opened_at = GetPosition();
    // Empty, or only the mark: a new protected file. One or two other bytes are content.
    // Only a write can start one, so a read does not ask for the length.
    const bool writing = (flags & (modeWrite | modeReadWrite)) != 0;
    const std::uint64_t size = writing ? Seek(0, end) : 0;
    // Two bytes may be the mark or text such as "AB"; opened_at is 2 only when the open skipped a
    // mark. The Seek to the end has then left the position right behind it, where the header
    // belongs.
    if (writing && (size == 0 || (size == 2 && opened_at == 2))) {
      if (size == 0) {
        Seek(0, begin);
        Write(kByteOrderMark, sizeof kByteOrderMark);
        // The open found no mark to tell the encoding by, so UTF-16 is set here, before the first
        // line is written.
        SetUnicode(true);
      }
      cipher_.SetMode(2);
      if (!cipher_.WriteHeader(*this)) {
        CKELStdioFile::Close();
        if (error) *error = std::make_error_code(std::errc::io_error);
        return false;
      }
      enciphered_ = true;
      return true;
    }

    Seek(static_cast<std::int64_t>(opened_at), begin);
    if (cipher_.ReadHeader(*this)) {
      enciphered_ = true;
      return true;
    }
    Seek(static_cast<std::int64_t>(opened_at), begin);
    // The tag is read once more only to decide on the warning: a known tag means that the file was
    // written as a protected one, while ordinary text passes in silence. Both open as plain text.
    std::array<std::uint8_t, 16> tag{};
    if (Read(tag.data(), tag.size()) == tag.size() &&
        CDataProtectionCipher::FormatFromTag(tag) > 0) {
      LogLine(LogLevel::Warning,
              u"Protected file " + PathText(path) +
                  u": its header is damaged or does not match the password or the configured "
                  u"key texts; the file is read as plain text");
    }
    Seek(static_cast<std::int64_t>(opened_at), begin);
    return true;
  } catch (const std::system_error& e) {
    CKELStdioFile::Close();
    if (error) *error = e.code();
    return false;
  }
}

void CProtectedFile::Close() {
  if (IsOpen() && !pending_line_.empty()) {
    try {
      WriteString(u"\n");
    } catch (const std::system_error& e) {
      // Close also runs in the destructor, so a failed write is logged and goes no further.
      LogLine(LogLevel::Error, u"Protected file " + PathText(GetFilePath()) +
                                   u": last line not written: " + Utf8ToUtf16(e.what()));
    }
  }
  pending_line_.clear();
  CKELStdioFile::Close();
  cipher_.SetMode(2);
}

void CProtectedFile::DecipherBodyLine(std::u16string& line) {
  if (line.empty()) return;
  std::u16string text;
  const int result = cipher_.TryDecryptHexText(line, text);
  if (result >= 0) {
    line = std::move(text);
    return;
  }
  // Both ReadString forms count the line before they call this, so line_number_ is already the
  // number of the failed line.
  undecipherable_line_ = line_number_;
  LogLine(LogLevel::Error, FormatWide(u"Protected file %s: line %u cannot be deciphered (error %d)",
                                      GetFilePath().string(), line_number_, result));
  line.clear();
}

bool CProtectedFile::ReadString(std::u16string& line) {
  if (!CKELStdioFile::ReadString(line)) return false;
  ++line_number_;
  if (enciphered_) DecipherBodyLine(line);
  return true;
}

char16_t* CProtectedFile::ReadString(char16_t* buffer, std::size_t n) {
  if (buffer == nullptr || n == 0) return nullptr;
  // The whole line: an enciphered line can only be deciphered whole.
  if (!CKELStdioFile::ReadString(read_line_)) return nullptr;
  ++line_number_;
  if (enciphered_) {
    DecipherBodyLine(read_line_);
    // Only a deciphered line still ends in LF; the base class has taken the line end off a plain
    // one.
    if (!read_line_.empty() && read_line_.back() == u'\n') read_line_.pop_back();
  }
  std::size_t count = read_line_.size();
  // n is at least 1 here, so n - 1 cannot wrap around. With n = 5, "first line" gives "firs"; the
  // rest is lost, since the next call reads the next line.
  if (count > n - 1) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Protected file %s: line %u is longer than %u characters and was cut",
                       GetFilePath().string(), line_number_, n - 1));
    count = n - 1;
  }
  std::copy_n(read_line_.begin(), count, buffer);
  buffer[count] = 0;
  return buffer;
}

bool CProtectedFile::DecryptLine(std::u16string& line) {
  if (!enciphered_) return false;
  if (line.empty()) return true;
  std::u16string text;
  if (cipher_.TryDecryptHexText(line, text) < 0) return false;
  line = std::move(text);
  return true;
}

void CProtectedFile::WriteString(std::u16string_view text) {
  if (!enciphered_) return CKELStdioFile::WriteString(text);
  pending_line_ += text;
  // Only a text that is exactly one LF ends the line; an LF inside a longer text stays part of it.
  // "ab" and then "\n" encipher "ab\n" as one unit, and the hexadecimal text gets a separate line
  // end for the file.
  if (text != u"\n") return;
  CKELStdioFile::WriteString(cipher_.EncryptTextToHex(pending_line_) + u"\n");
  pending_line_.clear();
}

void CProtectedFile::WriteText(std::u16string_view text) {
  if (text == u"\n" || text.find(u'\n') == std::u16string_view::npos) return WriteString(text);
  const auto pieces = SplitAtUnquotedSeparators(text, u'\n');
  // No line feed follows the last piece: in an enciphered file "a\nb" writes out "a" and leaves
  // "b" pending until a later "\n" or Close.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    WriteString(pieces[i]);
    if (i + 1 < pieces.size()) WriteString(u"\n");
  }
}

void CProtectedFile::WriteBuffer(const void* buffer, std::size_t n, bool asText) {
  if (!asText) return Write(buffer, n);
  const auto* text = static_cast<const char16_t*>(buffer);
  // n counts bytes, so an odd last byte is ignored. A text without a terminator ends at this
  // limit.
  const std::size_t limit = n / 2;
  WriteString(std::u16string_view(text, std::find(text, text + limit, u'\0') - text));
}

std::u16string GetProtectedFilePassword(const std::filesystem::path& path) {
  CKELStdioFile file;
  if (!OpenRetried(path, [&] { return file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite); }))
    return {};
  return PasswordInHeader(file);
}

std::u16string GetConfigScriptPassword() {
  // Derived in every case, unlike a header's password, which may come back as it stands.
  return CDataProtectionCipher::DeriveProtectionKey(
      GetDataProtectionSettings()->configScriptPassword);
}

}  // namespace zorvik
