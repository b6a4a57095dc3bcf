// Ids 1-18: the project's and the core library's paths and settings.
#include <string_view>
#include <utility>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_database_calls.h"
#include "remote/remote_call_families.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace remote_args;

constexpr std::uint32_t kPathChars = 261;
constexpr std::int32_t kNotSupported = -6;

using PathCall = int (*)(const char16_t*, char16_t*, int);
using SetCall = int (*)(const char16_t*, const char16_t*, const char16_t*);
using GetIntCall = int (*)(const char16_t*, const char16_t*, int);
using GetStrCall = int (*)(const char16_t*, const char16_t*, const char16_t*, char16_t*, int);

// (file name, text out of 261 characters).
template <PathCall Call>
void JoinPath(RemoteCallContext& call) {
  char16_t* out = call.BeginTextOut(1);
  Call(call.TextPointer(0), out, call.TextOutCapacity(1));
  call.EndTextOut(1);
}

template <SetCall Call>
void SetSetting(RemoteCallContext& call) {
  call.SetResult32(Call(call.TextPointer(0), call.TextPointer(1), call.TextPointer(2)));
}

template <GetIntCall Call>
void GetIntSetting(RemoteCallContext& call) {
  if (RefusedSecretSetting(call, SettingReadKind::Number)) return;
  call.SetResult32(Call(call.TextPointer(0), call.TextPointer(1), call.Int(2)));
}

template <GetStrCall Call>
void GetStrSetting(RemoteCallContext& call) {
  if (RefusedSecretSetting(call, SettingReadKind::Text, 3)) return;
  char16_t* out = call.BeginTextOut(3);
  Call(call.TextPointer(0), call.TextPointer(1), call.TextPointer(2), out, call.TextOutCapacity(3));
  call.EndTextOut(3);
}

void IsAppendAppPath(RemoteCallContext& call) { call.SetResult32(APIsAppendAppPath(call.TextPointer(0))); }

void CoreIniPath(RemoteCallContext& call) {
  char16_t* out = call.BeginTextOut(0);
  APCorvane32INI(out, call.TextOutCapacity(0));
  call.EndTextOut(0);
}

void ConfigFolder(RemoteCallContext& call) {
  char16_t* out = call.BeginTextOut(0);
  CopyToBuffer(APGetAppConfigPath(), out, call.TextOutCapacity(0));
  call.EndTextOut(0);
}

// The web folder: joined with a one-blank file name, the blank taken off again.
void WebFolder(RemoteCallContext& call) {
  char16_t joined[kPathChars] = {};
  APAppWebPath(u" ", joined, kPathChars);
  std::u16string_view text(joined);
  if (!text.empty()) text.remove_suffix(1);
  char16_t* out = call.BeginTextOut(0);
  CopyToBuffer(text, out, call.TextOutCapacity(0));
  call.EndTextOut(0);
}

void NotSupported(RemoteCallContext& call) {
  call.SetSize(1, 0);
  call.SetResult32(kNotSupported);
}


bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
    if (EqualsNoCase(text.substr(at, part.size()), part)) return true;
  return false;
}

}  // namespace

bool IsSecretSetting(std::u16string_view section, std::u16string_view key) {
  // Whole sections, or single keys of a section.
  static constexpr std::pair<std::u16string_view, std::u16string_view> kSecrets[] = {
      {u"Security", {}},                     // users' password records, the remote user key
      {u"CNP", u"Data"},                     // mail and FTP accounts with their passwords
      {u"Options", u"ConfigurationFlags"},  // the key that block is enciphered with
  };
  for (const auto& [secretSection, secretKey] : kSecrets)
    if (EqualsNoCase(section, secretSection) && (secretKey.empty() || EqualsNoCase(key, secretKey))) return true;
  return ContainsNoCase(key, u"password") || ContainsNoCase(key, u"pwd");
}

bool RefusedSecretSetting(RemoteCallContext& call, SettingReadKind kind, int textOut) {
  const char16_t* section = call.TextPointer(0);
  const char16_t* key = call.TextPointer(1);
  const RemoteCaller& caller = call.Caller();
  // No right lets a client read a secret in the clear: the program itself uses it where needed.
  if (!IsSecretSetting(section != nullptr ? section : u"", key != nullptr ? key : u"")) return false;
  if (kind == SettingReadKind::Text) {
    call.BeginTextOut(textOut);
    call.EndTextOut(textOut);
  } else {
    call.SetResult32(call.Int(2));
  }
  TraceClientText(caller, {}, FormatWide(u"TCPServer: client %s asked 'D' %d for the secret setting [%s] %s: not "
                                         u"served",
                                         caller.address, static_cast<int>(call.Id()), section != nullptr ? section : u"",
                                         key != nullptr ? key : u""));
  return true;
}

const std::vector<RemoteCallRow>& SettingsFamilyRows() {
  static const std::vector<RemoteCallRow> rows = {
      {1, RemoteAccess::Read, {kText, TextOut(kPathChars)}, JoinPath<APAppDatabasePath>},
      {2, RemoteAccess::Control, {kText, kText, kText}, SetSetting<APCorvaneSetStrLocal>},
      {3, RemoteAccess::Control, {kText, kText, kText}, SetSetting<APSetStr>},
      {4, RemoteAccess::Read, {kText, kText, kText, TextOutCount(4, false), kInt}, GetStrSetting<APGetStr>},
      {5, RemoteAccess::Read, {kText, kText, kInt}, GetIntSetting<APGetInt>},
      {6, RemoteAccess::Read, {kText, TextOut(kPathChars)}, JoinPath<APAppPath>},
      {7, RemoteAccess::Read, {kText}, IsAppendAppPath},
      {8, RemoteAccess::Read, {kText, kText, kInt}, GetIntSetting<APCorvaneGetInt>},
      {9, RemoteAccess::Read, {kText, kText, kText, TextOutCount(4, true), kInt},
       GetStrSetting<APCorvaneGetStrLocal>},
      {10, RemoteAccess::Read, {kText, TextOut(kPathChars)}, JoinPath<APCorvaneBinPath>},
      {11, RemoteAccess::Read, {TextOut(kPathChars)}, CoreIniPath},
      {12, RemoteAccess::Read, {kText, kText, kText, TextOutCount(4, true), kInt}, GetStrSetting<APCorvaneGetStr>},
      {13, RemoteAccess::Control, {kText, kText, kText}, SetSetting<APCorvaneSetStr>},
      {14, RemoteAccess::Read, {kText, kText, kInt}, GetIntSetting<APCorvaneGetIntLocal>},
      {15, RemoteAccess::Read, {TextOut(kPathChars)}, ConfigFolder},
      {16, RemoteAccess::Read, {TextOut(kPathChars)}, WebFolder},
      {17, RemoteAccess::Read, {kUnused, kUnused}, NotSupported},
      {18, RemoteAccess::Read, {}, AnswerZero},
  };
  return rows;
}

}  // namespace zorvik
