/*
 * Keeps the sample rows of a trend in a list ordered by time, along with its fields, its window
 * and one grid source per source type. GetDataSource picks the source of the current type,
 * SetupFields gives it a time column and the field columns and opens it, and AddRow sorts rows in
 * and trims the far end when there are too many. Two locks shared by all trend sources guard this
 * state; where both are needed, the data lock is taken before the field lock. Serialize and
 * CopyFrom carry settings and sources, not rows or fields.
 */
#include "datasources/trend_data_source_base.h"

#include <algorithm>
#include <mutex>

#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "datasources/grid_data_source_trend.h"
#include "datasources/grid_data_source_via.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/expr/expression_engine.h"
#include "util/archive.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// One value for the whole process: constructing any trend source reads the setting again and
// overwrites it.
std::atomic<int> TrendControlConnectTagValue{1};

const CRuntimeClass CTrendDataSourceBase::classCTrendDataSourceBase{"CTrendDataSourceBase", 0,
                                                                    &CreateRuntimeObject<CTrendDataSourceBase>};
namespace {
const RuntimeClassRegistration g_registration(CTrendDataSourceBase::classCTrendDataSourceBase);

// Counts the characters without the terminator, so the buffer is one longer.
constexpr std::size_t kMaxAnnotationSourceName = 2048;

// A type outside the list gives null, which callers treat as having no source. The two history
// types share a class and differ in m_bTrendHistory.
std::unique_ptr<CGridDataSource> MakeSampleSource(std::int32_t type) {
  switch (type) {
    case CTrendDataSourceBase::kTrendHistory:
    case CTrendDataSourceBase::kBatchHistory: {
      auto source = std::make_unique<CGridDataSourceTrend>();
      source->m_bTrendControl = true;
      source->m_bTrendHistory = type == CTrendDataSourceBase::kTrendHistory;
      return source;
    }
    case CTrendDataSourceBase::kTextFile: {
      auto source = std::make_unique<CGridDataSourceTextFile>();
      source->SetReadOnly(1);
      return source;
    }
    case CTrendDataSourceBase::kDatabase: {
      auto source = std::make_unique<CGridDataSourceDatabase>();
      source->SetTrendSource(1);
      return source;
    }
    case CTrendDataSourceBase::kVibration:
      return std::make_unique<CGridDataSourceVIA>();
    default:
      return nullptr;
  }
}

// A source's CopyFrom leaves out the separator character, without which no field of a record
// can be read.
void CopySampleSettings(CGridDataSource& copy, const CGridDataSource* sample) {
  // Without a sample source the copy keeps the settings it was constructed with.
  if (sample == nullptr) return;
  copy.CopyFrom(*sample);
  copy.SetSeparatorChar(sample->GetSeparatorChar());
}

}  // namespace

// One lock serves all trend sources, so a long operation in one holds up the others. It must allow
// the same thread in again: InsertRow holds it while AddTailRow and TrimRows take it once more.
CriticalSection& CTrendDataSourceBase::DataLock() {
  static CriticalSection lock;
  return lock;
}

// May be taken while the data lock is held, but not the other way round: a thread that held this
// one and waited for the data lock could deadlock with Reset or CloseSources.
CriticalSection& CTrendDataSourceBase::FieldLock() {
  static CriticalSection lock;
  return lock;
}

// The end of the list stands for no position. The initialisers read m_rows, so the class must
// declare it ahead of both positions.
CTrendDataSourceBase::CTrendDataSourceBase() : m_posCursor(m_rows.end()), m_posLastAdded(m_rows.end()) {
  CTrendDataSourceBase::InitDefaults();
}

CTrendDataSourceBase::~CTrendDataSourceBase() {
  // No other thread may still be inside a field operation of this source.
  { std::lock_guard field(FieldLock()); }
  std::lock_guard data(DataLock());
  m_pAnnotationSource.reset();
  DeleteSources();
  // The list holds plain pointers to pool rows, so clearing it alone would not give the rows back.
  for (CTrendValueArray* row : m_rows) m_rowPool.Release(row);
  m_rows.clear();
}

void CTrendDataSourceBase::InitDefaults() {
  m_nType = kTextFile;
  m_strTimeField.clear();
  m_strText1.clear();
  m_strText2.clear();
  m_bEdgeRows = true;
  m_strText3 = u"1024";
  m_nMaxRowsPerFetch = 16384;
  m_bTimeWindow = true;
  m_bNoTimeCriteria = false;
  m_bKeepSourcesOpen = true;
  m_strAnnotationSource.clear();
  m_nNoSourceAggregation = 0;
  m_bNumericAxis = false;
  m_bDecimation = true;
  m_nDecimationPoints = 2048;
  // Seven full fetches, 114688 rows, before TrimRows starts to drop any.
  m_nMaxRowsKept = 7 * 16384;
  TrendControlConnectTagValue = APGetInt(u"Objects", u"TrendControlConnectTagValue", 1);
  m_nQueryTimeout = APGetInt(u"Trend", u"QueryTimeout", 120);
}

// The map entries stay, emptied, and GetDataSource fills them again on demand. m_pSource points
// into them and has to be cleared together with them. The annotation source is left alone.
void CTrendDataSourceBase::DeleteSources() {
  std::lock_guard data(DataLock());
  for (auto& entry : m_sources) entry.second.reset();
  m_pSource = nullptr;
}

// --- Sources --------------------------------------------------------------------------------

CGridDataSource* CTrendDataSourceBase::GetDataSource(bool bRecreate) {
  // Despite its name, bRecreate does not replace a source that exists: it looks the entry up again
  // by the current type, which SetType needs after a change. A new source is made when the entry
  // is empty.
  std::lock_guard data(DataLock());
  if (m_pSource != nullptr && !bRecreate) return m_pSource;
  const auto key = static_cast<std::uint16_t>(m_nType);
  std::shared_ptr<CGridDataSource>& entry = m_sources[key];
  // An entry emptied by DeleteSources is made again, as a missing one is.
  if (!entry) entry = MakeSampleSource(m_nType);
  m_pSource = entry.get();
  return m_pSource;
}

CGridDataSource* CTrendDataSourceBase::GetAnnotationSource(bool bRecreate) {
  std::lock_guard data(DataLock());
  if (m_pAnnotationSource && !bRecreate) return m_pAnnotationSource.get();
  // The old source goes first, so a type without annotations or a text that does not evaluate
  // leaves none behind.
  m_pAnnotationSource.reset();
  if (m_nType != kTextFile && m_nType != kDatabase) return nullptr;
  char16_t name[kMaxAnnotationSourceName + 1] = {};
  // The text is an expression, and its result is the file or table name. A result of 0 means that
  // it could not be evaluated.
  if (CVExecuteString(m_strAnnotationSource.c_str(), name, static_cast<int>(kMaxAnnotationSourceName + 1)) == 0) {
    LogLine(LogLevel::Error,
            u"Trend data source: the annotation source \"" + m_strAnnotationSource + u"\" does not evaluate");
    return nullptr;
  }
  CGridDataSource* sample = GetDataSource(false);
  if (m_nType == kTextFile) {
    auto source = std::make_unique<CGridDataSourceTextFile>();
    CopySampleSettings(*source, sample);
    // Set after the copy, so that neither the read-only mode nor the file name is left to the
    // settings of the sample source.
    source->SetReadOnly(1);
    source->SetFileName(name);
    m_pAnnotationSource = std::move(source);
  } else {
    auto source = std::make_unique<CGridDataSourceDatabase>();
    CopySampleSettings(*source, sample);
    source->SetTableName(name);
    m_pAnnotationSource = std::move(source);
  }
  return m_pAnnotationSource.get();
}

// SetupFields returns early when there are no fields, so the source can still be closed after this
// call.
void CTrendDataSourceBase::EnsureSourceOpen() {
  std::lock_guard data(DataLock());
  if (!SourceIsOpen()) SetupFields();
}

bool CTrendDataSourceBase::SourceIsOpen() { return m_pSource != nullptr && m_pSource->IsOpen(); }

int CTrendDataSourceBase::IsSourceAggregated() {
  return m_pSource != nullptr ? static_cast<int>(m_pSource->IsAggregated()) : m_nNoSourceAggregation;
}

// The type is written under both locks because readers such as IsValidDataSource hold just the
// field lock. The source of the former type stays in the map and is used again if the type
// returns.
void CTrendDataSourceBase::SetType(int type) {
  std::lock_guard data(DataLock());
  {
    std::lock_guard field(FieldLock());
    m_nType = type;
  }
  GetDataSource(true);
}

int CTrendDataSourceBase::GetType() { return m_nType; }

// A range check, so the type values from kTrendHistory to kVibration must stay contiguous.
bool CTrendDataSourceBase::IsValidDataSource(const CTrendDataSourceBase* source) {
  std::lock_guard field(FieldLock());
  return source != nullptr && source->m_nType >= kTrendHistory && source->m_nType <= kVibration;
}

// The source objects survive, without columns; SetupFields must run before they can be read again.
// A noted window change is dropped as well.
void CTrendDataSourceBase::CloseSources() {
  {
    std::lock_guard data(DataLock());
    for (CGridDataSource* source : {m_pSource, m_pAnnotationSource.get()}) {
      if (source == nullptr) continue;
      source->RemoveAllColumns();
      source->Close();
    }
    std::lock_guard field(FieldLock());
    m_bWindowChanged = false;
  }
}

// --- Fields and columns ---------------------------------------------------------------------

std::vector<CTrendField*> CTrendDataSourceBase::SnapshotFields() {
  // A copy of the list lets the caller loop without the lock. The fields themselves are not copied
  // and must stay alive meanwhile.
  std::lock_guard field(FieldLock());
  return m_fields;
}

int CTrendDataSourceBase::GetFieldCount() {
  std::lock_guard field(FieldLock());
  return static_cast<int>(m_fields.size());
}

// Index -1 is the time field. In a text file the name of a field is its column number, so the name
// "7" gives 7; in other sources the time is column 0 and field 0 is column 1. An index past the
// last field gives 0, a refused column number -1.
int CTrendDataSourceBase::GetFieldColumn(int index) {
  std::lock_guard field(FieldLock());
  if (index >= static_cast<int>(m_fields.size())) return 0;
  if (index < -1) {
    LogLine(LogLevel::Error, FormatWide(u"Trend data source: no field %d", index));
    return 0;
  }
  if (m_nType != kTextFile) return index + 1;
  std::u16string name;
  if (index == -1)
    name = m_strTimeField;
  else
    m_fields[static_cast<std::size_t>(index)]->GetName(name);
  const std::int64_t column = WideToInt64(name);
  // The number sizes the source's columns: one outside the range reads as none.
  if (column < 0 || column > kMaxTextFileColumn) return -1;
  return static_cast<int>(column);
}

std::u16string& CTrendDataSourceBase::GetFieldName(std::u16string& out, int index) {
  std::lock_guard field(FieldLock());
  out.clear();
  if (index >= static_cast<int>(m_fields.size())) return out;
  if (index < -1) {
    LogLine(LogLevel::Error, FormatWide(u"Trend data source: no field %d", index));
    return out;
  }
  if (m_nType == kTextFile) {
    // The same pattern as in SetupFields, so a field named "3" finds the column Field3.
    out = FormatWide(u"Field%d", GetFieldColumn(index));
    return out;
  }
  if (index == -1)
    out = m_strTimeField;
  else
    m_fields[static_cast<std::size_t>(index)]->GetName(out);
  return out;
}

// Works out the complete column list before touching the source, so a refused column number leaves
// the existing columns in place. Then it replaces the columns, rebuilds what depends on the field
// order and opens the source, with the annotation columns last.
void CTrendDataSourceBase::SetupFields() {
  std::lock_guard data(DataLock());
  std::vector<CTrendField*> fields = SnapshotFields();
  // With no fields nothing is changed and the source is not opened.
  if (fields.empty()) return;
  CGridDataSource* source = GetDataSource(false);
  if (source == nullptr) return;
  const int fieldCount = static_cast<int>(fields.size());
  struct Column {
    std::u16string name;
    std::int32_t type;
  };
  std::vector<Column> columns;
  const std::int32_t timeKind = m_bNumericAxis ? kGridColumnReal : kGridColumnDateTime;
  if (m_nType == kTextFile) {
    const int timeColumn = GetFieldColumn(-1);
    // Columns are made from 0 to the highest one used, because a text file is read by position.
    // Time in 0 and fields in 2 and 5 make six columns, Field0 to Field5, with 1, 3 and 4 as
    // unused fillers.
    int last = timeColumn;
    bool refused = timeColumn < 0;
    for (int i = 0; i < fieldCount && !refused; ++i) {
      const int column = GetFieldColumn(i);
      refused = column < 0;
      last = std::max(last, column);
    }
    if (refused) {
      LogLine(LogLevel::Error,
              FormatWide(u"Trend data source: a text-file column number outside 0-%d; no column is made",
                         kMaxTextFileColumn));
      return;
    }
    for (int column = 0; column <= last; ++column)
      columns.push_back({FormatWide(u"Field%d", column), column == timeColumn ? timeKind : kGridColumnReal});
  } else {
    std::u16string name;
    // Time first and then the fields in order, which is what makes index + 1 the right column in
    // GetFieldColumn.
    columns.push_back({GetFieldName(name, -1), timeKind});
    for (int i = 0; i < fieldCount; ++i) columns.push_back({GetFieldName(name, i), kGridColumnReal});
  }
  // A second set-up makes the same columns again, not a second copy of them.
  source->RemoveAllColumns();
  for (const Column& column : columns) source->AddColumn(column.name, column.type);
  m_posCursor = m_rows.end();
  m_keyToField.clear();
  for (int i = 0; i < fieldCount; ++i) {
    std::u16string key;
    fields[static_cast<std::size_t>(i)]->GetKey(key);
    if (key.empty()) fields[static_cast<std::size_t>(i)]->GetName(key);
    // emplace keeps an existing entry, so when two fields share a key the annotations go to the
    // first of them.
    m_keyToField.emplace(key, i);
  }
  // Slot 0 belongs to the time column, hence one more than the fields; field i is at i + 1.
  m_meanMode.assign(static_cast<std::size_t>(fieldCount) + 1, 0);
  m_unit.SetSize(fieldCount + 1);
  for (int i = 1; i <= fieldCount; ++i) m_unit[i] = CTrendValue::FromDouble(1.0);
  source->Open();
  SetupAnnotationColumns();
}

// The field is not owned: RemoveAllFields forgets the pointers without deleting anything. A new
// field gets its column at the next SetupFields.
void CTrendDataSourceBase::AddField(CTrendField* field) {
  std::lock_guard lock(FieldLock());
  m_fields.push_back(field);
}

bool CTrendDataSourceBase::HasField(CTrendField* field) {
  std::lock_guard lock(FieldLock());
  return std::find(m_fields.begin(), m_fields.end(), field) != m_fields.end();
}

void CTrendDataSourceBase::RemoveAllFields() {
  std::lock_guard field(FieldLock());
  m_bFieldsChanged = true;
  // Takes the field lock a second time on this thread. The cancel flag is raised before the list
  // is emptied, both under one hold of the lock.
  SetQueryCancelled(true);
  m_fields.clear();
}

bool CTrendDataSourceBase::GetFieldsChanged() { return m_bFieldsChanged; }

// --- Rows -----------------------------------------------------------------------------------

void CTrendDataSourceBase::AddRow(const CTrendValueArray& values) {
  // The pool locks itself and the row is nobody else's yet: the data lock waits for the insert.
  CTrendValueArray* row = m_rowPool.Get();
  // The values are copied into a pool row, so the caller keeps its own array.
  row->CopyValues(values);
  InsertRow(row);
}

// Takes over a pool row and hands it back through RemoveRow or ClearRows. Without the time window
// mode rows are appended in order of arrival, and so is a row without values, which has no time to
// sort by.
void CTrendDataSourceBase::InsertRow(CTrendValueArray* row) {
  std::lock_guard data(DataLock());
  if (m_rows.empty() || !m_bTimeWindow || row->IsEmpty()) {
    AddTailRow(row);
    return;
  }
  const CTrendValue time = row->GetTime();
  // Checked first, so rows arriving in time order are appended without a search; a row with the
  // time of the last one goes behind it.
  if (CompareTrendValues(time, m_rows.back()->GetTime()) >= 0) {
    AddTailRow(row);
    return;
  }
  if (CompareTrendValues(time, m_rows.front()->GetTime()) <= 0) {
    AddHeadRow(row);
    return;
  }
  // The row lies strictly between head and tail, so both walks end inside the list; a row
  // goes behind the rows of its own time.
  RowPosition position = m_posLastAdded != m_rows.end() ? m_posLastAdded : std::prev(m_rows.end());
  if (CompareTrendValues(time, (*position)->GetTime()) < 0) {
    while (CompareTrendValues((*position)->GetTime(), time) >= 0) --position;
    ++position;
  } else {
    while (CompareTrendValues((*position)->GetTime(), time) <= 0) ++position;
  }
  // The next search starts from this row, so rows that arrive close to each other need few steps.
  // m_bLastAddedAtTail keeps its value, and TrimRows goes on trimming the same end as before.
  m_posLastAdded = PlaceRow(position, row);
  TrimRows();
}

void CTrendDataSourceBase::AddHeadRow(CTrendValueArray* row) {
  std::lock_guard data(DataLock());
  m_posLastAdded = PlaceRow(m_rows.begin(), row);
  // Must be set before TrimRows, which drops rows from the end opposite the last addition.
  m_bLastAddedAtTail = false;
  TrimRows();
}

void CTrendDataSourceBase::AddTailRow(CTrendValueArray* row) {
  std::lock_guard data(DataLock());
  m_posLastAdded = PlaceRow(m_rows.end(), row);
  m_bLastAddedAtTail = true;
  TrimRows();
}

// The caller holds the data lock. Both saved positions are checked before the node moves, because
// a spliced list iterator stays valid and would then point into the spare list. The node is kept
// for PlaceRow, which saves an allocation.
void CTrendDataSourceBase::RemoveRow(RowPosition position) {
  if (position == m_posCursor) m_posCursor = m_rows.end();
  if (position == m_posLastAdded) m_posLastAdded = m_rows.end();
  m_rowPool.Release(*position);
  m_spareRowNodes.splice(m_spareRowNodes.end(), m_rows, position);
}

CTrendDataSourceBase::RowPosition CTrendDataSourceBase::PlaceRow(RowPosition before, CTrendValueArray* row) {
  if (m_spareRowNodes.empty()) return m_rows.insert(before, row);
  const RowPosition node = m_spareRowNodes.begin();
  *node = row;
  // Splicing moves the node without copying it, so the iterator returned is the place of the row
  // in m_rows.
  m_rows.splice(before, m_spareRowNodes, node);
  return node;
}

// With decimation on and a source that does not aggregate, rows of one time belong together and go
// together: from times 10, 10, 10, 20 a removal at the head takes three rows. Otherwise it takes
// one.
void CTrendDataSourceBase::RemoveEndRow(bool tail) {
  if (m_rows.empty()) return;
  const bool wholeGroup = m_bDecimation && IsSourceAggregated() == 0;
  // Copied by value, since the row it comes from is released in the first pass of the loop.
  const CTrendValue time = (tail ? m_rows.back() : m_rows.front())->GetTime();
  do {
    RemoveRow(tail ? std::prev(m_rows.end()) : m_rows.begin());
  } while (wholeGroup && !m_rows.empty() &&
           CompareTrendValues((tail ? m_rows.back() : m_rows.front())->GetTime(), time) == 0);
}

// Runs after each insertion and removes one row or one group, so the list shrinks step by step if
// the limit was lowered. A negative limit counts as 0.
void CTrendDataSourceBase::TrimRows() {
  std::lock_guard data(DataLock());
  if (m_rows.size() <= static_cast<std::size_t>(std::max(m_nMaxRowsKept, 0))) return;
  if (m_bLastAddedAtTail) {
    RemoveEndRow(false);
    // The oldest rows are gone, so the list no longer reaches back to the start of the data.
    m_bStartReached = false;
  } else {
    RemoveEndRow(true);
  }
}

// With rows at 10, 20 and 30 and a time of 20, this drops 10, and also 20 when bInclusive is set.
void CTrendDataSourceBase::DropRowsBefore(const CTrendValue& time, bool bInclusive) {
  std::lock_guard data(DataLock());
  DropEndRows(false, time, bInclusive);
}

void CTrendDataSourceBase::DropRowsAfter(const CTrendValue& time, bool bInclusive) {
  std::lock_guard data(DataLock());
  DropEndRows(true, time, bInclusive);
}

void CTrendDataSourceBase::DropEndRows(bool tail, const CTrendValue& time, bool bInclusive) {
  // Kinds are compared first: a row of kind 0 counts as the earliest of all, and a row of
  // another kind than the time lies beyond it when its kind does, in the direction dropped.
  const int direction = tail ? 1 : -1;
  // Works inwards from one end and stops at the first row to keep, so it depends on the list being
  // ordered by time.
  while (!m_rows.empty()) {
    const CTrendValue end = (tail ? m_rows.back() : m_rows.front())->GetTime();
    bool drop;
    if (end.m_kind == CTrendValue::kNone) {
      drop = !tail;
    } else if (end.m_kind != time.m_kind) {
      drop = (end.m_kind > time.m_kind ? 1 : -1) == direction;
    } else {
      const int order = CompareTrendValues(end, time);
      // The comparison with direction needs CompareTrendValues to return exactly -1, 0 or 1, not
      // just a sign.
      drop = order == direction || (order == 0 && bInclusive);
    }
    if (!drop) break;
    RemoveEndRow(tail);
  }
}

void CTrendDataSourceBase::ClearRows() {
  std::lock_guard data(DataLock());
  for (CTrendValueArray* row : m_rows) m_rowPool.Release(row);
  // All nodes move to the spare list for reuse. The saved positions must then be reset, or they
  // would point at nodes that are no longer in m_rows.
  m_spareRowNodes.splice(m_spareRowNodes.end(), m_rows);
  m_posCursor = m_rows.end();
  m_posLastAdded = m_rows.end();
}

// When there are no rows the argument is left unchanged, so callers must look at the result.
bool CTrendDataSourceBase::GetFirstRowTime(CTrendValue& out) {
  std::lock_guard data(DataLock());
  if (m_rows.empty()) return false;
  out = m_rows.front()->GetTime();
  return true;
}

bool CTrendDataSourceBase::GetLastRowTime(CTrendValue& out) {
  std::lock_guard data(DataLock());
  if (m_rows.empty()) return false;
  out = m_rows.back()->GetTime();
  return true;
}

std::size_t CTrendDataSourceBase::GetRowCount() {
  std::lock_guard data(DataLock());
  return m_rows.size();
}

std::vector<CTrendValue> CTrendDataSourceBase::GetRowTimes() {
  std::lock_guard data(DataLock());
  std::vector<CTrendValue> times;
  times.reserve(m_rows.size());
  for (const CTrendValueArray* row : m_rows) times.push_back(row->GetTime());
  return times;
}

// Forgets the rows and everything noted about how far they reach, while the fields, the window and
// the open sources stay.
void CTrendDataSourceBase::ResetSamples() {
  std::lock_guard data(DataLock());
  m_posCursor = m_rows.end();
  m_posLastAdded = m_rows.end();
  m_bStartReached = false;
  m_bEdgeBefore = false;
  m_bEdgeAfter = false;
  m_bSourceHasMore = false;
  m_endLimit.Clear();
  ClearRows();
}

// --- Window, flags and state ----------------------------------------------------------------

CTrendValue CTrendDataSourceBase::GetWindowStart() {
  std::lock_guard field(FieldLock());
  return m_windowStart;
}

CTrendValue CTrendDataSourceBase::GetWindowEnd() {
  std::lock_guard field(FieldLock());
  return m_windowEnd;
}

bool CTrendDataSourceBase::IsWindowDeferred(const CTrendValue&) { return false; }

// Raises two flags: SetQueryCancelled(false) lowers the first one, while m_bCancelled stays up
// until Reset.
void CTrendDataSourceBase::CancelQuery() {
  std::lock_guard field(FieldLock());
  SetQueryCancelled(true);
  m_bCancelled = true;
}

// Cancelling also asks for a full read and drops a noted window change. Lowering the flag again
// does not undo either.
void CTrendDataSourceBase::SetQueryCancelled(bool cancelled) {
  std::lock_guard field(FieldLock());
  m_bQueryCancelled = cancelled;
  if (cancelled) {
    m_bForceFull = true;
    m_bWindowChanged = false;
  }
}

bool CTrendDataSourceBase::IsQueryCancelled() { return m_bQueryCancelled; }

// The order matters: closing removes the columns, and SetupFields then makes them anew and opens
// the source. The window is cleared last, under the field lock taken inside the data lock.
void CTrendDataSourceBase::Reset() {
  std::lock_guard data(DataLock());
  CloseSources();
  ClearRows();
  SetupFields();
  std::lock_guard field(FieldLock());
  m_windowStart.Clear();
  m_windowEnd.Clear();
  m_nextFetch.Clear();
  m_bCancelled = false;
}

void CTrendDataSourceBase::BeginUpdate() {
  std::lock_guard field(FieldLock());
  m_bInUpdate = true;
}

// The pending bounds are copied under the field lock, but SetTimeRange is called after its
// release, so that it may take the data lock without breaking the lock order.
void CTrendDataSourceBase::EndUpdate(bool bApply) {
  CTrendValue start;
  CTrendValue end;
  {
    std::lock_guard field(FieldLock());
    m_bInUpdate = false;
    start = m_pendingStart;
    end = m_pendingEnd;
  }
  if (bApply) SetTimeRange(start, end);
}

void CTrendDataSourceBase::SetQueryStatus(int status) { m_nQueryStatus = status; }

void CTrendDataSourceBase::SetTimeRange(const CTrendValue& start, const CTrendValue& end) { SetTimeWindow(start, end); }

void CTrendDataSourceBase::OnRow(const CTrendValueArray&, bool) {}
// RefreshAnnotations calls this with the data lock held, so an override should be quick and must
// not wait for a thread that needs the lock.
void CTrendDataSourceBase::OnAnnotation(const CTrendPen&) {}
void CTrendDataSourceBase::OnQueryComplete() {}
void CTrendDataSourceBase::OnWindowOverlap(const CTrendValue&, const CTrendValue&) {}

// --- Settings -------------------------------------------------------------------------------

void CTrendDataSourceBase::SetEdgeRows(bool on) { m_bEdgeRows = on; }
void CTrendDataSourceBase::SetTimeWindowMode(bool on) { m_bTimeWindow = on; }
void CTrendDataSourceBase::SetKeepSourcesOpen(bool on) { m_bKeepSourcesOpen = on; }
void CTrendDataSourceBase::SetTimeField(std::u16string_view field) { m_strTimeField = field; }
std::u16string& CTrendDataSourceBase::GetTimeField(std::u16string& out) { return out = m_strTimeField; }
std::u16string& CTrendDataSourceBase::GetAnnotationSourceText(std::u16string& out) {
  return out = m_strAnnotationSource;
}
// Stores the text alone; it is evaluated when GetAnnotationSource makes a source.
void CTrendDataSourceBase::SetAnnotationSourceText(std::u16string_view text) { m_strAnnotationSource = text; }
void CTrendDataSourceBase::SetNoTimeCriteria(bool on) { m_bNoTimeCriteria = on; }
void CTrendDataSourceBase::SetText1(std::u16string_view text) { m_strText1 = text; }
std::u16string& CTrendDataSourceBase::GetText1(std::u16string& out) { return out = m_strText1; }
void CTrendDataSourceBase::SetText2(std::u16string_view text) { m_strText2 = text; }
std::u16string& CTrendDataSourceBase::GetText2(std::u16string& out) { return out = m_strText2; }
void CTrendDataSourceBase::SetText3(std::u16string_view text) { m_strText3 = text; }
std::u16string& CTrendDataSourceBase::GetText3(std::u16string& out) { return out = m_strText3; }
void CTrendDataSourceBase::SetNumericAxis(bool on) { m_bNumericAxis = on; }
void CTrendDataSourceBase::SetVersion(int version) { m_nVersion = version; }
void CTrendDataSourceBase::SetText4(std::u16string text) { m_strText4 = std::move(text); }
void CTrendDataSourceBase::SetConnectTagValue(bool on) { m_bConnectTagValue = on; }

void CTrendDataSourceBase::SetDecimation(bool bOn, int nPoints) {
  // RemoveEndRow reads m_bDecimation under this lock, so the switch cannot change in the middle of
  // a removal.
  std::lock_guard data(DataLock());
  m_bDecimation = bOn;
  m_nDecimationPoints = nPoints;
}

void CTrendDataSourceBase::CopyFrom(const CTrendDataSourceBase& other) {
  std::lock_guard data(DataLock());
  // Needed for more than speed: DeleteSources below would empty the very sources that are about to
  // be copied.
  if (&other == this) return;
  {
    std::lock_guard field(FieldLock());
    m_nType = other.m_nType;
  }
  m_strTimeField = other.m_strTimeField;
  m_strText1 = other.m_strText1;
  m_strText2 = other.m_strText2;
  m_strText3 = other.m_strText3;
  m_bTimeWindow = other.m_bTimeWindow;
  m_nMaxRowsPerFetch = other.m_nMaxRowsPerFetch;
  m_strAnnotationSource = other.m_strAnnotationSource;
  m_bKeepSourcesOpen = other.m_bKeepSourcesOpen;
  DeleteSources();
  for (const auto& [type, source] : other.m_sources) {
    std::shared_ptr<CGridDataSource> copy;
    if (source) {
      // Creates an object of the same runtime class, so a text file source is copied as a text
      // file source without a switch over the types.
      std::unique_ptr<CObject> object = source->GetRuntimeClass()->CreateObject();
      copy.reset(dynamic_cast<CGridDataSource*>(object.get()));
      if (copy) {
        // Ownership passes on only after the cast has succeeded; an object of another class is
        // still deleted by the unique_ptr.
        object.release();
        CopySampleSettings(*copy, source.get());
      }
    }
    // An empty entry is copied as empty and is filled by GetDataSource when its type is chosen.
    m_sources[type] = std::move(copy);
  }
  m_pSource = nullptr;
  GetDataSource(false);
}

bool CTrendDataSourceBase::GetSourceStartTime(CTrendValue& out) { return ReadSourceEndTime(false, out); }

bool CTrendDataSourceBase::GetSourceEndTime(CTrendValue& out) { return ReadSourceEndTime(true, out); }

// Answers for batch history and vibration and returns false for other types. It seeks in the
// shared current source, so a read in progress must not count on its position afterwards.
bool CTrendDataSourceBase::ReadSourceEndTime(bool newest, CTrendValue& out) {
  std::lock_guard data(DataLock());
  if (m_nType != kBatchHistory && m_nType != kVibration) return false;
  CGridDataSource* source = GetDataSource(false);
  if (source == nullptr) return false;
  if (!source->IsOpen()) SetupFields();
  if (!(newest ? source->SeekNewest() : source->SeekOldest())) return false;
  CTrendValueArray row;
  if (!ReadRow(row, true)) return false;
  // Element 0 of a row is its time.
  out = row[0];
  return true;
}

// --- Archive --------------------------------------------------------------------------------

void CTrendDataSourceBase::Serialize(CArchive& archive) {
  // Storing and loading must name the values in the same order. That order is the one in which the
  // versions added them, which is why text 3 comes before text 2. A new setting goes after the
  // last versioned one and before the source count, with a higher kArchiveVersion and its own
  // check on loading.
  std::lock_guard data(DataLock());
  if (archive.IsStoring()) {
    archive.WriteWord(kArchiveVersion);
    archive.WriteWord(static_cast<std::uint16_t>(m_nType));
    archive.WriteString(m_strTimeField);
    archive.WriteString(m_strText1);
    archive.WriteString(m_strText3);
    archive.WriteWord(m_bTimeWindow ? 1 : 0);
    archive.WriteString(m_strText2);
    archive.WriteString(m_strAnnotationSource);
    archive.WriteWord(m_bKeepSourcesOpen ? 1 : 0);
    archive.WriteCount(static_cast<std::uint32_t>(m_sources.size()));
    // Each entry is a type followed by its object, and entries emptied by DeleteSources are stored
    // too, as null.
    for (const auto& [type, source] : m_sources) {
      archive.WriteWord(type);
      archive.WriteObject(source.get());
    }
    return;
  }
  // Everything is read before anything is taken, so a stream cut short changes nothing.
  const std::uint16_t version = archive.ReadWord();
  const std::uint16_t type = archive.ReadWord();
  std::u16string timeField = archive.ReadString();
  std::u16string text1 = archive.ReadString();
  // The present values serve as defaults for whatever an older stream lacks: version 2 brings text
  // 3, the window mode and text 2, while the annotation source and the keep-open flag stay as they
  // are.
  std::u16string text3 = m_strText3;
  bool timeWindow = m_bTimeWindow;
  std::u16string text2 = m_strText2;
  std::u16string annotationSource = m_strAnnotationSource;
  bool keepOpen = m_bKeepSourcesOpen;
  if (version >= 1) {
    text3 = archive.ReadString();
    timeWindow = archive.ReadWord() != 0;
  }
  if (version >= 2) text2 = archive.ReadString();
  if (version >= 3) annotationSource = archive.ReadString();
  if (version >= 4) keepOpen = archive.ReadWord() != 0;
  std::map<std::uint16_t, std::shared_ptr<CGridDataSource>> sources;
  const std::uint32_t count = archive.ReadCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t key = archive.ReadWord();
    // If a type occurs twice, the later object replaces the earlier one.
    sources[key] = archive.ReadObjectOf<CGridDataSource>();
  }
  {
    std::lock_guard field(FieldLock());
    m_nType = type;
  }
  m_strTimeField = std::move(timeField);
  m_strText1 = std::move(text1);
  m_strText3 = std::move(text3);
  m_bTimeWindow = timeWindow;
  m_strText2 = std::move(text2);
  m_strAnnotationSource = std::move(annotationSource);
  m_bKeepSourcesOpen = keepOpen;
  // The former sources lose this owner here. The next GetDataSource call looks up the entry of the
  // loaded type.
  m_sources = std::move(sources);
  // The current source was one of the sources just replaced.
  m_pSource = nullptr;
}

}  // namespace zorvik
