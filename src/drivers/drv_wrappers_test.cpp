// The entry-point wrappers against drivers that export the wide forms or only the "A" forms.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "drivers/drv_work_items.h"
#include "drivers/drv_work_test_support.h"

namespace zorvik {
namespace {

using test::ReadNumber;
using test::ReadQuality;
using test::Tag;

// Each test opens one driver library with Open, runs a single group read through Read, and then
// checks two things: the journal of calls kept by the library, and the tags. A and B take the
// values read, RS the status and RC the completion mark.
class DrvWrappersConcurrency : public test::DriverProjectTest {
 protected:
  void SetUp() override {
    DriverProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"A Real\nB Real\nRS Integer\nRC Integer\n"));
  }
  void TearDown() override {
    // The host is destroyed before this handle is closed, and both are gone before the base class
    // tears the project down.
    host_.reset();
    if (handle_) dlclose(handle_);
    DriverProjectTest::TearDown();
  }
  CDrvDLL& Open(const char* form) {
    const std::u16string path = test::TestDriverPath(form);
    // dlopen of a library that is already loaded returns the same instance, so functions looked up
    // through handle_ reach the journal that the host's calls write to.
    handle_ = dlopen(Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr);
    // Clearing comes before the host is built, so entries left by an earlier use of the library do
    // not show up in the exact journal comparisons.
    reinterpret_cast<void (*)()>(dlsym(handle_, "FormDriverClearJournal"))();
    host_.reset(new CDrvDLL(path, &task_, false));
    EXPECT_EQ(host_->ErrorCode(), 0);
    return *host_;
  }
  std::string Journal() { return reinterpret_cast<const char* (*)()>(dlsym(handle_, "FormDriverJournal"))(); }
  // Addresses are paired with tags A and B by position, so a caller may pass at most two. One read
  // covers them all, with RS and RC as its status and completion tags.
  void Read(std::u16string_view station, std::vector<std::u16string> addresses) {
    task_.sheets.clear();
    std::vector<std::tuple<std::u16string, std::u16string, double, double>> lines;
    const char16_t* tags[] = {u"A", u"B"};
    for (std::size_t i = 0; i < addresses.size(); ++i) lines.emplace_back(tags[i], addresses[i], 0, 0);
    const test::TestWorkTask::Sheet& sheet = task_.AddSheet(u"RS", u"RC", u"", u"", lines);
    // A string_view need not end in a NUL, so the station is copied to get a c_str() for the work
    // item.
    const std::u16string text(station);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(host_->Acquire(60000));
    ASSERT_TRUE(host_->RunWork(CDrvReadGroupWork(text.c_str(), u"", 0, static_cast<std::int32_t>(addresses.size()),
                                                 &sheet.record, sheet.items.data())));
    const CDrvDLL::CallBuffers& buffers = host_->Buffers();
    EXPECT_TRUE(!buffers.wideAddresses && !buffers.multibyteAddresses && !buffers.values && !buffers.legacyValues &&
                !buffers.wideTagNames && !buffers.multibyteTagNames && !buffers.valuesA && buffers.count == 0)
        << "the call buffers go with the item";
  }

  CoreLibrary library_;
  test::TestWorkTask task_;
  CDrvDLL::Ptr host_;
  void* handle_ = nullptr;
};

TEST_F(DrvWrappersConcurrency, WideForms) {
  CDrvDLL& host = Open("fd_wide");
  // NOTYET:3 leaves the first three finish calls incomplete and the fourth ends the read, hence
  // four "finish;" entries after one start.
  Read(u"S1", {u"NOTYET:3", u"X"});
  EXPECT_EQ(Journal(), "start(2,NOTYET:3,X);finish;finish;finish;finish;") << "called until complete";
  EXPECT_EQ(ReadNumber(u"A"), 10);
  EXPECT_EQ(ReadNumber(u"B"), 11);
  EXPECT_EQ(ReadQuality(u"A"), kQualityGood) << "plain values get good quality";

  std::u16string header, item;
  EXPECT_FALSE(host.DrvGetHeaderAddress(u"S", u"A1", u"S", u"A2", header, item)) << "only 1 is success";

  const TagAddressKey a = Tag(u"A");
  ASSERT_TRUE(host.Acquire(60000));
  ASSERT_TRUE(host.RunWork(CDrvWriteItemWork(u"S1", u"", u"NOTYPE", 0, 0, nullptr, test::RealValue(1), nullptr,
                                             nullptr, &a, nullptr)));
  // The journal still holds the read from above, so the check looks for a write entry and not for
  // an empty journal.
  EXPECT_EQ(Journal().find("write("), std::string::npos) << "no type: nothing written";

  Read(u"S1", {u"THROW"});
  EXPECT_NE(LogText().find("Exception in Driver 'SIM' :: DrvReadGroupStart :: Group '1'"), std::string::npos);
  EXPECT_EQ(ReadNumber(u"RS"), CDrvDLL::kCallThrew) << "a read start that threw fails its item";
}

// The retry count comes on top of the first try: 2 retries give three starts, 0 gives one. With
// FAILONCE the second start succeeds, so one of its 3 retries is used and a single finish follows.
TEST_F(DrvWrappersConcurrency, FailedStartsAreRetriedWithoutAFinish) {
  Open("fd_wide");
  struct Case {
    std::uint32_t retries;
    const char16_t* address;
    const char* journal;
    int status;
  };
  const Case cases[] = {
      {2, u"STARTFAIL:6", "start(2,STARTFAIL:6);start(2,STARTFAIL:6);start(2,STARTFAIL:6);", 6},
      {0, u"STARTFAIL:6", "start(2,STARTFAIL:6);", 6},
      {3, u"FAILONCE", "start(2,FAILONCE);start(2,FAILONCE);finish;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    reinterpret_cast<void (*)()>(dlsym(handle_, "FormDriverClearJournal"))();
    task_.parameters.retryAndFlags = c.retries;
    // RC starts at 0 and A at 55 with quality 0 in each case, so RC at 1 shows the completion and
    // an unchanged 55 shows that a failed read wrote no value.
    CVWriteInt(Tag(u"RC"), 0, 0);
    CVWriteDouble(Tag(u"A"), 55, 0);
    Read(u"S1", {c.address});
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_EQ(ReadNumber(u"RS"), c.status);
    EXPECT_EQ(ReadNumber(u"RC"), 1);
    EXPECT_EQ(ReadNumber(u"A"), c.status ? 55 : 10) << "values once, after the success";
    EXPECT_EQ(ReadQuality(u"A"), c.status ? 0 : kQualityGood);
  }
}

TEST_F(DrvWrappersConcurrency, MultibyteForms) {
  CDrvDLL& host = Open("fd_ansi");
  // A 2000-character station shows the cut, since the driver journals the length it received,
  // 1025.
  Read(std::u16string(2000, u'x'), {u"P", u"Q"});
  EXPECT_EQ(Journal(), "start(1025,P,Q);finish(A,B);") << "texts cut at 1025 characters, tag names for ExtA";
  EXPECT_EQ(ReadNumber(u"A"), 0.5);
  EXPECT_EQ(ReadNumber(u"B"), 1.5);
  EXPECT_EQ(ReadQuality(u"A"), 8) << "whole values keep the driver's quality";

  std::u16string header, item;
  EXPECT_TRUE(host.DrvGetHeaderAddress(std::u16string(2000, u'y'), u"A1", u"S", u"A2", header, item))
      << "any nonzero answer of the A form";
  EXPECT_NE(Journal().find("header(1025);"), std::string::npos);
  EXPECT_EQ(header, std::u16string(1025, u'h'));
  EXPECT_EQ(item, u"item");
}

}  // namespace
}  // namespace zorvik
