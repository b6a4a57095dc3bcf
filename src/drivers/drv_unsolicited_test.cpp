// Unsolicited reads and writes posted as work items to a host running the simulator driver or the
// form test libraries, with real tags in a real core library.
#include <gtest/gtest.h>

#include <memory>

#include "drivers/drv_work_items.h"
#include "drivers/drv_work_test_support.h"

namespace zorvik {
namespace {

using test::ReadNumber;
using test::ReadQuality;
using test::Tag;
using test::TestWorkTask;

// The first sheet uses all four of its status tags; the other two sheets have only a completion
// tag, which is enough to tell which sheet a message reached.
constexpr std::u16string_view kUnsolicitedTags =
    u"A Real\nB Real\nC Real\nRS0 Integer\nRC0 Integer\nRC1 Integer\nRC2 "
    u"Integer\nWS0 Integer\nWC0 Integer\n";

class DrvUnsolicitedConcurrency : public test::DriverProjectTest {
 protected:
  void SetUp() override {
    DriverProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(kUnsolicitedTags));
  }
  void TearDown() override {
    host_.reset();
    form_.reset();
    DriverProjectTest::TearDown();
  }
  CDrvDLL &Sim(const char *driver = "SIM") {
    host_.reset(new CDrvDLL(test::SimPath(driver), &task_, false));
    EXPECT_EQ(host_->ErrorCode(), 0);
    return *host_;
  }
  CDrvDLL &Form(const char *form) {
    form_ = std::make_unique<test::TestDriverHandle>(form, "FormDriver");
    form_->ClearJournal();
    host_.reset(new CDrvDLL(test::TestDriverPath(form), &task_, false));
    EXPECT_EQ(host_->ErrorCode(), 0);
    return *host_;
  }
  std::string Journal() { return form_->Journal(); }
  void Run(const CDrvWorkItem &item) {
    // ASSERT in a helper ends only the helper: when the host can't be acquired the test goes on,
    // without this item having run.
    ASSERT_TRUE(host_->Acquire(60000));
    ASSERT_TRUE(host_->RunWork(item));
  }
  // Stores a value in a register of the simulator.
  void Store(std::u16string_view station, std::u16string_view address, double number, std::uint16_t quality) {
    CDrvValue value = test::RealValue(number);
    value.quality = quality;
    const TagAddressKey tag = Tag(u"A");
    const std::u16string s(station), a(address);
    // Uses the ordinary write item to fill the simulator. Group -1 ties the write to no worksheet,
    // the null status tags leave the sheets' status alone, and a tag is passed because Execute
    // calls no driver for an item without one.
    Run(CDrvWriteItemWork(s.c_str(), u"", a.c_str(), -1, -1, nullptr, value, nullptr, nullptr, &tag, nullptr));
  }
  // Three worksheets: REG of S1 (A, B), REG of S2 (C), OTHER of S1 (no lines).
  void AddSheets() {
    // Line B has factors 0 and 5: a read adds 5 and a write takes 5 away, so a register holding 12
    // gives the tag 17.
    TestWorkTask::Sheet &s1 =
        task_.AddSheet(u"RS0", u"RC0", u"WS0", u"WC0", {{u"A", u"REG:1", 0, 0}, {u"B", u"REG:2", 0, 5}});
    TestWorkTask::Name(s1, u"S1", u"REG");
    TestWorkTask::Name(task_.AddSheet(u"", u"RC1", u"", u"", {{u"C", u"REG:1", 0, 0}}), u"S2", u"REG");
    TestWorkTask::Name(task_.AddSheet(u"", u"RC2", u"", u"", {}), u"S1", u"OTHER");
  }
  void Set(std::u16string_view tag, double value) { CVWriteDouble(Tag(tag), value, 0); }

  CoreLibrary library_;
  TestWorkTask task_;
  std::unique_ptr<test::TestDriverHandle> form_;
  // Declared after task_, whose address it is given, so that it is destroyed first even without
  // TearDown.
  CDrvDLL::Ptr host_;
};

TEST_F(DrvUnsolicitedConcurrency, ReadFindsTheSheetByHeaderAndStationAndWritesItsValuesAndStatus) {
  Sim();
  AddSheets();
  Store(u"S1", u"REG:1", 11, kDrvQualityGood);
  Store(u"S1", u"REG:2", 12, kDrvQualityGood);
  Store(u"S2", u"REG:1", 21, kDrvQualityGood);
  struct Case {
    std::u16string text;
    double a, b, c;  // the tags after the message (0: untouched)
    double rc0, rc1, rc2;
  } cases[] = {
      // Header only: the first sheet, whatever its station, in any case; the simulator reads the
      // registers of the station it is given, none.
      {u"reg", 0, 5, 0, 1, 0, 0},
      {u"REG\ts2", 0, 0, 21, 0, 1, 0},                  // the station picks the second
      {u"\t\tReg\t\ts1\tignored", 11, 17, 0, 1, 0, 0},  // runs of tabs are one separator
      {u"other\tS1", 0, 0, 0, 0, 0, 1},                 // a sheet without lines: status only
      {u"NONE", 0, 0, 0, 0, 0, 0},                      // no sheet: no status
      {u"REG\tS9", 0, 0, 0, 0, 0, 0},                   // header matches, station does not
      {u"\t\t", 0, 0, 0, 0, 0, 0},                      // no header at all
  };
  for (const Case &c : cases) {
    // Each case starts from zero because the completion tag is toggled, not set: from 0, a 1
    // afterwards means one answer, while a leftover 1 would turn to 0.
    for (const char16_t *tag : {u"A", u"B", u"C", u"RS0", u"RC0", u"RC1", u"RC2"}) Set(tag, 0);
    Run(CDrvUnsolicitedReadWork(1, c.text.c_str()));
    const std::string text = Utf16ToUtf8(c.text);
    EXPECT_EQ(ReadNumber(u"A"), c.a) << text;
    EXPECT_EQ(ReadNumber(u"B"), c.b) << text << ": factor scaling with scale 1 = 0 adds scale 2";
    EXPECT_EQ(ReadNumber(u"C"), c.c) << text;
    EXPECT_EQ(ReadNumber(u"RC0"), c.rc0) << text;
    EXPECT_EQ(ReadNumber(u"RC1"), c.rc1) << text;
    EXPECT_EQ(ReadNumber(u"RC2"), c.rc2) << text;
    // RS0 is 0 after a good read and after no read at all, so the RC tags are what show that a
    // sheet was answered.
    EXPECT_EQ(ReadNumber(u"RS0"), 0) << text;
  }
}

TEST_F(DrvUnsolicitedConcurrency, ReadKeepsLinesWithAWritePendingAndMarksAFailedSheet) {
  Sim();
  AddSheets();
  Store(u"S1", u"REG:1", 11, kDrvQualityGood);
  Store(u"S1", u"REG:2", 12, kDrvQualityGood);
  Set(u"B", 99);
  task_.pending.insert({0, 1});
  Run(CDrvUnsolicitedReadWork(0, u"REG\tS1"));
  EXPECT_EQ(ReadNumber(u"A"), 11);
  EXPECT_EQ(ReadNumber(u"B"), 99) << "the value on its way to the device stays";

  task_.sheets[0].texts.back() = u"FAIL:6";  // the address of line B
  // The driver answers 6 for this address, so the status is 6, and the two reads together take RC0
  // from 0 to 1 and back to 0.
  Run(CDrvUnsolicitedReadWork(0, u"REG\tS1"));
  EXPECT_EQ(ReadNumber(u"RS0"), 6);
  EXPECT_EQ(ReadNumber(u"RC0"), 0) << "toggled twice";
  EXPECT_EQ(ReadQuality(u"A"), 0) << "a failed sheet's tags lose their quality";
  EXPECT_EQ(ReadNumber(u"A"), 11) << "but keep their values";
}

TEST_F(DrvUnsolicitedConcurrency, PlainFormStampsGoodQualityAndNowExtKeepsTheDrivers) {
  struct Case {
    const char *driver;
    std::uint16_t quality;
  } cases[] = {{"SIM", 64}, {"SIMP", kDrvQualityGood}};
  for (const Case &c : cases) {
    Sim(c.driver);
    // The task outlives each turn of the loop; without this the second turn would have six sheets
    // instead of three.
    task_.sheets.clear();
    AddSheets();
    Store(u"S1", u"REG:1", 11, 64);
    const FileTime before = GetSystemTimeAsFileTime();
    Run(CDrvUnsolicitedReadWork(0, u"REG\tS1"));
    double value = 0;
    std::uint16_t quality = 0;
    FileTime stamp;
    CVReadDoubleExt(Tag(u"A"), value, quality, stamp);
    EXPECT_EQ(value, 11) << c.driver;
    EXPECT_EQ(quality, c.quality) << c.driver;
    if (c.quality == kDrvQualityGood) {
      EXPECT_GE(stamp.ticks, before.ticks) << c.driver << ": stamped when processed";
    }
  }
}

TEST_F(DrvUnsolicitedConcurrency, WriteHandsTheDriverTheSheetValuesAndWritesTheWriteStatus) {
  Sim();
  AddSheets();
  Set(u"A", 42);
  Set(u"B", 15);
  Run(CDrvUnsolicitedWriteWork(0, u"REG\tS1"));
  EXPECT_EQ(ReadNumber(u"WS0"), 0);
  EXPECT_EQ(ReadNumber(u"WC0"), 1);
  EXPECT_EQ(ReadNumber(u"RC0"), 0) << "a write changes no read status";
  // Cleared so that the 42 checked below can only have come back from the simulator's register.
  Set(u"A", 0);
  Run(CDrvUnsolicitedReadWork(0, u"REG\tS1"));
  EXPECT_EQ(ReadNumber(u"A"), 42) << "the simulator stored the tag's value";
  EXPECT_EQ(ReadNumber(u"B"), 15) << "15 - 5 went to the device, 10 + 5 came back";
}

TEST_F(DrvUnsolicitedConcurrency, TextIsCutAndAnUnknownSheetStillReachesTheDriverWithNoLines) {
  const std::u16string longText(3000, u'h');
  EXPECT_EQ(CDrvUnsolicitedReadWork(1, longText.c_str()).Text().size(), kUnsolicitedTextChars);
  // A null message gives an empty text, and an item with an empty text ends without calling the
  // driver.
  EXPECT_TRUE(CDrvUnsolicitedWriteWork(1, nullptr).Text().empty());

  Form("fd_wide");
  AddSheets();
  // A 5 beforehand lets the written status 0 be told from no status at all.
  Set(u"RS0", 5);
  Run(CDrvUnsolicitedReadWork(7, longText.c_str()));
  Run(CDrvUnsolicitedReadWork(8, u"reg"));
  // An entry shows the parameter, text length, station and number of lines. The 3000 characters
  // arrive as 2056 and name no sheet, hence 0 lines; reg finds the two lines of the first sheet.
  EXPECT_EQ(Journal(), "uread(7,2056,null,0);uread(8,3,null,2);");
  EXPECT_EQ(ReadNumber(u"RS0"), 0) << "a named sheet gets its status";
  EXPECT_EQ(ReadNumber(u"A"), 30) << "plain values";
  // 36 is the driver's 31 plus the 5 of line B's second factor.
  EXPECT_EQ(ReadNumber(u"B"), 36);
}

TEST_F(DrvUnsolicitedConcurrency, MultibyteWriteGetsAnEmptyStationAndTypedValues) {
  Form("fd_ansi");
  AddSheets();
  Set(u"A", 3);
  // Goes out as 9 - 5 = 4, the value the journal shows for REG:2.
  Set(u"B", 9);
  Set(u"RC1", 0);
  Run(CDrvUnsolicitedWriteWork(4, u"NONE"));
  Run(CDrvUnsolicitedWriteWork(5, u"REG"));
  // The form library has no type entry: the built-in default asks for integers.
  EXPECT_EQ(Journal(), "uwrite(4,4,,0);uwrite(5,3,,2,REG:1=1:3,REG:2=1:4);");
  // Of the two messages only the second names a sheet, so WC0 is toggled once, from 0 to 1.
  EXPECT_EQ(ReadNumber(u"WC0"), 1);
}

}  // namespace
}  // namespace zorvik
