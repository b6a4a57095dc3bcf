// For the work-item tests: a driver task stand-in with worksheets of real cells, a main sheet,
// a pending-write list and message texts, over a real core library with real tags.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "drivers/drv_test_support.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/tag_list.h"

namespace zorvik::test {

// The data members are public, so a test sets the task up and reads its records directly.
// Worksheets come from AddSheet; lookups by group outside the list answer null or zero lines, as
// the interface asks.
class TestWorkTask : public IDrvWorkTask {
 public:
  // One worksheet of the task: header cells and line records, as a loaded worksheet holds
  // them (tag fields, texts).
  struct Sheet {
    std::deque<TagAddressKey> fieldTags;  // stable addresses
    std::deque<std::u16string> texts;
    std::deque<TagAddressKey> tags;
    // The record points into fieldTags and texts, so a copied Sheet would still point at the cells
    // of the one it was copied from. Work with the reference AddSheet returns.
    DriverSheetRecord record;
    std::vector<DriverSheetItem> items;
  };

  TestWorkTask() {
    parameters.retryAndFlags = 2;
    messages[0] = u"OK";
  }

  // --- IDrvHostTask ---
  std::u16string DriverName() const override { return u"SIM"; }
  int TaskId() const override { return 7; }
  std::uintptr_t DriverWindow() const override { return 0; }
  CSizeClassAllocator& Allocator() override { return allocator; }
  const DrvCommParameters& CommParameters() const override { return parameters; }
  const DrvConnectionBlock& ConnectionSettings() const override { return connection; }
  bool AllowLongStrings() const override { return true; }
  bool IsStandardDriver() const override { return standardDriver; }
  void (*FreeStringPointers() const)() override { return nullptr; }
  IDriverTaskInterface* TaskInterface() override { return nullptr; }
  void SetDriverPriority() override {}

  // --- IDrvWorkTask ---
  std::u16string_view Prefix() const override { return u"SIM"; }
  CriticalSection& TaskLock() override { return lock; }
  int WorksheetCount() const override { return static_cast<int>(sheets.size()); }
  const DriverSheetRecord* SheetRecord(int group) const override {
    return Valid(group) ? &sheets[static_cast<std::size_t>(group)].record : nullptr;
  }
  const DriverSheetItem* SheetItems(int group) const override {
    return Valid(group) ? sheets[static_cast<std::size_t>(group)].items.data() : nullptr;
  }
  std::uint16_t SheetLineCount(int group) const override {
    return Valid(group) ? static_cast<std::uint16_t>(sheets[static_cast<std::size_t>(group)].items.size()) : 0;
  }
  const CDriverMainSheet& MainSheet() const override { return mainSheet; }
  const DriverMessageMap& Messages() const override { return messages; }
  bool DumpDriverSheets() const override { return dump; }
  bool IsWritePending(int group, int line) override {
    if (throwAtLine == line) throw std::runtime_error("pending list broken");
    return pending.count({group, line}) != 0;
  }
  // Only the pointer is recorded, in call order, and it is not followed here; a test can compare
  // it with the message it sent even when that message is gone.
  void ReleaseInProgress(const TaskMessage* entry) override {
    std::lock_guard guard(lock);
    released.push_back(entry);
  }

  // Adds a worksheet: status tags by name (empty: none), lines of (tag name, address, scale 1, scale 2).
  Sheet& AddSheet(std::u16string_view readStatus, std::u16string_view readCompleted, std::u16string_view writeStatus,
                  std::u16string_view writeCompleted,
                  const std::vector<std::tuple<std::u16string, std::u16string, double, double>>& lines) {
    Sheet& sheet = sheets.emplace_back();
    // Builds one header cell and returns its address. An empty name leaves the key as constructed
    // and skips the look-up. A failed look-up fails the test but does not stop it, so the cell is
    // still returned.
    auto cell = [&](std::u16string_view tagName) {
      TagAddressKey& tag = sheet.fieldTags.emplace_back();
      if (!tagName.empty()) {
        EXPECT_EQ(DBGetVar(tag, tagName), 1) << Utf16ToUtf8(tagName);
      }
      return &tag;
    };
    for (int field : {kSheetReadTrigger, kSheetWriteTrigger}) sheet.record.fields[static_cast<std::size_t>(field)] = cell(u"");
    sheet.record.fields[kSheetReadStatus] = cell(readStatus);
    sheet.record.fields[kSheetReadCompleted] = cell(readCompleted);
    sheet.record.fields[kSheetWriteStatus] = cell(writeStatus);
    sheet.record.fields[kSheetWriteCompleted] = cell(writeCompleted);
    // The station must be added before the header and both before the lines: Name finds them as
    // texts[0] and texts[1], which puts the address of the first line at texts[2].
    sheet.record.fields[kSheetStation] = &sheet.texts.emplace_back();
    sheet.record.fields[kSheetHeader] = &sheet.texts.emplace_back();
    for (const auto& [tagName, address, scale1, scale2] : lines) {
      TagAddressKey& tag = sheet.tags.emplace_back();
      if (!tagName.empty()) {
        EXPECT_EQ(DBGetVar(tag, tagName), 1) << Utf16ToUtf8(tagName);
      }
      // The item keeps pointers to the tag and the text, which stay valid because adding at the
      // end of a deque does not move its elements.
      sheet.items.push_back(DriverSheetItem{&tag, &sheet.texts.emplace_back(address), scale1, scale2});
    }
    return sheet;
  }

  // The station and header expressions of a worksheet.
  static void Name(Sheet& sheet, std::u16string_view station, std::u16string_view header) {
    // Assigning into the existing strings keeps their addresses, so the record sees the new
    // expressions without being touched.
    sheet.texts[0] = station;
    sheet.texts[1] = header;
  }

  bool Valid(int group) const { return group >= 0 && group < static_cast<int>(sheets.size()); }

  CSizeClassAllocator allocator;
  DrvCommParameters parameters{};
  DrvConnectionBlock connection{};
  bool standardDriver = false;
  CriticalSection lock;
  // A deque, so that a Sheet reference returned by AddSheet still holds after further worksheets
  // are added.
  std::deque<Sheet> sheets;
  CDriverMainSheet mainSheet;
  DriverMessageMap messages;
  bool dump = false;
  std::set<std::pair<int, int>> pending;
  // The default matches no line position, which counts from 0, so nothing throws until a test sets
  // it.
  int throwAtLine = -2;
  std::vector<const TaskMessage*> released;
};

// An unknown name fails the test but still returns the key, so the read that follows runs all the
// same.
inline TagAddressKey Tag(std::u16string_view name) {
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
  return key;
}

inline double ReadNumber(std::u16string_view name) {
  double value = 0;
  CVReadDouble(Tag(name), value);
  return value;
}

inline std::u16string ReadText(std::u16string_view name) {
  char16_t text[256] = {};
  CVReadString(Tag(name), text, 256);
  return text;
}

inline std::uint16_t ReadQuality(std::u16string_view name) {
  double value = 0;
  std::uint16_t quality = 0;
  FileTime time;
  CVReadDoubleExt(Tag(name), value, quality, time);
  return quality;
}

// Lines of the run-time log that contain `text`.
inline int CountLines(const std::string& log, std::string_view text) {
  // Counts occurrences that do not overlap, so two in one line count as 2, and "aa" in "aaaa"
  // gives 2. The text needs at least one character, because the search moves on by its length.
  int count = 0;
  std::size_t from = 0;
  while ((from = log.find(text, from)) != std::string::npos) {
    ++count;
    from += text.size();
  }
  return count;
}

}  // namespace zorvik::test
