// A misspelt tag in the worksheets of a project, read by the real zorvik program: whichever
// task reads the worksheet, the mistake is one error line that names the file and the line.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/demo_process_fixture.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

class WorksheetMistakesConcurrency : public DemoProcessTest {
 protected:
  // Replaces the one `from` of a worksheet of the copy by `to`.
  void Misspell(const std::string& sheet, const std::string& from, const std::string& to) const {
    const fs::path file = project() / "Config" / sheet;
    std::string text = ReadFileText(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << sheet << " has no " << from;
    text.replace(at, from.size(), to);
    WriteFileText(file, text);
  }
};

TEST_F(WorksheetMistakesConcurrency, AMisspeltTagIsOneErrorWithItsFileAndLineInEveryWorksheet) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  InstallSimDriver();
  // A row naming a tag that does not exist in each kind of worksheet with its own reader: a
  // driver row (the common reader), an alarm header field, an XDB row, a row of the driver's
  // main sheet, a recipe row, a TCP client row and the lines of an OPC UA redundancy group file.
  // An expression naming one, found when the tasks compile it: a math row, a scheduler row, the
  // main sheet's disable line, a script file's execution line and script text, an OPC UA
  // group's and a TCP client sheet's disable field. A "{field}" naming one in a text a task
  // expands: an XDB table and column name, a connection sheet's entry, an OPC DA node, an OPC UA
  // notifier, a trend batch name. And a value a task refuses after reading: an alarm colour.
  ASSERT_NO_FATAL_FAILURE(Misspell("SIM001.drv", "\fTSimRamp\t", "\fTSimRmap\t"));
  ASSERT_NO_FATAL_FAILURE(Misspell("alarm001.alr", "\r\nTAlarmCount\r\n", "\r\nTAlarmCuont\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("DB001.xdb", "\r\nTLevel[0]\t", "\r\nTLevl[0]\t"));
  ASSERT_NO_FATAL_FAILURE(Misspell("SIM.QXM", "\r\nSimMainCounter\t", "\r\nSimMainCountr\t"));
  ASSERT_NO_FATAL_FAILURE(Misspell("BATCH.RCP", "\r\nPumps\t", "\r\nPumsp\t"));
  ASSERT_NO_FATAL_FAILURE(Misspell("math001.mat", "\tELevel[0] < 20", "\tELevl[0] < 20"));
  ASSERT_NO_FATAL_FAILURE(Misspell("sched001.sch", "\teNOT Emergency\r\nR2", "\teNOT Emergncy\r\nR2"));
  ASSERT_NO_FATAL_FAILURE(Misspell("SIM.QXM", "\r\n\r\nSimMainReadDone\r\n", "\r\nEmergncy\r\nSimMainReadDone\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("alarm001.alr", "\r\nF255\r\n", "\r\nF-255\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("DB001.xdb", "\r\nSSamples\r\n", "\r\nSSamples{Levl}\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("DB001.xdb", "\tSOperator\r\n", "\tSOperator{Shift}\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("demo.xdc", "\r\nInitScript=", "\r\nUser=x{Operatr}\r\nInitScript="));
  ASSERT_NO_FATAL_FAILURE(Misspell("trend001.trd", "\r\nV0\r\nS\r\n", "\r\nV0\r\nSRun{Batchh}\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("OpcCl001.opc", "\r\nTOpcStatus\r\nS\r\n", "\r\nTOpcStatus\r\nS{Nodee}\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("script0001.ql", "\r\nELevel[0] > 90\r\n", "\r\nELevl[0] > 90\r\n"));
  ASSERT_NO_FATAL_FAILURE(Misspell("script0001.ql", "  Tags(\"FillCount\") = Tags", "  Tags(\"FillCont\") = Tags"));
  // The demo has no OPC UA group: one of a connection the project does not define, whose
  // disable field (line 9) names no tag.
  std::string uaSheet = "Misspelt disable\r\nUaCl\r\n0\r\n0\r\n";
  const std::string uaLetters = "SSTTEESEVTTTTTVEVTTTTTRTIRRERE";
  for (std::size_t field = 1; field < uaLetters.size(); ++field)
    uaSheet += uaLetters[field] +
               std::string(field == 1 ? "Plant" : field == 5 ? "Emergncy > 0" : field == 6 ? "ns=2;s={Notifie}" : "") +
               "\r\n";
  WriteFileText(project() / "Config" / "UaCl001.ua", uaSheet + "\f\r\n");
  // And a redundancy group file of the same task: its active-station tag and a server's status
  // tag misspelt.
  WriteFileText(project() / "Config" / "Line.UaGroup", "4\r\n\r\n0\r\n1000\r\nActiveStatn\r\nPlant;SrvStatuss;;\r\n");
  // A TCP client sheet (started by hand) whose disable field (line 7) and second row (line 12)
  // name no tag; its server refuses, so the link stays down.
  WriteFileText(project() / "Config" / "TCPCl001.tcp",
                "Misspelt link\r\nTCPCl\r\n0\r\n2\r\nT\r\nS127.0.0.1:1\r\nEEmergncy > 0\r\nI0\r\nI1\r\nI0\r\n"
                "\fSLevel[0]|S\r\nSLevl|S\r\n");
  ASSERT_NO_FATAL_FAILURE(ListenOnAPortOfItsOwn());

  const fs::path config = project() / "Config";
  const auto noTag = [](const std::string& name) { return "'" + name + "': no such tag; the cell names no tag"; };
  const struct {
    std::string sheet;
    int line;
    std::string what;  // the beginning of what is said
  } mistakes[] = {{"SIM001.drv", 19, noTag("SimRmap")},
                  {"alarm001.alr", 12, noTag("AlarmCuont")},
                  {"DB001.xdb", 27, noTag("Levl[0]")},
                  {"SIM.QXM", 13, noTag("SimMainCountr")},
                  {"BATCH.RCP", 12, noTag("Pumsp")},
                  {"math001.mat", 7,
                   "the expression \"Levl[0] < 20 AND NOT Emergency\" does not compile: unknown tag 'Levl[0]'"},
                  {"sched001.sch", 8, "the expression \"NOT Emergncy\" does not compile: unknown tag 'Emergncy'"},
                  {"alarm001.alr", 19, "colour -255 is no colour word: 0 is used"},
                  {"SIM.QXM", 3, "the expression \"Emergncy\" does not compile: unknown tag 'Emergncy'"},
                  {"script0001.ql", 5, "the expression \"Levl[0] > 90\" does not compile: unknown tag 'Levl[0]'"},
                  {"script0001.ql", 10, "the script does not compile: Unknown tag 'FillCont' (1003)"},
                  {"UaCl001.ua", 9, "the expression \"Emergncy > 0\" does not compile: unknown tag 'Emergncy'"},
                  {"Line.UaGroup", 5, noTag("ActiveStatn")},
                  {"Line.UaGroup", 6, noTag("SrvStatuss")},
                  {"UaCl001.ua", 10, "the text \"ns=2;s={Notifie}\" does not expand: unknown tag 'Notifie'"},
                  {"DB001.xdb", 9, "the text \"Samples{Levl}\" does not expand: unknown tag 'Levl'"},
                  {"DB001.xdb", 28, "the text \"Operator{Shift}\" does not expand: unknown tag 'Shift'"},
                  {"demo.xdc", 5, "the text \"x{Operatr}\" does not expand: unknown tag 'Operatr'"},
                  {"trend001.trd", 12, "the text \"Run{Batchh}\" does not expand: unknown tag 'Batchh'"},
                  {"OpcCl001.opc", 10, "the text \"{Nodee}\" does not expand: unknown tag 'Nodee'"},
                  {"TCPCl001.tcp", 7, "the expression \"Emergncy > 0\" does not compile: unknown tag 'Emergncy'"},
                  {"TCPCl001.tcp", 12, "'Levl': no such tag; the row links nothing"}};
  const auto said = [&](const auto& mistake) {
    return "worksheet " + (config / mistake.sheet).string() + ", line " + std::to_string(mistake.line) + ": " +
           mistake.what;
  };
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  // The main sheet is read when the driver's thread has started, a recipe when a command names
  // it, an OPC UA group and a TCP client sheet when their task is started by hand; the others
  // are said by then.
  const auto byHand = [](const auto& mistake) {
    return mistake.sheet == "BATCH.RCP" || mistake.sheet == "UaCl001.ua" || mistake.sheet == "Line.UaGroup" ||
           mistake.sheet == "TCPCl001.tcp";
  };
  for (const auto& mistake : mistakes) {
    if (!byHand(mistake)) {
      ASSERT_TRUE(instance->WaitFor(said(mistake))) << instance->Output();
    }
  }
  for (const std::vector<std::string>& command : {std::vector<std::string>{"recipe", "save", "BATCH"},
                                                  std::vector<std::string>{"start", "OPCUACLIENT"},
                                                  std::vector<std::string>{"start", "TCPCLIENT"}}) {
    const auto [code, answer] = Terminal(command);
    EXPECT_EQ(code, 0) << answer;
  }
  for (const auto& mistake : mistakes) {
    if (byHand(mistake)) {
      ASSERT_TRUE(instance->WaitFor(said(mistake))) << instance->Output();
    }
  }
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  const std::string& output = instance->Output();
  for (const auto& mistake : mistakes) {
    const std::string line = said(mistake);
    const std::size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    const std::size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    EXPECT_NE(output.substr(lineStart, at - lineStart).find("Error: Task "), std::string::npos)
        << "an error line: " << output.substr(lineStart, at - lineStart) << line;
    EXPECT_EQ(output.find(line, at + 1), std::string::npos) << "said once: " << line;
  }
  // Nor said again without its place, by the tags database or the expression engine.
  EXPECT_EQ(output.find("DBGetVar:"), std::string::npos) << output;
  EXPECT_EQ(output.find("Expression \""), std::string::npos) << output;
  EXPECT_EQ(output.find("Expression text \""), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik::test
