/*
 * Answers calls made for remote clients: it reads two project settings, checks a caller's key
 * before cleaning up a user name, answers small text queries and transforms bytes. The functions
 * here keep no state between calls. Their return values differ in sense: VcoreQuery47 gives 0 for
 * success, VcoreDecodeSetting and VcoreTransform give 1.
 */
#include "platform/security/remote_calls.h"

#include <algorithm>
#include <vector>

#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxRemoteUserChars = 64;
constexpr int kTransformCopy = 0;
constexpr int kTransformScramble = 1;

int CopyText(std::u16string_view text, char16_t* buffer, int size) { return CopyToBuffer(text, buffer, size) >= 0; }

}  // namespace

int VcoreConnectInfo() { return APGetInt(u"Security", u"ConnectInfo", 0); }

std::u16string RemoteUserKey() {
  return APGetStr(u"Security", u"RemoteUserKey", kDefaultRemoteUserKey);
}

int VcoreDecodeSetting(const char16_t* key, std::u16string& user) {
  // The null test must come first, as comparing a string with a null pointer is undefined.
  if (key == nullptr || RemoteUserKey() != key) {
    LogLine(LogLevel::Warning, u"Security: a remote user name was refused: the caller's remote-user key does not match");
    user.clear();
    return 0;
  }
  // Control characters go before the cut, so they do not use up any of the 64 places.
  std::erase_if(user, [](char16_t ch) { return ch < u' ' || ch == 0x7F; });
  if (user.size() > kMaxRemoteUserChars) user.resize(kMaxRemoteUserChars);
  return 1;
}

int VcoreQuery47(std::u16string& text, char16_t* first, int firstSize, char16_t* second, int secondSize) {
  text = ToUpperWide(text);
  // Both outputs are emptied up front, so an unknown query leaves no old text in them.
  CopyText(u"", first, firstSize);
  CopyText(u"", second, secondSize);
  if (text == u"USER") {
    CopyText(GetRemoteUserSetting(RemoteUserSetting::User), first, firstSize);
    CopyText(GetRemoteUserSetting(RemoteUserSetting::Station), second, secondSize);
    return 0;
  }
  constexpr std::u16string_view kAllowed = u"ALLOWED ";
  if (text.starts_with(kAllowed)) {
    std::size_t consumed = 0;
    const std::u16string_view number = std::u16string_view(text).substr(kAllowed.size());
    const long action = WideToLong(number, &consumed, 10);
    // The number must fill the whole rest of the text; a missing number or trailing characters
    // fall through to the answer 1.
    if (consumed > 0 && consumed == number.size()) {
      CopyText(IsActionAllowed(static_cast<int>(action), 0, 0) ? u"1" : u"0", first, firstSize);
      return 0;
    }
  }
  return 1;
}

int VcoreTransform(const CByteBuffer& input, CByteBuffer& output, int mode) {
  output.Reset();
  if (mode != kTransformCopy && mode != kTransformScramble) {
    LogLine(LogLevel::Warning, FormatWide(u"Security: transform mode %d does not exist (0 copies, 1 scrambles)", mode));
    return 0;
  }
  std::vector<std::uint8_t> bytes(input.GetData(), input.GetData() + input.GetLength());
  if (mode == kTransformScramble) {
    for (std::uint8_t& byte : bytes) byte = CByteScrambler::Transform(byte);
  }
  output.Write(bytes.data(), bytes.size());
  return 1;
}

}  // namespace zorvik
