// The read blocks of the main sheet, compiled by a real driver task on real driver libraries.
#include <gtest/gtest.h>

#include <functional>

#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "drivers/drv_test_support.h"
#include "platform/corelib/math_value.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::MainSheetText;
using test::TagKey;
using test::WriteTag;

// n main-sheet lines of the array tag Arr, one register each: "Arr[i] <station> REG:i 0 1".
std::vector<std::string> RegisterLines(int n, const std::string& station, const std::string& kind = "REG:") {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    const std::string address = kind == "REG:" ? "REG:" + std::to_string(i) : kind;
    lines.push_back("Arr[" + std::to_string(i) + "]\t" + station + "\t" + address + "\t0\t1");
  }
  return lines;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Trigger tags that only the tests change.
const std::string kTriggers = "MainDrvAlwaysTrigger=BlinkA\r\nMainDrvScreenTrigger=BlinkS\r\n";

class DriverReadBlocksConcurrency : public test::DriverTaskTest {
 protected:
  void SetUp() override {
    DriverTaskTest::SetUp();
    Options(kTriggers);
  }
  std::string TagList() const override {
    return DriverTaskTest::TagList() + "Arr Real[4200]\r\nSt Integer\r\nBlinkA Boolean\r\nBlinkS Boolean\r\n";
  }
  // The driver "ZX_QP": a copy of SIM under that name.
  void UseZxQp() {
    fs::copy_file(drv() / "SIM.so", drv() / "ZX_QP.so");
    fs::copy_file(drv() / "SIM.ini", drv() / "ZX_QP.ini");
  }
  // The test driver that groups every address of a station and registers a block as a group
  // when it first reads it.
  std::unique_ptr<test::TestDriverHandle> UseBlockDriver() {
    fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / "td_blocks.so", drv() / "TDRV.so");
    WriteFileText(drv() / "TDRV.ini", "[Info]\r\nDriverType=1\r\n");
    return std::make_unique<test::TestDriverHandle>(test::TestDriverHandle::File{drv() / "TDRV.so"}, "TestDriver");
  }
  static std::vector<std::size_t> BlockSizes(const CDriverTask& task) {
    std::vector<std::size_t> sizes;
    for (const CDriverReadBlock& block : task.ReadBlocks())
      if (block.readBlock != 0) sizes.push_back(block.lines.size());
    return sizes;
  }
};

struct BlockCase {
  const char* name;
  std::string driver;
  std::vector<std::string> lines;
  std::function<void()> before;  // runs before the task starts
  std::vector<std::size_t> sizes;  // lines of each read block, in order
  std::vector<const char16_t*> triggers;  // trigger tag of each read block
};

class DriverReadBlockTable : public DriverReadBlocksConcurrency, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(DriverReadBlockTable, CompilesTheBlocksBehindALineIndexOfEveryLine) {
  const BlockCase& c = GetParam();
  if (c.driver == "ZX_QP") UseZxQp();
  WriteFileText(config() / (c.driver + ".QXM"), MainSheetText(c.lines));
  if (c.before) c.before();
  CDriverTask task(Utf8ToUtf16(c.driver));
  test::StartHere(task);
  ASSERT_FALSE(task.ReadBlocks().empty());
  const CDriverReadBlock& index = task.ReadBlocks().front();
  EXPECT_EQ(index.readBlock, 0);
  EXPECT_EQ(index.lines.size(), c.lines.size()) << "the index holds every line";
  EXPECT_EQ(BlockSizes(task), c.sizes);
  for (std::size_t b = 1; b < task.ReadBlocks().size(); ++b) {
    const CDriverReadBlock& block = task.ReadBlocks()[b];
    EXPECT_EQ(block.number, static_cast<std::int32_t>(b));
    if (b - 1 < c.triggers.size()) {
      EXPECT_EQ(block.trigger.tag, TagKey(c.triggers[b - 1]).tag) << "block " << b;
    }
  }
  test::EndHere(task);
  EXPECT_TRUE(task.ReadBlocks().empty());
}

std::vector<std::size_t> Sizes(std::initializer_list<std::size_t> sizes) { return sizes; }

INSTANTIATE_TEST_SUITE_P(
    Table, DriverReadBlockTable,
    ::testing::Values(
        // The driver would take the 4097th register too; the block ends at 4096.
        BlockCase{"DriverGroupsAreCutAt4096", "SIM", RegisterLines(4097, "A"), nullptr, Sizes({4096, 1}),
                  {u"BlinkA", u"BlinkA"}},
        // ZX_QP: equal stations group what the driver does not, and blocks end at 500.
        BlockCase{"ZxQpGroupsByStationUpTo500", "ZX_QP",
                  Join(RegisterLines(501, "A", "RAMP:0:9:1"), RegisterLines(2, "B", "RAMP:0:9:1")), nullptr,
                  Sizes({500, 1, 2}), {}},
        BlockCase{"AShownScreenLineSwitchesItsBlockToTheScreenTrigger", "SIM",
                  {"R1\tA\tREG:1\t0\t1", "R2\tA\tREG:2\t2\t0", "R3\tB\tREG:3\t0\t1"},
                  [] { CVSetVarOnScreen(TagKey(u"R2"), 1); }, Sizes({2, 1}), {u"BlinkS", u"BlinkA"}},
        BlockCase{"AScreenLineNotShownIsInNoBlock", "SIM", {"R1\tA\tREG:1\t0\t0", "R2\tA\tREG:2\t0\t1"}, nullptr,
                  Sizes({1}), {u"BlinkA"}},
        // Every tag of the list counts as used: read always; a name that is none: screen only.
        BlockCase{"ReadWhenUsed", "SIM", {"R1\tA\tREG:1\t0\t2", "Gone\tA\tREG:2\t0\t2"}, nullptr, Sizes({1}),
                  {u"BlinkA"}},
        BlockCase{"WriteOnlyNeverReadAndAddresslessLinesAreOnlyInTheIndex", "SIM",
                  {"R1\tA\tREG:1\t1\t1", "R2\tA\tREG:2\t0\t3", "R3\tA\t\t0\t1"}, nullptr, Sizes({}), {}},
        // Different stations and addresses the driver does not group make blocks of their own.
        BlockCase{"StationsAndKindsSplit", "SIM",
                  {"R1\tA\tREG:1\t0\t1", "R2\tB\tREG:2\t0\t1", "R3\tB\tRAMP:0:9:1\t0\t1"}, nullptr,
                  Sizes({1, 1, 1}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverReadBlocksConcurrency, ReadModeTwoIsResolvedForGood) {
  WriteFileText(config() / "SIM.QXM", MainSheetText({"R1\tA\tREG:1\t0\t2", "Gone\tA\tREG:2\t0\t2"}));
  CDriverTask task(u"SIM");
  test::StartHere(task);
  EXPECT_EQ(task.MainSheet().lines[0].readMode, kReadAlways);
  EXPECT_EQ(task.MainSheet().lines[1].readMode, kReadOnScreen);
  test::EndHere(task);
}

TEST_F(DriverReadBlocksConcurrency, NoBlocksWithoutTheDriversHeaderAddress) {
  fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / "td_full.so", drv() / "TDRV.so");
  WriteFileText(drv() / "TDRV.ini", "[Info]\r\nDriverType=1\r\n");
  WriteFileText(config() / "TDRV.QXM", MainSheetText({"R1\tA\tREG:1\t2\t1"}));
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  EXPECT_EQ(task.MainSheet().lineCount, 1);
  EXPECT_TRUE(task.ReadBlocks().empty()) << "no line index either";
  test::EndHere(task);
}

TEST_F(DriverReadBlocksConcurrency, TheIndexKeepsTheDriversHeaderAndItemAddressAndEvaluatedStation) {
  auto driver = UseBlockDriver();
  WriteTag(u"St", 7);
  WriteFileText(config() / "TDRV.QXM", MainSheetText({"R1\tS{St}\ta1\t1\t1", "R2\tS{St}\ta2\t0\t1"}));
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  const CDriverReadBlock& index = task.ReadBlocks().front();
  ASSERT_EQ(index.lines.size(), 2u);
  EXPECT_EQ(index.itemStations[0].view(), u"S7");
  EXPECT_EQ(index.itemHeaders[0].view(), u"H");
  EXPECT_EQ(index.itemAddresses[1].view(), u"i:a2");
  ASSERT_EQ(BlockSizes(task), Sizes({1}));
  const CDriverReadBlock& block = task.ReadBlocks()[1];
  EXPECT_EQ(block.station.view(), u"S7");
  EXPECT_EQ(block.header.view(), u"H");
  EXPECT_EQ(block.itemAddresses[0].view(), u"i:a2");
  test::EndHere(task);
}

// Twenty station expressions are remembered; the ones beyond are evaluated each time, to the
// same texts.
TEST_F(DriverReadBlocksConcurrency, StationExpressionsBeyondTheCacheStillEvaluate) {
  WriteTag(u"St", 7);
  std::vector<std::string> lines;
  for (int i = 0; i < 23; ++i) lines.push_back("R1\t{St}x" + std::to_string(i % 22) + "\tREG:" + std::to_string(i) + "\t0\t1");
  WriteFileText(config() / "SIM.QXM", MainSheetText(lines));
  CDriverTask task(u"SIM");
  test::StartHere(task);
  const CDriverReadBlock& index = task.ReadBlocks().front();
  ASSERT_EQ(index.itemStations.size(), 23u);
  for (int i = 0; i < 23; ++i)
    EXPECT_EQ(Utf16ToUtf8(index.itemStations[static_cast<std::size_t>(i)].view()), "7x" + std::to_string(i % 22));
  EXPECT_EQ(BlockSizes(task).size(), 23u) << "a block per station text: the driver groups none";
  test::EndHere(task);
}

// A screen change recompiles the read blocks behind the kept index, numbered from 1 again; the
// blocks it replaces leave every host that registered them.
TEST_F(DriverReadBlocksConcurrency, AScreenChangeRecompilesBehindTheIndexAndRemovesTheOldGroups) {
  auto driver = UseBlockDriver();
  WriteFileText(config() / "TDRV.QXM", MainSheetText({"R1\tA\ta1\t0\t1", "R2\tA\ta2\t0\t0", "R3\tB\ta3\t0\t1"}));
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  WriteTag(u"BlinkA", 1);  // reads both blocks: each is registered on its first read
  test::Settle(task);
  EXPECT_NE(driver->Journal().find("QDrvAddGroup 10000:1;"), std::string::npos) << driver->Journal();
  EXPECT_NE(driver->Journal().find("QDrvAddGroup 10001:1;"), std::string::npos) << driver->Journal();
  const CDriverReadBlock* index = &task.ReadBlocks().front();
  driver->ClearJournal();

  CVSetVarOnScreen(TagKey(u"R2"), 1);
  task.OnScreenChanged();
  test::Settle(task);
  EXPECT_EQ(driver->Journal(), "QDrvRemoveGroup 10001;QDrvRemoveGroup 10000;");
  EXPECT_EQ(&task.ReadBlocks().front(), index) << "the index stays";
  EXPECT_EQ(BlockSizes(task), Sizes({2, 1}));
  EXPECT_EQ(task.ReadBlocks()[1].number, 1);
  EXPECT_EQ(task.ReadBlocks()[2].number, 2);
  EXPECT_EQ(task.ReadBlocks()[1].trigger.tag, TagKey(u"BlinkS").tag) << "the shown line joined";
  driver->ClearJournal();
  WriteTag(u"BlinkS", 1);
  test::Settle(task);
  EXPECT_NE(driver->Journal().find("QDrvAddGroup 10000:2;"), std::string::npos) << driver->Journal();
  test::EndHere(task);
}

// A station tag's change rebuilds everything, and what waits in the core queue for the
// worksheets survives it; what waits for the old blocks and index lines does not.
TEST_F(DriverReadBlocksConcurrency, WorksheetWritesSurviveAStationChange) {
  for (const bool sendEveryState : {false, true}) {
    SCOPED_TRACE(sendEveryState);
    Options(kTriggers + (sendEveryState ? "DriverAndOPC=1\r\n" : ""));
    WriteFileText(config() / "SIM001.drv",
                  test::DriverSheet("SIM", {"T", "V0", "T", "T", "T", "V1", "T", "T", "SA", "S", "I0", "I0", "F0", "F0"},
                                    {"TR3\tBREG:3\tF0\tF0"}));
    WriteFileText(config() / "SIM.QXM", MainSheetText({"R1\t{St}\tREG:1\t2\t1"}));
    CDriverTask task(u"SIM");
    test::StartHere(task);
    DBGetRestartComm();  // the project opened again asks for a restart, which is not looked at here
    WriteTag(u"St", 1);
    WriteTag(u"R1", 5);
    WriteTag(u"R3", 6);
    ASSERT_EQ(CVGetNumMessages(task.GetTaskId()), 3);
    task.TaskMain();  // takes the station change alone and rebuilds
    TaskMessage left;
    ASSERT_EQ(CVGetMessage(left, task.GetTaskId()), 1);
    EXPECT_EQ(left.messageId, sendEveryState ? kWriteStateMessage : static_cast<std::uint32_t>(UM_DRV_WRITE_ITEM));
    if (const WriteStateRecord* record = WriteStateOf(left.messageId, left.lParam)) {
      EXPECT_EQ(record->identity, SheetLineIdentity(0, 0));
      delete record;
    }
    TaskMessage more;
    while (CVGetMessage(more, task.GetTaskId()) != 0) {
      ADD_FAILURE() << "left waiting: " << more.messageId << " " << more.wParam << " " << more.lParam;
      delete WriteStateOf(more.messageId, more.lParam);
    }
    EXPECT_EQ(BlockSizes(task), Sizes({1}));
    test::EndHere(task);
  }
}

TEST_F(DriverReadBlocksConcurrency, DumpFilesWithDumpDriverSheets) {
  Options(kTriggers + "DumpDriverSheets=1\r\n");
  WriteFileText(config() / "SIM.QXM", MainSheetText({"R1\tA\tREG:1\t0\t1", "R2\tB\tREG:2\t0\t1"}));
  CDriverTask task(u"SIM");
  test::StartHere(task);
  const fs::path dump = projectFolder() / "Web" / "Dump";
  EXPECT_TRUE(fs::exists(dump / "SIM001.DRV"));
  EXPECT_TRUE(fs::exists(dump / "SIM002.DRV"));
  EXPECT_FALSE(fs::exists(dump / "SIM000.DRV")) << "the index is no read block";
  test::EndHere(task);
}

}  // namespace
}  // namespace zorvik
