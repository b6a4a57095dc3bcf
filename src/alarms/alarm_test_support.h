// Helpers of the alarm task's tests: alarm worksheets written as the development environment
// writes them.
#pragma once

#include <string>
#include <vector>

#include "alarms/alarm_task.h"

namespace zorvik {

// An alarm worksheet: its type line, version and header fields 1, 2, ... (each behind its
// type letter) up to the terminator `end` ("" for a file that ends there).
inline std::string AlarmSheet(const std::vector<std::string>& fields, const std::string& type = "alarm",
                              const std::string& version = "0", const std::string& end = ";") {
  std::string text = "Alarm sheet\r\n" + type + "\r\n" + version + "\r\n0\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i)
    text += std::string(1, static_cast<char>(CAlarmTask::kFieldLetters[i + 1])) + fields[i] + "\r\n";
  if (!end.empty()) text += end + "\r\n";
  return text;
}

}  // namespace zorvik
