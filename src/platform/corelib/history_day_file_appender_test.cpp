// The one appender of the alarm and the event day files: whatever a crash or a full disk left at
// the end of a file, the lines appended after it read back whole, line by line, and nothing that
// was there changes; a line that cannot be written whole leaves nothing of itself.
#include "platform/corelib/history_day_file_appender.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/file_search.h"
#include "testing/child_process.h"
#include "testing/time_zone_fixture.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

enum class Format { Plain, Scrambled, Ansi };

// The bytes of `text` in a day file of the format, without the mark.
std::string Encoded(std::u16string_view text, Format format) {
  if (format != Format::Ansi) return EncodeHistoryText(text, format == Format::Scrambled);
  std::string bytes;
  for (const char16_t ch : text) bytes += ch == u'\n' ? std::string("\r\n") : std::string(1, static_cast<char>(ch));
  return bytes;
}

std::string Mark(Format format) { return format == Format::Ansi ? std::string() : std::string("\xFF\xFE"); }

// One character unit as it stands in the file, with no line-end conversion.
std::string Unit(char16_t ch, Format format) {
  if (format == Format::Ansi) return std::string(1, static_cast<char>(ch));
  std::string bytes{static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
  if (format == Format::Scrambled)
    for (char& byte : bytes) byte = static_cast<char>(CByteScrambler::Transform(static_cast<std::uint8_t>(byte)));
  return bytes;
}

class HistoryDayFileAppenderConcurrency : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Level Real\n"));
    ASSERT_EQ(APSetStr(u"History", u"EventLogger", u"1"), 1);
  }

  struct Kind {
    const char* name;
    const char16_t* header;
    std::u16string fileName;
    HistoryDayFile* (*open)(FileTime, int);
    // Appends a line with `text` in the format's encoding; true when it is written.
    std::function<bool(const std::u16string& text, bool scrambled)> append;
    // The line a reader finds for `text`.
    std::function<std::u16string(const std::u16string& text)> stored;
  };

  std::filesystem::path File(const std::u16string& name) const {
    return Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name)));
  }
  // The event at local noon of the day, so that it goes to that day's file.
  CEventRecord EventOf(const std::u16string& text) const {
    FileTime utc;
    EXPECT_TRUE(LocalFileTimeToFileTime(At(2026, 12, 1, 12), utc));
    CEventRecord record;
    record.EventType = 6;
    record.EventTime = utc;
    record.Message = text;
    return record;
  }
  std::vector<Kind> Kinds() {
    return {
        {"alarm", kAlarmHistoryHeader, u"al261201.alh", &ALOpenHistory,
         [this](const std::u16string& text, bool scrambled) {
           return alarmFiles_.Append(File(u"al261201.alh"), text, scrambled, true).outcome ==
                      HistoryDayFileAppender::Outcome::kWritten &&
                  alarmFiles_.EndCycle().empty();
         },
         [](const std::u16string& text) { return text; }},
        {"event", kEventHistoryHeader, u"ev261201.evt", &EVOpenHistory,
         [this](const std::u16string& text, bool scrambled) {
           EXPECT_EQ(APSetStr(u"History", u"Format", scrambled ? u"3" : u"0"), 1);
           return EVGenerateEvent(EventOf(text)) == 1;
         },
         [this](const std::u16string& text) { return EventHistoryLine(EventOf(text)); }},
    };
  }
  // The lines that the history reader of the remote alarm lists hands out after the header,
  // each without its line end (a CR left before it stays and shows).
  static std::vector<std::u16string> ReadBack(const Kind& kind, FileTime day) {
    HistoryDayFile* file = kind.open(day, 0);
    EXPECT_NE(file, nullptr);
    std::u16string text;
    std::vector<char16_t> buffer(kHistoryBlockChars + 1);
    int size = kHistoryBlockChars;
    while (file != nullptr && ALGetNextHistory(file, buffer.data(), size, 0) != 0) {
      text.append(buffer.data(), static_cast<std::size_t>(size));
      size = kHistoryBlockChars;
    }
    ALCloseHistory(file);
    std::vector<std::u16string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find(u'\n', start);
      if (end == std::u16string::npos) break;
      std::u16string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }

  CoreLibrary library_;
  HistoryDayFileAppender alarmFiles_{kAlarmHistoryHeader, u"Alarm history file"};
  const FileTime day_ = At(2026, 12, 1);
};

TEST_F(HistoryDayFileAppenderConcurrency, EveryCutAndAWriteFailingHalfWayLeaveReadableLinesInBothKinds) {
  struct Case {
    std::string what;
    Format format;
    // The file before the run-time appends, for the kind's header.
    std::function<std::string(std::u16string_view header)> bytes;
    std::vector<std::u16string> before;  // what a reader then finds of it
  };
  const auto file = [](Format format, std::u16string_view header, std::u16string_view body, std::string tail = {}) {
    return Mark(format) + Encoded(std::u16string(header) + std::u16string(body), format) + tail;
  };
  std::vector<Case> cases;
  for (const Format format : {Format::Plain, Format::Scrambled}) {
    const char* scrambled = format == Format::Scrambled ? " (scrambled)" : "";
    const auto add = [&](const std::string& what, auto bytes, std::vector<std::u16string> before) {
      cases.push_back({what + scrambled, format, bytes, std::move(before)});
    };
    add("whole lines", [=](std::u16string_view h) { return file(format, h, u"one\ntwo\n"); }, {u"one", u"two"});
    add("an even cut inside a line", [=](std::u16string_view h) { return file(format, h, u"one\ntw"); },
        {u"one", u"tw"});
    add("an odd cut inside a character",
        [=](std::u16string_view h) { return file(format, h, u"one\ntw", Unit(u'o', format).substr(0, 1)); },
        {u"one", u"two"});
    add("a cut inside the header", [=](std::u16string_view h) { return file(format, h, u"").substr(0, 9); }, {});
    add("a cut between CR and LF",
        [=](std::u16string_view h) { return file(format, h, u"one\ntwo", Unit(u'\r', format)); }, {u"one", u"two"});
    add("an empty file", [](std::u16string_view) { return std::string(); }, {});
    add("only the mark", [](std::u16string_view) { return std::string("\xFF\xFE"); }, {});
  }
  cases.push_back({"8-bit whole lines", Format::Ansi,
                   [=](std::u16string_view h) { return file(Format::Ansi, h, u"one\ntwo\n"); }, {u"one", u"two"}});
  cases.push_back({"8-bit cut inside a line", Format::Ansi,
                   [=](std::u16string_view h) { return file(Format::Ansi, h, u"one\ntw"); }, {u"one", u"tw"}});
  cases.push_back({"8-bit cut between CR and LF", Format::Ansi,
                   [=](std::u16string_view h) { return file(Format::Ansi, h, u"one\ntwo", "\r"); },
                   {u"one", u"two"}});

  const std::u16string longLine(400, u'x');
  for (const Kind& kind : Kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
      const std::filesystem::path path = File(kind.fileName);
      std::filesystem::remove_all(path.parent_path());
      std::filesystem::create_directories(path.parent_path());
      const std::string before = c.bytes(kind.header);
      WriteFileText(path, before);
      const bool scrambled = c.format == Format::Scrambled;
      // In a child: the file-size limit is the process's, and a full disk is what it stands for.
      const int code = test::RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        if (!kind.append(u"new1", scrambled)) return 2;
        const std::string written = ReadFileText(path);
        // Room for about half of the next line: its write stops half way.
        const rlimit limit{written.size() + longLine.size(), RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        if (kind.append(longLine, scrambled)) return 4;
        if (ReadFileText(path) != written) return 5;
        const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 6;
        if (!kind.append(u"new2", scrambled)) return 7;
        return 0;
      });
      ASSERT_EQ(code, 0) << "2, 7: an append failed; 4: the line beyond the limit was reported written; 5: it left "
                            "part of itself in the file";
      std::vector<std::u16string> expected = c.before;
      expected.push_back(kind.stored(u"new1"));
      expected.push_back(kind.stored(u"new2"));
      EXPECT_EQ(ReadBack(kind, day_), expected);
      const std::string after = ReadFileText(path);
      EXPECT_EQ(after.substr(0, before.size()), before) << "what was there stays byte for byte";
      // The header is whole, whatever was left of it.
      CScrambledTextFile reader(scrambled);
      ASSERT_TRUE(reader.Open(path, CKELStdioFile::modeRead));
      std::u16string first;
      ASSERT_TRUE(reader.ReadString(first));
      EXPECT_EQ(first + u"\n\n", kind.header);
    }
  }
}

}  // namespace
}  // namespace zorvik
