// CDbValue: the tagged value that travels between the run-time and the database library, one
// column of a row or one statement parameter. A String value owns its text, allocated from the
// C heap, zero-filled and terminated.
//
// Contract:
// - A new value is Null with every value word 0.
// - The setters free a held text first; SetString keeps at most kMaxTextLength characters.
// - Equality: same kind and equal value (texts case-sensitively, two missing texts equal, two
//   Nulls equal); a value of any other kind equals nothing.
// - Copying goes through Assign, so each copy owns its own text.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/file_time.h"

namespace zorvik {

enum class DbValueKind : std::uint8_t { Boolean = 0, Integer = 1, Double = 2, String = 3, Time = 5, Null = 6 };

class CDbValue {
 public:
  static constexpr std::int32_t kMaxTextLength = 65536;

  CDbValue() = default;
  CDbValue(const CDbValue& other) { Assign(other); }
  CDbValue& operator=(const CDbValue& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  // A moved-from value is Null.
  CDbValue(CDbValue&& other) noexcept { Take(other); }
  CDbValue& operator=(CDbValue&& other) noexcept {
    if (this != &other) {
      FreeText();
      Take(other);
    }
    return *this;
  }
  virtual ~CDbValue();

  virtual bool operator!=(const CDbValue& other) const { return !(*this == other); }
  virtual bool operator==(const CDbValue& other) const;

  void SetNull();
  void SetBool(std::int32_t b);
  void SetInt(std::int32_t n);
  void SetDouble(double d);
  void SetTime(FileTime time);
  // A null or empty text gives a String with no text and length 0.
  void SetString(const char16_t* text);
  void SetString(std::u16string_view text);
  void Assign(const CDbValue& other);

  DbValueKind GetKind() const { return m_kind; }
  std::int32_t GetInt() const { return m_value.integer; }  // Boolean and Integer
  double GetDouble() const { return m_value.real; }
  FileTime GetFileTime() const { return m_kind == DbValueKind::Time ? FileTime{m_value.time} : FileTime{}; }
  // Null for a String without text and for every other kind.
  const char16_t* GetText() const { return m_kind == DbValueKind::String ? m_text : nullptr; }
  std::int32_t GetTextLength() const { return m_kind == DbValueKind::String ? m_length : 0; }
  std::u16string_view GetTextView() const {
    return m_text ? std::u16string_view(m_text, static_cast<std::size_t>(m_length)) : std::u16string_view();
  }

 private:
  void FreeText();
  void Take(CDbValue& other) noexcept {
    m_kind = other.m_kind;
    m_value = other.m_value;
    m_text = other.m_text;
    m_length = other.m_length;
    other.m_kind = DbValueKind::Null;
    other.m_value.time = 0;
    other.m_text = nullptr;
    other.m_length = 0;
  }
  // Sets the kind and clears the value words, after freeing a held text.
  void Reset(DbValueKind kind);

  DbValueKind m_kind = DbValueKind::Null;
  union {
    std::uint64_t time;
    std::int32_t integer;
    double real;
  } m_value{};
  char16_t* m_text = nullptr;
  std::int32_t m_length = 0;
};

}  // namespace zorvik
