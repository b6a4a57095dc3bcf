// The driver-call trace lines and the read-block dump, byte by byte.
#include <gtest/gtest.h>

#include "drivers/drv_traces.h"
#include "drivers/drv_work_test_support.h"
#include "platform/win/thread.h"

namespace zorvik {
namespace {

// Gives the tests a project whose log categories can be changed between calls, and reads back what
// was logged. Traced reopens the project for every set of categories and returns just the lines
// added by its callback.
class DrvTracesConcurrency : public test::DriverProjectTest {
 protected:
  void SetUp() override {
    DriverProjectTest::SetUp();
    // These two tags are the ones that the dump test looks up by name.
    library_.LoadTagList(ParseTagList(u"Level Real\nFlow Real\n"));
  }
  // The categories on, then the lines that `trace` writes, without their time.
  template <typename Trace>
  std::vector<std::string> Traced(std::string categories, Trace&& trace) {
    // The settings must be on disk before the project is closed and opened again, so that the
    // callback runs in a project opened with these categories.
    WriteFileText(coreSettings(), "[LogDebug]\r\n" + categories);
    CloseProject();
    EXPECT_TRUE(OpenProject(Wide(projectFile())));
    // Counted after the reopening, so lines from earlier calls in the same test and from the
    // opening itself are cut off below.
    const std::size_t before = Lines().size();
    trace();
    std::vector<std::string> lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream text(LogText());
    // Drops the first 24 characters, which hold the time, and skips lines that have nothing after
    // them or that report on the project.
    for (std::string line; std::getline(text, line);)
      if (line.find("Project \"") == std::string::npos && line.size() > 24) lines.push_back(line.substr(24));
    return lines;
  }

  CoreLibrary library_;
  test::TestWorkTask task_;
};

TEST_F(DrvTracesConcurrency, DriverCallLines) {
  const CDrvValue real = test::RealValue(2.5);
  CDrvValue text{};
  text.type = kDrvTypeString;
  // Three characters are copied for a text of two, because the terminator must go along.
  std::copy_n(u"on", 3, text.value.text);
  using Lines = std::vector<std::string>;
  // Four calls give two lines: the successful start is silent, and the write code belongs to
  // category 2, which is not set here.
  EXPECT_EQ(Traced("Category1=1\r\n",
                   [&] {
                     TraceDriverCall(task_, kTraceReadStart, u"S1", u"", u"", nullptr, 0, 2, 0);
                     TraceDriverCall(task_, kTraceReadFinish, u"S1", u"", u"", nullptr, 0, 2, 0);
                     TraceDriverCall(task_, kTraceReadStart, u"S1", u"H", u"", nullptr, 5, 2, 1);
                     TraceDriverCall(task_, kTraceWriteItemFinish, u"S1", u"", u"R", &real, 0, 0, 0);
                   }),
            (Lines{"SIM  Read group: S1 > OK (Group number: 3)",
                   "SIM  Read group: S1,H (Retry 1) > Status: 5 (Group number: 3)"}));
  // Covers the optional parts: an empty station leaves no comma, group -1 leaves out the number,
  // and the group write drops the address and value it was given. The read code at the end writes
  // nothing.
  EXPECT_EQ(Traced("Category2=1\r\n",
                   [&] {
                     TraceDriverCall(task_, kTraceWriteItemFinish, u"S1", u"", u"REG:1", &real, 0, 0, 0);
                     TraceDriverCall(task_, kTraceWriteItemStart, u"", u"H", u"REG:1", &text, 4, -1, 0);
                     TraceDriverCall(task_, kTraceWriteGroupFinish, u"S1", u"H", u"REG:1", &real, 0, 1, 0);
                     TraceDriverCall(task_, kTraceReadFinish, u"S1", u"", u"", nullptr, 0, 2, 0);
                   }),
            (Lines{"SIM  Write item: S1,REG:1 Value: 2.500000 > OK (Group number: 1)",
                   "SIM  Write item: H,REG:1 Value: on > Status: 4", "SIM  Write group: S1,H > OK (Group number: 2)"}));
  EXPECT_TRUE(Traced("", [&] { TraceDriverCall(task_, kTraceReadFinish, u"S1", u"", u"", nullptr, 0, 2, 0); }).empty());
  const Lines withId =
      Traced("Category1=1\r\nCategory7=1\r\n",
             [&] { TraceDriverCall(task_, kTraceReadFinish, u"S1", u"", u"", nullptr, 0, 0, 0); });
  ASSERT_EQ(withId.size(), 1u);
  // The callback runs on the test's own thread, so the id asked for here is the one in the line.
  EXPECT_EQ(withId[0], Utf16ToUtf8(FormatWide(u"[ID: %X] SIM  Read group: S1 > OK (Group number: 1)", CurrentThreadId())));
}

TEST_F(DrvTracesConcurrency, BlockCallLines) {
  // Sized at once, because the block keeps pointers to the elements and a growing vector would
  // move them.
  std::vector<CDriverSheetLine> lines(3);
  CDriverReadBlock three;
  three.station = u"ST";
  for (int i = 0; i < 3; ++i) {
    lines[static_cast<std::size_t>(i)].address = FormatWide(u"A%d", i + 1);
    lines[static_cast<std::size_t>(i)].station = u"ST";
    three.lines.push_back(&lines[static_cast<std::size_t>(i)]);
  }
  // Has one line and no station, which leads to the item title and an empty station text.
  CDriverReadBlock one;
  one.lines.push_back(&lines[0]);
  const CDrvValue real = test::RealValue(2.5);
  using Lines = std::vector<std::string>;
  // Five calls give four lines. The write with a null line is logged with empty fields, while the
  // read with a null block is left out.
  EXPECT_EQ(Traced("Category1=1\r\nCategory2=1\r\n",
                   [&] {
                     TraceBlockCall(task_, kTraceBlockReadFinish, 0, &three, nullptr, nullptr, 0);
                     TraceBlockCall(task_, kTraceBlockReadStart, 3, &one, nullptr, nullptr, 1);
                     TraceBlockCall(task_, kTraceLineWriteFinish, 0, nullptr, &lines[1], &real, 0);
                     TraceBlockCall(task_, kTraceLineWriteFinish, 0, nullptr, nullptr, nullptr, 0);
                     TraceBlockCall(task_, kTraceBlockReadFinish, 0, nullptr, nullptr, nullptr, 0);
                   }),
            (Lines{"SIM Read Block - Station: ST, Address: A1 to A3 > OK",
                   "SIM Read Item - Station: , Address: A1 (Retry 1) > Status: 3",
                   "SIM Write item: - Station: ST, Address: A2,  Value: 2.500000 > OK",
                   "SIM Write item: - Station: , Address: ,  > OK"}));
}

TEST_F(DrvTracesConcurrency, ReadBlockDumps) {
  CDriverSheetLine level;
  DBGetVar(level.tag, u"Level");
  level.address = u"REG:1";
  // Its tag is never set, so its row must have an empty name between the two named ones.
  CDriverSheetLine none;
  none.address = u"REG:2";
  CDriverSheetLine flow;
  DBGetVar(flow.tag, u"Flow");
  flow.address = u"REG:3";
  CDriverReadBlock three;
  three.station = u"ST";
  three.header = u"REG";
  three.lines = {&level, &none, &flow};
  const CDriverReadBlock empty;
  // The disabled call has to come first, since the enabled one below creates the very file whose
  // absence is checked.
  DumpReadBlock(false, u"SIM", 1, three);
  EXPECT_FALSE(std::filesystem::exists(projectFolder() / "Web" / "Dump" / "SIM001.DRV"));
  DumpReadBlock(true, u"SIM", 1, three);
  DumpReadBlock(true, u"SIM", 12, empty);
  // The placeholder takes the line count, 3 or 0. Line ends are CR LF here although the dump's
  // text uses LF, because the file is opened in text mode.
  const std::u16string header = u"Virtual Driver Sheet\r\nSIM\r\n0|0\r\n%d\r\nT\r\nV1\r\nT\r\nT\r\nT\r\nV1\r\nT\r\nT\r\n";
  EXPECT_EQ(ReadFileText(projectFolder() / "Web" / "Dump" / "SIM001.DRV"),
            Utf16File(FormatWide(header, 3) +
                      u"SST\r\nSREG\r\nI\r\nI\r\nF\r\nF\r\n\f"
                      u"TLevel\tBREG:1\tF\tF\r\nT\tBREG:2\tF\tF\r\nTFlow\tBREG:3\tF\tF\r\n"));
  EXPECT_EQ(ReadFileText(projectFolder() / "Web" / "Dump" / "SIM012.DRV"),
            Utf16File(FormatWide(header, 0) + u"S\r\nS\r\nI\r\nI\r\nF\r\nF\r\n\f"));
}

}  // namespace
}  // namespace zorvik
