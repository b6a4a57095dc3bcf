#include "platform/mail/mail_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/corelib/corelib_settings.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

CurlHandle NewSession() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlHandle(curl_easy_init());
}

bool IsHostCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
         c == u'-' || c == u'_';
}

int ResultOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kMailOk;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
      return kMailTimedOut;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_AUTH_ERROR:
      return kMailLoginRefused;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kMailTlsRefused;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kMailBadArgument;
    default:
      return kMailCannotConnect;
  }
}

std::size_t DiscardData(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Sees the commands sent, only to learn whether an AUTH went out; the line itself is never kept.
int NoteAuthCommand(CURL*, curl_infotype type, char* data, std::size_t size, void* authSent) {
  if (type == CURLINFO_HEADER_OUT && size >= 5 && std::string_view(data, 5) == "AUTH ")
    *static_cast<bool*>(authSent) = true;
  return 0;
}

class Session {
 public:
  Session(std::string_view protocol, const HostPort& target, Clock::time_point deadline)
      : m_curl(NewSession()), m_deadline(deadline) {
    if (!m_curl) return;
    CURL* curl = m_curl.get();
    m_url = std::string(protocol) + "://" + target.host + ":" + std::to_string(target.port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, std::string(protocol).c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardData);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    m_caFile = Utf16ToUtf8(APCorvaneGetStr(u"Mail", u"CAFile", u""));
    if (!m_caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
  }

  CURL* get() const { return m_curl.get(); }

  void SetLogin(std::u16string_view user, std::u16string_view password) {
    m_user = Utf16ToUtf8(user);
    m_password = Utf16ToUtf8(password);
    curl_easy_setopt(get(), CURLOPT_USERNAME, m_user.c_str());
    curl_easy_setopt(get(), CURLOPT_PASSWORD, m_password.c_str());
  }

  int Run() {
    if (!m_curl) return kMailCannotConnect;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    if (left.count() <= 0) return kMailTimedOut;
    curl_easy_setopt(get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    return ResultOf(curl_easy_perform(get()));
  }

 private:
  CurlHandle m_curl;
  Clock::time_point m_deadline;
  std::string m_url;
  std::string m_caFile;
  std::string m_user;
  std::string m_password;
};

void LogFailure(std::u16string_view what, const HostPort& target, int result) {
  LogLine(LogLevel::Warning,
          FormatWide(u"%s with %hs:%d: %s", what, target.host, target.port, MailResultText(result)));
}

Clock::time_point DeadlineOf(std::chrono::seconds bound) {
  return Clock::now() + (bound.count() > 0 ? bound : kDefaultMailTimeOut);
}

int PopLogin(const SmtpAccount& account, const HostPort& pop, Clock::time_point deadline) {
  Session session("pop3", pop, deadline);
  if (!session.get()) return kMailCannotConnect;
  curl_easy_setopt(session.get(), CURLOPT_NOBODY, 1L);
  if (account.authType == kSmtpAuthStartTls) curl_easy_setopt(session.get(), CURLOPT_USE_SSL, CURLUSESSL_ALL);
  session.SetLogin(account.popUser, account.popPassword);
  const int result = session.Run();
  if (result != kMailOk) LogFailure(u"POP3 login", pop, result);
  return result;
}

}  // namespace

std::u16string_view MailResultText(int result) {
  switch (result) {
    case kMailOk:
      return u"";
    case kMailBadArgument:
      return u"bad argument";
    case kMailCannotConnect:
      return u"cannot connect";
    case kMailTlsRefused:
      return u"TLS refused";
    case kMailLoginRefused:
      return u"login refused";
    case kMailTimedOut:
      return u"time-out";
    default:
      return u"failed";
  }
}

std::optional<int> ParsePort(std::u16string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    return std::nullopt;
  const int port = WideAtol(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<HostPort> ParseHostPort(std::u16string_view text, int defaultPort) {
  std::u16string_view host = text;
  std::u16string_view port;
  if (!text.empty() && text.front() == u'[') {
    const std::size_t close = text.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::u16string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != u':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    const bool ipv6 = !host.empty() && std::all_of(host.begin(), host.end(), [](char16_t c) {
      return c == u':' || c == u'.' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (!ipv6) return std::nullopt;
  } else {
    const std::size_t colon = text.find(u':');
    if (colon != std::u16string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostCharacter)) return std::nullopt;
  }
  HostPort result;
  result.port = defaultPort;
  if (!port.empty()) {
    const std::optional<int> number = ParsePort(port);
    if (!number) return std::nullopt;
    result.port = *number;
  }
  const std::string name = Utf16ToUtf8(host);
  result.host = text.front() == u'[' ? "[" + name + "]" : name;
  return result;
}

int CheckSmtpAccount(const SmtpAccount& account, std::chrono::seconds bound) {
  const std::optional<HostPort> smtp = ParseHostPort(account.server, 25);
  if (!smtp || account.authType < kSmtpAuthNone || account.authType > kSmtpAuthStartTls) return kMailBadArgument;
  // A POP text without a host (":110") names no POP server.
  const bool popGiven = !account.popServer.empty() && account.popServer.front() != u':';
  std::optional<HostPort> pop;
  if (popGiven && !(pop = ParseHostPort(account.popServer, 110))) return kMailBadArgument;
  const Clock::time_point deadline = DeadlineOf(bound);
  if (pop) {
    const int result = PopLogin(account, *pop, deadline);
    if (result != kMailOk) return result;
  }
  Session session("smtp", *smtp, deadline);
  if (!session.get()) return kMailCannotConnect;
  // The connection phase alone: EHLO, STARTTLS and AUTH, then QUIT; no mail is sent.
  curl_easy_setopt(session.get(), CURLOPT_NOBODY, 1L);
  if (account.authType == kSmtpAuthStartTls) curl_easy_setopt(session.get(), CURLOPT_USE_SSL, CURLUSESSL_ALL);
  const bool signIn = account.authType != kSmtpAuthNone && !account.smtpUser.empty();
  bool authSent = false;
  if (signIn) {
    session.SetLogin(account.smtpUser, account.smtpPassword);
    curl_easy_setopt(session.get(), CURLOPT_DEBUGFUNCTION, &NoteAuthCommand);
    curl_easy_setopt(session.get(), CURLOPT_DEBUGDATA, &authSent);
    curl_easy_setopt(session.get(), CURLOPT_VERBOSE, 1L);
  }
  int result = session.Run();
  if (result == kMailOk && signIn && !authSent) result = kMailLoginRefused;
  if (result != kMailOk) LogFailure(u"SMTP session", *smtp, result);
  return result;
}

int CheckFtpAccount(const FtpAccount& account, std::chrono::seconds bound) {
  const std::optional<HostPort> target = ParseHostPort(account.server, account.port);
  if (!target || account.server.find(u':') != std::u16string::npos || account.port < 1 || account.port > 65535)
    return kMailBadArgument;
  Session session("ftp", HostPort{target->host, account.port}, DeadlineOf(bound));
  if (!session.get()) return kMailCannotConnect;
  session.SetLogin(account.user.empty() ? u"anonymous" : account.user, account.password);
  // A name listing needs a data connection, so the mode is checked with the login.
  curl_easy_setopt(session.get(), CURLOPT_DIRLISTONLY, 1L);
  if (!account.passive) curl_easy_setopt(session.get(), CURLOPT_FTPPORT, "-");
  const int result = session.Run();
  if (result != kMailOk) LogFailure(u"FTP session", HostPort{target->host, account.port}, result);
  return result;
}

}  // namespace zorvik
