// Command 'D' as the real program serves it: the remote services are installed at start-up.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "remote/remote_call_test_support.h"
#include "tcp/loopback/loopback_client.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RemoteRequest;

TEST(RemoteProcessConcurrency, TheRunningServerAnswersRemoteCalls) {
  test::TempFolder temp;
  const std::uint16_t port = test::FreeLoopbackPort();
  test::WriteFileText(temp.path() / "bin" / "Corvane32.ini", "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
  for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
    fs::create_directories(temp.path() / "project" / folder);
  test::WriteFileText(temp.path() / "project" / "Database" / "tagl.txt", "Level Real \"Tank level\"\r\n");
  test::WriteFileText(temp.path() / "project" / "Test.app",
                      "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=" + std::to_string(port) +
                          "\r\nBindAddress=127.0.0.1\r\n");
  fs::create_directories(temp.path() / "run");
  fs::permissions(temp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  test::Zorvik zorvik({(temp.path() / "project" / "Test.app").string(), "/start:TCPSERVER"},
                      {"ZORVIK_HOME=" + (temp.path() / "bin").string(),
                       "ZORVIK_CORE_SETTINGS=" + (temp.path() / "bin" / "Corvane32.ini").string(),
                       "ZORVIK_RUNTIME_DIR=" + (temp.path() / "run").string()});
  ASSERT_TRUE(zorvik.WaitFor("TCPServer: listening on port")) << zorvik.Output();
  test::LoopbackClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.SendGreeting('1'));
  ASSERT_FALSE(client.ReadGreetingAnswer().empty());
  ASSERT_TRUE(client.Negotiate(2, false, false, 25)) << zorvik.Output();

  ASSERT_TRUE(client.SendFrame('D', RemoteRequest(105).Int(27).Out(0).Payload()));
  const std::optional<test::LoopbackFrame> name = client.ReadFrame();
  ASSERT_TRUE(name) << zorvik.Output();
  const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(name->payload, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::TextOf(reply->outputs[0]), u"Level");
  EXPECT_EQ(reply->result, test::IntBytes(1));

  ASSERT_TRUE(client.SendFrame('D', RemoteRequest(3).Text(u"Plant").Text(u"Name").Text(u"North").Payload()));
  const std::optional<test::LoopbackFrame> written = client.ReadFrame();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->payload, (Bytes{1, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_NE(test::ReadFileText(temp.path() / "project" / "Test.app").find("Name=North"), std::string::npos);

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
