/*
 * Runs the client's PKI folder against real files in a fresh temporary directory for each test.
 * The fixture points the settings at a subfolder that does not exist yet, so the first Open of a
 * test is a first start, and later calls work on what that one left on disk. Server certificates
 * are made in memory with a chosen validity window, URI and host, then handed to
 * CheckServerCertificate. The tests judge the result by the status code, the captured log and the
 * contents of trusted/ and rejected/.
 */
#include "opc/ua/ua_pki.h"

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

namespace fs = std::filesystem;

constexpr char kServerUri[] = "urn:test:server";
constexpr char kServerHost[] = "localhost";

// The name the client's certificate is made with.
std::string HostName() {
  // The buffer starts zeroed and gethostname is told of one byte less, so the last byte stays zero
  // and even a cut-off name is terminated.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

class UaPkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/zorvik-ua-pki-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_root = folder;
    m_settings.folder = m_root / "pki";
    m_settings.applicationUri = "urn:test:client";
  }
  void TearDown() override { fs::remove_all(m_root); }

  std::unique_ptr<UaPki> Open(StatusCode& status) { return UaPki::Open(m_settings, status); }

  // Both times are seconds relative to now: (-3600, 3600) is valid for an hour on either side, (-2
  // * day, -day) has already expired.
  static Bytes ServerCertificate(long notBefore, long notAfter, const std::string& uri = kServerUri,
                                 const std::string& host = kServerHost) {
    // Making an RSA key is slow, so the first call makes one and all later server certificates
    // share it.
    static const PKey key(EVP_RSA_gen(2048));
    X509Ptr certificate = MakeApplicationCertificate(key.get(), "server", uri, host, notBefore, notAfter);
    return CertificateDer(certificate.get());
  }

  fs::path KeyPath() const { return m_settings.folder / "own" / "private" / "client_key.pem"; }
  fs::path CertificatePath() const { return m_settings.folder / "own" / "client_cert.der"; }

  fs::path m_root;
  UaPkiSettings m_settings;
};

TEST_F(UaPkiTest, FirstStartMakesACertificateWithTheUriAndAPrivateKeyThatLaterStartsKeep) {
  // Starts out bad, so that kGood below can only come from Open.
  StatusCode status = kBadUnexpectedError;
  auto pki = Open(status);
  ASSERT_EQ(status, kGood);
  ASSERT_TRUE(pki);
  struct stat info {};
  ASSERT_EQ(stat(KeyPath().c_str(), &info), 0);
  // The mask drops the file type bits: a regular file with mode 0600 has an st_mode of 0100600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(m_settings.folder / "trusted"));
  EXPECT_TRUE(fs::is_directory(m_settings.folder / "rejected"));

  X509Ptr certificate = ParseCertificate(pki->Certificate());
  ASSERT_TRUE(certificate);
  // 2048 bits / 8 = 256 bytes.
  EXPECT_EQ(RsaKeyBytes(PublicKeyOf(certificate.get()).get()), 256u);
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_check_private_key(certificate.get(), pki->PrivateKey()), 1);
  // The server side checks the URI the same way this side does.
  UaPkiSettings other = m_settings;
  // The new folder has an empty trusted/ list, so trust on first use supplies the trust, and kGood
  // means that the parse, date, URI and host checks passed.
  other.folder = m_root / "other";
  other.trustOnFirstUse = true;
  auto checker = UaPki::Open(other, status);
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->CheckServerCertificate(pki->Certificate(), "urn:test:client", HostName()), kGood);

  // A certificate made anew would have a new key and so other bytes; equal bytes show that the
  // files were loaded.
  auto again = Open(status);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Certificate(), pki->Certificate());
}

TEST_F(UaPkiTest, AKeyFileThatIsMissingOrReadableByOthersIsRefusedWithItsPath) {
  StatusCode status = kGood;
  ASSERT_TRUE(Open(status));
  const std::string path = KeyPath().string();
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // The order matters, since each case works on the file the one before it left. Setting
  // permissions replaces the whole mode, so the second case also drops the group's read bit, and
  // the removal comes last because the others need the file.
  const Case cases[] = {
      {"readable by the group", [&] { fs::permissions(KeyPath(), fs::perms::owner_read | fs::perms::group_read); }},
      {"readable by all", [&] { fs::permissions(KeyPath(), fs::perms::owner_read | fs::perms::others_read); }},
      {"missing", [&] { fs::remove(KeyPath()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // Made anew for each case, so a message from an earlier case cannot satisfy the check.
    test::CapturedLog log;
    EXPECT_FALSE(Open(status));
    EXPECT_EQ(status, kBadConfigurationError);
    EXPECT_TRUE(log.Contains(Utf8ToUtf16(path)));
    const std::u16string text = log.Text();
    // These words stand in the header line of a PEM key, so finding them would mean that the key's
    // text was logged.
    EXPECT_EQ(text.find(u"PRIVATE KEY"), std::u16string::npos);
  }
}

TEST_F(UaPkiTest, ServerCertificatesAreCheckedForFormValidityUriAndTrust) {
  StatusCode status = kGood;
  auto pki = Open(status);
  ASSERT_TRUE(pki);
  const long day = 24 * 3600;
  Bytes garbage = ServerCertificate(-day, day);
  // The outer DER length now promises more bytes than are left, so parsing must fail.
  garbage.resize(garbage.size() / 2);
  struct Case {
    const char* what;
    Bytes der;
    std::string uri;
    StatusCode expected;
    const char16_t* logged;
    // Last and with a default, so that a row names a host only when it differs from kServerHost.
    std::string host = kServerHost;
  };
  const Case cases[] = {
      {"cut short", garbage, kServerUri, kBadCertificateInvalid, u"does not parse"},
      {"empty", {}, kServerUri, kBadCertificateInvalid, u"does not parse"},
      {"expired", ServerCertificate(-2 * day, -day), kServerUri, kBadCertificateTimeInvalid, u"expired"},
      {"not yet valid", ServerCertificate(day, 2 * day), kServerUri, kBadCertificateTimeInvalid, u"not valid yet"},
      {"another server's", ServerCertificate(-day, day), "urn:test:other", kBadCertificateUriInvalid,
       u"urn:test:other"},
      {"another host's", ServerCertificate(-day, day, kServerUri, "plc7.plant.example"), kServerUri,
       kBadCertificateHostNameInvalid, u"does not name the host localhost of the endpoint URL"},
      {"of a host that only starts alike", ServerCertificate(-day, day, kServerUri, "localhost.plant.example"),
       kServerUri, kBadCertificateHostNameInvalid, u"does not name the host localhost "},
      {"asked by another host name", ServerCertificate(-day, day), kServerUri, kBadCertificateHostNameInvalid,
       u"the host 127.0.0.1 ", "127.0.0.1"},
      {"unknown", ServerCertificate(-day, day), kServerUri, kBadCertificateUntrusted, u"is not trusted"},
      {"unknown, its host in other letter case", ServerCertificate(-day, day, kServerUri, "Plc7.Plant.Example"),
       kServerUri, kBadCertificateUntrusted, u"is not trusted", "plc7.plant.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CapturedLog log;
    EXPECT_EQ(pki->CheckServerCertificate(c.der, c.uri, c.host), c.expected);
    EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
  }
  // Trust on first use is off by default, so no row may have added a file here.
  EXPECT_TRUE(fs::is_empty(m_settings.folder / "trusted"));
}

TEST_F(UaPkiTest, AnUnknownServerIsRejectedUntilItsCertificateIsMovedIntoTrusted) {
  StatusCode status = kGood;
  auto pki = Open(status);
  ASSERT_TRUE(pki);
  const Bytes der = ServerCertificate(-3600, 3600);
  test::CapturedLog log;
  EXPECT_EQ(pki->CheckServerCertificate(der, kServerUri, kServerHost), kBadCertificateUntrusted);
  std::vector<fs::path> rejected;
  for (const auto& entry : fs::directory_iterator(m_settings.folder / "rejected")) rejected.push_back(entry.path());
  // Stops the test on a mismatch, because rejected[0] is read next.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(log.Has({Utf8ToUtf16(rejected[0].string()), Utf8ToUtf16((m_settings.folder / "trusted").string())}));

  // The same open object must accept the certificate afterwards, so trusted/ has to be looked at
  // on each check and not just in Open.
  fs::rename(rejected[0], m_settings.folder / "trusted" / rejected[0].filename());
  EXPECT_EQ(pki->CheckServerCertificate(der, kServerUri, kServerHost), kGood);
}

TEST_F(UaPkiTest, TrustOnFirstUseKeepsTheFirstCertificateInTrusted) {
  m_settings.trustOnFirstUse = true;
  StatusCode status = kGood;
  auto pki = Open(status);
  ASSERT_TRUE(pki);
  const Bytes der = ServerCertificate(-3600, 3600);
  EXPECT_EQ(pki->CheckServerCertificate(der, kServerUri, kServerHost), kGood);
  EXPECT_FALSE(fs::is_empty(m_settings.folder / "trusted"));
  EXPECT_TRUE(fs::is_empty(m_settings.folder / "rejected"));

  // `pki` holds its own copy of the settings, so this affects only the next Open. With first use
  // off, kGood can come only from the file stored in trusted/.
  m_settings.trustOnFirstUse = false;
  auto strict = Open(status);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->CheckServerCertificate(der, kServerUri, kServerHost), kGood);
}

}  // namespace
}  // namespace zorvik::opcua
