// The grid source whose records are the rows of a database table, read and edited through
// the database gateway (gateway_bindings.h). Callers rely on this contract:
// - Records are the selected rows; a record text holds each column's display text followed by
//   the separator character. Columns of types 9-11 are UTC in the table and local time in
//   record texts (unless the source's zone is "UTC").
// - Edits are refused while read-only; an update that changes nothing is not sent. A row is
//   updated and deleted through the gateway, which finds it by the engine's row identity.
// - Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datasources/gateway_bindings.h"
#include "datasources/grid_data_source.h"

namespace zorvik {

class CGridDataSourceDatabase : public CGridDataSource {
 public:
  static const CRuntimeClass classCGridDataSourceDatabase;
  static constexpr std::int32_t kRecordLimit = 1024;
  static constexpr std::uint64_t kOneDay = 864000000000ULL;

  CGridDataSourceDatabase();
  ~CGridDataSourceDatabase() override;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCGridDataSourceDatabase; }
  void Serialize(CArchive& archive) override;
  bool Open() override;
  bool IsOpen() override { return m_handle != 0; }
  void Close() override;
  bool IsWriteLocked() override { return m_readOnly != 0; }
  bool CanEditRecords() override { return true; }
  bool Query(std::u16string_view filter) override;
  bool MoveFirst() override;
  bool MoveNext() override;
  bool MoveTo(std::int32_t record) override;
  int GetRecordText(char16_t* buffer, int size) override;
  int GetRecordTextSize() override;
  std::int32_t GetFieldQuality(std::int32_t record, std::int32_t column) override;
  void CopySettings(const CGridDataSource& other) override;
  bool AddRecord(std::u16string_view record) override;
  bool DeleteRecord() override;
  bool UpdateRecord(std::u16string_view record) override;
  void ReadSettings(CByteBuffer& settings) override;
  void ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) override;
  int GetRecordLimit() override { return kRecordLimit; }
  bool LoadRecordText() override;
  double GetFieldDouble(std::int32_t column) override;
  FileTime& GetFieldTime(FileTime& time, std::int32_t column) override;
  bool SeekAfter(std::int32_t column, std::u16string_view value, bool inclusive) override;
  bool SeekBefore(std::int32_t column, std::u16string_view value, bool inclusive) override;
  bool IsOptionCleared() override { return m_option == 0; }
  bool IsDatabaseSource() override { return true; }
  CGridDataSource* CopyFrom(const CGridDataSource& other) override;
  int SetDecimation(std::int32_t decimation) override;

  virtual std::int32_t GetQueryStatus() { return m_queryStatus; }
  virtual void SetTableName(std::u16string_view table);
  virtual bool SetRowFromText(std::u16string_view record, std::vector<GatewayValue>& row);

  const GatewayConnectionSettings& GetConnectionSettings() const { return m_settings; }
  GatewayConnectionSettings& ConnectionSettings() { return m_settings; }
  std::int32_t GetReadOnly() const { return m_readOnly; }
  void SetReadOnly(std::int32_t readOnly) { m_readOnly = readOnly; }
  std::int32_t GetOption() const { return m_option; }
  void SetOption(std::int32_t option) { m_option = option; }
  void SetTrendSource(std::int32_t trendSource) { m_trendSource = trendSource; }

 private:
  bool Seek(std::int32_t column, std::u16string_view value, bool inclusive, bool after);
  bool ConvertsZone(std::int32_t column) const;
  void CheckColumn(std::int32_t column) const;
  // Each record with the use-default-table flag takes the table of the defaults' record of
  // `rank`, or of the first when `sameRank` is false.
  void ApplyDefaultTables(bool sameRank);

  GatewayConnectionSettings m_settings;
  std::int32_t m_readOnly = 0;
  std::int32_t m_option = 2;
  std::vector<GatewayValue> m_currentRow;
  std::vector<GatewayValue> m_editRow;
  std::vector<GatewayValue> m_changedValues;
  std::vector<GatewayValue> m_addRow;
  std::vector<std::int32_t> m_changedColumns;
  std::vector<std::int32_t> m_columnKinds;
  GatewayHandle m_handle = 0;
  std::int32_t m_trendSource = 0;
  std::int32_t m_lastFetch = 0;
  std::int32_t m_queryStatus = 0;
};

}  // namespace zorvik
