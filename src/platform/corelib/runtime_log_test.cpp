/*
 * Runs the run-time log against a real project folder and reads its day files back as text. The
 * fixture puts a hand-moved clock in place before the project opens, so time stamps, file names
 * and the per-client windows are exact. Most tests write through the public functions, then
 * compare whole lines; the project's own opening line comes first in the trace file and is skipped
 * or counted. Switches are set through the core settings, and closing the project is used to check
 * that they are cleared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/client_scope.h"
#include "util/discarded_log.h"
#include "util/log_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a log file without their time stamps ("YYYY-MM-DD hh:mm:ss.mmm ").
std::vector<std::string> Texts(const fs::path& path) {
  std::vector<std::string> texts;
  // The stamp has 23 characters and a blank follows, so the text starts at 24. A line shorter than
  // that makes substr throw, which fails the test.
  for (const std::string& line : Lines(path)) texts.push_back(line.substr(24));
  return texts;
}

// Standard error goes to a file while the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    // The duplicate keeps the real standard error reachable while descriptor 2 points to the file.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    // The guard lets a test call Stop itself and the destructor call it again: the second call
    // finds -1 and restores nothing.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFileText(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// The project opens at noon of 2024-03-10, local time, on a clock that moves only when told.
class RuntimeLog : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    // The clock has to be in place before the base opens the project, since the opening line and
    // the day file's name are taken from it.
    scoped_.emplace(clock_);
    CoreLibProjectTest::SetUp();
  }
  void TearDown() override {
    CoreLibProjectTest::TearDown();
    // The flag belongs to the process and closing the project does not clear it, so a test that
    // leaves it on would affect the next one.
    SetLogToStandardError(false);
    scoped_.reset();
  }
  fs::path LogFile(const std::string& name) const { return projectFolder() / "Log" / name; }

  // Declared before scoped_, so that it is destroyed after the object that refers to it.
  ManualClock clock_{0, LocalInstant(2024, 3, 10, 12, 0, 0, 0)};
  std::optional<ScopedClock> scoped_;
};

TEST_F(RuntimeLog, TimeStampedLinesGoToTheFileOfTheDay) {
  // 11:59:59 is 43199 seconds; with the 500 ms, noon becomes 23:59:59.500. The next second crosses
  // midnight to 00:00:00.500, and the changed day number makes the log open a second file.
  clock_.Advance((11 * 3600 + 59 * 60 + 59) * 1000 + 500);
  CVTrace(u"last of the day");
  clock_.Advance(1000);
  CVTrace(u"first of the next");
  const auto first = Lines(LogFile("Zorvik_20240310.log"));
  // The project's opening line and the first trace; the second trace must not be here.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("2024-03-10 12:00:00.000 Project \"")) << first[0];
  EXPECT_EQ(first[1], "2024-03-10 23:59:59.500 last of the day");
  EXPECT_EQ(Lines(LogFile("Zorvik_20240311.log")),
            std::vector<std::string>{"2024-03-11 00:00:00.500 first of the next"});
}

TEST_F(RuntimeLog, EveryFormWritesOneLine) {
  CVTraceDebug(u"debug text");
  CVTraceDebugEx(u"TCPServer::Exception", u"dump text", 1);
  CVTraceDebugEx(u"no buffer wanted", u"dump text", 0);
  // The line break is escaped so that the text stays one line, while the tab passes unchanged.
  CVTrace(u"two\r\nlines\tand a tab");
  CVTrace(u"\x65E5\x672C");
  EVGenerateGeneralEvent(6, u"===>>> KTTaskExt::Exception in ALARM");
  LogLine(LogLevel::Warning, u"from the diagnostic log");
  // Closing gives the diagnostic log its previous sink back, so the next LogLine no longer reaches
  // the day file.
  CloseProject();
  LogLine(LogLevel::Warning, u"after the close");  // to standard error, not the file
  const std::vector<std::string> expected = {
      "Debug: debug text",
      "Debug: TCPServer::Exception => dump text",
      "Debug: no buffer wanted",
      "two\\r\\nlines\tand a tab",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "Event 6: ===>>> KTTaskExt::Exception in ALARM",
      "Warning: from the diagnostic log",
  };
  auto texts = Texts(LogFile("Zorvik_20240310.log"));
  texts.erase(texts.begin());  // the project's opening
  EXPECT_EQ(texts, expected);
}

// Every way into the log bounds the line: cut at 1024 characters, control characters
// escaped, so a text from outside can neither fill the disk with one line nor forge another.
TEST_F(RuntimeLog, EveryPathCutsAndEscapesItsLines) {
  // Without this switch the two data log cases would return before writing anything.
  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"TCPServer", u"1"), 1);
  std::u16string huge(500000, u'x');
  // Three characters replace three, so the length stays 500000. They stand near the start, where
  // the cut at the end of the line cannot remove them.
  huge.replace(10, 3, u"\n\r\x1b");
  const std::vector<std::uint8_t> frame(200000, 0x41);
  // The CVTraceExt case uses detail level 0, which is traced whether or not category 3 is switched
  // on.
  const struct {
    const char* path;
    std::function<void()> write;
    const char* file;
  } cases[] = {
      {"CVTrace", [&] { CVTrace(huge); }, "Zorvik_20240310.log"},
      {"CVTraceDebug", [&] { CVTraceDebug(huge); }, "Zorvik_20240310.log"},
      {"CVTraceDebugEx", [&] { CVTraceDebugEx(u"guard", huge, 1); }, "Zorvik_20240310.log"},
      {"CVTraceExt", [&] { CVTraceExt(3, 0, 1, huge); }, "Zorvik_20240310.log"},
      {"EVGenerateGeneralEvent", [&] { EVGenerateGeneralEvent(6, huge); }, "Zorvik_20240310.log"},
      {"LogLine", [&] { LogLine(LogLevel::Warning, huge); }, "Zorvik_20240310.log"},
      {"data log text", [&] { CVTraceDataLogTask(1, u"TCPServer", std::u16string_view(huge)); }, "DataLog_20240310.log"},
      {"data log bytes", [&] { CVTraceDataLogTask(1, u"TCPServer", std::span<const std::uint8_t>(frame)); },
       "DataLog_20240310.log"},
  };
  for (const auto& c : cases) {
    const std::size_t before = Lines(LogFile(c.file)).size();
    c.write();
    const std::vector<std::string> lines = Lines(LogFile(c.file));
    // Exactly one more line per call: an unescaped line break in the text would add a second one.
    ASSERT_EQ(lines.size(), before + 1) << c.path;
    const std::string& line = lines.back();
    // The time stamp and its blank, then at most 1024 characters, the last one "…" (3 bytes).
    EXPECT_LE(line.size(), 24u + 1023u + 3u) << c.path;
    // The lower bound shows that the text is cut near the limit and not far before it.
    EXPECT_GE(line.size(), 24u + 1000u) << c.path;
    EXPECT_TRUE(line.ends_with("\xE2\x80\xA6")) << c.path;
    // Where char is signed, the bytes of the ellipsis are negative and would pass for control
    // characters without the test for ch >= 0.
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char ch) { return ch >= 0 && ch < 0x20; }), 0) << c.path;
    // The byte form prints hexadecimal digits, so it has no escapes to look for.
    if (std::string(c.path) != "data log bytes") {
      EXPECT_NE(line.find("\\n\\r\\x1B"), std::string::npos) << c.path;
    }
  }
  // The byte count is put into the text before the data is shortened, so it tells the full size
  // although only the first bytes are shown.
  EXPECT_NE(Lines(LogFile("DataLog_20240310.log")).back().find("200000 bytes: 41 41"), std::string::npos);
}

// Lines caused by one client are limited per minute in all and per message; other clients
// and lines of nobody in particular go on, and the count of what was dropped follows.
TEST_F(RuntimeLog, LinesOfOneClientAreLimitedAndTheDropsCounted) {
  const auto lines = [&] { return Texts(LogFile("Zorvik_20240310.log")); };
  const auto count = [&](const std::string& start) {
    const std::vector<std::string> texts = lines();
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(start); });
  };
  {
    const ClientScope client(7);
    // One message 100 times: only its numbers differ.
    for (int i = 0; i < 100; ++i) CVTrace(FormatWide(u"unknown tag %d", i));
    // Then 80000 different ones.
    for (int i = 0; i < 80000; ++i) {
      // Three letters give 17576 names, so 80000 calls use each one at most five times. That stays
      // under the limit of 60 per message, and only the limit for all lines can stop them. Letters
      // are needed because texts that differ only in numbers count as one message. For example, i
      // = 27 gives "bba".
      const std::u16string name = {static_cast<char16_t>(u'a' + i % 26), static_cast<char16_t>(u'a' + i / 26 % 26),
                                   static_cast<char16_t>(u'a' + i / 676 % 26)};
      CVTrace(name + u" asked");
    }
  }
  // The other 40 of the 100 are dropped by the limit per message.
  EXPECT_EQ(count("unknown tag "), 60);
  // Every text starts with the empty string, so this counts the whole file. The client's 300 lines
  // are 60 of the first message and 240 of the names.
  EXPECT_EQ(count(""), 1 + 300) << "the project's line, then 300 of the client";
  {
    const ClientScope other(8);
    CVTrace(u"another client");
  }
  CVTrace(u"nobody in particular");
  EXPECT_EQ(count("another client"), 1);
  EXPECT_EQ(count("nobody in particular"), 1);
  EXPECT_EQ(count("Warning: Log: "), 0) << "the minute has not ended";
  // A window ends when its age reaches 60000 ms, so this is just enough. Nothing is written by the
  // clock itself: the next line, whoever causes it, looks for ended windows and writes their
  // counts ahead of itself.
  clock_.Advance(60000);
  CVTrace(u"a minute later");
  // 100 + 80000 lines were asked for and 300 written, which leaves 79800.
  EXPECT_EQ(count("Warning: Log: 79800 line(s) caused by client 7 dropped in the last minute"), 1);
  {
    const ClientScope client(7);
    CVTrace(u"unknown tag 5");
  }
  // The 60 from the first minute and this one.
  EXPECT_EQ(count("unknown tag "), 61) << "a new minute, a new allowance";
}

TEST_F(RuntimeLog, CategoriesAreSwitchedInTheCoreSettings) {
  EXPECT_EQ(CVGetLogDebug(8), 0);
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category8", u"1"), 1);
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category63", u"1"), 1);
  // 63 is the highest bit of the 64-bit mask. The new values count at once, without opening the
  // project again.
  for (int category : {8, 63}) EXPECT_EQ(CVGetLogDebug(category), 1) << category;
  // Both neighbours of 8 stay off, and -1 and 64 lie outside the mask and are answered with 0
  // before any shift.
  for (int category : {-1, 0, 7, 9, 64}) EXPECT_EQ(CVGetLogDebug(category), 0) << category;
  CloseProject();
  EXPECT_EQ(CVGetLogDebug(8), 0);
  ASSERT_TRUE(OpenProject(Wide(projectFile())));
  EXPECT_EQ(CVGetLogDebug(8), 1) << "read when the project opens";
}

TEST_F(RuntimeLog, DetailLevelsOfACategoryAndTheSeverityMarks) {
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category12", u"2"), 1);
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 1);
  struct Case {
    int category, level;
    bool traced;
  };
  // A setting of n admits the levels up to n. Level 0 is admitted before the category is looked
  // at, so even -1 gets 1 there, while 64 at level 1 is refused as out of range.
  const Case cases[] = {{12, 0, true}, {12, 2, true}, {12, 3, false}, {9, 1, true}, {9, 2, false},
                        {7, 0, true},  {7, 1, false}, {-1, 0, true},  {64, 1, false}};
  for (const Case& c : cases)
    EXPECT_EQ(CVGetLogDebugExt(c.category, c.level), c.traced ? 1 : 0) << c.category << " " << c.level;
  // Severity 0 is marked as an error, 1 as a warning, and another value gets no mark. The fourth
  // call asks for level 3 where the setting is 2, so it leaves no line.
  CVTraceExt(12, 2, 0, u"an error");
  CVTraceExt(12, 1, 1, u"a warning");
  CVTraceExt(12, 0, 2, u"information");
  CVTraceExt(12, 3, 0, u"too detailed");
  auto texts = Texts(LogFile("Zorvik_20240310.log"));
  texts.erase(texts.begin());
  EXPECT_EQ(texts, (std::vector<std::string>{"Error: an error", "Warning: a warning", "information"}));
  CloseProject();
  EXPECT_EQ(CVGetLogDebugExt(12, 1), 0);
}

TEST_F(RuntimeLog, StandardErrorByFlagOrSetting) {
  StderrCapture capture(temp_.path() / "stderr.txt");
  CVTrace(u"file only");
  SetLogToStandardError(true);
  CVTrace(u"by the flag");
  // Turned off again so that the next line can reach standard error by the setting alone.
  SetLogToStandardError(false);
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"StdErr", u"1"), 1);
  CVTrace(u"by the setting");
  CloseProject();
  // Closing has cleared the setting as well. This line arrives because, after a stop, a line
  // without a log file falls back to standard error.
  CVTrace(u"no project");
  const std::string text = capture.Stop();
  EXPECT_EQ(text.find("file only"), std::string::npos);
  for (const char* line :
       {"2024-03-10 12:00:00.000 by the flag\n", "by the setting\n", "no project\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Standard error gets a copy; the day file still has the line.
  EXPECT_NE(ReadFileText(LogFile("Zorvik_20240310.log")).find("by the setting"), std::string::npos);
}

// What the fuzz targets rely on: while lines are discarded, none reaches a day file or the
// terminal, whichever way it is written and whatever the switches that send it there.
TEST_F(RuntimeLog, DiscardedLinesReachNoFileAndNoTerminal) {
  // The switches are turned on so that the lines below would be written if they were not
  // discarded; otherwise the test would pass for the wrong reason.
  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"DRIVER", u"1"), 1);
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category3", u"1"), 1);
  // Gives the data log a file with a line in it, so that there is content to compare with
  // afterwards.
  CVTraceDataLogTask(3, u"DRIVER", u"before");
  const std::string trace = ReadFileText(LogFile("Zorvik_20240310.log"));
  const std::string data = ReadFileText(LogFile("DataLog_20240310.log"));
  StderrCapture capture(temp_.path() / "stderr.txt");
  SetLogToStandardError(true);
  DiscardLogLines();
  CVTrace(u"trace");
  CVTraceDebug(u"debug");
  CVTraceDebugEx(u"debug", u"with its buffer", 1);
  CVTraceExt(3, 1, 0, u"an error of a category");
  CVTraceDataLogTask(3, u"DRIVER", u"data log");
  for (const LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
    LogLine(level, u"diagnostic");
  // The close runs while lines are discarded, and the comparison at the end covers it too. After
  // it, the trace has no file and would normally fall back to standard error.
  CloseProject();
  CVTrace(u"no project");
  LogLine(LogLevel::Error, u"no project");
  // The sink is taken out to cover a diagnostic line that has none, and put back right after.
  const LogSink previous = SetLogSink({});
  LogLine(LogLevel::Error, u"no sink");
  SetLogSink(previous);
  DiscardLogLines(false);
  SetLogToStandardError(false);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(ReadFileText(LogFile("Zorvik_20240310.log")), trace);
  EXPECT_EQ(ReadFileText(LogFile("DataLog_20240310.log")), data);
}

TEST_F(RuntimeLog, TaskDataLog) {
  // This answer of 0 is remembered under the lower-case task name. The 1 for "tcpserver" below
  // therefore shows two things: case does not matter, and a changed setting makes the log forget
  // what it remembered.
  EXPECT_EQ(CVTraceLogTaskIsEnable(u"TCPServer"), 0);
  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"TCPServer", u"2"), 1);
  EXPECT_EQ(CVTraceLogTaskIsEnable(u"tcpserver"), 1);
  EXPECT_EQ(CVTraceLogTaskIsEnable(u"TCPServer", 2), 1);
  EXPECT_EQ(CVTraceLogTaskIsEnable(u"TCPServer", 3), 0);
  EXPECT_EQ(CVTraceLogTaskIsEnable(u"DRIVER"), 0);

  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"DRIVER", u"1"), 1);

  const std::uint8_t frame[] = {0x02, 0xAB, 0x10};
  CVTraceDataLogTask(5, u"TCPServer", std::span<const std::uint8_t>(frame));
  CByteBuffer buffer;
  // The buffer stores the low byte first, hence "34 12" in the expected line.
  buffer.WriteInt16(0x1234);
  CVTraceDataLogTask(3, u"DRIVER", buffer);
  CVTraceDataLogTask(3, u"DRIVER", u"read group 1");
  CVTraceDataLogTask(4, u"OPCCLIENT", u"its data log is off");
  EXPECT_EQ(Texts(LogFile("DataLog_20240310.log")),
            (std::vector<std::string>{"TCPServer (5), 3 bytes: 02 AB 10",
                                      "DRIVER (3), 2 bytes: 34 12", "DRIVER (3): read group 1"}));
}

// A task that labels its lines with a client is logged by its registered name's switch.
TEST_F(RuntimeLog, TaskDataLogFollowsTheRegisteredTaskName) {
  // The log finds a task's registered name through the running library, so the library has to
  // exist before the tasks register and while they log.
  CoreLibrary library;
  const int server = CVTaskInit(u"TCPServer", 0, 0);
  const int driver = CVTaskInit(u"DRIVER", 0, 0);
  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"TCPServer", u"1"), 1);
  // The label has no switch of its own. The id leads to TCPServer, whose switch is on, and the
  // line still shows the label.
  CVTraceDataLogTask(server, u"Client 10.0.0.7", u"frame in");
  // The reverse case: the name given is switched on, but the id belongs to DRIVER, and the
  // registered name decides.
  CVTraceDataLogTask(driver, u"TCPServer", u"the driver's log is off");
  EXPECT_EQ(Texts(LogFile("DataLog_20240310.log")),
            (std::vector<std::string>{"Client 10.0.0.7 (" + std::to_string(server) + "): frame in"}));
}

// An event engine that keeps what it is given. It enables type 6 alone, so that different answers
// for 6 and 3 can only come from it and not from the project's settings.
class RecordingEvents : public EventLoggerHook {
 public:
  bool IsEnabled() const override { return true; }
  bool IsTypeEnabled(int type) const override { return type == 6; }
  void GenerateGeneralEvent(int type, std::u16string_view text) override {
    events.emplace_back(type, text);
  }
  std::vector<std::pair<int, std::u16string>> events;
};

TEST_F(RuntimeLog, GeneralEventsReachThePluggedInEngine) {
  // With no engine plugged in, the project's settings answer. The logger is off by default, and
  // that turns every type off although the default type mask has all bits set.
  EXPECT_EQ(EVIsEnabledEventLogger(), 0);
  EXPECT_EQ(EVIsEnabledEventType(6), 0);
  auto engine = std::make_shared<RecordingEvents>();
  EXPECT_EQ(SetEventLoggerHook(engine), nullptr);
  EXPECT_EQ(EVIsEnabledEventLogger(), 1);
  EXPECT_EQ(EVIsEnabledEventType(6), 1);
  EXPECT_EQ(EVIsEnabledEventType(3), 0);
  // Type 4 is one the engine reports as disabled. The event reaches it all the same, because
  // EVGenerateGeneralEvent does not ask whether the type is enabled.
  EVGenerateGeneralEvent(4, u"report DAILY.REP");
  // The hook is shared by the whole process, so it is taken out before the test ends; the call
  // returns the engine that was in place.
  EXPECT_EQ(SetEventLoggerHook(nullptr), engine);
  ASSERT_EQ(engine->events.size(), 1u);
  EXPECT_EQ(engine->events[0], std::make_pair(4, std::u16string(u"report DAILY.REP")));
  EXPECT_EQ(Texts(LogFile("Zorvik_20240310.log")).back(), "Event 4: report DAILY.REP");
}

// Makes an exception_ptr by really throwing the value. The parameter is auto so that the type
// thrown is the argument's own: 42 arrives as an int, and a std::runtime_error is not reduced to
// its base.
std::exception_ptr Thrown(auto value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST_F(RuntimeLog, DumpFileHoldsTheExceptionAndAStack) {
  char16_t buffer[260];
  EXPECT_EQ(CVGenerateDumpFile(Thrown(std::runtime_error("boom")), buffer, 260), 1);
  const std::string description = Utf16ToUtf8(buffer);
  const std::string prefix = "std::runtime_error: boom (dump file ";
  ASSERT_TRUE(description.starts_with(prefix)) << description;
  // What remains between the prefix and the closing parenthesis is the path; the last -1 drops
  // that parenthesis.
  const fs::path dump = description.substr(prefix.size(), description.size() - prefix.size() - 1);
  EXPECT_EQ(dump.parent_path(), projectFolder() / "Web" / "Dump");
  EXPECT_TRUE(dump.filename().string().starts_with("Exception_20240310_120000_000_"));
  const std::string content = ReadFileText(dump);
  EXPECT_NE(content.find("Time: 2024-03-10 12:00:00.000\n"), std::string::npos);
  EXPECT_NE(content.find("Exception: std::runtime_error: boom\n"), std::string::npos);
  // At least two stack frames are required, and the first must have some text after its number.
  EXPECT_TRUE(std::regex_search(
      content, std::regex("Stack of the code that caught it:\n  #0 +\\S.*\n  #1 ")))
      << content;

  EXPECT_TRUE(CVGenerateDumpFile(Thrown(42))
                  .starts_with(u"int: an exception not derived from std::exception"));
  // Ten characters hold nine of the text and the terminating zero. A cut description still counts
  // as success.
  EXPECT_EQ(CVGenerateDumpFile(Thrown(std::logic_error("x")), buffer, 10), 1);
  EXPECT_EQ(std::u16string(buffer), u"std::logi") << "cut to the buffer";
  CloseProject();
  EXPECT_EQ(CVGenerateDumpFile(Thrown(std::logic_error("x"))),
            u"std::logic_error: x (no project is open: no dump file)");
}

TEST_F(RuntimeLog, OnlyTheNewestDumpFilesAreKept) {
  const fs::path folder = projectFolder() / "Web" / "Dump";
  // The numbers run from 100 to 204, all with three digits, so the order of the names is also the
  // order of the numbers.
  for (int i = 0; i < 105; ++i)
    WriteFileText(folder / ("Exception_20000101_000000_000_1_" + std::to_string(100 + i) + ".txt"),
               "old");
  // A file that is not a dump must neither be deleted nor take up one of the places.
  WriteFileText(folder / "appinfo.ini", "[Info]\n");
  CVGenerateDumpFile(Thrown(std::runtime_error("new")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // 105 old dumps and the new one make 106, of which 100 stay; appinfo.ini is the 101st name.
  // Numbers 100 to 105 are gone, so 106 comes first. The ini file sorts last because a lower-case
  // letter follows the upper-case "E".
  ASSERT_EQ(names.size(), 101u);
  EXPECT_EQ(names.front(), "Exception_20000101_000000_000_1_106.txt") << "the six oldest went";
  EXPECT_TRUE(names[99].starts_with("Exception_20240310_"));
  EXPECT_EQ(names.back(), "appinfo.ini");
}

using RuntimeLogConcurrency = RuntimeLog;

TEST_F(RuntimeLogConcurrency, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The threads write under no ClientScope. With one, these texts, which differ only in
      // numbers, would be limited to 60 lines.
      for (int n = 0; n < kLines; ++n) {
        const std::u16string text =
            Utf8ToUtf16("thread " + std::to_string(t) + " line " + std::to_string(n));
        // The two ways in take turns, and neither adds a prefix here, so one pattern fits both.
        if (n % 2)
          CVTrace(text);
        else
          LogLine(LogLevel::Info, text);
      }
    });
  for (auto& thread : threads) thread.join();
  // One digit stands for the thread, which is enough for up to ten threads. The whole line has to
  // match, so two lines run together or a torn one fails.
  const std::regex form(R"(2024-03-10 12:00:00\.000 thread (\d) line (\d+))");
  std::vector<int> next(kThreads, 0);
  const auto lines = Lines(LogFile("Zorvik_20240310.log"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, form)) << lines[i];
    // The number this thread's next line must carry. A lost, doubled or swapped line makes the
    // comparison fail at that place.
    int& expected = next[std::stoi(match[1])];
    EXPECT_EQ(std::stoi(match[2]), expected++) << "each thread's lines in its order";
  }
  // Lines missing at the end of a thread's run leave no gap in the order, so only this count finds
  // them.
  for (int count : next) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace zorvik
