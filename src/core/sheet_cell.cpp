/*
 * Turns the text of a worksheet cell into a typed value and gives that value back later, with the
 * type letter deciding everything. StorageOf maps a letter to one of four kinds of storage, and
 * making, re-parsing, freeing and the block all branch on it, so a value must be handled with the
 * same letter from its making to its release. The Fill functions write into memory that exists
 * already, which lets a first parse and a re-parse share them. CSheetCellBlock stands apart from
 * the pools: its values live in one allocation and end with it.
 */
#include "core/sheet_cell.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "core/application_pools.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

static_assert(sizeof(TagAddressKey) == 10, "a tag reference cell is 10 bytes");

enum class Storage { None, Allocator, String, CellValue, HeapText };

constexpr std::size_t kFixedTextLength = 5;  // code units of an 'A' value

// Moving a letter to another kind changes both where its values come from and where
// FreeSheetCellValue returns them, so values made before and after such a change cannot mix.
Storage StorageOf(char16_t letter) {
  switch (letter) {
    case u'A':
    case u'F':
    case u'G':
    case u'T':
    case u'I':
    case u'R':
    case u'f':
    case u'h':
      return Storage::Allocator;
    case u'B':
    case u'D':
    case u'E':
    case u'M':
    case u'S':
    case u'e':
      return Storage::String;
    case u'V':
      return Storage::CellValue;
    case u'P':
      return Storage::HeapText;
    default:
      return Storage::None;
  }
}

// Meaningful just for letters whose storage is Allocator: any other letter falls into the default
// and gets 4, so callers settle the letter first.
std::int32_t AllocatorSize(char16_t letter) {
  switch (letter) {
    case u'A':
      return static_cast<std::int32_t>(kFixedTextLength * sizeof(char16_t));
    case u'F':
      return sizeof(double);
    case u'G':
    case u'T':
      return sizeof(TagAddressKey);
    default:  // 'I', 'R', 'f', 'h'
      return 4;
  }
}

// Alphabetic as the device's C library classifies: ASCII letters and every cased letter.
bool IsAlphabetic(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
  // Beyond ASCII a letter is recognised by having two cases: 'é' and 'É' differ, so it counts,
  // while a character of a script without case does not and its text is parsed as a number.
  return c >= 0x80 && ToLowerWide(c) != ToUpperWide(c);
}

template <typename T>
void Store(void* value, const T& content) {
  // The target is untyped memory, so the bytes are copied; exactly sizeof(T) are written, which
  // must not exceed what AllocatorSize gave the letter.
  std::memcpy(value, &content, sizeof(T));
}

void FillAllocated(char16_t letter, void* value, std::u16string_view text, const SheetCellPlace* place) {
  switch (letter) {
    case u'A': {
      char16_t fixed[kFixedTextLength] = {};
      // "Valve12" is stored as "Valve" with no terminator, "AB" as 'A', 'B' and three zeros;
      // whoever reads the value must stop at five units.
      std::copy_n(text.begin(), std::min(text.size(), kFixedTextLength), fixed);
      Store(value, fixed);
      break;
    }
    case u'F':
      Store(value, WideToDouble(text));
      break;
    case u'G':
    case u'T':
      Store(value, SheetCellTag(text, place));
      break;
    case u'f':
      Store(value, static_cast<float>(WideToDouble(text)));
      break;
    case u'h':
      // Store takes its width from the parser's result type, so that type must fit the 4 bytes
      // allocated for 'h'.
      Store(value, WideToLong(text, nullptr, 16));
      break;
    default:  // 'I', 'R'
      Store(value, WideAtol(text));
      break;
  }
}

void FillCellValue(CSheetCellValue& value, std::u16string_view text, const SheetCellPlace* place) {
  // A re-parse reuses the object, so without this a cell that turns from a tag into a number would
  // keep its old tag.
  ResetPooledObject(value);
  // The first character alone decides: "Pump1" is looked up as a tag, while "12.5", "-3" and an
  // empty text go to the number parser. The kind stays kCellKindTag even when the name resolves to
  // nothing.
  if (!text.empty() && IsAlphabetic(text.front())) {
    value.kind = kCellKindTag;
    value.tag = SheetCellTag(text, place);
  } else {
    value.number = WideToDouble(text);
  }
}

// The extra unit holds the terminator. A failed allocation is logged and gives null, which the
// callers store as the cell's value.
char16_t* CopyText(std::u16string_view text) {
  char16_t* copy = AllocateWideText(static_cast<std::int64_t>(text.size()) + 1);
  if (copy == nullptr) {
    LogLine(LogLevel::Error, FormatWide(u"Worksheet: no memory for a text cell of %u characters", text.size()));
    return nullptr;
  }
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = u'\0';
  return copy;
}

}  // namespace

TagAddressKey SheetCellTag(std::u16string_view text, const SheetCellPlace* place) {
  TagAddressKey key{};
  if (text.empty()) return key;
  if (place == nullptr) {
    DBGetVar(key, text);
    return key;
  }
  std::u16string reason;
  // Any result but 0 counts as resolved. On 0 the key is cleared again below, so nothing the
  // failed lookup wrote into it reaches the cell.
  if (DBGetVarExplained(key, text, reason) != 0) return key;
  key = TagAddressKey{};
  // A lookup that fails without giving a reason is reported as a missing tag list.
  if (reason.empty()) reason = FormatWide(u"'%s': no tag list is loaded", text);
  LogSheetMistake(LogLevel::Error, *place, reason + u"; the cell names no tag");
  return key;
}

void LogSheetMistake(LogLevel level, const SheetCellPlace& place, std::u16string_view what) {
  LogLine(level, FormatWide(u"Task %s: worksheet %s, line %d: %s", place.task, place.file, place.line, what));
}

std::u16string SheetExpressionMistake(std::u16string_view text, std::u16string_view why,
                                      std::u16string_view consequence) {
  return FormatWide(u"the expression \"%s\" does not compile: %s; %s", text, why, consequence);
}

std::u16string SheetTextMistake(std::u16string_view text, std::u16string_view why, std::u16string_view consequence) {
  return FormatWide(u"the text \"%s\" does not expand: %s; %s", text, why, consequence);
}

// A field added to CSheetCellValue must be reset here too, or re-parsed cells would carry its old
// content along.
void ResetPooledObject(CSheetCellValue& value) {
  value.kind = kCellKindNumber;
  value.number = 0;
  value.tag = TagAddressKey{};
  value.text = u"";
}

// Capacity is rounded up to whole steps: size 100 reserves 100, size 101 reserves 200. Shrinking
// drops the pointers past the new end without freeing their values, since the array does not own
// them.
void CSheetCellArray::SetSize(std::size_t size) {
  if (size > m_items.capacity()) m_items.reserve((size + kGrowBy - 1) / kGrowBy * kGrowBy);
  m_items.resize(size, nullptr);
}

// A pointer already at the index is overwritten, not freed; the caller releases the old value
// first if nothing else holds it.
void CSheetCellArray::SetAtGrow(std::size_t index, void* value) {
  if (index >= m_items.size()) SetSize(index + 1);
  m_items[index] = value;
}

bool SheetLetterHasValue(char16_t letter) { return StorageOf(letter) != Storage::None; }

// Null means a letter without a value, or a 'P' text whose copy could not be allocated.
void* MakeSheetCellValue(char16_t letter, std::u16string_view text, const SheetCellPlace* place) {
  switch (StorageOf(letter)) {
    case Storage::Allocator: {
      void* value = ApplicationAllocator().Alloc(AllocatorSize(letter));
      FillAllocated(letter, value, text, place);
      return value;
    }
    case Storage::String: {
      std::u16string* value = ApplicationStringPool().Get();
      value->assign(text);
      return value;
    }
    case Storage::CellValue: {
      CSheetCellValue* value = ApplicationCellValuePool().Get();
      FillCellValue(*value, text, place);
      return value;
    }
    case Storage::HeapText:
      return CopyText(text);
    case Storage::None:
      break;
  }
  return nullptr;
}

// The letter must be the one the value was made with, because it decides what the untyped pointer
// is cast to.
void ReparseSheetCellValue(char16_t letter, void*& value, std::u16string_view text, const SheetCellPlace* place) {
  if (value == nullptr) {
    value = MakeSheetCellValue(letter, text, place);
    return;
  }
  switch (StorageOf(letter)) {
    case Storage::Allocator:
      FillAllocated(letter, value, text, place);
      break;
    case Storage::String:
      static_cast<std::u16string*>(value)->assign(text);
      break;
    case Storage::CellValue:
      FillCellValue(*static_cast<CSheetCellValue*>(value), text, place);
      break;
    case Storage::HeapText:
      // The old copy goes before the new one is made, so `text` must not view it. If the new copy
      // fails, `value` becomes null instead of pointing at freed memory.
      FreeWideText(static_cast<char16_t*>(value));
      value = CopyText(text);
      break;
    case Storage::None:
      break;
  }
}

namespace {
// Takes memory only for a cell that is still null and sets the caller's pointer through the
// reference; a cell that has its value, in a block or not, is overwritten in place.
void* AllocatedFor(char16_t letter, void*& value) {
  if (value == nullptr) value = ApplicationAllocator().Alloc(AllocatorSize(letter));
  return value;
}
}  // namespace

namespace {
// The room of a value of the letter in a block row, in whole alignment units; 0 for none.
std::size_t BlockRoom(char16_t letter) {
  std::size_t size = 0;
  switch (StorageOf(letter)) {
    case Storage::Allocator:
      size = static_cast<std::size_t>(AllocatorSize(letter));
      break;
    case Storage::String:
      size = sizeof(std::u16string);
      break;
    case Storage::CellValue:
      size = sizeof(CSheetCellValue);
      break;
    case Storage::HeapText:
    case Storage::None:
      break;
  }
  // With a unit of 16, a 10-byte tag key and a 4-byte integer each take 16 bytes, and 0 stays 0.
  // Whole units keep every row of every column aligned for its type.
  constexpr std::size_t unit = alignof(std::max_align_t);
  return (size + unit - 1) / unit * unit;
}
}  // namespace

CSheetCellBlock::CSheetCellBlock(std::span<const char16_t> letters, std::size_t rows)
    : m_letters(letters.begin(), letters.end()), m_rows(rows) {
  for (char16_t letter : m_letters) {
    const std::size_t room = BlockRoom(letter);
    // The offset is taken before m_size grows. Letters I, P, F with 3 rows and rooms of 16, 0, 16
    // give the offsets 0, kNoRoom, 48 and a size of 96. Without kNoRoom the P column would share
    // the offset of the F column.
    m_offsets.push_back(room != 0 ? m_size : kNoRoom);
    m_rooms.push_back(room);
    m_size += room * m_rows;
  }
  const std::size_t units = (m_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  // The element type gives the block's start the strictest standard alignment, on which the
  // rounded rooms rely.
  m_bytes = std::make_unique_for_overwrite<std::max_align_t[]>(units);
  // Every byte: a value-initialised max_align_t may leave the padding of its long double.
  std::memset(static_cast<void*>(m_bytes.get()), 0, units * sizeof(std::max_align_t));
  // The block starts zeroed, which is already the empty text's value of every letter of the
  // allocator's kind; only objects are made.
  for (std::size_t column = 0; column < m_letters.size(); ++column) {
    const Storage storage = StorageOf(m_letters[column]);
    if (storage != Storage::String && storage != Storage::CellValue) continue;
    for (std::size_t row = 0; row < m_rows; ++row) {
      // At depends on the offsets, rooms, row count and bytes, so objects can be made only after
      // all of them are set.
      void* place = At(row, column);
      if (storage == Storage::String)
        new (place) std::u16string();
      else
        ResetPooledObject(*new (place) CSheetCellValue());
    }
  }
}

// Strings and cell values may own memory outside the block, so their destructors must run here;
// the other kinds are plain bytes. m_bytes is released after this body, while its objects are
// already ended.
CSheetCellBlock::~CSheetCellBlock() {
  for (std::size_t row = 0; row < m_rows; ++row) {
    for (std::size_t column = 0; column < m_letters.size(); ++column) {
      void* value = At(row, column);
      if (value == nullptr) continue;
      if (StorageOf(m_letters[column]) == Storage::String)
        std::destroy_at(static_cast<std::u16string*>(value));
      else if (StorageOf(m_letters[column]) == Storage::CellValue)
        std::destroy_at(static_cast<CSheetCellValue*>(value));
    }
  }
}

void* CSheetCellBlock::At(std::size_t row, std::size_t column) const {
  if (row >= m_rows || column >= m_offsets.size() || m_offsets[column] == kNoRoom) return nullptr;
  // Continuing the I, P, F example, row 2 of column 2 lies at 48 + 2 * 16 = 80.
  return reinterpret_cast<std::byte*>(m_bytes.get()) + m_offsets[column] + row * m_rooms[column];
}

bool CSheetCellBlock::Holds(const void* value) const {
  const auto* first = reinterpret_cast<const std::byte*>(m_bytes.get());
  const auto* at = static_cast<const std::byte*>(value);
  // The function objects order pointers of unrelated allocations too, which the built-in operators
  // do not promise. The end is exclusive, so an empty block holds nothing.
  return std::greater_equal<const std::byte*>()(at, first) &&
         std::less<const std::byte*>()(at, first + m_size);
}

bool StoreSheetCellTag(char16_t letter, void*& value, const TagAddressKey& key) {
  // Checked before AllocatedFor, so a refused letter neither allocates nor changes the cell.
  if (letter != u'G' && letter != u'T') return false;
  Store(AllocatedFor(letter, value), key);
  return true;
}

// An 'f' cell keeps only float precision. Integer and 'V' cells are refused, not converted.
bool StoreSheetCellNumber(char16_t letter, void*& value, double number) {
  if (letter == u'F')
    Store(AllocatedFor(letter, value), number);
  else if (letter == u'f')
    Store(AllocatedFor(letter, value), static_cast<float>(number));
  else
    return false;
  return true;
}

// The caller's pointer is passed by value and stays set, so the caller must clear or drop it. A
// value that CSheetCellBlock::Holds must not come here, as no pool handed it out.
void FreeSheetCellValue(char16_t letter, void* value) {
  if (value == nullptr) return;
  switch (StorageOf(letter)) {
    case Storage::Allocator:
      ApplicationAllocator().Free(value);
      break;
    case Storage::String:
      ApplicationStringPool().Release(static_cast<std::u16string*>(value));
      break;
    case Storage::CellValue:
      ApplicationCellValuePool().Release(static_cast<CSheetCellValue*>(value));
      break;
    case Storage::HeapText:
      FreeWideText(static_cast<char16_t*>(value));
      break;
    case Storage::None:
      break;
  }
}

}  // namespace zorvik
