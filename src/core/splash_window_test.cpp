/*
 * Checks the start-up picture against bitmap files written into the program's folder and a
 * hand-driven clock. The tests write settings and a bitmap, construct the window object, which
 * starts the least time, then call Create and, where timing matters, KeepForMinimumTime.
 * ScopedClock puts the ManualClock in place for the timing tests, so their milliseconds pass by
 * Advance and not in real time.
 */
#include "core/splash_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

using test::Bytes;

// Stores the low 16 bits, low byte first as bitmap files need: 320 (0x0140) becomes 40 01 in hex.
void Put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = value & 0xFF;
  bytes[at + 1] = (value >> 8) & 0xFF;
}
void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// A 24-bit bitmap file with an information header and all its pixel rows.
Bytes Bitmap(std::int32_t width, std::int32_t height) {
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives (120 + 31) / 32 * 4 = 16 for 15
  // bytes of pixels.
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 24 + 31) / 32 * 4;
  // 54 is the 14-byte file header plus the 40-byte information header. A negative height means
  // top-down rows, so its absolute value counts.
  Bytes bytes(54 + stride * static_cast<std::uint32_t>(height < 0 ? -height : height), 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  Put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  Put32(bytes, 10, 54);
  Put32(bytes, 14, 40);
  Put32(bytes, 18, static_cast<std::uint32_t>(width));
  Put32(bytes, 22, static_cast<std::uint32_t>(height));
  Put16(bytes, 26, 1);
  Put16(bytes, 28, 24);
  return bytes;
}

class SplashWindowTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    WriteSettings("");
  }
  void WriteSettings(std::string_view oem) {
    WriteFileText(coreSettings(), "[OEM]\r\n" + std::string(oem));
  }
  void WriteBitmap(std::string_view name, const Bytes& bytes) {
    test::WriteBytes(bin() / name, bytes);
  }
};

TEST_F(SplashWindowTest, WindowTakesTheBitmapsSize) {
  WriteBitmap("Splash.bmp", Bitmap(320, 240));
  CSplashWindowDlg splash;
  ASSERT_EQ(splash.Create(), 1);
  EXPECT_TRUE(splash.IsCreated());
  EXPECT_TRUE(splash.IsTopmost());
  EXPECT_EQ(splash.Width(), 320);
  EXPECT_EQ(splash.Height(), 240);
  splash.Paint();
  EXPECT_EQ(splash.PaintCount(), 1);

  WriteBitmap("Logo.bmp", Bitmap(16, -8));  // rows stored top-down
  WriteSettings("SplashWnd=LOGO.bmp\r\n");
  CSplashWindowDlg named;
  ASSERT_EQ(named.Create(), 1) << "the name is found without regard to case";
  EXPECT_EQ(named.Height(), 8);
}

TEST_F(SplashWindowTest, NoBitmapNoWindow) {
  Bytes truncated = Bitmap(320, 240);
  // One byte short of the last row, while the size in the header still gives the full length.
  truncated.resize(truncated.size() - 1);
  Bytes notBitmap = Bitmap(4, 4);
  notBitmap[0] = 'X';
  Bytes twoPlanes = Bitmap(4, 4);
  Put16(twoPlanes, 26, 2);
  Bytes noWidth = Bitmap(4, 4);
  Put32(noWidth, 18, 0);
  Bytes badDepth = Bitmap(4, 4);
  Put16(badDepth, 28, 7);
  const Bytes shortHeader(20, 'B');

  for (const Bytes& bytes : {truncated, notBitmap, twoPlanes, noWidth, badDepth, shortHeader}) {
    WriteBitmap("Splash.bmp", bytes);
    CSplashWindowDlg splash;
    EXPECT_EQ(splash.Create(), 0);
    EXPECT_FALSE(splash.IsCreated());
    EXPECT_EQ(splash.KeepForMinimumTime(), 0u);
  }
  std::filesystem::remove(bin() / "Splash.bmp");
  test::CapturedLog log;
  CSplashWindowDlg missing;
  EXPECT_EQ(missing.Create(), 0);
  EXPECT_TRUE(log.Has({u"Splash.bmp", u"not shown"}));
}

TEST_F(SplashWindowTest, GoesAtOnceWhenTheTimeHasPassed) {
  WriteBitmap("Splash.bmp", Bitmap(8, 8));
  ManualClock clock(100);
  ScopedClock scoped(clock);
  const struct {
    const char* setting;
    std::uint32_t startupMs;
  } cases[] = {
      {"", 1000},                      // the default, 1000 ms, just reached
      {"SplashWndTime=0\r\n", 0},      // no least time
      {"SplashWndTime=-5\r\n", 0},     // a negative time is no time, not weeks
      {"SplashWndTime=500\r\n", 800},
  };
  for (const auto& c : cases) {
    WriteSettings(c.setting);
    CSplashWindowDlg splash;
    ASSERT_EQ(splash.Create(), 1);
    // Construction took the start tick, so this is the time start-up used; at 1000 of 1000 ms
    // nothing is left to sleep and nothing is repainted.
    clock.Advance(c.startupMs);
    EXPECT_EQ(splash.KeepForMinimumTime(), 0u) << c.setting;
    EXPECT_EQ(splash.PaintCount(), 0) << c.setting;
  }
}

// The start-up thread sleeps on the clock for the rest of the least time, across a wrap of
// the tick counter.
using SplashWindowConcurrency = SplashWindowTest;

TEST_F(SplashWindowConcurrency, StaysForTheRestOfTheLeastTime) {
  WriteBitmap("Splash.bmp", Bitmap(8, 8));
  WriteSettings("SplashWndTime=3000\r\n");
  // 256 ticks before the 32-bit counter wraps: the 1000 ms of start-up end at tick 744 and the
  // least time at 2744.
  ManualClock clock(0xFFFFFF00u);
  ScopedClock scoped(clock);
  CSplashWindowDlg splash;
  ASSERT_EQ(splash.Create(), 1);
  clock.Advance(1000);  // start-up took a second

  std::uint32_t slept = 0;
  std::uint32_t endTick = 0;
  std::thread startup([&] {
    slept = splash.KeepForMinimumTime();
    endTick = TickCount();
  });
  // The thread must have worked out its rest of 2000 ms and be asleep first; time advanced earlier
  // would count as start-up and shorten the sleep.
  clock.WaitForSleepers(1);
  // Stopping 1 ms short lets a sleep that ends too early show up as a wrong end tick.
  clock.Advance(1999);
  clock.Advance(1);
  startup.join();

  EXPECT_EQ(slept, 2000u);
  EXPECT_EQ(endTick, 0xFFFFFF00u + 3000u) << "not back before the least time was up";
  EXPECT_TRUE(splash.IsTopmost());
  EXPECT_EQ(splash.PaintCount(), 1) << "repainted once before the wait";
}

}  // namespace
}  // namespace zorvik
