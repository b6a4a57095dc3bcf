// Any bytes in an alarm or event day file: the reader of the remote alarm lists hands out
// blocks that fit their room and end at a line feed (unless one line fills a whole block), its
// position only moves forward inside the file, and nothing is read twice.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/history_day_files.h"
#include "testing/fuzz_support.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Project {
  Project() {
    const std::filesystem::path root = std::filesystem::current_path() / ("day_file_reader" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "project" / "Alarm");
    std::ofstream(root / "project" / "Fuzz.app", std::ios::binary) << "[Options]\r\nCorvaneVersion=1\r\n";
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Fuzz.app").string()));
    alarmFolder = root / "project" / "Alarm";
  }
  std::filesystem::path alarmFolder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Project project;
  if (size == 0) return 0;
  // The first byte chooses the kind and the room of a block, the rest is the file.
  const bool alarms = (data[0] & 1) != 0;
  const int room = 1 + (data[0] >> 1);
  FileTime day;
  Check(SystemTimeToFileTime(SystemTime{.wYear = 2026, .wMonth = 12, .wDay = 1}, day));
  const std::filesystem::path file = project.alarmFolder / Utf16ToUtf8(alarms ? AlarmDayFileName(day) : EventDayFileName(day));
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                              static_cast<std::streamsize>(size - 1));
  HistoryDayFile* reader = alarms ? ALOpenHistory(day, 0) : EVOpenHistory(day, 0);
  Check(reader != nullptr);
  std::vector<char16_t> buffer(static_cast<std::size_t>(room) + 1);
  std::int64_t position = ALGetPosHistory(reader);
  for (int blocks = 0;; ++blocks) {
    Check(blocks <= static_cast<int>(size));
    int got = room;
    if (ALGetNextHistory(reader, buffer.data(), got, 0) == 0) break;
    Check(got > 0 && got <= room);
    Check(buffer[static_cast<std::size_t>(got)] == 0);
    Check(buffer[static_cast<std::size_t>(got) - 1] == u'\n' || got == room);
    const std::int64_t next = ALGetPosHistory(reader);
    Check(next > position && next <= static_cast<std::int64_t>(size - 1));
    position = next;
  }
  ALCloseHistory(reader);
  return 0;
}
