// The one appender of the alarm and the event day files: whatever a crash or a full disk left at
// the end of a file, the lines appended after it read back whole, line by line, and nothing that
// was there changes; a line that cannot be written whole leaves nothing of itself.
#include "platform/corelib/history_day_file_appender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "testing/captured_log.h"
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
    add("a cut inside the header after a whole character",
        [=](std::u16string_view h) { return file(format, h, u"").substr(0, 10); }, {});
    add("a cut inside the mark", [=](std::u16string_view h) { return file(format, h, u"").substr(0, 1); }, {});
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

// Makes `path` refuse writes, also through a descriptor already open (the immutable flag), or
// undoes that; false when this machine lets nobody set the flag. A read-only mode would not
// refuse a descriptor already open, nor anything to a privileged process.
bool SetImmutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// What is done to a day file (or its folder) while the run-time holds it: a line appended
// while it stands is reported lost or is in the file, and once it is undone the next line goes
// to the path, in the file that was there or in a new one.
TEST_F(HistoryDayFileAppenderConcurrency, AFileRemovedRenamedReplacedOrMadeReadOnlyLosesNothingReportedWritten) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    // Done to the held file; `moved` is a free name beside it. True when appends must fail
    // until `undo`; false when they may go on.
    std::function<bool(const fs::path& file, const fs::path& moved)> change;
    std::function<void(const fs::path& file)> undo;
    bool keepsFile;  // the lines of before stay at the path
  };
  const std::vector<Case> cases = {
      {"removed",
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         return false;
       },
       {}, false},
      {"renamed",
       [](const fs::path& file, const fs::path& moved) {
         fs::rename(file, moved);
         return false;
       },
       {}, false},
      {"renamed and replaced by a folder",
       [](const fs::path& file, const fs::path& moved) {
         fs::rename(file, moved);
         return fs::create_directory(file);
       },
       [](const fs::path& file) { fs::remove(file); }, false},
      {"its folder replaced by a file",
       [](const fs::path& file, const fs::path& moved) {
         fs::rename(file.parent_path(), moved.parent_path().parent_path() / "moved folder");
         WriteFileText(file.parent_path(), "a file where the folder should be");
         return true;
       },
       [](const fs::path& file) { fs::remove(file.parent_path()); }, false},
      {"made read-only", [](const fs::path& file, const fs::path&) { return SetImmutable(file, true); },
       [](const fs::path& file) { SetImmutable(file, false); }, true},
  };
  test::CapturedLog log;
  for (const Kind& kind : Kinds()) {
    for (const bool scrambled : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + (scrambled ? " (scrambled): " : ": ") + c.what);
        const fs::path path = File(kind.fileName);
        const fs::path moved = path.parent_path() / "moved.txt";
        fs::remove_all(path.parent_path());
        fs::remove_all(path.parent_path().parent_path() / "moved folder");
        ASSERT_TRUE(kind.append(u"before", scrambled));
        const bool refused = c.change(path, moved);
        const bool lostWritten = kind.append(u"lost?", scrambled);
        if (c.undo) c.undo(path);
        if (refused) {
          EXPECT_FALSE(lostWritten) << "reported written while nothing could be written";
        }
        ASSERT_TRUE(kind.append(u"after", scrambled));
        std::vector<std::u16string> expected;
        if (c.keepsFile) expected.push_back(kind.stored(u"before"));
        if (lostWritten) expected.push_back(kind.stored(u"lost?"));
        expected.push_back(kind.stored(u"after"));
        EXPECT_EQ(ReadBack(kind, day_), expected) << "every line reported written, at the path";
        if (!c.keepsFile && fs::is_regular_file(moved)) {
          EXPECT_NE(ReadFileText(moved).find(EncodeHistoryText(kind.stored(u"before"), scrambled)), std::string::npos)
              << "what went before went with the file";
        }
      }
    }
  }
  EXPECT_TRUE(log.Has({u"Event history could not be saved", u"ev261201.evt"})) << Utf16ToUtf8(log.Text());
}

}  // namespace
}  // namespace zorvik
