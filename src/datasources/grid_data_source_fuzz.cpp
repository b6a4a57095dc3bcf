// What the grid sources read from outside: archives, settings streams and settings texts
// from clients, and the text files they walk. The first byte picks the reader; whatever the
// rest holds, a reader ends with a result (an archive cut short throws its own exception).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "datasources/grid_data_source_text_file.h"
#include "datasources/grid_data_source_via.h"
#include "platform/corelib/corelib.h"
#include "testing/fuzz_support.h"
#include "util/archive.h"

namespace {

// A project in the scratch folder, for the text files the source may open.
const std::filesystem::path& ProjectFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path project = std::filesystem::current_path() / (std::to_string(getpid()) + "project");
    std::filesystem::create_directories(project);
    std::ofstream(project / "fuzz.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    zorvik::OpenProject((project / "fuzz.app").u16string());
    return project;
  }();
  return folder;
}

template <typename Source>
void LoadArchive(const uint8_t* data, size_t size) {
  zorvik::CByteBuffer buffer;
  buffer.Write(data, size);
  buffer.Rewind();
  zorvik::CArchive archive(buffer, zorvik::CArchive::load);
  Source source;
  try {
    source.Serialize(archive);
  } catch (const zorvik::CArchiveException&) {
  }
}

template <typename Source>
void ReadSettings(const uint8_t* data, size_t size) {
  zorvik::CByteBuffer buffer;
  buffer.Write(data, size);
  buffer.Rewind();
  Source source;
  source.ReadSettings(buffer);
}

// The text up to the first line feed is the filter, the rest the file.
void WalkFile(const uint8_t* data, size_t size) {
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  const std::size_t end = std::min(text.find(u'\n'), text.size());
  const size_t fileStart = std::min(size, 2 * (end + 1));
  {
    std::ofstream file(ProjectFolder() / "grid.txt", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + fileStart), static_cast<std::streamsize>(size - fileStart));
  }
  zorvik::CGridDataSourceTextFile source;
  source.SetSeparatorFlags({1, 1, 1, 1, 1});
  source.SetCustomSeparators(u"#|");
  source.SetSeparatorChar(0xFF);
  source.SetReadOnly(1);
  source.SetFileName(u"grid.txt");
  source.AddColumn(u"Name", 1);
  source.AddColumn(u"Level", 2);
  source.AddColumn(u"Time", 8);
  if (!source.Open()) return;
  source.Query(std::u16string_view(text).substr(0, end));
  char16_t record[64];
  std::u16string field;
  for (bool more = source.MoveFirst(); more; more = source.MoveNext()) {
    source.GetRecordText(record, 63);
    source.GetFieldText(field, 1);
    source.FormatRecordLine(u"a\tb,c", source.GetCurrentRecordText());
  }
  source.MoveTo(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProjectFolder();
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  ++data;
  --size;
  switch (mode) {
    case 0:
      LoadArchive<zorvik::CGridDataSourceTextFile>(data, size);
      break;
    case 1:
      LoadArchive<zorvik::CGridDataSourceVIA>(data, size);
      break;
    case 2:
      ReadSettings<zorvik::CGridDataSourceTextFile>(data, size);
      break;
    case 3:
      ReadSettings<zorvik::CGridDataSourceVIA>(data, size);
      break;
    case 4: {
      zorvik::CTextTokenizer tokenizer;
      zorvik::CGridDataSourceTextFile source;
      source.ReadSettingsText(zorvik::fuzz::Utf16(data, size), tokenizer);
      break;
    }
    default:
      WalkFile(data, size);
      break;
  }
  return 0;
}
