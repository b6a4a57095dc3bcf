// The alarm history day files ("al*.alh") as the alarm task writes them: the one appender of
// the history day files (platform/corelib/history_day_file_appender.h, which states what it
// promises) with the alarm files' header.
#pragma once

#include "platform/corelib/history_day_file_appender.h"

namespace zorvik {

class AlarmHistoryFiles : public HistoryDayFileAppender {
 public:
  AlarmHistoryFiles() : HistoryDayFileAppender(kAlarmHistoryHeader, u"Alarm history file") {}
};

}  // namespace zorvik
