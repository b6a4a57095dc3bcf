// Collects the diagnostic log's lines written while it lives.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/diagnostic_log.h"

namespace zorvik::test {

class CapturedLog {
 public:
  CapturedLog()
      : previous_(SetLogSink([this](LogLevel level, std::u16string_view line) {
          std::lock_guard guard(lock_);
          lines_.emplace_back(line);
          levels_.push_back(level);
        })) {}
  ~CapturedLog() { SetLogSink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::u16string> Lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // Every line, each followed by a line feed.
  std::u16string Text() const {
    std::u16string text;
    for (const auto& line : Lines()) text.append(line).push_back(u'\n');
    return text;
  }
  // True when some line contains `part`.
  bool Contains(std::u16string_view part) const { return Has({part}); }
  // True when one line contains every one of `parts`.
  bool Has(std::initializer_list<std::u16string_view> parts) const {
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::u16string::npos;
      if (all) return true;
    }
    return false;
  }
  std::size_t Count() const {
    std::lock_guard guard(lock_);
    return lines_.size();
  }
  // The lines of `level` or above that contain `part`.
  std::size_t Count(std::u16string_view part, LogLevel level) const {
    std::lock_guard guard(lock_);
    std::size_t found = 0;
    for (std::size_t at = 0; at < lines_.size(); ++at)
      found += levels_[at] >= level && lines_[at].find(part) != std::u16string::npos;
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::u16string> lines_;
  std::vector<LogLevel> levels_;
  LogSink previous_;
};

}  // namespace zorvik::test
