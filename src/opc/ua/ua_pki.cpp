/*
 * Keeps the client's own certificate and key, and decides whether a server's certificate is
 * accepted. Open prepares the folders, makes the pair if neither half exists, and hands out a
 * UaPki only after the key file's mode, the key and its match with the certificate have been
 * checked. CheckServerCertificate then tests form, dates, application URI and host before it asks
 * whether the certificate is trusted. Trust lives in the file system: a certificate counts when an
 * identical file lies in "trusted", and refused ones are written to "rejected" for an operator to
 * move.
 */
#include "opc/ua/ua_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "opc/ua/ua_log.h"

namespace zorvik::opcua {
namespace {

// 7300 days, or 630,720,000 seconds, which still fits a 32-bit long.
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;
// A clock a little behind the server's must not find the new certificate not yet valid.
constexpr long kBackdateSeconds = 3600;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string HostName() {
  char name[256] = {};
  // The zeroed buffer and the spared last byte keep the name terminated even if gethostname cuts
  // it short.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// A file that cannot be opened gives empty bytes and no separate error, so callers notice it only
// when the content fails to parse or to match.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// True only for an exact match with one of the URI entries. The comparison uses the stored length,
// so a NUL byte inside an entry does not shorten it. The decoded list belongs to this function and
// is freed on the way out.
bool NamesUri(X509* certificate, const std::string& uri) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* text = name->d.uniformResourceIdentifier;
    found = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                        static_cast<std::size_t>(ASN1_STRING_length(text))) == uri;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The host of the endpoint URL among the DNS names or IP addresses of subjectAltName. An
// address may also stand there as a DNS name, as some servers write it.
bool NamesHost(X509* certificate, const std::string& host) {
  std::uint8_t address[16];
  // Only the verdict of inet_pton matters here; 16 bytes hold an address of either family.
  const bool isAddress = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  if (isAddress && X509_check_ip_asc(certificate, host.c_str(), 0) == 1) return true;
  // The flag keeps the subject's common name out of it: a certificate without a matching
  // subjectAltName entry fails even if its subject names the host.
  return X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

// Logs and returns the same code, so a caller can report and leave in one statement.
StatusCode Refuse(const std::string& text) {
  UaLog(LogLevel::Error, text, kBadConfigurationError);
  return kBadConfigurationError;
}

StatusCode MakeOwn(const UaPkiSettings& settings, const std::filesystem::path& certificatePath,
                   const std::filesystem::path& keyPath) {
  PKey key(EVP_RSA_gen(2048));
  if (!key) return Refuse("no RSA key could be made for the client's certificate");
  X509Ptr certificate =
      MakeApplicationCertificate(key.get(), "Zorvik OPC UA client", settings.applicationUri, HostName(), -kBackdateSeconds,
                                 kValiditySeconds);
  if (!certificate) return Refuse("the client's certificate could not be made");
  // O_EXCL makes this fail rather than overwrite a key that appeared in the meantime, and the mode
  // applies from creation, so there is no moment at which others could read the key.
  const int descriptor = open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) return Refuse("cannot create the key file " + keyPath.string());
  std::unique_ptr<std::FILE, FileClose> file(fdopen(descriptor, "w"));
  if (!file) {
    // A failed fdopen does not take over the descriptor, so it is closed by hand.
    close(descriptor);
    return Refuse("cannot write the key file " + keyPath.string());
  }
  // The key is written without a passphrase, which leaves the file mode as its protection. The
  // flush brings out a full disk here, before the certificate is written, and not unseen at the
  // close.
  if (PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(file.get()) != 0 || !WriteFile(certificatePath, CertificateDer(certificate.get()))) {
    file.reset();
    // A key left behind without its certificate would make the next Open refuse.
    std::filesystem::remove(keyPath);
    return Refuse("cannot write the client's certificate and key in " + settings.folder.string());
  }
  UaLog(LogLevel::Info, "made the client's certificate " + certificatePath.string(), kGood);
  return kGood;
}

}  // namespace

std::unique_ptr<UaPki> UaPki::Open(const UaPkiSettings& settings, StatusCode& status) {
  const std::filesystem::path own = settings.folder / "own";
  const std::filesystem::path certificatePath = own / "client_cert.der";
  const std::filesystem::path keyPath = own / "private" / "client_key.pem";
  std::error_code error;
  for (const auto& folder : {own / "private", settings.folder / "trusted", settings.folder / "rejected"}) {
    std::filesystem::create_directories(folder, error);
    if (error) {
      status = Refuse("cannot make the PKI folder " + folder.string() + ": " + error.message());
      return nullptr;
    }
  }
  std::filesystem::permissions(own / "private", std::filesystem::perms::owner_all, error);
  const bool hasCertificate = std::filesystem::exists(certificatePath);
  const bool hasKey = std::filesystem::exists(keyPath);
  status = kGood;
  // A new pair is made only when both halves are missing. With one half present Open refuses, so a
  // surviving key or certificate is not replaced.
  if (!hasCertificate && !hasKey) {
    status = MakeOwn(settings, certificatePath, keyPath);
  } else if (!hasKey) {
    status = Refuse("the client's key file " + keyPath.string() + " is missing beside its certificate");
  } else if (!hasCertificate) {
    status = Refuse("the client's certificate " + certificatePath.string() + " is missing beside its key");
  }
  if (status != kGood) return nullptr;

  struct stat info {};
  // The mask covers all bits of group and others: 0640 leaves 040 and is refused, 0600 leaves 0. A
  // key made just now passes through the same checks as an old one.
  if (stat(keyPath.c_str(), &info) != 0 || (info.st_mode & 077) != 0) {
    status = Refuse("the client's key file " + keyPath.string() + " may be read by others: make it 0600");
    return nullptr;
  }
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(keyPath.c_str(), "r"));
  PKey key(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
  // A key of another kind parses but counts as zero RSA bytes, and is refused like an unreadable
  // one.
  if (!key || RsaKeyBytes(key.get()) == 0) {
    status = Refuse("the client's key file " + keyPath.string() + " holds no RSA key");
    return nullptr;
  }
  Bytes certificate = ReadFile(certificatePath);
  X509Ptr parsed = ParseCertificate(certificate);
  if (!parsed || X509_check_private_key(parsed.get(), key.get()) != 1) {
    status = Refuse("the client's certificate " + certificatePath.string() + " does not parse or is not of its key");
    return nullptr;
  }
  return std::unique_ptr<UaPki>(new UaPki(settings, std::move(certificate), std::move(key)));
}

// Compares whole certificates byte for byte; file names play no part and no issuer is followed.
// The folder is read anew at each call, so a file moved in counts from the next check on. If the
// folder cannot be read, nothing is trusted.
bool UaPki::IsTrusted(std::span<const std::uint8_t> der) const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(m_settings.folder / "trusted", error)) {
    if (!entry.is_regular_file(error)) continue;
    const Bytes known = ReadFile(entry.path());
    if (std::equal(known.begin(), known.end(), der.begin(), der.end())) return true;
  }
  return false;
}

// Trust comes last on purpose: an expired certificate or one for another host is refused even when
// it lies in "trusted", and first use can store only one that passed the other checks.
StatusCode UaPki::CheckServerCertificate(std::span<const std::uint8_t> der, const std::string& applicationUri,
                                         const std::string& host) const {
  X509Ptr certificate = ParseCertificate(der);
  if (!certificate) {
    UaLog(LogLevel::Error, "the server's certificate does not parse", kBadCertificateInvalid);
    return kBadCertificateInvalid;
  }
  // The comparison returns 0 when the time cannot be read, so both date checks include 0 in the
  // refusal.
  if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0) {
    UaLog(LogLevel::Error, "the server's certificate is not valid yet", kBadCertificateTimeInvalid);
    return kBadCertificateTimeInvalid;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
    UaLog(LogLevel::Error, "the server's certificate has expired", kBadCertificateTimeInvalid);
    return kBadCertificateTimeInvalid;
  }
  if (!NamesUri(certificate.get(), applicationUri)) {
    UaLog(LogLevel::Error, "the server's certificate does not name its application URI " + applicationUri,
          kBadCertificateUriInvalid);
    return kBadCertificateUriInvalid;
  }
  if (!NamesHost(certificate.get(), host)) {
    UaLog(LogLevel::Error,
          "the server's certificate does not name the host " + host + " of the endpoint URL among its DNS names and addresses",
          kBadCertificateHostNameInvalid);
    return kBadCertificateHostNameInvalid;
  }
  if (IsTrusted(der)) return kGood;
  // The hash only names the file: the same certificate gets the same 40 hex digits, so repeated
  // attempts overwrite one file instead of piling up.
  const std::string fileName = Hex(Sha1(der)) + ".der";
  const std::filesystem::path trusted = m_settings.folder / "trusted";
  if (m_settings.trustOnFirstUse) {
    // Trust that cannot be stored is not granted; once stored, the file is found by IsTrusted at
    // the next connect.
    if (!WriteFile(trusted / fileName, der)) return Refuse("cannot write " + (trusted / fileName).string());
    UaLog(LogLevel::Warning, "trusted the server " + applicationUri + " on first use: " + (trusted / fileName).string(),
          kGood);
    return kGood;
  }
  const std::filesystem::path rejected = m_settings.folder / "rejected" / fileName;
  // The result is not needed: the certificate is refused whether or not the copy could be written.
  WriteFile(rejected, der);
  UaLog(LogLevel::Error,
        "the server's certificate is not trusted: move " + rejected.string() + " into " + trusted.string() +
            " to trust " + applicationUri,
        kBadCertificateUntrusted);
  return kBadCertificateUntrusted;
}

}  // namespace zorvik::opcua
