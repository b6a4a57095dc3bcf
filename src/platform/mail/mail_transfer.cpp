/*
 * Checks SMTP, POP3 and FTP accounts and sends mail through libcurl. An account's text is parsed
 * first, so that only a plain host and a numeric port reach a URL; a Session then owns one libcurl
 * handle and runs it against a deadline. SMTP runs also fill a trace from libcurl's debug output,
 * which tells what the result code alone does not: whether a login went out, which recipients were
 * refused and whether the server turned down the message itself. Checking and sending share
 * RunSmtpSession, so both sign in alike.
 */
#include "platform/mail/mail_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// curl_global_init must come before the first handle, and call_once makes threads that open their
// first sessions together wait for it. The result is null when libcurl cannot make a handle.
CurlHandle NewSession() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlHandle(curl_easy_init());
}

// Leaves out ':', '/', '@', '?', '#' and blanks, so a name made of these characters cannot bring a
// port, path or user part into the URL built from it. Letters outside ASCII are refused too.
bool IsHostCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
         c == u'-' || c == u'_';
}

// Folds libcurl's codes into the few results a caller can act on. The default also catches a
// server that refuses a recipient or the message; SendSmtpMail corrects the latter from its trace,
// because the code alone looks like a failed connection.
int ResultOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kMailOk;
    case CURLE_OPERATION_TIMEDOUT:
    // In active FTP mode the server connects back; this code means that it did not do so in time.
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

// Claims every byte as handled: a smaller count makes libcurl stop the transfer with a write
// error, and without a callback it would write the data to standard output.
std::size_t DiscardData(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What the dialogue showed: whether an AUTH went out (the line itself is never kept), the
// server's answer to each RCPT, and its refusal of the message itself.
struct SmtpTrace {
  bool authSent = false;
  std::string recipient;  // of the RCPT awaiting its answer; empty when none does
  std::vector<RefusedRecipient> refused;
  std::string command;  // the verb of the last command sent ("MAIL", "DATA", ...)
  RefusedRecipient message;  // a refusal of MAIL FROM, DATA or the data's end; code 0 when none
};

// libcurl's debug callback, called with each piece of the dialogue. Sent lines set the state
// (verb, pending recipient) and the next final reply is matched against it, so it relies on one
// RCPT being answered before the next goes out. The data is not null-terminated, hence the view
// with its size.
int NoteSmtpLine(CURL*, curl_infotype type, char* data, std::size_t size, void* traceData) {
  auto* trace = static_cast<SmtpTrace*>(traceData);
  const std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Without a blank or line end find_first_of gives npos, and min then takes the whole line as
    // the verb.
    trace->command = std::string(line.substr(0, std::min(line.find_first_of(" \r\n"), line.size())));
    if (line.starts_with("AUTH ")) trace->authSent = true;
    if (line.starts_with("RCPT TO:")) {
      const std::size_t open = line.find('<');
      const std::size_t close = line.find('>', open == std::string_view::npos ? 0 : open);
      trace->recipient = open != std::string_view::npos && close != std::string_view::npos
                             ? std::string(line.substr(open + 1, close - open - 1))
                             : std::string(line.substr(8));
    }
    return 0;
  }
  // The last line of a reply ("550 ...", not "550-...") answers the command.
  if (type != CURLINFO_HEADER_IN || size < 4 || line[3] == '-') return 0;
  // Builds the number digit by digit: "550 ..." gives 5, 55, 550. A line that does not start with
  // three digits is no reply and changes nothing.
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  std::string reply(line);
  while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
  // A pending recipient takes the reply first. It is cleared after an acceptance as well, or a
  // later refusal of DATA would be booked on the last recipient.
  if (!trace->recipient.empty()) {
    if (code >= 400) trace->refused.push_back({trace->recipient, code, std::move(reply)});
    trace->recipient.clear();
  } else if (code >= 400 && (trace->command == "MAIL" || trace->command == "DATA")) {
    // The message text is not sent as a command, so the verb is still "DATA" when the reply to the
    // end of the data comes. The address field holds the name of the stage here, which
    // SendSmtpMail puts into its error text.
    trace->message = {trace->command == "MAIL" ? "MAIL FROM" : "DATA", code, std::move(reply)};
  }
  return 0;
}

// One libcurl handle with the strings and the error buffer that belong to it, meant for one run.
// Callers test get() before they set options of their own, as it is null when no handle could be
// made.
class Session {
 public:
  Session(std::string_view protocol, const HostPort& target, Clock::time_point deadline)
      : m_curl(NewSession()), m_deadline(deadline) {
    if (!m_curl) return;
    CURL* curl = m_curl.get();
    m_url = std::string(protocol) + "://" + target.host + ":" + std::to_string(target.port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
    // Limits the handle to the one protocol it was made for, whatever the URL says.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, std::string(protocol).c_str());
    // Keeps libcurl from using signals for its time-outs, which would not work with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardData);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks that the certificate carries the host's name; a valid certificate for
    // another host is refused.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Read for each session, so a changed setting counts from the next session on. An empty
    // setting leaves libcurl's own default certificates in use.
    m_caFile = Utf16ToUtf8(APCorvaneGetStr(u"Mail", u"CAFile", u""));
    if (!m_caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
    // libcurl keeps this pointer and writes through it during the run. A copied Session would
    // share the handle but not the buffer, one reason why copying is deleted.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_error.data());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* get() const { return m_curl.get(); }

  void SetLogin(std::u16string_view user, std::u16string_view password) {
    m_user = Utf16ToUtf8(user);
    m_password = Utf16ToUtf8(password);
    curl_easy_setopt(get(), CURLOPT_USERNAME, m_user.c_str());
    curl_easy_setopt(get(), CURLOPT_PASSWORD, m_password.c_str());
  }

  // Gives libcurl only the time that is left. When a POP3 login has used 4 of 10 seconds, the SMTP
  // session that follows gets about 6.
  int Run() {
    if (!m_curl) return kMailCannotConnect;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit at all.
    if (left.count() <= 0) return kMailTimedOut;
    curl_easy_setopt(get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    const CURLcode code = curl_easy_perform(get());
    // libcurl does not fill the buffer for every error; the general text of the code then stands
    // in. Copying at most size - 1 characters leaves the last zero of the cleared array in place.
    if (code != CURLE_OK && m_error[0] == 0) std::strncpy(m_error.data(), curl_easy_strerror(code), m_error.size() - 1);
    return ResultOf(code);
  }

  // The library's reason for the last failure ("RCPT failed: 550", ...): it names no secret.
  std::string ErrorText() const { return m_error.data(); }

 private:
  CurlHandle m_curl;
  Clock::time_point m_deadline;
  std::string m_url;
  std::string m_caFile;
  std::string m_user;
  std::string m_password;
  std::array<char, CURL_ERROR_SIZE> m_error{};
};

// Takes the target and the result but no account, so neither a user name nor a password can get
// into the line.
void LogFailure(std::u16string_view what, const HostPort& target, int result) {
  LogLine(LogLevel::Warning,
          FormatWide(u"%s with %hs:%d: %s", what, target.host, target.port, MailResultText(result)));
}

// A bound of zero or less means the default of 10 seconds. The result is a point in time, so that
// several sessions can share one bound.
Clock::time_point DeadlineOf(std::chrono::seconds bound) {
  return Clock::now() + (bound.count() > 0 ? bound : kDefaultMailTimeOut);
}

// Signs in to the POP3 server ahead of the SMTP session, under the same deadline. It follows the
// account's STARTTLS choice but uses the POP user and password.
int PopLogin(const SmtpAccount& account, const HostPort& pop, Clock::time_point deadline) {
  Session session("pop3", pop, deadline);
  if (!session.get()) return kMailCannotConnect;
  // Only the login counts, so no message content is asked for.
  curl_easy_setopt(session.get(), CURLOPT_NOBODY, 1L);
  // CURLUSESSL_ALL makes the session fail when the server does not start TLS, so the login is not
  // sent in the clear.
  if (account.authType == kSmtpAuthStartTls) curl_easy_setopt(session.get(), CURLOPT_USE_SSL, CURLUSESSL_ALL);
  session.SetLogin(account.popUser, account.popPassword);
  const int result = session.Run();
  if (result != kMailOk) LogFailure(u"POP3 login", pop, result);
  return result;
}

// STARTTLS and AUTH as the account asks, then the session; a user given but not signed in
// (the server offered no AUTH) is a refused login.
int RunSmtpSession(Session& session, const SmtpAccount& account, SmtpTrace& trace) {
  if (account.authType == kSmtpAuthStartTls) curl_easy_setopt(session.get(), CURLOPT_USE_SSL, CURLUSESSL_ALL);
  // A user stored with authentication type none is not used, and an empty user means that the
  // session works without a login.
  const bool signIn = account.authType != kSmtpAuthNone && !account.smtpUser.empty();
  if (signIn) session.SetLogin(account.smtpUser, account.smtpPassword);
  curl_easy_setopt(session.get(), CURLOPT_DEBUGFUNCTION, &NoteSmtpLine);
  curl_easy_setopt(session.get(), CURLOPT_DEBUGDATA, &trace);
  // libcurl calls the debug function only in verbose mode; without this line the trace stays empty
  // and every login would count as refused.
  curl_easy_setopt(session.get(), CURLOPT_VERBOSE, 1L);
  const int result = session.Run();
  // libcurl ends such a session without an error when the server offers no AUTH. Only the trace
  // shows that the login did not take place.
  return result == kMailOk && signIn && !trace.authSent ? kMailLoginRefused : result;
}

// A header value in UTF-8 without CR and LF, so that no value can start a header of its own.
std::string HeaderText(std::u16string_view text) {
  std::string utf8 = Utf16ToUtf8(text);
  // Done on the UTF-8 bytes: the bytes of a longer character are all 0x80 or above, so removing
  // these two values cannot damage one.
  std::erase_if(utf8, [](char c) { return c == '\r' || c == '\n'; });
  return utf8;
}

// Packs three bytes into 24 bits and writes them as four digits of 6 bits. With n bytes in the
// last group n + 1 digits count and '=' fills the rest: "A" (0x41) gives the word 0x410000, the
// digits 16 and 16, and so "QQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 3; ++k)
      word = word << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(word >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// Plain printable ASCII as it is; anything else as encoded words of at most 45 bytes each,
// cut between characters, on folded lines.
std::string EncodedHeader(const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); })) return text;
  // 45 bytes become 60 digits and the frame adds 12 characters, so a word has at most 72, under
  // the limit of 75 for an encoded word. As a multiple of 3, a full chunk also needs no padding.
  constexpr std::size_t kChunk = 45;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // The cut moves back while it would fall on a UTF-8 continuation byte (10xxxxxx). If a
    // two-byte character fills bytes 44 and 45, the chunk ends at 44 and the character starts the
    // next word. The bound at + 1 keeps each chunk at one byte or more, so the loop ends.
    std::size_t end = std::min(at + kChunk, text.size());
    while (end < text.size() && end > at + 1 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    // The blank after the line break marks the line as a continuation; without it the next word
    // would read as a new header.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(text).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// Uses its own English names because those of strftime follow the locale. Date 0 gives "Thu, 01
// Jan 1970 00:00:00 +0000"; the fixed offset fits because the fields are in UTC.
std::string MailDate(std::time_t date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm fields{};
  gmtime_r(&date, &fields);
  char text[48];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[fields.tm_wday], fields.tm_mday,
                kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

// The message and how much of it libcurl has taken. The offset never passes the size, so the
// subtraction in ReadUpload cannot wrap.
struct UploadSource {
  std::string bytes;
  std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the upload. A message of 1000 bytes with a
// buffer of 400 goes out as 400, 400, 200 and then 0.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* source = static_cast<UploadSource*>(data);
  const std::size_t n = std::min(size * count, source->bytes.size() - source->offset);
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return n;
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
    case kMailRefusedByServer:
      return u"refused by the server";
    case kMailPutOffByServer:
      return u"put off by the server";
    default:
      return u"failed";
  }
}

std::optional<int> ParsePort(std::u16string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    return std::nullopt;
  // At most five digits get here, so the value is 99999 or less and fits an int; the range test
  // then drops 0 and 65536 upward.
  const int port = WideAtol(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Splits the text, checks each part against its allowed characters and puts the result together
// anew. "[::1]:465" gives the host "[::1]" and port 465. An address without brackets such as
// "fe80::1" splits at its first colon and fails, as ":1" is no port.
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
      // A colon with nothing after it is an error, not a request for the default port.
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
  // The default is taken as it is; a caller that passes one from an account must check its range,
  // as CheckFtpAccount does.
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
  // Fixed once, ahead of the POP3 login, so that both sessions together stay within the bound.
  const Clock::time_point deadline = DeadlineOf(bound);
  if (pop) {
    // A failed POP3 login ends the check with its own result, and the SMTP server is not
    // contacted.
    const int result = PopLogin(account, *pop, deadline);
    if (result != kMailOk) return result;
  }
  Session session("smtp", *smtp, deadline);
  if (!session.get()) return kMailCannotConnect;
  // The connection phase alone: EHLO (or HELO), STARTTLS and AUTH, and the session ends; no
  // command that sending does not need (a server may well refuse HELP or NOOP).
  curl_easy_setopt(session.get(), CURLOPT_CONNECT_ONLY, 1L);
  SmtpTrace trace;
  const int result = RunSmtpSession(session, account, trace);
  if (result != kMailOk) LogFailure(u"SMTP session", *smtp, result);
  return result;
}

std::vector<std::string> MailAddresses(std::u16string_view list) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  // The test allows start == size, so an empty rest is still looked at. The last entry sets start
  // to size + 1, which ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(u",;", start);
    if (end == std::u16string_view::npos) end = list.size();
    std::u16string_view entry = list.substr(start, end - start);
    const std::size_t open = entry.rfind(u'<');
    const std::size_t close = entry.rfind(u'>');
    if (open != std::u16string_view::npos && close != std::u16string_view::npos && close > open)
      entry = entry.substr(open + 1, close - open - 1);
    std::string address = HeaderText(entry);
    const std::size_t first = address.find_first_not_of(" \t");
    const std::size_t last = address.find_last_not_of(" \t");
    if (first != std::string::npos) addresses.push_back(address.substr(first, last - first + 1));
    start = end + 1;
  }
  return addresses;
}

// Builds the text only; who receives it is decided by the envelope in SendSmtpMail. The blind list
// is therefore left out here, as a header would show it to every reader.
std::string ComposeMailMessage(std::u16string_view sender, const OutgoingMail& mail, std::time_t date) {
  std::string message = "Date: " + MailDate(date) + "\r\nFrom: " + HeaderText(sender) + "\r\n";
  if (!mail.to.empty()) message += "To: " + HeaderText(mail.to) + "\r\n";
  if (!mail.cc.empty()) message += "Cc: " + HeaderText(mail.cc) + "\r\n";
  // Line breaks are removed before the encoding, because the encoding adds folds of its own that
  // must stay.
  message += "Subject: " + EncodedHeader(HeaderText(mail.subject)) + "\r\n";
  message += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string body = Utf16ToUtf8(mail.body);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      message += "\r\n";
      // Takes CR LF as one line end, while a lone CR or LF also becomes one: "a\rb\r\nc" gives
      // three lines.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      continue;
    }
    message += body[i];
  }
  return message + "\r\n";
}

int SendSmtpMail(const SmtpAccount& account, const OutgoingMail& mail, std::chrono::seconds bound,
                 std::string& error, std::vector<RefusedRecipient>* refused, bool triedAgain) {
  // Cleared before anything can return, so a caller that uses the same variables again does not
  // see the results of an earlier call.
  error.clear();
  if (refused != nullptr) refused->clear();
  const std::optional<HostPort> smtp = ParseHostPort(account.server, 25);
  std::vector<std::string> recipients;
  // A given envelope replaces the three lists as recipients, while the headers still show the
  // lists. That lets a retry reach one address without a second copy for the others.
  if (!mail.envelope.empty()) {
    for (const std::string& address : mail.envelope) recipients.push_back("<" + address + ">");
  } else {
    for (const std::u16string* list : {&mail.to, &mail.cc, &mail.bcc})
      for (std::string& address : MailAddresses(*list)) recipients.push_back("<" + address + ">");
  }
  const std::vector<std::string> senders = MailAddresses(account.senderAddress);
  if (!smtp || senders.empty() || recipients.empty() || account.authType < kSmtpAuthNone ||
      account.authType > kSmtpAuthStartTls) {
    // Names the first thing that is missing, in the order server, sender, recipient,
    // authentication type.
    error = !smtp              ? "no valid SMTP server"
            : senders.empty()  ? "no sender address"
            : recipients.empty() ? "no recipient"
                                 : "unknown authentication type";
    return kMailBadArgument;
  }
  Session session("smtp", *smtp, DeadlineOf(bound));
  if (!session.get()) {
    error = "no mail session could be made";
    return kMailCannotConnect;
  }
  // The envelope has one sender, so the first address counts; the From header keeps the whole
  // text.
  const std::string from = "<" + senders.front() + ">";
  curl_easy_setopt(session.get(), CURLOPT_MAIL_FROM, from.c_str());
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string& recipient : recipients) {
    // Returns the head of the list, or null with the old list unchanged and still owned here. The
    // old pointer is released first because reset would otherwise free the very list that was just
    // extended.
    curl_slist* grown = curl_slist_append(list.get(), recipient.c_str());
    if (grown == nullptr) {
      error = "out of memory";
      return kMailCannotConnect;
    }
    (void)list.release();
    list.reset(grown);
  }
  curl_easy_setopt(session.get(), CURLOPT_MAIL_RCPT, list.get());
  // One refused address must not cost the others their mail.
#if LIBCURL_VERSION_NUM >= 0x080200
  curl_easy_setopt(session.get(), CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
  // Before 8.2.0 libcurl spelled this option with a third L.
  curl_easy_setopt(session.get(), CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
  UploadSource source{ComposeMailMessage(account.senderAddress, mail, std::time(nullptr)), 0};
  curl_easy_setopt(session.get(), CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(session.get(), CURLOPT_READDATA, &source);
  curl_easy_setopt(session.get(), CURLOPT_UPLOAD, 1L);
  SmtpTrace trace;
  int result = RunSmtpSession(session, account, trace);
  for (const RefusedRecipient& refusal : trace.refused)
    LogLine(LogLevel::Warning, FormatWide(u"SMTP mail with %hs:%d: the recipient %hs was refused (%hs)%s", smtp->host,
                                          smtp->port, refusal.address, refusal.reply,
                                          !refusal.Permanent() && triedAgain ? u"; it is tried again later" : u""));
  // Moved only after the loop above has logged the entries, since the move empties the trace. It
  // is filled on success as well, when just some of the recipients were refused.
  if (refused != nullptr) *refused = std::move(trace.refused);
  if (result != kMailOk && trace.message.code >= 400) {
    // The server answered: a refusal, not a connection that failed.
    result = trace.message.Permanent() ? kMailRefusedByServer : kMailPutOffByServer;
    // For example "the server refused the message at DATA: 554 5.6.0 message refused".
    error = "the server refused the message at " + trace.message.address + ": " + trace.message.reply;
    LogLine(LogLevel::Warning, FormatWide(u"SMTP mail with %hs:%d: %hs%s", smtp->host, smtp->port, error,
                                          !trace.message.Permanent() && triedAgain ? u"; it is tried again later"
                                                                                   : u""));
    return result;
  }
  if (result != kMailOk) {
    error = session.ErrorText();
    // Some failures, such as a deadline that has passed before the run, leave no libcurl text; the
    // name of the result is used then.
    if (error.empty()) error = Utf16ToUtf8(MailResultText(result));
    LogFailure(u"SMTP mail", *smtp, result);
  }
  return result;
}

int CheckFtpAccount(const FtpAccount& account, std::chrono::seconds bound) {
  const std::optional<HostPort> target = ParseHostPort(account.server, account.port);
  // The port has its own field, so any colon in the server text is a bad argument, even a
  // bracketed IPv6 address. The range is tested here because ParseHostPort does not check its
  // default.
  if (!target || account.server.find(u':') != std::u16string::npos || account.port < 1 || account.port > 65535)
    return kMailBadArgument;
  Session session("ftp", HostPort{target->host, account.port}, DeadlineOf(bound));
  if (!session.get()) return kMailCannotConnect;
  session.SetLogin(account.user.empty() ? u"anonymous" : account.user, account.password);
  // A name listing needs a data connection, so the mode is checked with the login.
  curl_easy_setopt(session.get(), CURLOPT_DIRLISTONLY, 1L);
  // "-" selects active mode and lets libcurl choose the local address the server connects back to.
  // Without the option it uses passive mode.
  if (!account.passive) curl_easy_setopt(session.get(), CURLOPT_FTPPORT, "-");
  const int result = session.Run();
  if (result != kMailOk) LogFailure(u"FTP session", HostPort{target->host, account.port}, result);
  return result;
}

}  // namespace zorvik
