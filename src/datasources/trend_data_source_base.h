// The data behind one trend control: its fields (pens), a sample source of one of five kinds,
// a time window, the rows read for that window in time order, and an annotation source; rows
// and annotations go out one at a time through hooks that a subclass overrides. Callers rely
// on this contract:
// - The virtual operations keep their order: the remote trend service overrides the
//   destructor, OnRow, OnAnnotation, OnQueryComplete, OnWindowOverlap to SetQueryStatus,
//   CloseSources and IsQueryCancelled, and appends its own after SetConnectTagValue.
// - Every trend data source of the process shares two recursive locks: the data lock (sources,
//   rows, window queries) and the field lock (fields, window values, flags). Whenever both are
//   needed the data lock is taken first; nothing takes the data lock while it holds the field
//   lock. Hooks run with the data lock held. The flags other threads set (cancellation, field
//   changes) are atomic, so a running query sees them at its next check without a lock.
// - A text file's columns are numbered by the fields' names: a number outside 0-1023 is
//   refused with a log line and no column is made (a client's field name must not size the
//   source).
// - The annotation source's evaluated name goes through the text-file source's confinement to
//   the project folder, or the gateway's table-name check.
// - A type without a source class (4, or anything outside 0-5 but 0-3 and 5) leaves no source:
//   queries, fetches and SetupFields then do nothing and report false.
// - A row index outside its row throws std::invalid_argument; the operations never cause one
//   on valid data.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/grid_data_source.h"
#include "datasources/trend_value.h"
#include "platform/win/critical_section.h"
#include "util/runtime_class.h"

namespace zorvik {

// One field (pen) of a trend, implemented by the owner of the data source.
class CTrendField {
 public:
  virtual ~CTrendField() = default;
  // The field's name, which is also its source column name.
  virtual std::u16string& GetName(std::u16string& out) = 0;
  // The key text that annotations name the field by; may be empty.
  virtual std::u16string& GetKey(std::u16string& out) = 0;
  virtual bool IsActive() = 0;
};

// The switch [Objects] TrendControlConnectTagValue, shared by the whole process and rewritten by
// every data source built.
extern std::atomic<int> TrendControlConnectTagValue;

class CTrendDataSourceBase : public CObject {
 public:
  static const CRuntimeClass classCTrendDataSourceBase;
  using RowList = std::list<CTrendValueArray*>;
  using RowPosition = RowList::iterator;

  enum SourceType : std::int32_t {
    kTrendHistory = 0,
    kBatchHistory = 1,
    kTextFile = 2,
    kDatabase = 3,
    kNoSource = 4,
    kVibration = 5,
  };
  static constexpr std::uint16_t kArchiveVersion = 4;
  static constexpr std::int32_t kMaxTextFileColumn = 1023;
  static constexpr int kStatisticRows = 7;

  // The two process-wide locks, data before field.
  static CriticalSection& DataLock();
  static CriticalSection& FieldLock();

  CTrendDataSourceBase();
  CTrendDataSourceBase(const CTrendDataSourceBase&) = delete;
  CTrendDataSourceBase& operator=(const CTrendDataSourceBase&) = delete;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCTrendDataSourceBase; }
  ~CTrendDataSourceBase() override;
  // Archive loading that meets a cut-short stream or an unknown class throws CArchiveException
  // and leaves the sources as they were.
  void Serialize(CArchive& archive) override;
  void AssertValid() const override {}
  virtual void InitDefaults();
  virtual void DeleteSources();
  virtual void QuerySource(const CTrendValue& start, const CTrendValue& end, bool bExclusiveStart);
  virtual void FetchEdgeRows(const CTrendValue& start, const CTrendValue& end);
  virtual bool ReadRow(CTrendValueArray& row, bool bEdge);
  virtual bool FetchRows();
  virtual void InsertRow(CTrendValueArray* row);
  virtual void AddRow(const CTrendValueArray& values);
  virtual void EmitEdgeRow(const CTrendValueArray& row, bool bPrepend);
  virtual void AddHeadRow(CTrendValueArray* row);
  virtual void AddTailRow(CTrendValueArray* row);
  virtual void TrimRows();
  virtual bool SeekRow(const CTrendValue& time, bool bAfter);
  virtual bool GetFirstRowTime(CTrendValue& out);
  virtual bool GetLastRowTime(CTrendValue& out);
  virtual void DropRowsBefore(const CTrendValue& time, bool bInclusive);
  virtual void DropRowsAfter(const CTrendValue& time, bool bInclusive);
  virtual void ClearRows();
  virtual bool EmitNextRows(bool bPrepend);
  virtual void ShiftWindow(const CTrendValue& start, const CTrendValue& end);
  virtual void RemoveAllFields();
  virtual bool GetFieldsChanged();
  virtual bool IsWindowDeferred(const CTrendValue& start);
  virtual void Reserved1() {}
  virtual void SetTimeWindow(const CTrendValue& start, const CTrendValue& end);
  virtual void SetupAnnotationColumns();
  virtual CTrendValue& GetAnnotationValue(CTrendValue& out, int column, bool bTime);
  virtual bool ReadAnnotation(CTrendPen& record);
  virtual void RefreshAnnotations();
  virtual bool QueryAnnotations();
  virtual int GetFieldColumn(int index);
  virtual std::u16string& GetFieldName(std::u16string& out, int index);
  virtual void OnRow(const CTrendValueArray& row, bool bPrepend);
  virtual void OnAnnotation(const CTrendPen& record);
  virtual void Reserved2() {}
  virtual CGridDataSource* GetDataSource(bool bRecreate);
  virtual CGridDataSource* GetAnnotationSource(bool bRecreate);
  virtual void EnsureSourceOpen();
  virtual void OnQueryComplete();
  virtual void CancelQuery();
  virtual void Reset();
  virtual void OnWindowOverlap(const CTrendValue& start, const CTrendValue& end);
  virtual void ResetSamples();
  virtual void Refresh();
  virtual void BeginUpdate();
  virtual void EndUpdate(bool bApply);
  virtual void SetQueryStatus(int status);
  virtual void SetupFields();
  virtual void CloseSources();
  virtual bool IsQueryCancelled();
  virtual int IsSourceAggregated();
  virtual void SetType(int type);
  virtual int GetType();
  virtual void SetEdgeRows(bool on);
  virtual void SetTimeWindowMode(bool on);
  virtual void SetKeepSourcesOpen(bool on);
  virtual void SetTimeField(std::u16string_view field);
  virtual std::u16string& GetTimeField(std::u16string& out);
  virtual std::u16string& GetAnnotationSourceText(std::u16string& out);
  virtual void SetAnnotationSourceText(std::u16string_view text);
  virtual void SetNoTimeCriteria(bool on);
  virtual void SetText1(std::u16string_view text);
  virtual std::u16string& GetText1(std::u16string& out);
  virtual void SetText2(std::u16string_view text);
  virtual std::u16string& GetText2(std::u16string& out);
  virtual void SetText3(std::u16string_view text);
  virtual std::u16string& GetText3(std::u16string& out);
  virtual void CopyFrom(const CTrendDataSourceBase& other);
  virtual void AddField(CTrendField* field);
  virtual void SetNumericAxis(bool on);
  virtual void SetVersion(int version);
  virtual bool HasField(CTrendField* field);
  virtual void SetQueryCancelled(bool cancelled);
  virtual void SetText4(std::u16string text);
  virtual void SetTimeRange(const CTrendValue& start, const CTrendValue& end);
  virtual void SetDecimation(bool bOn, int nPoints);
  virtual bool IsValidDataSource(const CTrendDataSourceBase* source);
  virtual bool GetSourceStartTime(CTrendValue& out);
  virtual bool GetSourceEndTime(CTrendValue& out);
  virtual void SetConnectTagValue(bool on);

  // What owners and tests read; each under the lock its member belongs to.
  std::size_t GetRowCount();
  std::vector<CTrendValue> GetRowTimes();
  CTrendValue GetWindowStart();
  CTrendValue GetWindowEnd();
  int GetFieldCount();
  const std::map<std::u16string, std::int32_t>& GetKeyToField() const { return m_keyToField; }
  CGridDataSource* GetCurrentSource() const { return m_pSource; }
  CGridDataSource* GetCurrentAnnotationSource() const { return m_pAnnotationSource.get(); }
  const std::map<std::uint16_t, std::shared_ptr<CGridDataSource>>& GetSources() const { return m_sources; }
  bool GetTimeWindowMode() const { return m_bTimeWindow; }
  bool GetKeepSourcesOpen() const { return m_bKeepSourcesOpen; }
  int GetMaxRowsPerFetch() const { return m_nMaxRowsPerFetch; }
  void SetMaxRowsPerFetch(int rows) { m_nMaxRowsPerFetch = rows; }
  int GetMaxRowsKept() const { return m_nMaxRowsKept; }
  void SetMaxRowsKept(int rows) { m_nMaxRowsKept = rows; }
  int GetQueryTimeout() const { return m_nQueryTimeout; }
  int GetQueryStatus() const { return m_nQueryStatus; }
  bool IsInUpdate() const { return m_bInUpdate; }
  bool IsCancelled() const { return m_bCancelled; }
  bool IsForceFull() const { return m_bForceFull; }
  bool IsStartReached() const { return m_bStartReached; }
  bool GetDecimationOn() const { return m_bDecimation; }
  int GetDecimationPoints() const { return m_nDecimationPoints; }
  const std::u16string& GetText4() const { return m_strText4; }
  int GetVersion() const { return m_nVersion; }
  bool GetConnectTagValue() const { return m_bConnectTagValue; }
  CTrendValue GetPendingStart() const { return m_pendingStart; }
  CTrendValue GetPendingEnd() const { return m_pendingEnd; }

 protected:
  // The field list copied under the field lock.
  std::vector<CTrendField*> SnapshotFields();
  // Under the field lock, where the window values belong.
  void SetWindow(const CTrendValue& start, const CTrendValue& end);
  bool SourceIsOpen();
  bool AggregatesInSoftware();
  // Puts the row into the list before `before`, on a node of a removed row when there is one.
  RowPosition PlaceRow(RowPosition before, CTrendValueArray* row);
  void RemoveRow(RowPosition position);
  // Removes the end row and, when whole groups are held, the rows of its time.
  void RemoveEndRow(bool tail);
  // Removes end rows while they lie beyond the time: after it at the tail, before it at the head.
  void DropEndRows(bool tail, const CTrendValue& time, bool bInclusive);
  // The time of the source's oldest or newest record.
  bool ReadSourceEndTime(bool newest, CTrendValue& out);
  bool IsQueryTimedOut();
  std::int64_t IntervalMilliseconds() const;
  int SourceDecimation(bool on);
  // The window end in the filter's time scale: local for a text file.
  CTrendValue FilterTime(const CTrendValue& time);
  std::u16string ColumnText(const std::u16string& name) const;
  void CloseInterval();
  void AggregateRow(const CTrendValueArray* row);
  static bool IsMissing(const CTrendValue& value);

  std::int32_t m_nType = kTextFile;
  std::u16string m_strTimeField;
  std::u16string m_strText1;
  std::u16string m_strText2;
  CGridDataSource* m_pSource = nullptr;
  std::map<std::uint16_t, std::shared_ptr<CGridDataSource>> m_sources;
  bool m_bEdgeRows = true;
  std::u16string m_strText3 = u"1024";
  int m_nMaxRowsPerFetch = 16384;
  bool m_bTimeWindow = true;
  int m_nQueryTimeout = 120;
  std::int64_t m_queryStarted = 0;
  bool m_bNoTimeCriteria = false;
  bool m_bKeepSourcesOpen = true;
  std::u16string m_strAnnotationSource;
  int m_nNoSourceAggregation = 0;
  std::vector<CTrendField*> m_fields;
  CTrendValue m_windowStart;
  CTrendValue m_windowEnd;
  bool m_bNumericAxis = false;
  std::u16string m_strText4;
  std::atomic<bool> m_bQueryCancelled{false};
  int m_nQueryStatus = 0;
  std::atomic<bool> m_bInUpdate{false};
  bool m_bConnectTagValue = false;
  std::atomic<bool> m_bCancelled{false};
  CTrendValue m_queryStart;
  CTrendValue m_queryEnd;
  int m_nVersion = 0;
  std::unique_ptr<CGridDataSource> m_pAnnotationSource;
  bool m_bDecimation = true;
  int m_nDecimationPoints = 2048;
  CTrendRowPool m_rowPool{10};
  RowList m_rows;
  // Nodes of removed rows, kept for the next rows: a window refill then allocates no nodes.
  RowList m_spareRowNodes;
  RowPosition m_posCursor;
  RowPosition m_posLastAdded;
  bool m_bLastAddedAtTail = false;
  bool m_bLimit = false;
  CTrendValue m_limit;
  bool m_bEdgeBefore = false;
  bool m_bEdgeAfter = false;
  CTrendValueArray m_edgeBefore;
  CTrendValueArray m_edgeAfter;
  bool m_bSourceHasMore = false;
  CTrendValue m_pendingStart;
  CTrendValue m_pendingEnd;
  CTrendValue m_endLimit;
  CTrendValue m_nextFetch;
  std::atomic<bool> m_bFieldsChanged{false};
  std::atomic<bool> m_bForceFull{false};
  bool m_bStartReached = false;
  std::atomic<bool> m_bWindowChanged{false};
  std::map<std::u16string, std::int32_t> m_keyToField;
  CTrendValue m_decimationInterval;
  CTrendValueArray m_first, m_last, m_max, m_min, m_mean, m_meanSquares, m_count, m_unit;
  CTrendValue m_intervalEnd;
  double m_dSamples = 0;
  int m_nSourceDecimation = 0;
  std::vector<std::int32_t> m_meanMode;
  int m_nMaxRowsKept = 114688;
};

}  // namespace zorvik
