/*
 * Reads header cells of a task's sheet, turns texts into file names and reports how a command
 * ended. A name can be expanded, given an extension, changed in case and then matched with the
 * disk. The functions keep no state of their own; ReportCommandStatus writes to the trace and the
 * event logger.
 */
#include "logic/command_files.h"

#include "core/resource_strings.h"
#include "core/task_base.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kEvaluatedSize = 260;
constexpr std::uint32_t kStatusText = 107;
constexpr std::uint32_t kFirstResultText = 101;

}  // namespace

std::int32_t SheetHeaderInt(const KTTaskExt& task, int field) {
  // The cell comes back untyped, so `field` must be one that holds a 32-bit integer; the cast
  // cannot check it.
  const auto* value = static_cast<const std::int32_t*>(task.GetHeaderCell(0, field));
  return value != nullptr ? *value : 0;
}

std::u16string SheetHeaderText(const KTTaskExt& task, int field) {
  const auto* value = static_cast<const std::u16string*>(task.GetHeaderCell(0, field));
  return value != nullptr ? *value : std::u16string();
}

std::u16string Evaluated(const std::u16string& text) {
  char16_t result[kEvaluatedSize] = {};
  CVExecuteString(text.c_str(), result, kEvaluatedSize, 1);
  return result;
}

void AppendExtensionWhenNone(std::u16string& path, std::u16string_view extension) {
  const std::size_t dot = path.rfind(u'.');
  // A dot counts when no slash follows it: "v1.2/list" has its last dot before the slash and gets
  // the extension, "list.csv" stays as it is.
  if (dot == std::u16string::npos || path.find_first_of(u"\\/", dot) != std::u16string::npos) path += extension;
}

std::u16string WithNameCase(std::u16string_view path, bool upper) {
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::size_t start = slash == std::u16string_view::npos ? 0 : slash + 1;
  const std::u16string_view name = path.substr(start);
  return std::u16string(path.substr(0, start)) + (upper ? ToUpperWide(name) : ToLowerWide(name));
}

std::filesystem::path OnDisk(const std::u16string& path) { return ResolvePathNoCase(path); }

void ReportCommandStatus(std::u16string_view prefix, std::u16string_view name, int result, int eventType) {
  const bool trace = CVGetLogDebug(0) != 0;
  const bool event = EVIsEnabledEventLogger() != 0 && EVIsEnabledEventType(eventType) != 0;
  if (!trace && !event) return;
  // The result texts are numbered in a row from string 101: result 0 takes 101, result 2 takes
  // 103.
  const std::u16string message = std::u16string(prefix) + std::u16string(name) + LoadResourceString(kStatusText) +
                                 LoadResourceString(kFirstResultText + static_cast<std::uint32_t>(result));
  if (trace) CVTrace(message);
  if (event) EVGenerateGeneralEvent(eventType, message);
}

}  // namespace zorvik
