// The redundancy group files: one group per file "<name>.UaGroup" in the configuration folder,
// its settings lines first (their count on the first line), then one server per line.
#include <algorithm>
#include <utility>

#include "opc/ua/ua_redundancy_group.h"
#include "platform/win/file_search.h"
#include "util/split_quoted_text.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Settings lines by their line number in the file.
constexpr int kRetryPrimaryOnLine = 3;
constexpr int kRetryPrimaryTimeLine = 4;
constexpr int kActiveStationLine = 5;
constexpr int kWatchdogOnLine = 6;
constexpr int kWatchdogTimeLine = 7;

bool IsWhiteSpace(char16_t ch) { return ch == u' ' || (ch >= u'\t' && ch <= u'\r'); }

// Returns a copy, so the result stays valid when the caller reads the next line into the same
// buffer.
std::u16string TrimWhiteSpace(std::u16string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return std::u16string(text);
}

// "0" is off, any other text (the empty one too) on.
std::uint8_t SwitchedOn(std::u16string_view line) { return line != u"0" ? 1 : 0; }

// A number or a tag name, kept as text and parsed.
void ReadTime(const std::u16string& line, std::u16string& text, TagConstant& value, std::u16string_view group) {
  text = line;
  CVGetVarCte(value, text, group);
}

}  // namespace

void UaRedundancyGroup::ReadGroupFile(CKELStdioFile& file, SheetCellPlace* place) {
  // The line number goes into the place before the check, so that whatever SheetCellTag does with
  // it refers to the current line. Without a place, tags are stored unchecked.
  const auto checkTag = [place](std::u16string_view name, int number) {
    if (place == nullptr) return;
    place->line = number;
    SheetCellTag(name, place);
  };
  std::u16string line;
  // An empty file ends here, before SetEntries, and the group keeps its defaults.
  if (!file.ReadString(line)) return;
  const std::int32_t settingsLines = WideAtol(line);
  int number = 2;
  for (; number - 1 <= settingsLines && file.ReadString(line); ++number) {
    switch (number) {
      case kRetryPrimaryOnLine:
        RetryPrimaryEnabled = SwitchedOn(line);
        break;
      case kRetryPrimaryTimeLine:
        ReadTime(line, RetryPrimaryText, RetryPrimaryValue, Name);
        break;
      case kActiveStationLine:
        ActiveStationTag = TrimWhiteSpace(line);
        checkTag(ActiveStationTag, number);
        break;
      case kWatchdogOnLine:
        WatchdogEnabled = SwitchedOn(line);
        break;
      case kWatchdogTimeLine:
        ReadTime(line, WatchdogText, WatchdogValue, Name);
        break;
      default:
        break;
    }
  }
  std::vector<UaServerEntry> entries;
  std::vector<std::u16string> fields;
  // The increment also runs for skipped empty lines, which keeps number equal to the line in the
  // file.
  for (; file.ReadString(line); ++number) {
    const std::u16string server = TrimWhiteSpace(line);
    if (server.empty()) continue;
    SplitQuotedText(server, fields, u';', false);
    // Pads a short line such as "PlantB" to four fields, so that indexes 1 to 3 exist and give
    // empty texts. Fields after the fourth are not read.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    UaServerEntry& entry = entries.emplace_back(std::move(fields[0]));
    entry.StatusTag = std::move(fields[1]);
    entry.MessageTag = std::move(fields[2]);
    checkTag(entry.StatusTag, number);
    checkTag(entry.MessageTag, number);
    entry.ConditionText = std::move(fields[3]);
    CVGetVarCte(entry.Condition, entry.ConditionText, Name);
  }
  SetEntries(std::move(entries));
}

// The folder must end with its separator, because file names are appended directly, and the
// extension includes its dot.
void UaRedundancyGroup::ReadRedundancyGroupFiles(std::map<std::u16string, UaRedundancyGroup>& groups,
                                                 std::u16string_view folder, std::u16string_view extension,
                                                 std::int32_t taskId, std::u16string_view task) {
  if (!FindPathNoCase(folder)) return;
  for (const FoundFile& found : FindFiles(folder, u"*" + std::u16string(extension))) {
    if (found.isDirectory) continue;
    CKELStdioFile file;
    if (!file.Open(ResolvePathNoCase(std::u16string(folder) + found.name),
                   CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite | CKELStdioFile::typeText))
      continue;
    // A fresh group for each file: settings the file does not reach get their defaults, not values
    // from an earlier load.
    UaRedundancyGroup loaded;
    // Cuts by length: "Red.UaGroup" less the 8 characters of ".UaGroup" gives "Red".
    loaded.Name = found.name.substr(0, found.name.size() - extension.size());
    loaded.TaskId = taskId;
    const std::u16string path = Utf8ToUtf16(ResolvePathNoCase(std::u16string(folder) + found.name).string());
    SheetCellPlace place{task, path, 0};
    loaded.ReadGroupFile(file, task.empty() ? nullptr : &place);
    file.Close();
    const std::u16string name = loaded.Name;
    // An existing group of this name remains the same object in the map and takes over the loaded
    // data; a missing one is created first.
    groups.try_emplace(name).first->second.TakeLoaded(std::move(loaded));
  }
}

}  // namespace zorvik::opcua
