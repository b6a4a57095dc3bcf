// The OPC DA client task of the real zorvik program: started with its worksheets and stopped
// by a terminal command.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "opc/da/opc_client_test_fixture.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::WriteFileText;
using test::Zorvik;

class OpcClientProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileText(temp_ / "bin" / "Corvane32.ini",
                  "[Period]\r\nOPCClient=5\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory9=1\r\n"
                  "[RuntimeTasks]\r\nTask0=OPCCLIENT\r\n");
    WriteFileText(project() / "Test.app",
                  "[Options]\r\nCorvaneVersion=1\r\n[StartupTasks]\r\nCount=1\r\nTask0=OPCCLIENT\r\nCheckWinCE=1\r\n");
    for (const char* folder : {"Config", "Web", "Log"}) fs::create_directories(project() / folder);
    WriteFileText(project() / "Database" / "tagl.txt", kOpcTestTags);
    OpcSheetSpec first;
    first.node = "{Node}";
    WriteFileText(project() / "Config" / "OpcCl001.opc", first.Text());
    WriteFileText(project() / "Config" / "OpcCl002.opc", OpcSheetSpec().Text());
  }

  fs::path project() const { return temp_ / "project"; }
  // The program and its commands get the folders made from one temp path, so a stop or tasks run
  // shares them with the instance it addresses.
  std::unique_ptr<Zorvik> Run(const std::vector<std::string>& arguments) const {
    return std::make_unique<Zorvik>(arguments, test::PrivateFolders(temp_.path()));
  }

  TempFolder temp_;
};

TEST_F(OpcClientProcessConcurrency, TheTaskSetsUpItsWorksheetGroupsAndStopsByCommand) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
  // Waits for the program's own line instead of a fixed time. ASSERT, because the steps after it
  // need groups that are set up.
  ASSERT_TRUE(instance->WaitFor("OPCClient: 2 worksheet group(s) and 0 virtual group(s) set up in the "
                                "single-threaded apartment"))
      << instance->Output();
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();

  std::unique_ptr<Zorvik> stop = Run({"stop", "OPCCLIENT"});
  EXPECT_EQ(stop->Wait(), 0) << stop->Output();
  EXPECT_EQ(stop->Output(), "stopped OPCCLIENT\n");
  EXPECT_TRUE(instance->WaitFor("Task 'OPCClient' was finished sucessfully!")) << instance->Output();
  // A further process asks for the task list, to see the stop from outside the command that made
  // it.
  std::unique_ptr<Zorvik> tasks = Run({"tasks"});
  EXPECT_EQ(tasks->Wait(), 0);
  EXPECT_EQ(tasks->Output().find("Started"), std::string::npos) << tasks->Output();

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  // Read after Wait, when the process has ended, so the text holds its last lines too.
  const std::string& output = instance->Output();
  const std::size_t left = output.find("OPCClient: every group torn down, the apartment left");
  const std::size_t exited = output.find("KTTaskExt::Thread 'OPCClient' exited!");
  // Both positions are checked for npos first: npos is the largest value, so a missing exit line
  // would pass the comparison below.
  EXPECT_NE(left, std::string::npos) << output;
  EXPECT_NE(exited, std::string::npos) << output;
  // The groups and the apartment belong to the task's thread and must be given up before it exits.
  EXPECT_LT(left, exited);
  EXPECT_EQ(output.find("OPCClient::Exception"), std::string::npos) << output;
}

TEST_F(OpcClientProcessConcurrency, WithoutWorksheetsTheStartIsRefused) {
  // SetUp has written both worksheets; removing them before the run leaves the task nothing to
  // load.
  fs::remove(project() / "Config" / "OpcCl001.opc");
  fs::remove(project() / "Config" / "OpcCl002.opc");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  EXPECT_NE(instance->Output().find("OPCClient: no worksheet OpcCl001.opc could be read"), std::string::npos);
  // The refused start must not stop the program: it still reaches the end of start-up and answers
  // a command, here with exit code 1.
  std::unique_ptr<Zorvik> start = Run({"start", "OPCCLIENT"});
  EXPECT_EQ(start->Wait(), 1) << start->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
}

TEST_F(OpcClientProcessConcurrency, TagsWithOpcUrlsAloneMakeAVirtualGroupAndItsDump) {
  fs::remove(project() / "Config" / "OpcCl001.opc");
  fs::remove(project() / "Config" / "OpcCl002.opc");
  fs::create_directories(project() / "Web" / "Dump");
  // Replaces the tag file of SetUp. Remote with the bound 1 is an array of the elements 0 and 1,
  // and %%i%% in the address gives way to the element's index, which makes Dev.R0 and Dev.R1.
  WriteFileText(project() / "Database" / "tagl.txt",
                std::string(kOpcTestTags) +
                    "Remote Real[1] comm.url=OPC/Zorvik.Nowhere.1/Dev.R%%i%%/1/0/Read/Always\r\n");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
  ASSERT_TRUE(instance->WaitFor("OPCClient: 0 worksheet group(s) and 1 virtual group(s) set up in the "
                                "single-threaded apartment"))
      << instance->Output();
  const fs::path dump = project() / "Web" / "Dump" / "OPCCL001.OPC";
  ASSERT_TRUE(fs::exists(dump));
  const std::string text = test::ReadFileText(dump);
  EXPECT_TRUE(text.starts_with("\xFF\xFE")) << "a new UTF-16 file";
  const std::u16string_view expected = u"\fTRemote\tSDev.R0\tR0\r\nTRemote[1]\tSDev.R1\tR0\r\n";
  // The expected text is compared as raw bytes in the host's byte order; on a little-endian
  // machine that is the order the mark FF FE announces.
  const std::string tail(reinterpret_cast<const char*>(expected.data()), expected.size() * sizeof(char16_t));
  // Only the end is compared: what comes before the form feed is left open.
  EXPECT_TRUE(text.ends_with(tail));
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
}

}  // namespace
}  // namespace zorvik
