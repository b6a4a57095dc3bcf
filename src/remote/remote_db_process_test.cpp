// Command 'B' as the real program serves it: the database library and the remote services are
// installed at start-up.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "remote/remote_db_test_support.h"
#include "tcp/loopback/loopback_client.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Co;
using test::DbReply;
using test::Ex;

TEST(RemoteDbProcessConcurrency, TheRunningServerRunsStatementsAndCursors) {
  test::TempFolder temp;
  const std::uint16_t port = test::FreeLoopbackPort();
  test::WriteFileText(temp.path() / "bin" / "Corvane32.ini", "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n");
  for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
    fs::create_directories(temp.path() / "project" / folder);
  test::WriteFileText(temp.path() / "project" / "Database" / "tagl.txt", "Level Real\r\n");
  test::WriteFileText(temp.path() / "project" / "Config" / "plant.xdc",
                      "[Connection]\r\nProvider=SQLite\r\nDatabase=plant.db\r\n");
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
  const auto ask = [&](const test::DbRequest& request, std::u16string_view code) -> std::optional<DbReply> {
    if (!client.SendFrame('B', request.Payload())) return std::nullopt;
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame || frame->command != 'B') return std::nullopt;
    return test::ParseDbReply(frame->payload, code);
  };

  std::optional<DbReply> reply = ask(Ex(1, u"plant", u"CREATE TABLE T (a INTEGER, b TEXT)"), u"EX");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, 0) << Utf16ToUtf8(reply->message);
  reply = ask(Ex(3, u"plant", {}, u"T", {}, {u"a", u"b"}, {u"1", u"'x'"}), u"EX");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1);
  reply = ask(Co(u"plant", u"T", 10), u"CO");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, 0);
  EXPECT_EQ(reply->rowCount, 1);
  EXPECT_EQ(reply->values, (std::vector<test::WireDbValue>{{1, 1, 0, u""}, {3, 0, 0, u"x"}}));
  reply = ask(test::Cc(reply->connection, reply->cursor), u"CC");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 0);
  EXPECT_TRUE(fs::exists(temp.path() / "project" / "Database" / "plant.db"));

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
