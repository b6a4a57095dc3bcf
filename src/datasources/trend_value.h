// The values, sample rows and annotation records that trend data sources hand to trend
// controls and that the TCP server's trend replies carry. Callers rely on this contract:
// - A value is a kind (0 none, 1 double, 2 FILETIME count) and 8 raw bytes; its wire form is
//   11 bytes, little-endian: u16 0, u8 kind, the 8 bytes. A loaded value takes whatever kind
//   byte arrives, so it may carry a kind outside 0-2 (it then behaves as a time).
// - Arithmetic never leaves the defined range: a time scaled by a factor whose result does
//   not fit a signed 64-bit count saturates at that range's end, and a not-a-number result
//   gives 0.
// - A row's element access outside its size throws std::invalid_argument.
// - Values and rows are plain data: one owner thread at a time. The row pool is locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/byte_buffer.h"
#include "util/file_time.h"
#include "util/object_pool.h"
#include "util/wide_string_holder.h"

namespace zorvik {

class CTrendValue {
 public:
  enum Kind : std::uint8_t { kNone = 0, kDouble = 1, kTime = 2 };
  static constexpr std::size_t kWireSize = 11;

  CTrendValue() = default;
  static CTrendValue FromDouble(double value);
  static CTrendValue FromTime(FileTime time);
  static CTrendValue FromTicks(std::uint64_t ticks) { return FromTime(FileTime{ticks}); }

  // Any nonzero flag stores; loading returns false (the value unchanged) when the buffer
  // holds fewer than 11 bytes.
  bool Serialize(CByteBuffer& buffer, int bStoring);

  void Format(std::u16string& text) const;
  // Codes: 0 time of day, 1 date, 2 both, of the value's bytes taken as a local FILETIME.
  void FormatTime(std::u16string& text, int code) const;
  void FormatTimeOfDay(std::u16string& text) const { FormatTime(text, 0); }
  void FormatDate(std::u16string& text) const { FormatTime(text, 1); }
  static void FormatNonFinite(std::u16string& text, double value);

  CTrendValue Add(const CTrendValue& other) const;
  CTrendValue Subtract(const CTrendValue& other) const;
  CTrendValue Multiply(double factor) const;
  CTrendValue Divide(double divisor) const;
  CTrendValue Multiply(const CTrendValue& other) const;
  void AddSeconds(double seconds);

  std::uint8_t GetKind() const { return m_kind; }
  bool HasKind() const { return m_kind != kNone; }
  double GetDouble() const;
  FileTime GetTime() const { return FileTime{m_value}; }
  std::uint64_t GetRaw() const { return m_value; }
  void SetDouble(double value);
  void SetTime(FileTime time);
  void Clear() { *this = CTrendValue(); }

  // Kind and bytes alike.
  friend bool operator==(const CTrendValue&, const CTrendValue&) = default;

  std::uint64_t m_value = 0;
  std::uint8_t m_kind = kNone;

 private:
  CTrendValue Scaled(double factor, bool divide) const;
};

// -1, 0 or 1. A value of kind 0 is smaller than anything, another kind-0 value included.
int CompareTrendValues(const CTrendValue& a, const CTrendValue& b);

// The marker of "no value" in history data: a double of -1.5e+40.
const CTrendValue& TrendGapValue();

// One sample row: element 0 the time stamp, then one value per field.
class CTrendValueArray {
 public:
  int GetSize() const { return static_cast<int>(m_values.size()); }
  bool IsEmpty() const { return m_values.empty(); }
  // New elements are kind 0; storage is kept when the row shrinks.
  void SetSize(int size);
  // Throws std::invalid_argument outside 0..size-1.
  CTrendValue& ElementAt(int index);
  const CTrendValue& ElementAt(int index) const;
  CTrendValue& operator[](int index) { return ElementAt(index); }
  const CTrendValue& operator[](int index) const { return ElementAt(index); }
  void Add(const CTrendValue& value) { m_values.push_back(value); }
  void CopyValues(const CTrendValueArray& other);
  // The row's time: element 0, or a kind-0 value for an empty row.
  CTrendValue GetTime() const { return m_values.empty() ? CTrendValue() : m_values.front(); }

 private:
  std::vector<CTrendValue> m_values;
};

// Rows recycled by a trend data source: a released row keeps its storage.
using CTrendRowPool = CObjectPool<CTrendValueArray>;

// One trend annotation as a trend control receives it.
class CTrendPen {
 public:
  static constexpr int kStore = 1;

  CTrendPen() = default;
  virtual ~CTrendPen() = default;
  CTrendPen(const CTrendPen&) = default;
  CTrendPen& operator=(const CTrendPen&) = default;

  // Mode 1 stores, any other loads; loading returns false when the buffer ends early.
  virtual bool Serialize(CByteBuffer& buffer, int mode);

  std::int32_t m_nType = 0;
  std::int32_t m_nField = 0;
  std::int32_t m_nZ = 0;
  CTrendValue m_x1;
  CWideStringHolder<64> m_content;
  CWideStringHolder<64> m_details;
};

}  // namespace zorvik
