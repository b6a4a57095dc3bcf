// When the alarm day files reach the disk: lines leave at the end of each cycle, the flush
// follows at most once a second and whenever a file is let go.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "platform/win/clock.h"
#include "testing/test_files.h"
#include "util/diagnostic_log.h"
#include "util/scrambled_text_file.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Gives the bytes a day file must hold: the UTF-16 little-endian mark, then the header and the
// lines encoded in one go. Each line gets a "\n", which EncodeHistoryText writes as CR LF, so
// "first" takes 14 bytes. The tests compare this with the raw file, so a header written twice or a
// stray byte fails them.
std::string DayFileBytes(const std::vector<std::u16string>& lines) {
  std::u16string text = kAlarmHistoryHeader;
  for (const auto& line : lines) text += line + u"\n";
  return "\xFF\xFE" + EncodeHistoryText(text, false);
}

// Every line of a day file as the system's text-file reader gives it back.
std::vector<std::u16string> ReadLines(const fs::path& path, bool scrambled) {
  // Has to be told the format, since the reader is constructed for either scrambled or plain
  // files. The header comes back as lines too, so the expected lists start with it.
  CScrambledTextFile file(scrambled);
  EXPECT_TRUE(file.Open(path, CKELStdioFile::modeRead));
  std::vector<std::u16string> lines;
  std::u16string line;
  while (file.ReadString(line)) lines.push_back(line);
  return lines;
}

// Scrambles byte by byte without regard to position, so text can be cut anywhere first, even
// inside a character, and scrambled afterwards. The mark is left out of it: in a scrambled file it
// stands in plain bytes.
std::string Scrambled(std::string bytes) {
  for (char& byte : bytes) byte = static_cast<char>(CByteScrambler::Transform(static_cast<std::uint8_t>(byte)));
  return bytes;
}

// The warnings logged while it lives.
class WarningLog {
 public:
  // Installing the sink is part of initialising old_, so the former sink is known before the body
  // runs. Lines of other levels are dropped, and the former sink receives nothing in the meantime.
  WarningLog()
      : old_(SetLogSink([this](LogLevel level, std::u16string_view line) {
          if (level == LogLevel::Warning) lines_.emplace_back(line);
        })) {}
  // The sink holds a pointer to this object, so it must be taken out before lines_ goes.
  ~WarningLog() { SetLogSink(old_); }
  const std::vector<std::u16string>& Lines() const { return lines_; }

 private:
  // Must stay declared before old_: members are built in this order, and the sink that old_
  // installs writes into this list.
  std::vector<std::u16string> lines_;
  LogSink old_;
};

// The order of the members matters: files_ comes last and is destroyed first, while the clock and
// the folder it works with still exist.
class AlarmHistoryFilesTest : public ::testing::Test {
 protected:
  // Lines of one cycle in `path`, then its end; every line must go out whole.
  void Cycle(const fs::path& path, const std::u16string& line) {
    // A failing ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(files_.Append(path, line, false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
    EXPECT_TRUE(files_.EndCycle().empty());
  }

  // Near the wrap of the tick count, so the second after the first flush crosses it.
  ManualClock clock_{0xFFFFFE00u};
  ScopedClock scoped_{clock_};
  test::TempFolder folder_;
  const fs::path day_ = folder_ / "Alarm" / "al260201.alh";
  AlarmHistoryFiles files_;
};

// Every case starts alike: a first cycle that flushes and a second one 10 ms later that does not,
// so "second" is written but unflushed when the case's own action runs. An action that forces the
// flush therefore brings the count to 2.
TEST_F(AlarmHistoryFilesTest, CycleLinesAreWrittenAtOnceAndFlushedOnceASecondOrWhenTheFileIsLetGo) {
  struct Case {
    const char* what;
    std::function<void(AlarmHistoryFiles&, ManualClock&, const fs::path&)> then;
    std::size_t flushes;  // counting the first cycle's
  };
  // The wait is added to the 10 ms already passed since the first flush: 990 makes exactly 1000 ms
  // and flushes, 989 makes 999 and does not.
  const auto cycleAfter = [this](std::uint32_t ms) {
    return [this, ms](AlarmHistoryFiles&, ManualClock& clock, const fs::path& day) {
      clock.Advance(ms);
      Cycle(day, u"third");
    };
  };
  const std::vector<Case> cases = {
      {"a cycle with lines a second after the last flush", cycleAfter(990), 2},
      {"a cycle with lines just short of that second", cycleAfter(989), 1},
      {"an idle cycle lets the file go", [](AlarmHistoryFiles& files, ManualClock&,
                                            const fs::path&) { EXPECT_TRUE(files.EndCycle().empty()); }, 2},
      {"the file renamed: the next line goes to a new one",
       [](AlarmHistoryFiles& files, ManualClock&, const fs::path& day) {
         // The rename is done behind the appender's back, on a file it still holds. The next
         // Append has to notice that the path no longer leads to that file, and flushes the old
         // one as it lets go.
         fs::rename(day, fs::path(day).replace_extension(".old"));
         EXPECT_EQ(files.Append(day, u"third", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
       },
       2},
      {"the task finishes", [](AlarmHistoryFiles& files, ManualClock&, const fs::path&) { files.CloseAll(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // FlushCount runs on over all cases, so each case is measured from its own start.
    const std::size_t before = files_.FlushCount();
    // The folder goes as well, so the first Append of each case has to create it again.
    fs::remove_all(folder_ / "Alarm");
    // Without this step the first cycle could fall within a second of the previous case's last
    // flush and would not flush itself.
    clock_.Advance(1000);  // a second after the case before
    Cycle(day_, u"first");
    ASSERT_EQ(files_.FlushCount(), before + 1);
    clock_.Advance(10);
    Cycle(day_, u"second");
    EXPECT_EQ(files_.FlushCount(), before + 1) << "flushed again within the second";
    EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"first", u"second"}))
        << "the cycle's lines are in the file before their flush";
    c.then(files_, clock_, day_);
    EXPECT_EQ(files_.FlushCount(), before + c.flushes);
    // Flushes what the case left pending, such as "third" after 989 ms, before the next case takes
    // its starting count.
    files_.CloseAll();
  }
}

// The one-second limit outlives CloseAll: the file opened again 10 ms after the first flush still
// has to wait, and its line is flushed by the next CloseAll.
TEST_F(AlarmHistoryFilesTest, ClosingFlushesOnlyWhatWasNotFlushedYet) {
  Cycle(day_, u"first");
  ASSERT_EQ(files_.FlushCount(), 1u);
  files_.CloseAll();
  EXPECT_EQ(files_.FlushCount(), 1u) << "a flushed file needs no second flush to close";
  clock_.Advance(10);
  Cycle(day_, u"second");  // within the second: waits
  EXPECT_EQ(files_.FlushCount(), 1u);
  files_.CloseAll();
  // The second call finds no file held and adds no flush.
  files_.CloseAll();
  EXPECT_EQ(files_.FlushCount(), 2u);
  EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"first", u"second"}));
}

// Both files have the same name in different folders and are held at the same time, so they must
// be told apart by their whole path. Only the renamed one gets a new file with a header of its
// own.
TEST_F(AlarmHistoryFilesTest, ARenamedFileGetsASuccessorWhileTheOthersKeepTheirLines) {
  const fs::path second = folder_ / "Second" / "al260201.alh";
  ASSERT_EQ(files_.Append(day_, u"first", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_EQ(files_.Append(second, u"first", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_TRUE(files_.EndCycle().empty());
  fs::rename(day_, folder_ / "Alarm" / "al260201.old");
  ASSERT_EQ(files_.Append(day_, u"new", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_EQ(files_.Append(second, u"second", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_TRUE(files_.EndCycle().empty());
  EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"new"}));
  EXPECT_EQ(test::ReadFileText(folder_ / "Alarm" / "al260201.old"), DayFileBytes({u"first"}));
  EXPECT_EQ(test::ReadFileText(second), DayFileBytes({u"first", u"second"}));
}

TEST_F(AlarmHistoryFilesTest, AnExistingFileCutShortOrOfAnotherEncodingGetsReadableLinesAndKeepsItsBytes) {
  const std::string plainHeader = "\xFF\xFE" + EncodeHistoryText(kAlarmHistoryHeader, false);
  const std::string scrambledHeader = "\xFF\xFE" + EncodeHistoryText(kAlarmHistoryHeader, true);
  struct Case {
    const char* what;
    bool scrambled;
    std::string bytes;  // the file before the run-time appends
    std::vector<std::u16string> lines;  // what a reader finds after it appended "new"
    bool logged;
  };
  // How the header reads back: its title and an empty line.
  const std::vector<std::u16string> header = {u"Alarm Summary", u""};
  const auto with = [&header](std::vector<std::u16string> lines) {
    lines.insert(lines.begin(), header.begin(), header.end());
    lines.push_back(u"new");
    return lines;
  };
  const std::string one = EncodeHistoryText(u"one\n", false);
  // No line end, so this stands for a write that stopped in mid-line. Adding "o" to it gives only
  // the low byte of that character; its zero high byte is missing.
  const std::string torn = EncodeHistoryText(u"tw", false);
  // A damaged end is completed, not removed: a half character gets its missing byte, an open line
  // its end, a short header its rest. The nine bytes of the plain header are the mark, three
  // characters and half of the fourth. A file in another encoding keeps it and the new line
  // follows suit; UTF-16 text without the mark gets no header added. A warning is expected just
  // where something had to be completed.
  const std::vector<Case> cases = {
      {"whole lines", false, plainHeader + one, with({u"one"}), false},
      {"a line cut short", false, plainHeader + one + torn, with({u"one", u"tw"}), true},
      {"a line cut inside a character", false, plainHeader + one + torn + "o", with({u"one", u"two"}), true},
      {"a line cut after its CR", false, plainHeader + one + torn + std::string("o\0\r\0", 4), with({u"one", u"two"}), true},
      {"an empty file", false, "", with({}), true},
      {"only the mark", false, "\xFF\xFE", with({}), true},
      {"a header cut short", false, plainHeader.substr(0, 9), with({}), true},
      {"an 8-bit file", false, "Alarm Summary\r\n\r\n\xC4one\r\n", with({u"\u00C4one"}), false},
      {"an 8-bit file cut short", false, "Alarm Summary\r\n\r\ntw", with({u"tw"}), true},
      {"UTF-16 without the mark", false, EncodeHistoryText(u"one\n", false), {u"one", u"new"}, false},
      {"a scrambled line cut short", true, scrambledHeader + Scrambled(one + torn), with({u"one", u"tw"}), true},
      {"a scrambled line cut inside a character", true, scrambledHeader + Scrambled(one + torn + "o"),
       with({u"one", u"two"}), true},
      {"a scrambled header cut short", true, scrambledHeader.substr(0, 5), with({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "Alarm");
    fs::create_directories(day_.parent_path());
    test::WriteFileText(day_, c.bytes);
    // Lives for one case, so the count below covers that case's warnings alone.
    WarningLog log;
    ASSERT_EQ(files_.Append(day_, u"new", c.scrambled, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
    ASSERT_TRUE(files_.EndCycle().empty());
    files_.CloseAll();
    EXPECT_EQ(ReadLines(day_, c.scrambled), c.lines);
    // Comparing the old length only allows bytes to be added behind it, never changed or cut.
    EXPECT_EQ(test::ReadFileText(day_).substr(0, c.bytes.size()), c.bytes) << "what was there stays byte for byte";
    EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
  }
}

TEST_F(AlarmHistoryFilesTest, AHeldFileDamagedOrDeletedBetweenCyclesIsProbedAgain) {
  Cycle(day_, u"first");
  // Cut inside the line end of "first", half of its last character's bytes gone with it.
  const std::string before = test::ReadFileText(day_);
  // Takes the LF and the CR, two bytes each, and the high byte of the "t". The appender still
  // holds the file and must look at its end again, or "second" would be joined to the damaged
  // "first".
  fs::resize_file(day_, before.size() - 5);
  Cycle(day_, u"second");
  std::vector<std::u16string> lines = ReadLines(day_, false);
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"Alarm Summary", u"", u"first", u"second"}));
  // The file is still held here; the next cycle must start a new one with a header instead of
  // writing on into the deleted one.
  fs::remove(day_);
  Cycle(day_, u"third");
  files_.CloseAll();
  EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"third"}));
}

}  // namespace
}  // namespace zorvik
