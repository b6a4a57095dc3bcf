// The base of every source of grid rows (text files, databases, trend history, vibration
// records). Callers rely on this contract:
// - The virtual operations keep their order; subclasses override them and append their own
//   after SetDecimation. The base answers below are those every subclass keeps unless it
//   says otherwise: a plain CGridDataSource is an open, empty source.
// - The current record is one text whose fields are cut at the separator character; a field
//   beyond the record's is empty.
// - A source owns its columns. It is used by one thread at a time (its owner's request).
// - Every class of the family is created by class name through its run-time class record
//   (schema 0), as archives name them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/byte_buffer.h"
#include "util/file_time.h"
#include "util/runtime_class.h"
#include "util/text_tokenizer.h"
#include "util/time_zone_info.h"

namespace zorvik {

// The value kinds of a grid column. Codes without a name here read as text.
enum GridColumnType : std::int32_t {
  kGridColumnText = 1,
  kGridColumnReal = 2,
  kGridColumnInteger = 3,
  kGridColumnInteger4 = 4,
  kGridColumnInteger5 = 5,
  kGridColumnTime = 6,
  kGridColumnDate = 7,
  kGridColumnDateTime = 8,
  // The kinds whose texts a database source converts between UTC and local time.
  kGridColumnUtcTime = 9,
  kGridColumnUtcDate = 10,
  kGridColumnUtcDateTime = 11,
};

class CGridColumn {
 public:
  CGridColumn(std::u16string name, std::int32_t type) : m_name(std::move(name)), m_type(type) {}
  virtual ~CGridColumn() = default;

  std::u16string m_name;
  std::int32_t m_type = kGridColumnText;
};

class CGridDataSource : public CObject {
 public:
  static const CRuntimeClass classCGridDataSource;
  static constexpr std::uint16_t kNoSeparator = 0xFFFF;
  static constexpr std::int32_t kQualityGood = 192;
  static constexpr std::int32_t kQualityBad = 0;

  CGridDataSource();
  ~CGridDataSource() override;
  CGridDataSource(const CGridDataSource&) = delete;
  CGridDataSource& operator=(const CGridDataSource&) = delete;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCGridDataSource; }
  void Serialize(CArchive& archive) override;
  void AssertValid() const override;

  virtual bool Open();
  // Called after the last row of a read.
  virtual void EndRead();
  virtual bool IsOpen();
  virtual void Close();
  virtual void AddColumn(std::u16string_view name, std::int32_t type);
  // The first column of that name, in any letter case; nothing when none has it.
  virtual void RemoveColumn(std::u16string_view name);
  virtual void RemoveAllColumns();
  virtual bool IsWriteLocked();
  virtual bool CanEditRecords();
  virtual int ReservedSlot13();
  virtual bool IsAggregated();
  // Keeps the filter text.
  virtual bool Query(std::u16string_view filter);
  virtual bool MoveFirst();
  virtual bool MoveNext();
  virtual bool MoveLast();
  // Record numbers count from 1.
  virtual bool MoveTo(std::int32_t record);
  // The current record into buffer, which holds size + 1 characters; the characters written.
  virtual int GetRecordText(char16_t* buffer, int size);
  virtual int GetRecordTextSize();
  virtual std::int32_t GetFieldQuality(std::int32_t record, std::int32_t column);
  virtual void ReservedSlot23();
  // The settings of another source of the same class.
  virtual void CopySettings(const CGridDataSource& other);
  virtual bool AddRecord(std::u16string_view record);
  // The current record.
  virtual bool DeleteRecord();
  virtual bool UpdateRecord(std::u16string_view record);
  virtual int ReservedSlot28();
  // The binary settings, read from the buffer's cursor.
  virtual void ReadSettings(CByteBuffer& settings);
  // The settings as tokens: a non-empty text starts the tokenizer on it, an empty one reads
  // on from where the caller's request stands.
  virtual void ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer);
  virtual bool IsReadOnly();
  virtual int GetValuePair(std::int32_t& first, std::int32_t& second);
  virtual void SetFirstValuePair(std::int32_t first, std::int32_t second);
  virtual void ReservedSlot34();
  // -1: no limit.
  virtual int GetRecordLimit();
  virtual int ReservedSlot36();
  virtual int ReservedSlot37();
  // Builds the record text for a source that keeps its current row elsewhere.
  virtual bool LoadRecordText();
  virtual bool ReservedSlot39();
  // The field read as a double; 0 when it does not begin with a number.
  virtual double GetFieldDouble(std::int32_t column);
  // The field as a date and time text of the source's zone, in UTC; 0 when it is not one.
  virtual FileTime& GetFieldTime(FileTime& time, std::int32_t column);
  virtual std::u16string& GetFieldText(std::u16string& text, std::int32_t column);
  virtual bool SeekAfter(std::int32_t column, std::u16string_view value, bool inclusive);
  virtual bool SeekBefore(std::int32_t column, std::u16string_view value, bool inclusive);
  virtual bool SeekOldest();
  virtual bool SeekNewest();
  virtual void SetFlag();
  virtual int GetFlag();
  virtual bool IsOptionCleared();
  virtual bool IsDatabaseSource();
  virtual void SetSortOrder(std::int32_t column, bool ascending);
  // Appends the other's columns to this source's and takes its filter, separator set,
  // context and flag; not the separator character, zone, open state or record.
  virtual CGridDataSource* CopyFrom(const CGridDataSource& other);
  virtual int SetDecimation(std::int32_t decimation);

  std::uint16_t GetSeparatorChar() const { return m_separatorChar; }
  void SetSeparatorChar(std::uint16_t separator) { m_separatorChar = separator; }
  std::int32_t GetSortCount() const { return m_sortCount; }
  const std::u16string& GetFilterText() const { return m_filterText; }
  std::size_t GetColumnCount() const { return m_columns.size(); }
  const CGridColumn& GetColumn(std::size_t index) const { return *m_columns[index]; }
  const std::u16string& GetSeparatorSet() const { return m_separatorSet; }
  std::int32_t GetLastFileErrorCause() const { return m_fileErrorCause; }
  std::int32_t GetLastFileErrorCode() const { return m_fileErrorCode; }
  const std::u16string& GetCurrentRecordText() const { return m_recordText; }
  void SetCurrentRecordText(std::u16string_view record) { m_recordText.assign(record); }
  const std::u16string& GetContextText() const { return m_contextText; }
  void SetContextText(std::u16string_view context) { m_contextText.assign(context); }
  const CTimeZoneInfo& GetTimeZone() const { return m_timeZone; }
  std::int32_t GetSortColumn() const { return m_sortColumn; }
  bool GetSortAscending() const { return m_sortAscending; }

 protected:
  std::uint16_t m_separatorChar = kNoSeparator;
  // -1: unsorted.
  std::int32_t m_sortCount = -1;
  std::u16string m_filterText;
  std::vector<std::unique_ptr<CGridColumn>> m_columns;
  // The characters that separate fields in a source's raw lines.
  std::u16string m_separatorSet;
  bool m_open = false;
  std::int32_t m_fileErrorCause = 0;
  std::int32_t m_fileErrorCode = 0;
  std::int32_t m_firstValue = 0;
  std::int32_t m_secondValue = 0;
  std::u16string m_recordText;
  std::int32_t m_flag = 0;
  std::u16string m_contextText;
  CTimeZoneInfo m_timeZone;
  std::int32_t m_sortColumn = 0;
  bool m_sortAscending = true;
};

}  // namespace zorvik
