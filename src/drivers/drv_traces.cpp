/*
 * Turns driver calls into log lines and a compiled read block into a text file. Both trace
 * functions pass their code and result through the same filter first and build no text when it
 * says no. After that they join the task's prefix, a body made from string resources and the
 * result text, and hand the finished line to CVTrace in one call. The dump does not look at the
 * log categories: its own flag decides, and the file's whole text is assembled in memory before it
 * is written once.
 */
#include "drivers/drv_traces.h"

#include <filesystem>
#include <string>

#include "core/resource_strings.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/win/file_search.h"
#include "platform/win/thread.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kDumpTagNameChars = 255;

// Decides which log category is asked, 1 or 2, and whether TraceBlockCall takes its texts from the
// block or from the line. A read code missing from this list would be handled as a write in both
// places.
bool IsReadCode(std::int32_t code) {
  return code == kTraceReadStart || code == kTraceReadFinish || code == kTraceBlockReadStart ||
         code == kTraceBlockReadFinish;
}

// Start codes are traced on failure while the category is on, finish codes whenever the
// category answers exactly 1.
bool ShouldTrace(std::int32_t code, std::int32_t result) {
  // With a category value of 2, a start code with result 5 is traced, but a finish code is not,
  // because finish codes need exactly 1.
  const int level = CVGetLogDebug(IsReadCode(code) ? 1 : 2);
  switch (code) {
    case kTraceReadStart:
    case kTraceWriteItemStart:
    case kTraceWriteGroupStart:
    case kTraceBlockReadStart:
    case kTraceLineWriteStart:
      return result != 0 && level != 0;
    case kTraceReadFinish:
    case kTraceWriteItemFinish:
    case kTraceWriteGroupFinish:
    case kTraceWriteGroupLines:
    case kTraceBlockReadFinish:
    case kTraceLineWriteFinish:
      return level == 1;
    default:
      return false;
  }
}

std::u16string LinePrefix(const IDrvWorkTask& task) {
  std::u16string line;
  if (CVGetLogDebug(7) != 0) line = FormatWide(u"[ID: %X] ", CurrentThreadId());
  line += task.Prefix();
  return line;
}


// Attempt 0 is the first try and adds nothing; attempt 1 puts " (Retry 1)" before the " > " and
// the result text.
void AppendResult(std::u16string& line, const IDrvWorkTask& task, std::int32_t result, std::int32_t attempt) {
  if (attempt > 0) line += FormatWide(LoadResourceString(643), attempt);
  line += u" > ";
  CWideStringHolder<64> text;
  GetDriverMessageText(task.Messages(), result, text);
  line += text.view();
}

// The comma goes in only when something stands before it, so an empty station with header "H"
// gives "H" and not ",H".
void AppendWithComma(CWideStringHolder<64>& detail, std::u16string_view text) {
  if (detail.GetLength() > 0) detail.Append(u",");
  detail.Append(text);
}

}  // namespace

std::u16string DrvValueText(const CDrvValue& value) {
  switch (value.type) {
    case kDrvTypeBoolean:
    case kDrvTypeInteger:
      return FormatWide(u"%ld", static_cast<long>(value.value.integer));
    case kDrvTypeReal:
      return FormatWide(u"%f", value.value.real);
    case kDrvTypeString: {
      const char16_t* text = value.value.text;
      return std::u16string(text, std::char_traits<char16_t>::length(text) < kDrvStringChars + 1
                                      ? std::char_traits<char16_t>::length(text)
                                      : kDrvStringChars);
    }
    case kDrvTypeLongString:
      // A long string may have a null pointer, which shows as an empty text.
      return value.value.longText ? std::u16string(value.value.longText) : std::u16string();
    default:
      return {};
  }
}

void TraceDriverCall(const IDrvWorkTask& task, std::int32_t code, std::u16string_view station,
                     std::u16string_view header, std::u16string_view address, const CDrvValue* value,
                     std::int32_t result, std::int32_t group, std::int32_t attempt) {
  if (!ShouldTrace(code, result)) return;
  std::u16string line = LinePrefix(task) + u" ";
  CWideStringHolder<64> detail(station);
  if (!header.empty()) AppendWithComma(detail, header);
  // The address and the value appear only for single-item writes. Group writes take the last
  // branch, which ignores both arguments even when the caller passes them.
  if (code == kTraceReadStart || code == kTraceReadFinish) {
    line += LoadResourceString(639);
  } else if (code == kTraceWriteItemStart || code == kTraceWriteItemFinish) {
    line += LoadResourceString(641);
    if (!address.empty()) AppendWithComma(detail, address);
    if (value) {
      detail.Append(LoadResourceString(642));
      detail.Append(DrvValueText(*value));
    }
  } else {
    line += LoadResourceString(640);
  }
  line += detail.view();
  AppendResult(line, task, result, attempt);
  // Groups count from zero inside the program and from one in the log, so group 2 prints as 3. The
  // closing bracket comes from the format, the opening one with the resource text.
  if (group >= 0) line += u" " + LoadResourceString(644) + FormatWide(u"%d)", group + 1);
  CVTrace(line);
}

void TraceBlockCall(const IDrvWorkTask& task, std::int32_t code, std::int32_t result, const CDriverReadBlock* block,
                    const CDriverSheetLine* line, const CDrvValue* value, std::int32_t attempt) {
  if (!ShouldTrace(code, result)) return;
  const bool read = IsReadCode(code);
  // A read line has nothing to show without its block, whereas a write with a null line is still
  // traced, with station and address left empty.
  if (read && !block) return;
  std::u16string text = LoadResourceString(645);
  if (read)
    text += block->station.view();
  else if (line)
    text += line->station.view();
  text += LoadResourceString(646);
  // The title depends on the line count or the direction but stands before the station, so title
  // and details grow in two strings that are joined at the end.
  std::u16string trace = LinePrefix(task);
  if (read) {
    const std::size_t lines = block->lines.size();
    auto address = [&](std::size_t i) {
      return block->lines[i] ? block->lines[i]->address.view() : std::u16string_view();
    };
    // Several lines show just the first and last address, such as "A1 to A3"; one line gets the
    // item title; a block with no lines gets neither title nor address.
    if (lines > 1) {
      trace += LoadResourceString(647);
      text += address(0);
      text += LoadResourceString(648);
      text += address(lines - 1);
    } else if (lines == 1) {
      trace += LoadResourceString(649);
      text += address(0);
    }
  } else {
    trace += LoadResourceString(641);
    if (line) text += line->address.view();
    text += u", ";
    if (value) text += LoadResourceString(642) + DrvValueText(*value);
  }
  trace += text;
  AppendResult(trace, task, result, attempt);
  CVTrace(trace);
}

void DumpReadBlock(bool enabled, std::u16string_view driverName, std::int32_t blockNumber,
                   const CDriverReadBlock& block) {
  if (!enabled) return;
  // The number is padded to three digits: block 1 of SIM becomes SIM001.DRV and block 12 becomes
  // SIM012.DRV.
  const std::u16string name = FormatWide(u"Dump\\%s%03d.DRV", driverName, blockNumber);
  const std::filesystem::path path(Utf16ToUtf8(NormalizeSeparators(APAppWebPath(name))));
  std::error_code error;
  // The error_code overload keeps a failure from throwing. The code is not examined, because a
  // missing folder makes the Open below fail, and that ends the dump.
  std::filesystem::create_directories(path.parent_path(), error);
  CKELStdioFile file;
  if (!file.Open(path, CKELStdioFile::modeCreate | CKELStdioFile::modeWrite | CKELStdioFile::shareExclusive |
                           CKELStdioFile::typeText))
    return;
  std::u16string text = u"Virtual Driver Sheet\n";
  text += driverName;
  text += FormatWide(u"\n0|0\n%d\nT\nV1\nT\nT\nT\nV1\nT\nT\n", static_cast<int>(block.lines.size()));
  text += u"S" + std::u16string(block.station.view()) + u"\n";
  text += u"S" + std::u16string(block.header.view()) + u"\n";
  text += u"I\nI\nF\nF\n\f";
  for (const CDriverSheetLine* line : block.lines) {
    // Cleared for each row, so a line without a tag gets an empty name and not the one of the row
    // before. The extra element holds the terminator.
    char16_t tagName[kDumpTagNameChars + 1] = {};
    if (line && line->tag.tag != 0) DBGetVarName(line->tag, tagName, kDumpTagNameChars);
    // A null line still produces a row, which keeps the number of rows equal to the count written
    // in the head.
    text += FormatWide(u"T%s\tB%s\tF\tF\n", std::u16string_view(tagName),
                       line ? line->address.view() : std::u16string_view());
  }
  file.WriteString(text);
  file.Close();
}

}  // namespace zorvik
