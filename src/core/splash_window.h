// The start-up picture. This system has no screen: the window's state is kept here and what
// it would show goes to the log, while its settings and timings are those of the real window.
//
// Settings ([OEM] of the core settings): SplashWnd, the bitmap's file name in the program's
// folder (default "Splash.bmp", at most 260 characters); SplashWndTime, the least time in
// milliseconds the picture stays up during start-up (default 1000).
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

class CSplashWindowDlg {
 public:
  static constexpr int kDefaultMinimumTimeMs = 1000;

  // Start-up asks for the picture now: the least time counts from here (the injectable
  // clock's tick count).
  CSplashWindowDlg();
  ~CSplashWindowDlg();  // the window goes, when there is one
  CSplashWindowDlg(const CSplashWindowDlg&) = delete;
  CSplashWindowDlg& operator=(const CSplashWindowDlg&) = delete;

  // Loads the bitmap of the settings. 0 (no window, start-up goes on) when the file is missing
  // or is not a bitmap whose pixels are all there; else 1: a window of the bitmap's size,
  // topmost, not activated, centred on the screen.
  int Create();

  // Copies the whole bitmap to the window (a log line here).
  void Paint();

  // The end of start-up: when less than SplashWndTime has passed since construction, the
  // window is made topmost again, repainted, and the calling thread sleeps for the rest.
  // Returns the milliseconds slept (0 without a window).
  std::uint32_t KeepForMinimumTime();

  bool IsCreated() const { return created_; }
  bool IsTopmost() const { return topmost_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int PaintCount() const { return paintCount_; }
  const std::u16string& BitmapPath() const { return bitmapPath_; }

 private:
  std::uint32_t startTick_;
  bool created_ = false;
  bool topmost_ = false;
  int width_ = 0;
  int height_ = 0;
  int paintCount_ = 0;
  std::u16string bitmapPath_;
};

}  // namespace zorvik
