#include "core/resource_strings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/culture_table.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct ResourceString {
  std::uint32_t id;
  std::u16string_view text;
};

// The program's own (English) texts, in ascending id order (binary search).
constexpr ResourceString kEnglish[] = {
    {101, u"OK"},
    {102, u"Invalid Type"},
    {103, u"No Command"},
    {104, u"Invalid Command"},
    {105, u"Task not Found"},
    {106, u"Operation was not realized"},
    {107, u"  Status: "},
    {146, u"Driver: Timeout to process callback (%s)"},
    {155, u"Insuficient memory to run this application"},
    {156, u"Error initializating driver !"},
    {157, u"Cannot load %1."},
    {159, u"Error loading configuration file."},
    {160, u"Error initializing driver"},
    {161, u"Cannot find function qdrv_open in DLL."},
    {162, u"Cannot find function qdrv_close in DLL."},
    {163, u"Cannot find function qdrv_read_group_start in DLL."},
    {164, u"Cannot find function qdrv_read_group_finish in DLL."},
    {165, u"Cannot find function qdrv_write_item_start in DLL."},
    {166, u"Cannot find function qdrv_write_item_finish in DLL."},
    {167, u"Cannot find function qdrv_write_group_finish in DLL."},
    {176, u"Your security group does not allow to close this application."},
    {177, u"Your security group does not allow to run this application."},
    {183, u"Memory is low. Increase the application memory on Windows Control Panel or install "
          u"more RAM"},
    {196, u"DCOM is not available on this device: out-of-process COM clients will not work."},
    {205, u"Load:"},
    {206, u"Save:"},
    {207, u"Del:"},
    {208, u"Init:"},
    {280, u"Driver %s %s initialized !"},
    {281, u"Driver %s => %ld Point(s) in '%s'!"},
    {282, u"(Group number: "},
    {283, u"Driver %s regenerated read blocks in %ld ms"},
    {284, u"Write Item Error. Trying next retry."},
    {285, u"Unsolicited read message handler: couldn't find a sheet with header: %s"},
    {286, u"Error processing unsolicited read message: header = %s, code = %d"},
    {287, u"Unsolicited write message handler: couldn't find a sheet with header: %s"},
    {288, u"Error processing unsolicited write message: header = %s, code = %d"},
    {442, u"Run-Time was finished successfully."},
    {543, u"Recipe: Invalid Tag Name => %s -> Line Number: %d, Index: %d"},
    {544, u"Invalid task name '%s'!\n\nPlease contact your software vendor."},
    {545, u"Task"},
    {546, u"Status"},
    {547, u"Started"},
    {621, u"The run-time cannot start because your application file is invalid."},
    {638, u"Driver %s %s initialized!"},
    {639, u" Read group: "},
    {640, u" Write group: "},
    {641, u" Write item: "},
    {642, u" Value: "},
    {643, u" (Retry %d)"},
    {644, u"(Group number: "},
    {645, u"- Station: "},
    {646, u", Address: "},
    {647, u" Read Block "},
    {648, u" to "},
    {649, u" Read Item "},
    {650, u"Status: %d"},
    {651, u"DRIVER: Error preparing SoftPLC tags!"},
    {668, u"Error loading driver standard, file Palvex.dll could not be loaded, the version that "
          u"you have is probably too old to run with this product version. (Error Code: 0x%X)"},
    {673, u"Driver: Remove from list of pending writes failed, the message could not be found on "
          u"the list (List count: %d, Message: %d, wParam: %d, lParam: %d)"},
    {674, u"Error to compile delete script '%s'."},
    {32779, u"Your project is using Data Protection but the Data Protection password is not "
            u"properly configured for this device / machine. Functionalities on your project that "
            u"require password might not work as expected. Please refer to the technical "
            u"reference manual for information on how to configure Data Protection for your "
            u"device / machine."},
};
static_assert(std::is_sorted(std::begin(kEnglish), std::end(kEnglish),
                             [](const ResourceString& a, const ResourceString& b) {
                               return a.id < b.id;
                             }));

// A translator's file is small; anything larger is not a string table.
constexpr std::uintmax_t kMaxTableFileSize = 4 * 1024 * 1024;

using Table = std::unordered_map<std::uint32_t, std::u16string>;

struct State {
  std::mutex lock;
  std::shared_ptr<const Table> overrides;  // null: the English table alone
};

State& Current() {
  static State state;
  return state;
}

void Install(std::shared_ptr<const Table> table) {
  std::lock_guard guard(Current().lock);
  Current().overrides = std::move(table);
}

std::u16string DecodeFile(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
    return text;
  }
  std::string_view utf8(bytes);
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  return Utf8ToUtf16(utf8);
}

std::u16string Unescape(std::u16string_view text) {
  std::u16string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
    if (text[i] == u'\\' && (next == u'n' || next == u't' || next == u'\\')) {
      result += next == u'n' ? u'\n' : next == u't' ? u'\t' : u'\\';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// The id of an "id=text" line: decimal digits only; 0 when it is not one.
std::uint32_t ParseId(std::u16string_view id) {
  if (id.empty() || id.size() > 9 ||
      !std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    return 0;
  return static_cast<std::uint32_t>(WideToULong(id));
}

Table ParseTable(std::u16string_view text, std::u16string_view path) {
  Table table;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (line.ends_with(u'\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == u'#') continue;
    const std::size_t equals = line.find(u'=');
    const std::uint32_t id = equals == std::u16string_view::npos ? 0 : ParseId(line.substr(0, equals));
    if (id == 0) {
      LogLine(LogLevel::Warning,
              FormatWide(u"String table %s, line %u: not of the form id=text; skipped", path,
                         lineNumber));
    } else if (EnglishResourceString(id).empty()) {
      LogLine(LogLevel::Warning,
              FormatWide(u"String table %s, line %u: the program has no string %u; skipped", path,
                         lineNumber, id));
    } else {
      table[id] = Unescape(line.substr(equals + 1));
    }
  }
  return table;
}

bool IsDirectory(const std::u16string& path) {
  std::error_code error;
  return std::filesystem::is_directory(ResolvePathNoCase(path), error);
}

// The folder of the culture or of its nearest parent ("de-CH", then "de"); empty when none.
std::u16string CultureFolder(const std::u16string& baseFolder, std::u16string_view culture) {
  while (!culture.empty()) {
    if (IsDirectory(baseFolder + std::u16string(culture))) return std::u16string(culture);
    const std::size_t dash = culture.rfind(u'-');
    if (dash == std::u16string_view::npos) break;
    culture = culture.substr(0, dash);
  }
  return {};
}

// Reads the whole file; false when it does not exist or cannot be read (the English table
// stays; a file that exists but fails is logged).
bool ReadTableFile(const std::u16string& path, std::string& bytes) {
  const std::filesystem::path file = ResolvePathNoCase(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return false;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  std::ifstream in(file, std::ios::binary);
  if (error || size > kMaxTableFileSize || !in) {
    LogLine(LogLevel::Error, FormatWide(u"String table %s cannot be read or is too large", path));
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

}  // namespace

std::u16string_view EnglishResourceString(std::uint32_t id) {
  const auto found =
      std::lower_bound(std::begin(kEnglish), std::end(kEnglish), id,
                       [](const ResourceString& entry, std::uint32_t key) { return entry.id < key; });
  return found != std::end(kEnglish) && found->id == id ? found->text : std::u16string_view();
}

std::u16string LoadResourceString(std::uint32_t id) {
  std::shared_ptr<const Table> overrides;
  {
    std::lock_guard guard(Current().lock);
    overrides = Current().overrides;
  }
  if (overrides) {
    if (const auto found = overrides->find(id); found != overrides->end()) return found->second;
  }
  const std::u16string_view english = EnglishResourceString(id);
  if (english.empty()) LogLine(LogLevel::Error, FormatWide(u"No resource string %u", id));
  return std::u16string(english);
}

std::u16string LoadLanguageResourceDll(std::u16string_view culture,
                                       std::u16string_view programFile) {
  FreeLanguageResource();
  if (EqualsNoCase(culture, u"en-US")) return {};
  if (!culture.empty() && !IsKnownCultureName(culture)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Unknown culture \"%s\": the English texts are used", culture));
    return {};
  }

  const std::u16string program = NormalizeSeparators(programFile);
  const std::size_t slash = program.rfind(u'/');
  if (slash == std::u16string::npos) return {};
  const std::u16string baseFolder = program.substr(0, slash + 1);
  std::u16string name = program.substr(slash + 1);
  std::u16string extension;
  if (const std::size_t dot = name.rfind(u'.'); dot != std::u16string::npos) {
    const std::u16string candidate = name.substr(dot + 1);
    if (EqualsNoCase(candidate, u"dll") || EqualsNoCase(candidate, u"exe") ||
        EqualsNoCase(candidate, u"ocx")) {
      extension = candidate;
      name.erase(dot);
    }
  }
  if (name.empty()) return {};
  const std::u16string fileName = name + (extension.empty() ? u"" : u"-" + extension) + u"-mui.txt";

  const std::u16string folder = CultureFolder(baseFolder, culture);
  const std::u16string path = baseFolder + (folder.empty() ? u"" : folder + u"/") + fileName;
  std::string bytes;
  if (!ReadTableFile(path, bytes)) return {};
  Install(std::make_shared<const Table>(ParseTable(DecodeFile(bytes), path)));
  return path;
}

void FreeLanguageResource() { Install(nullptr); }

}  // namespace zorvik
