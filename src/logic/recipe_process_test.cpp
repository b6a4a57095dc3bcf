// The recipe commands of the real zorvik program on the demo project: the terminal's
// "zorvik recipe ..." reaches the running instance's recipe task through its main window.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;
using test::Zorvik;

class RecipeProcessConcurrency : public test::DemoProcessTest {
 protected:
  void SetUp() override {
    // The demo's math sheet (and its compiled file, once the demo has run) and its scheduler
    // sheet move the tanks and pumps; here the tags keep what a load puts.
    CopyDemo({"math", "sched"}, "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory0=1\r\n");
    WriteFileText(temp_ / "bin" / "recipe.xsl", "<xsl/>");
  }
};

TEST_F(RecipeProcessConcurrency, DemoRecipeIsSavedAndLoadedFromTheTerminal) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();

  EXPECT_EQ(Terminal({"recipe", "save", "BATCH"}), std::make_pair(0, std::string("OK\n")));
  const fs::path saved = project() / "batch.xml";
  std::string text = test::ReadAsciiText(saved);
  for (const char* name : {"<NAME>Level</NAME>", "<NAME>Level[1]</NAME>", "<NAME>Pumps.Running</NAME>",
                           "<NAME>Pumps[1].Name</NAME>", "<NAME>Operator</NAME>"})
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  EXPECT_EQ(ReadFileText(project() / "recipe.xsl"), "<xsl/>");

  // Values put into the file come back into the tags: a new save shows them.
  text = std::regex_replace(text, std::regex("<NAME>Operator</NAME>\r\n        <VALUE></VALUE>"),
                            "<NAME>Operator</NAME>\r\n        <VALUE>anna</VALUE>");
  text = std::regex_replace(text, std::regex("<NAME>Level\\[1\\]</NAME>\r\n        <VALUE>0</VALUE>"),
                            "<NAME>Level[1]</NAME>\r\n        <VALUE>42.5</VALUE>");
  WriteFileText(saved, std::string("\xFF\xFE") + Utf16ToLeBytes(Utf8ToUtf16(text)));
  EXPECT_EQ(Terminal({"recipe", "load", "batch"}), std::make_pair(0, std::string("OK\n")));
  EXPECT_EQ(Terminal({"recipe", "delete", "BATCH"}).first, 0);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(Terminal({"recipe", "save", "BATCH"}).first, 0);
  EXPECT_EQ(test::ReadAsciiText(saved), text);

  // Refusals: a name with a folder never reaches the task; a missing worksheet fails in it.
  const auto [folderCode, folderOutput] = Terminal({"recipe", "load", "../BATCH"});
  EXPECT_EQ(folderCode, 1);
  EXPECT_NE(folderOutput.find("Task not Found"), std::string::npos) << folderOutput;
  const auto [missingCode, missingOutput] = Terminal({"recipe", "init", "nothing"});
  EXPECT_EQ(missingCode, 1);
  EXPECT_NE(missingOutput.find("Operation was not realized"), std::string::npos) << missingOutput;
  EXPECT_NE(Terminal({"recipe", "bake", "BATCH"}).first, 0) << "a usage error";

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("Save:" + saved.string() + "  Status: OK"), std::string::npos);
}

TEST_F(RecipeProcessConcurrency, WithoutARunningInstanceTheCommandFails) {
  const auto [code, output] = Terminal({"recipe", "save", "BATCH"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("no running run-time for this user"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
