// The built-in tags that the core library keeps current itself: the local clock ("Second",
// "Minute", "Hour", "Day", "Month", "Year" and "Date") and the two blink tags that screens
// blink with and that drivers trigger their reads on. The main frame's 100 ms timer drives
// them (CVExeFireBlink); the time comes from the process clock, so tests move it by hand.
#pragma once

#include <cstdint>
#include <mutex>

namespace zorvik {

class TagDatabase;

class TimeTags {
 public:
  // Milliseconds between two toggles of "BlinkFast" and of "BlinkSlow".
  static constexpr std::uint32_t kFastBlinkMs = 500;
  static constexpr std::uint32_t kSlowBlinkMs = 1000;

  // Both blink tags start off, their periods counted from now.
  TimeTags();

  // Writes the clock tags from the local time ("Date" as "MM/DD/YYYY") and toggles each blink
  // tag whose period has passed since its last toggle: once per call however late the call
  // comes, so no toggle is lost to one late timer tick and none is doubled. Extra calls in
  // between change nothing. Writes that change nothing post nothing. Thread-safe.
  void Update(TagDatabase& tags);

 private:
  struct Blink {
    int tag;
    std::uint32_t periodMs;
    std::uint32_t lastToggle;
    bool on = false;
  };

  std::mutex m_lock;
  Blink m_blinks[2];
};

}  // namespace zorvik
