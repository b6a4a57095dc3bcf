// The driver window: command texts, the driver's messages and unsolicited reports through it,
// on a real driver task with SIM.
#include "drivers/driver_window.h"

#include <gtest/gtest.h>

#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

using test::ReadTag;
using test::WriteTag;

struct CommandCase {
  const char16_t* text;
  DriverCommandFields fields;
};

// The second row lacks its last tab, so "R1" is lost and tagName stays empty. In the third, "more"
// and "fields" lie behind the seventh tab and are ignored. The fifth ends after the station, which
// leaves the other four fields empty.
TEST(DriverCommandText, FiveTabEndedFieldsAfterTheCallersAndTheDriverName) {
  const CommandCase table[] = {
      {u"x\tSIM\tA\tH\tREG:7\t42\tR1\t", {u"A", u"H", u"REG:7", u"42", u"R1"}},
      {u"x\tSIM\tA\tH\tREG:7\t42\tR1", {u"A", u"H", u"REG:7", u"42", u""}},
      {u"x\tSIM\tA\tH\tREG:7\t42\tR1\tmore\tfields\t", {u"A", u"H", u"REG:7", u"42", u"R1"}},
      {u"\t\t\t\t\t\t\t", {}},
      {u"x\tSIM\tA\t", {u"A", u"", u"", u"", u""}},
      {u"no tabs at all", {}},
      {u"", {}},
  };
  for (const CommandCase& c : table) {
    // Puts the row's text into any failure message, since all rows share the same checks.
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    const DriverCommandFields fields = SplitDriverCommand(c.text);
    EXPECT_EQ(fields.station, c.fields.station);
    EXPECT_EQ(fields.header, c.fields.header);
    EXPECT_EQ(fields.address, c.fields.address);
    EXPECT_EQ(fields.value, c.fields.value);
    EXPECT_EQ(fields.tagName, c.fields.tagName);
  }
}

// What a legacy task would see of its window.
struct LegacyTaskStandIn : ILegacyDriverWindowTask {
  // Adds wParam instead of counting calls, so the totals also show that the parameter arrived
  // unchanged and at the right method.
  void OnUnsolicitedRead(std::uintptr_t wParam, std::intptr_t) override { reads += static_cast<int>(wParam); }
  void OnUnsolicitedWrite(std::uintptr_t wParam, std::intptr_t) override { writes += static_cast<int>(wParam); }
  std::intptr_t OnDriverWindowMessage(std::uint32_t message, std::uintptr_t, std::intptr_t) override {
    // Echoing the number lets the sender see from the result that this message, and no other,
    // reached the task.
    return message;
  }
  int reads = 0;
  int writes = 0;
};

TEST(DriverWindowLegacyLink, UnsolicitedAndDriverMessagesGoToTheLegacyTaskCommandsAnswerMinusOne) {
  LegacyTaskStandIn legacy;
  CDriverWnd window(&legacy);
  ASSERT_TRUE(window.Create());
  ASSERT_NE(Window::FromHandle(window.Handle()), nullptr);
  EXPECT_EQ(window.GetWindow()->Title(), u"ZorvikDriverWnd");
  // Held in a string of its own because the window may write through the pointer it is sent.
  std::u16string text = u"x\tSIM\tA\tH\tREG:7\t42\tR1\t";
  EXPECT_EQ(window.GetWindow()->Send(kDriverCommandMessage, 0, reinterpret_cast<std::intptr_t>(text.data())), -1);
  EXPECT_EQ(text[0], u'x') << "the text is left as it was";
  EXPECT_EQ(window.GetWindow()->Send(kDrvUnsolicitedRead, 2, 0), 0);
  EXPECT_EQ(window.GetWindow()->Send(kDrvUnsolicitedWrite, 3, 0), 0);
  EXPECT_EQ(legacy.reads, 2);
  EXPECT_EQ(legacy.writes, 3);
  EXPECT_EQ(window.GetWindow()->Send(1024, 0, 0), 1024);
  EXPECT_EQ(window.GetWindow()->Send(1324, 0, 0), 1324);
  EXPECT_EQ(window.GetWindow()->Send(1325, 0, 0), 0) << "the default handling";
  EXPECT_EQ(window.GetWindow()->Send(1023, 0, 0), 0);
  window.Destroy();
  EXPECT_EQ(window.Handle(), 0u);
}

// Worksheet 1 "Pushed" (station A) is reported unsolicited; worksheet 2 "Out" has writing
// disabled and is sent unsolicited; worksheet 3 reads register 4 back on Count.
class DriverWindowConcurrency : public test::DriverTaskTest {
 protected:
  // Options and worksheets are written here, before a test body constructs its task.
  void SetUp() override {
    DriverTaskTest::SetUp();
    Options("MainDrvAlwaysTrigger=Done\r\n");
    // Only the read trigger, the sheet's name and the write enable differ between the sheets.
    // "Count" becomes "TCount", while an empty trigger leaves a bare "T"; station A is the same
    // for all three.
    const auto header = [](const std::string& readTrigger, const std::string& header, const std::string& enable) {
      return std::vector<std::string>{"T" + readTrigger, "V0", "T", "T", "T", enable, "T", "T", "SA", "S" + header,
                                      "I0", "I0", "F0", "F0"};
    };
    WriteFileText(config() / "SIM001.drv", test::DriverSheet("SIM", header("", "Pushed", "V1"),
                                                             {"TR1\tBRAMP:5:100:1\tF0\tF0"}));
    WriteFileText(config() / "SIM002.drv", test::DriverSheet("SIM", header("", "Out", "V0"), {"TR2\tBREG:4\tF0\tF0"}));
    // Worksheets 2 and 3 share register 4 but not their tags: what R2 sends out comes back on R3,
    // which shows that it passed through the driver. The PUSH line on Level serves the last test.
    WriteFileText(config() / "SIM003.drv", test::DriverSheet("SIM", header("Count", "Back", "V1"),
                                                             {"TR3\tBREG:4\tF0\tF0", "TLevel\tBPUSH:PUSHED\tF0\tF0"}));
  }
  // Goes through the window instead of calling the task directly, so the message routing is tested
  // too.
  static std::intptr_t Send(CDriverTask& task, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return task.DriverWnd()->GetWindow()->Send(message, wParam, lParam);
  }
};

TEST_F(DriverWindowConcurrency, TheDriverIsOpenedWithTheWindowAndItsMessagesReachTheDriver) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  ASSERT_NE(task.DriverWindow(), 0u);
  EXPECT_EQ(task.DriverWindow(), task.DriverWnd()->Handle());
  EXPECT_TRUE(LogHas("Driver window created successful!"));
  // SIM counts the driver-range messages it executes.
  EXPECT_EQ(Send(task, 1324, 0, 0), 1);
  // Lies just past the range, so it must not be counted: the next message still answers 2, not 3.
  EXPECT_EQ(Send(task, 1325, 0, 0), 0);
  EXPECT_EQ(Send(task, 1024, 0, 0), 2);
  test::EndHere(task);
  EXPECT_EQ(task.DriverWindow(), 0u);
}

TEST_F(DriverWindowConcurrency, ACommandRunsWritesItsTagAndMarksTheText) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  // The two tabs after "A" make an empty header; the address is REG:4, the value 42 and the tag
  // R2.
  std::u16string text = u"x\tSIM\tA\t\tREG:4\t42\tR2\t";
  EXPECT_EQ(Send(task, kDriverCommandMessage, 0, reinterpret_cast<std::intptr_t>(text.data())), 0);
  EXPECT_EQ(text[0], u'1');
  EXPECT_EQ(ReadTag(u"R2"), 42) << "the tag named last";
  // Count is the read trigger of worksheet 3, so this makes the driver read register 4 back into
  // R3.
  WriteTag(u"Count", 1);
  test::Settle(task);
  EXPECT_EQ(ReadTag(u"R3"), 42) << "register 4 holds the value";
  std::u16string refused = u"x\tSIM\tA\t\tRAMP:1:2:1\t42\tStatus\t";
  // The driver's refusal comes back as the message result 4, unlike the -1 for a command that was
  // never run.
  EXPECT_EQ(Send(task, kDriverCommandMessage, 0, reinterpret_cast<std::intptr_t>(refused.data())), 4);
  EXPECT_EQ(ReadTag(u"Status"), 0) << "a refused write leaves the tag";
  // An lParam of 0 is a null text, which is turned down before anything is split.
  EXPECT_EQ(Send(task, kDriverCommandMessage, 0, 0), -1);
  test::EndHere(task);
}

TEST_F(DriverWindowConcurrency, UnsolicitedReadAndWriteThroughTheWindow) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  // The header alone, in another case: any station.
  const std::u16string read = u"pushed";
  EXPECT_EQ(Send(task, kDrvUnsolicitedRead, 0, reinterpret_cast<std::intptr_t>(read.c_str())), 0);
  EXPECT_EQ(ReadTag(u"R1"), 5);
  WriteTag(u"R2", 3);
  test::Settle(task);  // its line write is dropped: writing is disabled
  // This report names the station behind a tab, where the read above gave the header alone; again
  // the case differs from the sheet's "Out".
  const std::u16string write = u"OUT\tA";
  EXPECT_EQ(Send(task, kDrvUnsolicitedWrite, 0, reinterpret_cast<std::intptr_t>(write.c_str())), 0);
  // R3 is filled only by worksheet 3's read, so a 3 there must have come from register 4 and not
  // straight from R2.
  WriteTag(u"Count", 1);
  test::Settle(task);
  EXPECT_EQ(ReadTag(u"R3"), 3) << "the sheet's value reached register 4";
  test::EndHere(task);
}

// The main frame's driver command goes to the window of the running task and waits there
// for the task thread's pump.
TEST_F(DriverWindowConcurrency, TheMainFramesCommandRunsOnTheTaskThread) {
  CDriverTask task(u"SIM");
  ASSERT_TRUE(task.StartTask(false));
  // The command is sent only after this wait, and the checks right after SendDriverCommand rely on
  // the command having run by the time it returns.
  task.ResumeAndWait();
  std::u16string text = u"x\tSIM\tA\t\tREG:4\t42\tR2\t";
  EXPECT_EQ(task.SendDriverCommand(0, text.data()), 0);
  EXPECT_EQ(text[0], u'1');
  EXPECT_EQ(ReadTag(u"R2"), 42);
  task.Finish();
  // The whole text is set anew because the first command left "1" at its start; only then does the
  // "x" checked below show that this one was not marked.
  text = u"x\tSIM\tA\t\tREG:4\t43\tR2\t";
  EXPECT_EQ(task.SendDriverCommand(0, text.data()), -1) << "no window any more";
  EXPECT_EQ(text[0], u'x');
}

// SIM's PUSH address posts an unsolicited read to the window while the driver reads; the next
// cycle's pump hands it to the task.
TEST_F(DriverWindowConcurrency, TheDriversOwnPostReachesItsTagsThroughThePump) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  WriteTag(u"Count", 1);
  test::Settle(task);
  // The post is handled in a later cycle than the read that caused it, so one Settle may not be
  // enough. Each failed look at R1 runs the task once more before trying again.
  test::Eventually([&] {
    if (ReadTag(u"R1") == 5) return true;
    test::Settle(task);
    return false;
  });
  // Checked again outside the polling so that a failure reports the value R1 really has.
  EXPECT_EQ(ReadTag(u"R1"), 5);
  EXPECT_EQ(ReadTag(u"Level"), 1) << "the first push";
  test::EndHere(task);
}

}  // namespace
}  // namespace zorvik
