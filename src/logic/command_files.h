// What the recipe and report commands share: worksheet and file names, and the status line
// each command leaves in the log and the event list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik {

class KTTaskExt;

// Header field `field` of the task's sheet 0: a number field's value (0 when there is none),
// a text field's text ("" when there is none).
std::int32_t SheetHeaderInt(const KTTaskExt& task, int field);
std::u16string SheetHeaderText(const KTTaskExt& task, int field);
// The text's fields expanded (CVExecuteString, at most 259 characters); empty when it fails.
std::u16string Evaluated(const std::u16string& text);
// Without an extension of its own (no '.', or only a '.' of a folder name) the name gets
// `extension`.
void AppendExtensionWhenNone(std::u16string& path, std::u16string_view extension);
// The case change touches the file's own name: the folders above it are the disk's.
std::u16string WithNameCase(std::u16string_view path, bool upper);
// The file on disk, found without regard to case.
std::filesystem::path OnDisk(const std::u16string& path);
// prefix + name + "  Status: " + the result's text, traced with [LogDebug] 0 on and recorded as
// a general event of `eventType` when the event logger takes that type.
void ReportCommandStatus(std::u16string_view prefix, std::u16string_view name, int result, int eventType);

}  // namespace zorvik
