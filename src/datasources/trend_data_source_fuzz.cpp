// What trend data sources read from outside: their archives, and the values and annotation
// records of trend replies. The first byte picks the reader; whatever the rest holds, a reader
// ends with a result (an archive cut short throws its own exception).
#include <filesystem>
#include <fstream>
#include <string>

#include "datasources/trend_data_source_base.h"
#include "platform/corelib/corelib.h"
#include "testing/fuzz_support.h"
#include "util/archive.h"

namespace {

void OpenScratchProject() {
  static const bool opened = [] {
    const std::filesystem::path project = std::filesystem::current_path() / (std::to_string(getpid()) + "project");
    std::filesystem::create_directories(project);
    std::ofstream(project / "fuzz.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    return zorvik::OpenProject((project / "fuzz.app").u16string());
  }();
  (void)opened;
}

void LoadArchive(zorvik::CByteBuffer& buffer) {
  zorvik::CArchive archive(buffer, zorvik::CArchive::load);
  zorvik::CTrendDataSourceBase source;
  try {
    source.Serialize(archive);
  } catch (const zorvik::CArchiveException&) {
    return;
  }
  // What was loaded is usable: the current source is found and archived again.
  source.GetDataSource(false);
  zorvik::CByteBuffer stored;
  zorvik::CArchive again(stored, zorvik::CArchive::store);
  source.Serialize(again);
}

void LoadRecords(zorvik::CByteBuffer& buffer) {
  zorvik::CTrendPen pen;
  while (pen.Serialize(buffer, 0)) {
    std::u16string text;
    pen.m_x1.Format(text);
  }
}

void LoadValues(zorvik::CByteBuffer& buffer) {
  zorvik::CTrendValue value;
  zorvik::CTrendValue sum;
  while (value.Serialize(buffer, 0)) {
    std::u16string text;
    value.Format(text);
    sum = sum.Add(value).Multiply(value).Divide(value.GetDouble());
    value.AddSeconds(value.GetDouble());
    (void)zorvik::CompareTrendValues(sum, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OpenScratchProject();
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  zorvik::CByteBuffer buffer;
  buffer.Write(data + 1, size - 1);
  buffer.Rewind();
  switch (mode) {
    case 0:
      LoadArchive(buffer);
      break;
    case 1:
      LoadRecords(buffer);
      break;
    default:
      LoadValues(buffer);
      break;
  }
  return 0;
}
