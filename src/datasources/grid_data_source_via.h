// The grid source of vibration-analysis records: records numbered by a position, whose columns
// are known measures mapped to values by the source's kind. Callers rely on this contract:
// - Nothing in the run-time fills its values and Open never opens it: every cursor operation
//   that asks for an open source answers false, so a read over it yields no record. Its
//   settings, column mapping, cursor and field reading are kept for the clients that store them.
// - Values live in array values (VARIANTs holding SAFEARRAYs of one or two dimensions of
//   numbers, or variants holding numbers), five single values and three short arrays.
// - GetFieldDouble of a column without a map entry logs a line and throws
//   std::invalid_argument; a value that cannot be read is 0; positions outside a short array
//   give the history gap value.
// Used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "datasources/grid_data_source.h"
#include "platform/com/variant.h"

namespace zorvik {

class CGridDataSourceVIA : public CGridDataSource {
 public:
  static const CRuntimeClass classCGridDataSourceVIA;
  static constexpr std::uint16_t kArchiveVersion = 3;
  static constexpr std::size_t kSettingTexts = 19;
  static constexpr int kMappedKind = 3;
  // The gap marker of history data: "no value".
  static constexpr double kGapValue = -1.5e+40;

  // The stream settings: read from a settings stream only, never copied.
  struct StreamSettings {
    std::int32_t number = 1;
    double value = 0;
    std::array<std::u16string, 6> texts;
    std::array<std::int32_t, 4> numbers = {1, 0, 0, 1};
    std::array<double, 7> values{};
  };

  CGridDataSourceVIA();
  ~CGridDataSourceVIA() override;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCGridDataSourceVIA; }
  void Serialize(CArchive& archive) override;
  // Kind 3: maps the columns to value indexes by name. Always false.
  bool Open() override;
  void Close() override;
  bool IsWriteLocked() override;
  bool Query(std::u16string_view filter) override;
  bool MoveFirst() override;
  bool MoveNext() override;
  bool MoveLast() override;
  // Position first + record, when it lies between first and last.
  bool MoveTo(std::int32_t record) override;
  // Leaves the buffer as it is.
  int GetRecordText(char16_t* buffer, int size) override;
  int GetRecordTextSize() override;
  void CopySettings(const CGridDataSource& other) override;
  void ReadSettings(CByteBuffer& settings) override;
  bool IsReadOnly() override;
  double GetFieldDouble(std::int32_t column) override;
  // Always time 0.
  FileTime& GetFieldTime(FileTime& time, std::int32_t column) override;
  bool SeekOldest() override;
  CGridDataSource* CopyFrom(const CGridDataSource& other) override;
  virtual bool MovePrevious();

  const std::u16string& GetSettingText(std::size_t index) const { return m_texts.at(index); }
  void SetSettingText(std::size_t index, std::u16string_view text) { m_texts.at(index).assign(text); }
  std::int32_t GetKind() const { return m_kind; }
  void SetKind(std::int32_t kind) { m_kind = kind; }
  std::int32_t GetFirst() const { return m_first; }
  std::int32_t GetLast() const { return m_last; }
  std::int32_t GetCurrent() const { return m_current; }
  void SetPositions(std::int32_t first, std::int32_t last, std::int32_t current);
  // The value indexes of the columns, from the first, as far as Open could map them.
  const std::vector<std::int32_t>& GetColumnMap() const { return m_columnMap; }
  const StreamSettings& GetStreamSettings() const { return m_stream; }

  // The values the source reads: value arrays A, B and C (0, 1, 2) take a copy of the given
  // value; single values S1 to S5 (0 to 4); short arrays D1 to D3 (0 to 2).
  void SetValueArray(std::size_t index, const VARIANT& value);
  const VARIANT& GetValueArray(std::size_t index) const { return m_arrays.at(index); }
  void SetSingleValue(std::size_t index, double value) { m_singles.at(index) = value; }
  void SetPositionScale(double step, double offset);
  void SetShortArray(std::size_t index, const std::array<double, 4>& values) { m_shortArrays.at(index) = values; }

 private:
  void ClearValueArrays();
  double PositionValue() const;
  // Kind 3's reading of value index `index`, also taken by kind 2.
  double ShortArrayValue(std::int32_t index) const;

  std::array<std::u16string, kSettingTexts> m_texts;
  std::int32_t m_kind = 0;
  std::int32_t m_first = -1;
  std::int32_t m_last = -1;
  std::int32_t m_current = 0;
  std::array<VARIANT, 3> m_arrays{};
  std::array<double, 5> m_singles{};
  double m_positionStep = 1.0;
  double m_positionOffset = 0.0;
  std::array<std::array<double, 4>, 3> m_shortArrays{};
  std::vector<std::int32_t> m_columnMap;
  StreamSettings m_stream;
};

// An element of an array value as a double: element p of a one-dimensional array, element
// (p, 0) of a two-dimensional one; single-precision widened, other numbers converted; 0 when
// it cannot be read.
double ReadArrayValue(const VARIANT& value, std::int32_t position);
// The upper bound of the only dimension, or of the second of a two-dimensional array; 0 for
// an empty value or one that is no array.
std::int32_t ArrayValueUpperBound(const VARIANT& value);

}  // namespace zorvik
