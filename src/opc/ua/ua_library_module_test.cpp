// The built-in module as the task binds it: exports by name, the trace file, the two forms of
// the configuration.
#include <gtest/gtest.h>

#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_connection_settings.h"
#include "opc/ua/ua_library_connection.h"
#include "opc/ua/ua_library_test_support.h"
#include "opc/ua/ua_trace_file.h"
#include "platform/dataprotection/data_protection_module.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"
#include "util/log_text.h"

namespace zorvik::opcua {
namespace {

class UaLibraryModuleTest : public ::testing::Test {
 protected:
  // The module is installed before it is loaded by name. A failed assertion here keeps the test
  // body from running with a null module.
  void SetUp() override {
    InstallOpcUaLibrary();
    m_module = LoadModule(kUaConnectionLibraryName);
    ASSERT_NE(m_module, nullptr);
  }
  // Looks an export up by its text name. The caller supplies the function type, so the name and
  // the type have to be paired correctly at each call.
  template <typename Function>
  Function* Export(const char* name) {
    return m_module->GetEntryAs<Function>(name);
  }

  std::unique_ptr<LoadedModule> m_module;
  test::TempFolder m_folder;
};

TEST_F(UaLibraryModuleTest, EveryExportResolvesAndTheTraceFileKeepsTracesAtOrBelowItsLevel) {
  auto* open = Export<OpenUALogFileFunction>("OpenUALogFile");
  auto* close = Export<CloseUALogFileFunction>("CloseUALogFile");
  ASSERT_NE(Export<CreateUaConnectionFunction>("CreateUaConnection"), nullptr);
  ASSERT_NE(Export<DestroyUaConnectionFunction>("DestroyUaConnection"), nullptr);
  ASSERT_NE(Export<ExitOpcFunction>("ExitOpc"), nullptr);
  ASSERT_EQ(Export<InitOpcFunction>("InitOpc")(), 1);

  const auto path = m_folder / "ua.log";
  // Opened at level 1, the file takes the traces of level 0 and 1 below and leaves out the one of
  // level 2.
  ASSERT_EQ(open(path.u16string().c_str(), 1), 1);
  WriteUaTrace(0, 0, u"always");
  WriteUaTrace(1, 1, u"normal");
  WriteUaTrace(2, 2, u"verbose");
  // A server's text: one line, escaped and cut.
  WriteUaTrace(1, 1, u"forged\n2026-01-01 00:00:00.000 E0 line" + std::u16string(100000, u'x'));
  close();
  // Written after the close and before the file is read, so a trace that still got through would
  // be found by the last check on the text.
  WriteUaTrace(0, 0, u"after the close");
  const std::string text = test::ReadFileText(path);
  EXPECT_NE(text.find(" E0 always\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" W1 normal\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("verbose"), std::string::npos) << text;
  // The line break inside the message must not start a new line, or a server could make up a log
  // entry. The next check looks for the two characters backslash and n in its place.
  EXPECT_EQ(text.find("\n2026-01-01"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find(" W1 forged\\n2026-01-01"), std::string::npos) << text.substr(0, 300);
  EXPECT_LT(text.size(), 4 * (64 + kLogLineChars)) << "the long text is cut";
  EXPECT_EQ(text.find("after the close"), std::string::npos) << text;

  test::CapturedLog log;
  // The parent folder does not exist, so opening fails: the export returns 0 and the reason goes
  // to the log.
  EXPECT_EQ(open((m_folder / "no such folder" / "ua.log").u16string().c_str(), 3), 0);
  EXPECT_TRUE(log.Contains(u"cannot be opened"));
}

TEST_F(UaLibraryModuleTest, AConnectionIsMadeAndDestroyedAndNothingElseIsDeleted) {
  auto* create = Export<CreateUaConnectionFunction>("CreateUaConnection");
  auto* destroy = Export<DestroyUaConnectionFunction>("DestroyUaConnection");
  UaConnection* connection = create();
  ASSERT_NE(connection, nullptr);
  testing::RecordingCallback callback;
  test::CapturedLog log;
  // Nothing loaded yet: the operations refuse.
  EXPECT_EQ(connection->AddGroup(0, 1, 1, u"", 0, 10), 0);
  // The folder is empty, so no settings give an EndpointUrl and the load returns 0.
  EXPECT_EQ(connection->LoadConfiguration(m_folder.path().u16string().c_str(), u"Missing", &callback), 0);
  EXPECT_TRUE(log.Contains(u"has no EndpointUrl"));
  destroy(connection);
  // This connection lives on the stack and was not made by the module. Deleting it would corrupt
  // memory; the export has to look it up, find nothing and log that.
  UaLibraryConnection foreign;
  destroy(&foreign);
  EXPECT_TRUE(log.Contains(u"no connection of the library"));
}

TEST(UaConnectionSettingsTest, TheFolderFormAndTheSettingsFileFormAreRead) {
  test::TempFolder folder;
  test::WriteFileText(folder / "Plant.UaConnection",
                      "[UaConnection]\r\nEndpointUrl=opc.tcp://plant:4840\r\nCallTimeout=2500\r\nMaxArrayLength=100\r\n"
                      "StatusInterval=soon\r\n");
  test::WriteFileText(folder / "Project.ini",
                      "[UaConnection PLC]\r\nEndpointUrl=opc.tcp://plc:4841\r\nCommandQueue=16\r\n"
                      "[UaConnection Empty]\r\nCallTimeout=5\r\n");
  test::CapturedLog log;
  // With a folder as the path, the name picks the file: Plant leads to Plant.UaConnection and its
  // section [UaConnection].
  const auto plant = LoadUaConnectionSettings(folder.path().u16string(), u"Plant");
  ASSERT_TRUE(plant);
  EXPECT_EQ(plant->client.endpointUrl, "opc.tcp://plant:4840");
  EXPECT_EQ(plant->client.callTimeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(plant->client.channel.limits.maxArrayLength, 100u);
  // The text "soon" is no number. The key falls back to the value of a default-made
  // UaClientSettings with a log line, and the rest of the file still loads.
  EXPECT_EQ(plant->client.statusInterval, UaClientSettings{}.statusInterval);
  EXPECT_TRUE(log.Has({u"StatusInterval", u"the default is kept"}));

  // With a settings file as the path, the name starts with a dot and picks the section: .PLC leads
  // to [UaConnection PLC].
  const auto plc = LoadUaConnectionSettings((folder / "Project.ini").u16string(), u".PLC");
  ASSERT_TRUE(plc);
  EXPECT_EQ(plc->client.endpointUrl, "opc.tcp://plc:4841");
  EXPECT_EQ(plc->commandQueue, 16u);

  // .Empty has a section without an EndpointUrl and .Nothing has no section. Both give no
  // settings.
  for (const char16_t* name : {u".Empty", u".Nothing"}) {
    EXPECT_FALSE(LoadUaConnectionSettings((folder / "Project.ini").u16string(), name)) << Utf16ToUtf8(name);
  }
  EXPECT_FALSE(LoadUaConnectionSettings(folder.path().u16string(), u"Nothing"));
  EXPECT_TRUE(log.Has({u"'Nothing' has no EndpointUrl", u"Nothing.UaConnection"}));
}

TEST(UaConnectionSettingsTest, SecurityKeysAreReadAndAnInvalidWholeRefusesTheLoad) {
  test::TempFolder folder;
  // The file holds the protected form of the password, and loading has to give the plain text
  // back.
  const std::string password = Utf16ToUtf8(DataProtectionProtect(u"Tank-Farm 7"));
  test::WriteFileText(folder / "Project.ini",
                      "[UaConnection Secured]\r\nEndpointUrl=opc.tcp://plc:4841\r\nSecurityPolicy=Basic256Sha256\r\n"
                      "SecurityMode=Sign\r\nPkiFolder=/var/pki\r\nTrustOnFirstUse=1\r\nUserName=operator\r\nPassword=" +
                          password +
                          "\r\n[UaConnection Best]\r\nEndpointUrl=opc.tcp://plc:4841\r\nSecurityPolicy=Best\r\n"
                          "[UaConnection Named]\r\nEndpointUrl=opc.tcp://plc:4841\r\nSecurityPolicy=Aes256_Sha256_RsaPss\r\n");
  const std::u16string project = (folder / "Project.ini").u16string();
  const auto secured = LoadUaConnectionSettings(project, u".Secured");
  ASSERT_TRUE(secured);
  const UaSecuritySettings& security = secured->client.security;
  EXPECT_EQ(security.policy, "Basic256Sha256");
  EXPECT_EQ(security.mode, MessageSecurityMode::Sign);
  EXPECT_EQ(security.pkiFolder, "/var/pki");
  EXPECT_TRUE(security.trustOnFirstUse);
  EXPECT_EQ(security.userName, "operator");
  EXPECT_EQ(security.password, "Tank-Farm 7");
  const auto best = LoadUaConnectionSettings(project, u".Best");
  ASSERT_TRUE(best);
  // The policy Best without a SecurityMode leaves the mode Invalid, while the named policy further
  // down defaults to SignAndEncrypt. Without a PkiFolder key the folder is pki beside the settings
  // file.
  EXPECT_EQ(best->client.security.mode, MessageSecurityMode::Invalid);
  EXPECT_EQ(best->client.security.pkiFolder, folder / "pki");
  EXPECT_FALSE(best->client.security.trustOnFirstUse);
  const auto named = LoadUaConnectionSettings(project, u".Named");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->client.security.mode, MessageSecurityMode::SignAndEncrypt);

  struct Case {
    const char* keys;
    const char16_t* logged;
  };
  // Each entry is added to a file that would load without it, so the refusal comes from these
  // keys. Some values are bad in themselves, such as TrustOnFirstUse=yes; others clash, such as
  // Sign without a policy, None with one, or a user name without a password.
  const Case cases[] = {
      {"SecurityPolicy=Basic128Rsa15", u"SecurityPolicy"},
      {"SecurityPolicy=Basic256Sha256\r\nSecurityMode=Encrypt", u"SecurityMode"},
      {"SecurityMode=Sign", u"SecurityMode"},
      {"SecurityPolicy=Basic256Sha256\r\nSecurityMode=None", u"SecurityMode"},
      {"TrustOnFirstUse=yes", u"TrustOnFirstUse"},
      {"UserName=operator", u"Password"},
      {"UserName=operator\r\nPassword=Tank-Farm 7", u"not enciphered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // The same file is written anew for each case, and the log is captured afresh, so a message of
    // an earlier case cannot satisfy a later one.
    test::WriteFileText(folder / "Bad.UaConnection",
                        std::string("[UaConnection]\r\nEndpointUrl=opc.tcp://plc:4841\r\n") + c.keys + "\r\n");
    test::CapturedLog log;
    EXPECT_FALSE(LoadUaConnectionSettings(folder.path().u16string(), u"Bad"));
    EXPECT_TRUE(log.Has({c.logged, u"Bad.UaConnection", u"not loaded"})) << Utf16ToUtf8(log.Text());
    // The last case has its password in plain text. The refusal must name the problem without
    // copying the password into the log.
    EXPECT_EQ(log.Text().find(u"Tank-Farm"), std::u16string::npos);
  }
}

}  // namespace
}  // namespace zorvik::opcua
