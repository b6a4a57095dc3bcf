// Command 'C' as the real program serves it: the function table's edge cases, the files it may
// touch, a refused write, a flood of traces, and the report and acknowledgement that reach the
// background tasks of the same process.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "remote/remote_call_test_support.h"
#include "remote/remote_process_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::LoopbackClient;
using test::WriteFileText;

// The reply of one request without its line feed; nullopt when none came. Replies of other
// commands sent before it are passed over.
std::optional<std::string> Call(LoopbackClient& client, const std::string& request) {
  if (!client.SendFrame('C', request)) return std::nullopt;
  for (int frames = 0; frames < 20000; ++frames) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return std::nullopt;
    if (frame->command != 'C') continue;
    std::string text(frame->payload.begin(), frame->payload.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return std::nullopt;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(RemoteFunctionProcessConcurrency, TheFunctionTableAnswersItsEdgeCases) {
  test::RemoteProcess process;
  const fs::path web = process.Project() / "Web";
  WriteFileText(process.Project() / "Web" / "A.tra", "a");
  WriteFileText(process.Project() / "Web" / "B.tra", "b");
  WriteFileText(process.Project() / "Web" / "page.htm", "p");
  WriteFileText(process.Project() / "Lists" / "f1.txt", "1");
  WriteFileText(process.Project() / "Lists" / "f2.txt", "2");
  WriteFileText(process.Project() / "keep.txt", "k");
  const fs::path outside = process.Project().parent_path() / "outside";
  WriteFileText(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, process.Project() / "Web" / "link");
  ASSERT_TRUE(process.Start("Level Real\r\nCount Integer\r\nEmpty String\r\n")) << process.Program().Output();
  test::Zorvik& zorvik = process.Program();
  LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string absolute = (process.Project() / "keep.txt").string();
  for (const Case& c : {Case{"0", "1"}, Case{"20", "1"}, Case{"16\t", "0"}, Case{"16\toperator", "1"},
                        Case{"2", "0\t0"}, Case{"4\tNoSuchTag", "0\t1"}, Case{"8\t5", "0\t0\t0"},
                        Case{"19", "0\tA.tra;B.tra"}, Case{"15\t\tLists/*\t0", "0\t0\tf1.txt|f2.txt|"},
                        Case{"15\t\t/etc/*\t0", "0\t0\t"}, Case{"12\t" + absolute, "0"}, Case{"12\t../keep.txt", "0"},
                        Case{"12\tlink/secret.txt", "0"}, Case{"5\tCount\tnot a number\t192\t0\t0", "2"},
                        Case{"5\tCount\t41\t192\t0\t0", "0\t0"}, Case{"12\tpage.htm", "0"}}) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Call(client, c.request), c.reply) << zorvik.Output();
  }
  const std::optional<std::string> empty = Call(client, "4\tEmpty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rfind("0\t0\t\t", 0), 0u) << *empty;
  EXPECT_TRUE(fs::exists(process.Project() / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_FALSE(fs::exists(web / "page.htm"));
  fs::remove(web / "A.tra");
  fs::remove(web / "B.tra");
  EXPECT_EQ(Call(client, "19"), "0\t");

  // A trace sends no frame; a flood of them reaches the log twenty lines a second, and the
  // traces of remote calls (303) share that limit.
  ASSERT_TRUE(client.SendFrame('C', std::string("7\tabc")));
  EXPECT_EQ(Call(client, "18\t8"), "0\t1");
  constexpr int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    const std::string line = "flood line " + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(client.SendFrame('C', "7\t" + line));
    } else {
      ASSERT_TRUE(client.SendFrame('D', test::RemoteRequest(303).Text(Utf8ToUtf16(line)).Payload()));
    }
  }
  EXPECT_EQ(Call(client, "1"), "0\t0");
  client.Close();
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  const std::string& output = zorvik.Output();
  EXPECT_NE(output.find("abc"), std::string::npos) << output;
  EXPECT_NE(output.find("TCPServer::Function -1 does not exist!"), std::string::npos) << output;
  EXPECT_NE(output.find("TCPServer::Function 19 does not exist!"), std::string::npos) << output;
  EXPECT_NE(output.find("TCPServer: the write of client 127.0.0.1 to tag Count was refused"), std::string::npos);
  EXPECT_NE(output.find("asked to delete \"link/secret.txt\", which is not a file of the web folder"),
            std::string::npos);
  EXPECT_NE(output.find("asked for the files \"/etc/*\", which are not in the project folder"), std::string::npos);
  // Every line of the flood is either written or counted, and most are counted: by the trace's
  // limit, or by the log's limit of one client's lines (a slow run writes more than its minute's
  // share of the one message).
  const std::size_t written = Occurrences(output, "flood line ");
  std::size_t counted = 0;
  for (const std::string countText : {" line(s) of client 127.0.0.1 not traced", " line(s) caused by client "}) {
    for (std::size_t at = output.find(countText); at != std::string::npos; at = output.find(countText, at + 1)) {
      const std::size_t start = output.rfind(' ', at - 1) + 1;
      counted += std::stoul(output.substr(start, at - start));
    }
  }
  EXPECT_EQ(written + counted, static_cast<std::size_t>(kFlood)) << written << " written, " << counted << " counted";
  EXPECT_LT(written, static_cast<std::size_t>(kFlood) / 2);
  EXPECT_EQ(output.find("Exception"), std::string::npos);
}

TEST(RemoteFunctionProcessConcurrency, AReportAndAnAcknowledgementReachTheBackgroundTasks) {
  test::RemoteProcess process;
  const fs::path demo = fs::path(ZORVIK_DEMO_DIR) / "Config";
  fs::create_directories(process.Project() / "Config");
  for (const char* name : {"STATUS.REP", "STATUS.TXT"}) fs::copy_file(demo / name, process.Project() / "Config" / name);
  ASSERT_TRUE(process.Start("Level Real[2]\r\n",
                            "[StartupTasks]\r\nCount=2\r\nTask0=TCPSERVER\r\nTask1=BGTASK\r\n", ""))
      << process.Program().Output();
  test::Zorvik& zorvik = process.Program();
  ASSERT_TRUE(zorvik.WaitFor("Start-up: done")) << zorvik.Output();
  LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  // No viewer runs: the run-time's window runs the report and names the file it wrote.
  const std::optional<std::string> report = Call(client, "11\t0\tSTATUS");
  ASSERT_TRUE(report) << zorvik.Output();
  EXPECT_EQ(report->rfind("0\t0\t0\t", 0), 0u) << *report;
  const std::string file = report->substr(6);
  EXPECT_FALSE(file.empty());
  EXPECT_TRUE(fs::exists(process.Project() / "Web" / file)) << file;
  EXPECT_EQ(Call(client, "11\t0\tNoSuchReport"), "0\t5\t0\t");
  // The alarm task takes the acknowledgement of every alarm.
  EXPECT_EQ(Call(client, "10\t\t\tseen\r\r\tanna\tPANEL7"), "1");

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
