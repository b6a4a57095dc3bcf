/*
 * Implements the value's setters, comparison and copying around one rule: only a String value
 * holds a heap text, and that text belongs to it alone. The setters go through Reset, which frees
 * the text and clears the value words before the new value is stored; SetString departs from this
 * to reuse a buffer it already holds. Assign copies by calling the setter that matches the other
 * value's kind.
 */
#include "platform/db/db_value.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zorvik {

CDbValue::~CDbValue() { FreeText(); }

void CDbValue::FreeText() {
  std::free(m_text);
  m_text = nullptr;
  m_length = 0;
}

void CDbValue::Reset(DbValueKind kind) {
  FreeText();
  m_kind = kind;
  // The 64-bit member covers the whole union, so no bits of an earlier double or time remain
  // behind a 32-bit integer.
  m_value.time = 0;
}

bool CDbValue::operator==(const CDbValue& other) const {
  if (m_kind != other.m_kind) return false;
  switch (m_kind) {
    case DbValueKind::Boolean:
    case DbValueKind::Integer:
      return m_value.integer == other.m_value.integer;
    case DbValueKind::Double:
      // Plain floating-point comparison, so a NaN does not equal even itself.
      return m_value.real == other.m_value.real;
    case DbValueKind::String:
      return GetTextView() == other.GetTextView();
    case DbValueKind::Time:
      return CompareFileTime(FileTime{m_value.time}, FileTime{other.m_value.time}) == 0;
    case DbValueKind::Null:
      return true;
  }
  return false;
}

void CDbValue::SetNull() { Reset(DbValueKind::Null); }

void CDbValue::SetBool(std::int32_t b) {
  Reset(DbValueKind::Boolean);
  m_value.integer = b != 0 ? 1 : 0;
}

void CDbValue::SetInt(std::int32_t n) {
  Reset(DbValueKind::Integer);
  m_value.integer = n;
}

void CDbValue::SetDouble(double d) {
  Reset(DbValueKind::Double);
  m_value.real = d;
}

void CDbValue::SetTime(FileTime time) {
  Reset(DbValueKind::Time);
  m_value.time = time.ticks;
}

void CDbValue::SetString(const char16_t* text) {
  SetString(text ? std::u16string_view(text) : std::u16string_view());
}

void CDbValue::SetString(std::u16string_view text) {
  if (text.empty()) {
    Reset(DbValueKind::String);
    return;
  }
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), kMaxTextLength));
  // One more character for the terminator: "abc" takes 4 * 2 = 8 bytes.
  const std::size_t bytes = (static_cast<std::size_t>(length) + 1) * sizeof(char16_t);
  // A held buffer is grown in place; the new text may lie inside it, so it moves, not copies.
  char16_t* buffer = nullptr;
  if (m_kind == DbValueKind::String && m_text) {
    const bool inside = text.data() >= m_text && text.data() < m_text + m_length;
    // realloc may move or shrink the block the view points into, so the part is copied out first.
    // The nested call then sees a text outside the buffer and goes on to the realloc.
    if (inside) {
      const std::u16string copy(text.substr(0, static_cast<std::size_t>(length)));
      SetString(copy);
      return;
    }
    buffer = static_cast<char16_t*>(std::realloc(m_text, bytes));
    if (!buffer) return;  // the old text stays
    m_text = nullptr;
  } else {
    Reset(DbValueKind::String);
    buffer = static_cast<char16_t*>(std::malloc(bytes));
    // Without memory the value stays a String with no text.
    if (!buffer) return;
  }
  std::memset(buffer, 0, bytes);
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(length) * sizeof(char16_t));
  m_kind = DbValueKind::String;
  m_value.time = 0;
  m_text = buffer;
  m_length = length;
}

void CDbValue::Assign(const CDbValue& other) {
  if (this == &other) return;
  switch (other.m_kind) {
    case DbValueKind::Boolean:
      SetBool(other.m_value.integer);
      break;
    case DbValueKind::Integer:
      SetInt(other.m_value.integer);
      break;
    case DbValueKind::Double:
      SetDouble(other.m_value.real);
      break;
    case DbValueKind::Time:
      SetTime(FileTime{other.m_value.time});
      break;
    case DbValueKind::String:
      SetString(other.GetTextView());
      break;
    // Null ends up here.
    default:
      SetNull();
  }
}

}  // namespace zorvik
