// The grid source over one trend group's history between two times: a column of time stamps
// and one column per tag. Callers rely on this contract:
// - Where the records come from follows the group's storage format (TRGetGroupFormat): the
//   trend engine's reads (trend_engine_reads.h) or, with [Trend] UseHstMgt, the day files
//   directly through CHistoryFileSource (format 0); the database gateway over the table the
//   trend task fills (format 1); the external historian through the gateway (format 3). Group 0
//   stands for tags that are not trended: one record of their current values.
// - Range texts are read with CVGetLocalFileTimeFromStr and stand on the same time scale as
//   the history's records; "now" is the process clock's.
// - Every record of a range is delivered, its last one included.
// - A batch text must evaluate to a plain name in the history folder (no separator, no
//   ".."); another fails the query with a log line. A group without a worksheet fails the
//   open. Bad input of any kind fails with FALSE, an empty cursor and a log line.
// - Times handed out have bits 4 to 7 of their low word cleared, except a current-value time
//   read for the trend control, which keeps bit 4 as its mark.
// - Used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/gateway_bindings.h"
#include "datasources/grid_data_source.h"
#include "trends/history/history_file_source.h"
#include "trends/history/trend_engine_reads.h"
#include "util/tag_address_key.h"

namespace zorvik {

// Makes the class known by its name ("CGridDataSourceTrend"), once; what the program wires up
// at start-up, so that the class is linked in although nothing else names it.
void InstallTrendGridSource();

// Sample records of the trend engine: a time and a block of values each.
class CTrendSampleArray {
 public:
  explicit CTrendSampleArray(int records);

  // Gives every record a fresh block of values + 1 doubles.
  void Allocate(int values);
  void Clear();
  // 0.0 for an index beyond the number of values or a record outside the array.
  double GetValue(int record, int index) const;
  void SetValue(int record, int index, double value);
  int GetSize() const { return static_cast<int>(m_records.size()); }
  int GetValueCount() const { return m_valueCount; }
  TrendSampleRecord* GetData() { return m_records.data(); }
  TrendSampleRecord& operator[](int record) { return m_records[static_cast<std::size_t>(record)]; }
  const TrendSampleRecord& operator[](int record) const { return m_records[static_cast<std::size_t>(record)]; }

 private:
  std::vector<TrendSampleRecord> m_records;
  std::vector<double> m_values;
  int m_valueCount = 0;
};

class CGridDataSourceTrend : public CGridDataSource {
 public:
  static const CRuntimeClass classCGridDataSourceTrend;
  static constexpr int kSampleRecords = 128;
  static constexpr int kRecordLimit = 1024;
  static constexpr int kFormatUnknown = -1;
  static constexpr int kFormatEngine = 0;
  static constexpr int kFormatDatabase = 1;
  static constexpr int kFormatHistorian = 3;
  // Current values count as "now" when the range ends at most this long before it.
  static constexpr std::uint64_t kCurrentWindowTicks = 1500ULL * 10000ULL;

  CGridDataSourceTrend();
  ~CGridDataSourceTrend() override;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCGridDataSourceTrend; }
  bool Open() override;
  void Close() override;
  void AddColumn(std::u16string_view name, std::int32_t type) override;
  bool IsAggregated() override { return m_bHistorianGroup; }
  bool Query(std::u16string_view filter) override;
  bool MoveFirst() override;
  bool MoveNext() override;
  bool MoveTo(std::int32_t position) override;
  int GetRecordText(char16_t* buffer, int size) override;
  int GetRecordTextSize() override;
  std::int32_t GetFieldQuality(std::int32_t record, std::int32_t column) override;
  void ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) override;
  int GetRecordLimit() override { return kRecordLimit; }
  double GetFieldDouble(std::int32_t column) override;
  FileTime& GetFieldTime(FileTime& time, std::int32_t column) override;
  bool SeekAfter(std::int32_t column, std::u16string_view value, bool flag) override;
  bool SeekBefore(std::int32_t column, std::u16string_view value, bool flag) override;
  bool SeekOldest() override;
  bool SeekNewest() override;
  bool IsOptionCleared() override { return m_dbConfig.options[1] == 0; }
  bool IsDatabaseSource() override { return m_bDatabaseGroup; }
  CGridDataSource* CopyFrom(const CGridDataSource& other) override;
  int SetDecimation(std::int32_t decimation) override;

  // The process-wide name of the time-stamp column ([TREND] Time_Stamp, read once).
  static const std::u16string& TimeStampColumnName();

  const std::u16string& GetGroupText() const { return m_strGroup; }
  void SetGroupText(std::u16string_view text) { m_strGroup = text; }
  const std::u16string& GetStartDateText() const { return m_strStartDate; }
  void SetStartDateText(std::u16string_view text) { m_strStartDate = text; }
  const std::u16string& GetStartTimeText() const { return m_strStartTime; }
  void SetStartTimeText(std::u16string_view text) { m_strStartTime = text; }
  const std::u16string& GetEndDateText() const { return m_strEndDate; }
  void SetEndDateText(std::u16string_view text) { m_strEndDate = text; }
  const std::u16string& GetEndTimeText() const { return m_strEndTime; }
  void SetEndTimeText(std::u16string_view text) { m_strEndTime = text; }
  const std::u16string& GetBatchText() const { return m_strBatch; }
  void SetBatchText(std::u16string_view text) { m_strBatch = text; }

  // Set directly by the trend data source.
  bool m_bTrendHistory = true;
  bool m_bTrendControl = false;
  bool m_bExclusiveStart = false;

  // What the tests read.
  int GetGroupFormat() const { return m_nGroupFormat; }
  bool UsesHistoryFiles() const { return m_nUseHistoryFiles; }
  bool IsCurrentValues() const { return m_bCurrentValues; }
  const TrendTagIndex& GetTagIndex() const { return m_tagIndex; }
  const CHistoryFileSource& GetHistoryFiles() const { return m_historyFiles; }
  int GetCurrentIndex() const { return m_nCurrent; }
  int GetFirstIndex() const { return m_nFirst; }
  int GetLastIndex() const { return m_nLast; }

 private:
  bool IsGatewayGroup() const { return m_bDatabaseGroup || m_bHistorianGroup; }
  bool ReadsGateway() const { return IsGatewayGroup() && !m_bCurrentValues; }
  int GroupNumber() const;
  std::u16string EvaluateBatch() const;
  bool UsesDayFiles();
  bool OpenGateway(int group);
  bool PrepareTags(int group, FileTime start, FileTime end);
  // The engine's read for the group's history or batch.
  bool ReadRegisters(int group, FileTime start, FileTime end, int capacity, bool seek, int& count);
  bool ReadCurrentValues(FileTime start, FileTime end, bool mark);
  bool QueryGateway(const std::vector<GatewayCriterion>& criteria, std::int32_t limit);
  bool Seek(std::int32_t column, std::u16string_view value, bool flag, bool after);
  bool SeekGateway(FileTime time, bool after);
  bool SeekEngine(int group, FileTime time, bool flag, bool after);
  bool SeekEnd(bool newest);
  bool FailQuery(std::u16string_view reason);
  void ResetCursor();
  // The day-file column of a name, kept per day file read.
  int DayFileColumn(std::int32_t column);
  void MapDayFileColumns();
  bool DayFileColumnsMapped() const {
    return m_dayFileColumnsDay == m_historyFiles.CurrentDay() && m_dayFileColumns.size() == m_columns.size();
  }
  int MappedDayFileColumn(std::int32_t column) const {
    return column > 0 && static_cast<std::size_t>(column) < m_dayFileColumns.size()
               ? m_dayFileColumns[static_cast<std::size_t>(column)]
               : -1;
  }
  // The current record's value of a column, by the columns as mapped; 0 for a name the file lacks.
  double DayFileValue(std::int32_t column) const {
    const int at = MappedDayFileColumn(column);
    return at >= 0 && static_cast<std::size_t>(at) < m_dayFileValues.size() ? m_dayFileValues[static_cast<std::size_t>(at)] : 0;
  }
  // Points the cursor at the group's day files and queries them.
  bool QueryDayFiles(int group, FileTime start, FileTime end, int flags);
  // Takes the current day-file record (its time and values), mapping the columns for a new file.
  void TakeDayFileRecord();
  // GetFieldDouble of the gateway, the engine's samples, and day files whose columns are to map.
  // Kept out of line so that the day files' path stays a leaf without a stack frame.
  [[gnu::noinline]] double FieldDoubleOfOtherReads(std::int32_t column);
  std::u16string ColumnName(std::int32_t column) const;

  TrendTagIndex m_tagIndex;
  std::vector<TagAddressKey> m_tagKeys;
  CTrendSampleArray m_samples{kSampleRecords};
  bool m_nUseHistoryFiles = false;
  bool m_bEngineRead = false;
  int m_nGroupFormat = kFormatUnknown;
  CHistoryFileSource m_historyFiles;
  GatewayHandle m_hGateway = 0;
  bool m_bDatabaseGroup = false;
  GatewayDatabaseConfig m_dbConfig;
  bool m_bCurrentValues = false;
  std::vector<GatewayValue> m_gatewayValues;
  std::u16string m_strBatch;
  std::u16string m_strBatchValue;
  std::u16string m_strGroup;
  std::u16string m_strStartDate;
  std::u16string m_strStartTime;
  std::u16string m_strEndDate;
  std::u16string m_strEndTime;
  FileTime m_lastCurrent;
  FileTime m_minTime;
  bool m_bHistorianGroup = false;
  int m_nCurrent = 0;
  int m_nFirst = 0;
  int m_nLast = 0;
  // The last query or seek read the day files: the cursor is theirs.
  bool m_dayFilesRead = false;
  std::vector<int> m_dayFileColumns;
  // The current day-file record, taken again after every move of the cursor.
  std::span<const double> m_dayFileValues;
  FileTime m_dayFileTime;
  std::int64_t m_dayFileColumnsDay = -1;
};

}  // namespace zorvik
