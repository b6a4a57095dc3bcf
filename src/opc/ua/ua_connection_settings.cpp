/*
 * Turns one section of a settings file into UaConnectionSettings. ConfigurationSource picks the
 * file and section, and a SettingReader bound to them fetches each key as text. Number and
 * Milliseconds write only into fields that already hold their defaults, so a missing or bad number
 * leaves the default in place. EndpointUrl and the security keys are stricter: a fault there ends
 * the load with no settings at all. ReadSecurity runs last, after the numbers have been read and
 * their warnings logged.
 */
#include "opc/ua/ua_connection_settings.h"

#include <limits>
#include <utility>

#include "platform/corelib/corelib_settings.h"
#include "platform/dataprotection/data_protection_module.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// A positive number of at most `limit`, else the default with a log line.
class SettingReader {
 public:
  explicit SettingReader(UaConnectionSource source) : m_source(std::move(source)) {}

  std::u16string Text(std::u16string_view key) const {
    return CVGetPrivateProfileString(m_source.section, key, u"", m_source.file);
  }

  // Leaves value untouched for a missing key, without a log line, and for a refused number, with
  // one. The caller must therefore put the default into value first.
  template <typename T>
  void Number(std::u16string_view key, T& value, std::uint64_t limit = std::numeric_limits<std::uint32_t>::max()) const {
    const std::u16string text = Text(key);
    if (text.empty()) return;
    std::size_t used = 0;
    const std::int64_t number = WideToInt64(text, &used);
    // The whole text must be used up, so "50ms" is refused rather than read as 50. The test for
    // number <= 0 comes before the cast to unsigned, where -1 would turn into a huge value. The
    // limit itself is still accepted.
    if (used != text.size() || number <= 0 || static_cast<std::uint64_t>(number) > limit) {
      LogLine(LogLevel::Warning, u"OPC UA: " + std::u16string(key) + u" of [" + m_source.section + u"] in " + m_source.file +
                                     u" is not a number from 1 to " + Utf8ToUtf16(std::to_string(limit)) +
                                     u": the default is kept");
      return;
    }
    value = static_cast<T>(number);
  }

  // Goes through a plain count that starts as the present value, so a key that is missing or
  // refused writes the same duration back. The upper limit is one day, 86400000 ms.
  void Milliseconds(std::u16string_view key, std::chrono::milliseconds& value) const {
    std::int64_t count = value.count();
    Number(key, count, 24ull * 3600 * 1000);
    value = std::chrono::milliseconds(count);
  }

  // Refuses the load with a log line naming the key.
  void Refuse(std::u16string_view key, std::u16string_view why) const {
    LogLine(LogLevel::Error, u"OPC UA: " + std::u16string(key) + u" of [" + m_source.section + u"] in " + m_source.file +
                                 u" " + std::u16string(why) + u": the connection is not loaded");
  }

  const UaConnectionSource& Source() const { return m_source; }

 private:
  UaConnectionSource m_source;
};

// The comparison is exact, so "sign" or a trailing blank gives no mode, and ReadSecurity then
// refuses the load.
std::optional<MessageSecurityMode> ModeNamed(const std::u16string& text) {
  if (text == u"None") return MessageSecurityMode::None;
  if (text == u"Sign") return MessageSecurityMode::Sign;
  if (text == u"SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
  return std::nullopt;
}

// The security keys; false (logged) when they do not make a valid whole.
bool ReadSecurity(const SettingReader& reader, UaSecuritySettings& security) {
  // An empty key keeps the policy that the settings start with. None may be given by its short
  // name or by its full URI; both set none, on which the mode checks below depend.
  const std::u16string policy = reader.Text(u"SecurityPolicy");
  if (!policy.empty()) security.policy = Utf16ToUtf8(policy);
  const bool none = security.policy == "None" || security.policy == kSecurityPolicyNone;
  const bool best = security.policy == "Best";
  if (!none && !best && FindSecurityPolicy(security.policy) == nullptr) {
    reader.Refuse(u"SecurityPolicy", u"names no policy this client speaks (None, Best, Basic256Sha256, "
                                     u"Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss)");
    return false;
  }
  const std::u16string modeText = reader.Text(u"SecurityMode");
  if (modeText.empty()) {
    // Without a SecurityMode key the policy decides: None gives None, Best leaves Invalid because
    // no mode was named, and a definite policy gives SignAndEncrypt.
    security.mode = none ? MessageSecurityMode::None : best ? MessageSecurityMode::Invalid
                                                            : MessageSecurityMode::SignAndEncrypt;
  } else {
    const std::optional<MessageSecurityMode> mode = ModeNamed(modeText);
    // Policy and mode must both be None or both be something else. Policy None with Sign compares
    // true with false and is refused; Best with None compares false with true and is refused; Best
    // with Sign passes.
    if (!mode || none != (*mode == MessageSecurityMode::None)) {
      reader.Refuse(u"SecurityMode", none ? u"must be None with SecurityPolicy None"
                                          : u"must be Sign or SignAndEncrypt with a security policy");
      return false;
    }
    security.mode = *mode;
  }
  const std::u16string pki = reader.Text(u"PkiFolder");
  // The default folder lies beside the settings file: for "/cfg/A.UaConnection" it is "/cfg/pki".
  // A PkiFolder that is given is taken as it stands, not joined to that folder.
  security.pkiFolder = pki.empty() ? std::filesystem::path(Utf16ToUtf8(reader.Source().file)).parent_path() / "pki"
                                   : std::filesystem::path(Utf16ToUtf8(pki));
  std::int64_t trust = 0;
  const std::u16string trustText = reader.Text(u"TrustOnFirstUse");
  if (!trustText.empty()) {
    if (trustText != u"0" && trustText != u"1") {
      reader.Refuse(u"TrustOnFirstUse", u"is neither 0 nor 1");
      return false;
    }
    trust = trustText == u"1";
  }
  security.trustOnFirstUse = trust != 0;
  security.userName = Utf16ToUtf8(reader.Text(u"UserName"));
  const std::u16string stored = reader.Text(u"Password");
  // True when exactly one of the two is empty, and the log then names the missing one. With both
  // empty the load goes on without a user name.
  if (security.userName.empty() != stored.empty()) {
    reader.Refuse(security.userName.empty() ? u"UserName" : u"Password", u"is missing beside its partner key");
    return false;
  }
  if (!stored.empty()) {
    const std::optional<std::u16string> password = DataProtectionUnprotect(stored);
    if (!password) {
      // The value itself is never repeated: it may be a password in clear.
      reader.Refuse(u"Password", u"is not enciphered with the Data Protection cipher");
      return false;
    }
    security.password = Utf16ToUtf8(*password);
  }
  return true;
}

}  // namespace

// With path "cfg", the name "Line1" gives file "cfg/Line1.UaConnection" and section
// "UaConnection". With a leading dot, path is the file itself: ".Line1" gives section
// "UaConnection Line1". A slash is added only where path does not already end in one of either
// kind.
UaConnectionSource ConfigurationSource(std::u16string_view path, std::u16string_view name) {
  if (!name.empty() && name.front() == u'.') return {std::u16string(path), u"UaConnection " + std::u16string(name.substr(1))};
  std::u16string file(path);
  if (!file.empty() && file.back() != u'/' && file.back() != u'\\') file += u'/';
  return {file + std::u16string(name) + u".UaConnection", u"UaConnection"};
}

std::optional<UaConnectionSettings> LoadUaConnectionSettings(std::u16string_view path, std::u16string_view name) {
  const UaConnectionSource source = ConfigurationSource(path, name);
  const SettingReader reader(source);
  const std::u16string endpoint = reader.Text(u"EndpointUrl");
  if (endpoint.empty()) {
    LogLine(LogLevel::Error, u"OPC UA: connection '" + std::u16string(name) + u"' has no EndpointUrl in [" +
                                 source.section + u"] of " + source.file);
    return std::nullopt;
  }
  UaConnectionSettings settings;
  UaClientSettings& client = settings.client;
  client.endpointUrl = Utf16ToUtf8(endpoint);
  client.sessionName = "Zorvik " + Utf16ToUtf8(name);
  reader.Milliseconds(u"CallTimeout", client.callTimeout);
  reader.Milliseconds(u"StatusInterval", client.statusInterval);
  reader.Milliseconds(u"MinReconnectInterval", client.minReconnectInterval);
  reader.Milliseconds(u"MaxReconnectInterval", client.maxReconnectInterval);
  // The field is a double but Number assigns whole numbers, so the value takes a detour through an
  // integer, which also carries the default.
  std::int64_t sessionTimeout = static_cast<std::int64_t>(client.sessionTimeoutMs);
  reader.Number(u"SessionTimeout", sessionTimeout, 24ull * 3600 * 1000);
  client.sessionTimeoutMs = static_cast<double>(sessionTimeout);
  reader.Number(u"MaxPublishRequests", client.maxPublishRequests, 100);
  reader.Number(u"MaxRequestsInFlight", client.channel.maxInFlight, 1024);
  reader.Number(u"MaxRequestsWaiting", client.channel.maxWaiting, 65536);
  // The limits from here on are written as shifts: 1u << 20 is 1048576 commands, and 256u << 20
  // below is 268435456, or 256 Mi.
  reader.Number(u"CommandQueue", settings.commandQueue, 1u << 20);
  UaLimits& limits = client.channel.limits;
  reader.Number(u"MaxMessageSize", limits.maxMessageSize, 256u << 20);
  reader.Number(u"MaxChunkCount", limits.maxChunkCount, 65536);
  reader.Number(u"MaxStringLength", limits.maxStringLength, 64u << 20);
  reader.Number(u"MaxByteStringLength", limits.maxByteStringLength, 256u << 20);
  reader.Number(u"MaxArrayLength", limits.maxArrayLength, 64u << 20);
  reader.Number(u"MaxNestingDepth", limits.maxNestingDepth, 1000);
  if (!ReadSecurity(reader, client.security)) return std::nullopt;
  return settings;
}

}  // namespace zorvik::opcua
