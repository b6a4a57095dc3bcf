// What a trend grid source takes from clients: its settings text, the group, range and batch
// texts and the seek times. Line feeds cut the input into those texts; whatever they hold, the
// source answers without touching anything outside the project's history folder. The folder
// holds a day file of group 1, which the seeds ask for.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datasources/grid_data_source_trend.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "testing/fuzz_support.h"
#include "trends/history/history_test_files.h"

namespace {

struct Project {
  Project() {
    const std::filesystem::path project = std::filesystem::current_path() / (std::to_string(getpid()) + "trend");
    std::filesystem::create_directories(project / "Config");
    std::ofstream(project / "fuzz.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    std::ofstream(project / "Config" / "trend001.trd") << "Group\r\ntrend\r\n0\r\n0\r\n;\r\n";
    zorvik::OpenProject((project / "fuzz.app").u16string());
    std::ofstream(project / "tagl.txt") << "Level Real history.group=1\r\nName String\r\n";
    library.LoadTagList(project / "tagl.txt");
    const zorvik::FileTime day = zorvik::TimeTToFileTime(1709596800).value();
    // Without its day file the target would fuzz no more than "no history" answers.
    if (!zorvik::test::AppendDayFileV2(
            project / "Hst" / zorvik::Utf16ToUtf8(zorvik::HistoryDayFileName(1, zorvik::LocalDateOf(1709596800))),
            {u"Level"}, {{day, {1}}, {zorvik::FileTime{day.ticks + 10000000}, {2}}})) {
      std::fprintf(stderr, "fuzz: the trend group's day file could not be written\n");
      std::abort();
    }
  }
  zorvik::CoreLibrary library;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Project project;
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  std::vector<std::u16string> parts(8);
  std::size_t part = 0;
  for (const char16_t c : text) {
    if (c == u'\n' && part + 1 < parts.size())
      ++part;
    else
      parts[part] += c;
  }
  // Both readers of the group's day files: through the trend engine, and directly.
  zorvik::APSetStr(u"Trend", u"UseHstMgt", size % 2 == 0 ? u"0" : u"1");
  zorvik::CGridDataSourceTrend source;
  zorvik::CTextTokenizer tokenizer;
  source.ReadSettingsText(parts[0], tokenizer);
  source.m_bTrendHistory = parts[1].empty();
  source.m_bExclusiveStart = parts[1].size() % 2 == 1;
  source.m_bTrendControl = true;
  source.AddColumn(u"Time", zorvik::kGridColumnDateTime);
  source.AddColumn(parts[1], zorvik::kGridColumnReal);
  source.AddColumn(u"Level", zorvik::kGridColumnReal);
  source.SetGroupText(parts[2]);
  source.SetStartDateText(parts[3]);
  source.SetStartTimeText(parts[4]);
  source.SetEndDateText(parts[5]);
  source.SetEndTimeText(parts[6]);
  char16_t record[256];
  if (source.Query(u""))
    for (int i = 0; i < 4 && source.MoveNext(); ++i) source.GetRecordText(record, 255);
  source.SeekAfter(0, parts[7], parts[7].size() % 2 == 0);
  source.GetRecordText(record, 255);
  source.SeekBefore(0, parts[7], true);
  zorvik::FileTime time;
  source.GetFieldTime(time, 0);
  source.GetFieldDouble(1);
  return 0;
}
