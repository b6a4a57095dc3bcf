// The cells of a worksheet: the type letter that a task declares per header field and body
// column, the arrays that hold the values, and the making, re-parsing and release of one
// value by its letter.
//
// Values by letter (what a task casts the stored pointer to):
//   'A'                     char16_t[5], the first five code units, zero-filled   (allocator)
//   'B' 'D' 'E' 'M' 'S' 'e' std::u16string                                       (string pool)
//   'F'                     double                                                (allocator)
//   'G' 'T'                 TagAddressKey                                         (allocator)
//   'I' 'R'                 std::int32_t, decimal                                 (allocator)
//   'V'                     CSheetCellValue: a tag when the text starts with a letter,
//                           else a number                                         (cell pool)
//   'f'                     float                                                 (allocator)
//   'h'                     std::int32_t, hexadecimal                             (allocator)
//   'P'                     char16_t*, a terminated copy of the text owned by the cell (C heap)
//   any other letter        no value (null)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_tags.h"
#include "util/diagnostic_log.h"
#include "util/wide_string_holder.h"

namespace zorvik {

struct SheetFieldDef {
  char16_t letter = 0;
  // The owning task's own values; the worksheet reader reads only the letter.
  std::int32_t values[6] = {};
};

inline constexpr int kCellKindNumber = 1;
inline constexpr int kCellKindTag = 3;

struct CSheetCellValue {
  std::int32_t kind = kCellKindNumber;
  double number = 0;
  TagAddressKey tag{};
  CWideStringHolder<64> text;

  // A reference that names an existing tag: a name that resolved to nothing has tag number 0.
  bool IsTag() const { return kind == kCellKindTag && tag.tag != 0; }
};

// A pooled value comes back in its constructed state.
void ResetPooledObject(CSheetCellValue& value);

// A growable array of value pointers; grows in steps of 100 elements.
class CSheetCellArray {
 public:
  static constexpr std::size_t kGrowBy = 100;

  std::size_t GetSize() const { return m_items.size(); }
  // Null beyond the end.
  void* GetAt(std::size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }
  // The element itself, below GetSize().
  void*& At(std::size_t index) { return m_items[index]; }
  // Enlarges the array to index + 1 elements (new ones null) when needed.
  void SetAtGrow(std::size_t index, void* value);
  void SetSize(std::size_t size);
  void RemoveAll() { m_items.clear(); }

 private:
  std::vector<void*> m_items;
};

// The cells of many rows in one allocation, for a task that fills a sheet body from values it
// holds already: a body of thousands of rows then costs one allocation, not one per cell,
// and no pool is shared with other threads. Every value starts as that of an empty text and
// all end with the block. A 'P' column (texts of the C heap) or one of a letter without a
// value gets no room: its cells are null. The values lie column by column, so that a pass over
// one column of many rows (a trend group's last values, say) stays on few cache lines.
class CSheetCellBlock {
 public:
  CSheetCellBlock(std::span<const char16_t> letters, std::size_t rows);
  ~CSheetCellBlock();
  CSheetCellBlock(const CSheetCellBlock&) = delete;
  CSheetCellBlock& operator=(const CSheetCellBlock&) = delete;

  void* At(std::size_t row, std::size_t column) const;
  // True for a value inside the block, which is not freed on its own.
  bool Holds(const void* value) const;

 private:
  std::vector<char16_t> m_letters;
  static constexpr std::size_t kNoRoom = static_cast<std::size_t>(-1);
  std::vector<std::size_t> m_offsets;  // of each column's first value, kNoRoom for none
  std::vector<std::size_t> m_rooms;    // of each column's value
  std::size_t m_size = 0;
  std::size_t m_rows = 0;
  std::unique_ptr<std::max_align_t[]> m_bytes;
};

// Where a cell's text comes from: a worksheet reader passes it so that a cell naming no tag
// is logged (as an error) with the task, the file and the line; without it the tags database
// logs the name alone.
struct SheetCellPlace {
  std::u16string_view task;
  std::u16string_view file;
  int line = 0;
};

// What is wrong at a place of a worksheet, as every reader says it: "Task T: worksheet F,
// line N: what".
void LogSheetMistake(LogLevel level, const SheetCellPlace& place, std::u16string_view what);

// What is said of an expression of a worksheet that does not compile: the text, why, and
// what follows from it.
std::u16string SheetExpressionMistake(std::u16string_view text, std::u16string_view why,
                                      std::u16string_view consequence);

// What is said of a text of a worksheet whose "{expression}" fields do not expand.
std::u16string SheetTextMistake(std::u16string_view text, std::u16string_view why, std::u16string_view consequence);

// The tag a cell's text names; an empty text is none, said nowhere. A name that names no tag
// is none too: with a place, one error with the task, the file and the line.
TagAddressKey SheetCellTag(std::u16string_view text, const SheetCellPlace* place);

// True for a letter that makes a value.
bool SheetLetterHasValue(char16_t letter);
// The value of `text` for the letter; null for a letter without a value.
void* MakeSheetCellValue(char16_t letter, std::u16string_view text, const SheetCellPlace* place = nullptr);
// Parses `text` into the existing value in place by the letter ('P' replaces its copy, so
// `value` may change); a letter without a value leaves it as it was.
void ReparseSheetCellValue(char16_t letter, void*& value, std::u16string_view text,
                           const SheetCellPlace* place = nullptr);
// Stores a value the caller has already, with no text to parse: a reference into a 'G' or 'T'
// cell, a number into an 'F' or 'f' cell. False (nothing stored) for a cell of another letter.
bool StoreSheetCellTag(char16_t letter, void*& value, const TagAddressKey& key);
bool StoreSheetCellNumber(char16_t letter, void*& value, double number);
// Gives the value back where it came from; null, and a letter without a value, free nothing.
void FreeSheetCellValue(char16_t letter, void* value);

}  // namespace zorvik
