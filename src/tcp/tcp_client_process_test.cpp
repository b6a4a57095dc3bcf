// The TCP client as the real program runs it (/start:TCPCLIENT): it connects to the address of
// its worksheet, greets, follows the server's link answer and finishes on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tcp/tcp_client_fixture.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::ByteString;
using test::ClientSheetSpec;
using test::ScriptedServer;
using test::TextBytes;
using test::WriteFileText;
using test::Zorvik;

// Builds a minimal project in a temporary folder, so that the real program can be started on it.
class TcpClientProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are written before the program starts, as are the project folders and the files
    // in them.
    WriteFileText(temp_.path() / "bin" / "Corvane32.ini",
                  "[Period]\r\nTCPCl=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
    for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
      fs::create_directories(temp_.path() / "project" / folder);
    WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", "Status Integer\r\n");
    WriteFileText(temp_.path() / "project" / "Test.app", "[Options]\r\nCorvaneVersion=1\r\n");
  }
  // Passes the project file first, then the task switch.
  std::unique_ptr<Zorvik> Run(const std::string& task) const {
    return std::make_unique<Zorvik>(std::vector<std::string>{(temp_.path() / "project" / "Test.app").string(), task},
                                    test::PrivateFolders(temp_.path()));
  }

  test::TempFolder temp_;
};

TEST_F(TcpClientProcessConcurrency, LinksToTheWorksheetsServerUntilItFinishes) {
  ScriptedServer server;
  // The sheet needs the server's address, so it is written here and not in SetUp, but before the
  // start.
  WriteFileText(temp_.path() / "project" / "Config" / "TCPCl001.tcp",
                ClientSheetSpec{.address = server.Address()}.Text());
  std::unique_ptr<Zorvik> zorvik = Run("/start:TCPCLIENT");
  ASSERT_TRUE(server.AwaitAccept(30000)) << zorvik->Output();
  // Takes exactly the greeting off the stream, so the next read begins with the reply to the link
  // answer.
  EXPECT_EQ(server.ReadExactly(test::kClientGreeting.size()), test::kClientGreeting);
  // Link 1 with UTF-16 text, protocol 2, no protection and no write acknowledges.
  ASSERT_TRUE(server.Write(TextBytes("<1|1|2|2|0|0>")));
  // 'W' and 'P' in protocol-1 form, then 'V' "03" in protocol-2 form (a body of 5 bytes).
  const ByteString sent = server.ReadExactly(3 + 5 + 8 + 5);
  // Must hold before the bytes are indexed below.
  ASSERT_EQ(sent.size(), 21u) << zorvik->Output();
  EXPECT_EQ(ByteString(sent.begin(), sent.begin() + 8), (ByteString{kStx, 'W', kEtx, kStx, 'P', '3', 0, kEtx}));
  // The first 8 bytes are the two protocol-1 frames; index 17 is the tenth byte of the 13-byte
  // protocol-2 frame behind them, where its command stands.
  EXPECT_EQ(sent[8 + 9], 'V');
  EXPECT_TRUE(zorvik->WaitFor("TCPClient: Connected to server " + server.Address())) << zorvik->Output();
  // Sent only once the link is reported, so the exit code and final message are those of a
  // connected client.
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find("TCPClient has finished successfully!"), std::string::npos) << zorvik->Output();
}

}  // namespace
}  // namespace zorvik
