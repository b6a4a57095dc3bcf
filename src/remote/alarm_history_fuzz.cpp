// What clients and history files hand an alarm-control list: window texts, filter texts and
// day-file blocks. Whatever the text, nothing reads past a buffer, a window that reads is in
// order of its parts, and a row is accepted only from a line that unpacks.
#include <string>

#include "remote/alarm_control_query.h"
#include "remote/alarm_history_reader.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Library {
  fuzz::ScratchProject project{"alarm_history", "[Options]\r\nCorvaneVersion=1\r\n", "Level Real\n"};
};

// The input as UTF-16LE text cut into up to four fields at U+0001.
std::vector<std::u16string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::u16string> fields(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto ch = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (ch == u'\x01' && fields.size() < 4)
      fields.emplace_back();
    else
      fields.back() += ch;
  }
  fields.resize(4);
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Library library;
  const std::vector<std::u16string> fields = Fields(data, size);
  CAlarmControlQuery query;
  query.StartText = fields[0];
  query.EndText = fields[1];
  FileTime start;
  FileTime end;
  for (const bool withClock : {false, true}) {
    if (ParseTimeWindow(query, start, end, withClock) == 0) continue;
    SystemTime parts;
    Check(FileTimeToSystemTime(start, parts) && FileTimeToSystemTime(end, parts));
  }
  SetAlarmFilterText(query, fields[2]);
  Check(query.FilterText.Text().size() <= kMaxAlarmFilterText);
  query.GroupSelected[0] = 1;
  query.MaxPriority = 1023;
  query.UseTimeWindow = 0;
  const TimeWindowParts window = SplitTimeWindow(query);
  for (const bool alarms : {true, false}) {
    std::size_t cursor = 0;
    CAlarmRecord alarm;
    CEventRecord event;
    while (alarms ? ParseAlarmLine(query, fields[3], cursor, alarm, window) != 0
                  : ParseEventLine(query, fields[3], cursor, event, window) != 0)
      Check(cursor <= fields[3].size());
    Check(cursor == fields[3].size());
  }
  return 0;
}
