// For the tests only: collects the log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/diagnostic_log.h"

namespace zorvik::test {

class CapturedLog {
 public:
  CapturedLog()
      : previous_(SetLogSink([this](LogLevel, std::u16string_view line) {
          std::lock_guard guard(lock_);
          lines_.emplace_back(line);
        })) {}
  ~CapturedLog() { SetLogSink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // True when one line contains every one of `parts`.
  bool Has(std::initializer_list<std::u16string_view> parts) const {
    std::lock_guard guard(lock_);
    for (const auto& line : lines_) {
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

 private:
  mutable std::mutex lock_;
  std::vector<std::u16string> lines_;
  LogSink previous_;
};

}  // namespace zorvik::test
