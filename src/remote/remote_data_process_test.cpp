// Grid data and trend history as the real program serves them: the services are installed
// at start-up, and a loopback client reads a project's text file and tag settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tcp/loopback/loopback_client.h"
#include "tcp/tag_service_fixture.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

TEST(RemoteDataProcessConcurrency, TheRunningServerAnswersGridsAndGroupFormats) {
  test::TempFolder temp;
  const std::uint16_t port = test::FreeLoopbackPort();
  test::WriteFileText(temp.path() / "bin" / "Corvane32.ini", "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
  for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
    fs::create_directories(temp.path() / "project" / folder);
  test::WriteFileText(temp.path() / "project" / "Database" / "tagl.txt", "Level Real history.group=4\r\n");
  test::WriteFileText(temp.path() / "project" / "plant.txt", "1;North\r\n2;East\r\n");
  test::WriteFileText(temp.path() / "project" / "Test.app",
                      "[Options]\r\nCorvaneVersion=1\r\n[Objects]\r\nGridCheckTRUE=on\r\n[TCP]\r\nPort=" +
                          std::to_string(port) + "\r\nBindAddress=127.0.0.1\r\n");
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

  ASSERT_TRUE(client.SendFrame('G', std::string_view("P9\t0\t0\t0\t1\t\r\t10\tplant.txt\t0\t0\t0\t1\t0\t\r\t0\t\r")));
  std::string lines;
  while (lines.find("PE") == std::string::npos) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame) << zorvik.Output();
    if (frame->command == 'G') lines += std::string(frame->payload.begin(), frame->payload.end());
  }
  EXPECT_EQ(lines, "PS9\t;\nPL9\t2\t1\xFFNorth\n2\xFF" "East\nPE9\ton\t0\t0\n");

  ASSERT_TRUE(client.SendFrame('6', test::ClientPayload().U16(0).U64(77).U32(1).U16(0).Str("Level").Get()));
  std::optional<test::LoopbackFrame> formats;
  while ((formats = client.ReadFrame()) && formats->command != '6') {
  }
  ASSERT_TRUE(formats) << zorvik.Output();
  // u16 1, the key, one name: group 4, and format 0 (no trend task has handed the group over).
  EXPECT_EQ(formats->payload, (test::ByteString{1, 0, 77, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
