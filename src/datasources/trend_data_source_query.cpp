// The window change, shift, refresh, source queries, edge rows, fetch, aggregation, hand-out and
// seek of CTrendDataSourceBase. Each holds the data lock for its whole run.
#include <chrono>
#include <cmath>
#include <limits>
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/resource_strings.h"
#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_trend.h"
#include "datasources/trend_data_source_base.h"
#include "platform/corelib/corelib_log.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// When the UTC offset differs between the two ends of a database query, QuerySource widens it by
// this much on both sides, and the zone filter in FetchRows sorts out the surplus.
constexpr double kSecondsAroundZoneChange = 7200.0;
constexpr double kEdgeZoneCheckSeconds = 3600.0;

// Whole seconds, so a timeout of 5 is reported once the difference is 6. A change to the system
// clock also shifts the measured time.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallTime().time_since_epoch()).count();
}

// The local-time offset at a time value; a number has none.
std::int32_t OffsetAt(const CTrendValue& time) {
  return time.m_kind == CTrendValue::kTime ? GetUtcOffsetMinutes(time.GetTime()) : 0;
}

bool IsAfter(const CTrendValue& a, const CTrendValue& b) { return CompareTrendValues(a, b) > 0; }
bool IsBefore(const CTrendValue& a, const CTrendValue& b) { return CompareTrendValues(a, b) < 0; }

}  // namespace

// --- Window change --------------------------------------------------------------------------

void CTrendDataSourceBase::SetTimeWindow(const CTrendValue& start, const CTrendValue& end) {
  // The methods called below take this lock again on the same thread, so it has to stay a
  // recursive one.
  std::lock_guard data(DataLock());
  if (!start.HasKind() || !end.HasKind() || !IsBefore(start, end)) return;
  if (!SourceIsOpen()) {
    SetupFields();
    if (!SourceIsOpen()) return;
  }
  // An interval still open belongs to the old window; left set, the first new row would be folded
  // into its statistics.
  m_intervalEnd.Clear();
  if (!m_bDecimation || m_nDecimationPoints < 1) {
    m_bDecimation = false;
    m_pSource->SetDecimation(0);
  } else {
    // The window is split into equal intervals: one hour with 600 points gives 6 seconds each.
    m_decimationInterval = end.Subtract(start).Divide(m_nDecimationPoints);
    // Zero means that the source does not decimate; AggregatesInSoftware then lets FetchRows
    // compute the statistics here.
    m_nSourceDecimation = SourceDecimation(true);
  }
  bool anyActive = false;
  {
    std::lock_guard field(FieldLock());
    for (CTrendField* field : m_fields) {
      if (field->IsActive()) {
        anyActive = true;
        break;
      }
    }
  }
  const auto finish = [this] {
    if (!m_strAnnotationSource.empty()) RefreshAnnotations();
    if (!m_bKeepSourcesOpen) CloseSources();
  };
  if (!anyActive) {
    if (!m_bKeepSourcesOpen) CloseSources();
    return;
  }
  const CTrendValue oldStart = m_windowStart;
  const CTrendValue oldEnd = m_windowEnd;
  // Nothing is read again for an unchanged window, though the decimation settings above have
  // already been applied.
  if (CompareTrendValues(start, oldStart) == 0 && CompareTrendValues(end, oldEnd) == 0) {
    finish();
    return;
  }
  // A deferred window is only noted as pending; m_windowStart and m_windowEnd keep their old
  // values, so a later call still compares against what was really loaded.
  if (IsWindowDeferred(start)) {
    {
      std::lock_guard field(FieldLock());
      m_pendingStart = start;
      m_pendingEnd = end;
    }
    if (!m_bKeepSourcesOpen) CloseSources();
    return;
  }
  // A trend of current values keeps what it holds.
  const auto* trendSource = dynamic_cast<const CGridDataSourceTrend*>(m_pSource);
  if (!(m_nType == kTrendHistory && trendSource != nullptr && WideToInt64(trendSource->GetGroupText()) == 0))
    ClearRows();
  const bool hadWindow = oldStart.HasKind();
  if (hadWindow) {
    // The overlap is the later start and the earlier end: 10 to 20 moved to 15 to 25 keeps 15 to
    // 20. For a move to 30 to 40 the start would pass the end, so it is pulled back and the empty
    // range 20 to 20 is reported.
    CTrendValue keptStart = IsAfter(start, oldStart) ? start : oldStart;
    const CTrendValue keptEnd = IsBefore(end, oldEnd) ? end : oldEnd;
    if (IsAfter(keptStart, keptEnd)) keptStart = keptEnd;
    OnWindowOverlap(keptStart, keptEnd);
  }
  // The cursor is an iterator into m_rows, so it is parked at the end before rows are dropped.
  m_posCursor = m_rows.end();
  // An earlier start exposes a stretch that has not been queried, so SeekRow must be free to ask
  // the source for it.
  if (IsAfter(oldStart, start)) m_bStartReached = false;
  const CTrendValue oldLength = oldEnd.Subtract(oldStart);
  const CTrendValue newLength = end.Subtract(start);
  DropRowsBefore(start, false);
  DropRowsAfter(end, false);
  // FetchEdgeRows skips an edge whose flag is set, so both are cleared to have them read for the
  // new ends.
  m_bEdgeBefore = false;
  m_bEdgeAfter = false;
  FetchEdgeRows(start, end);
  const auto strictlyInside = [&](const CTrendValue& time) { return IsAfter(time, oldStart) && IsBefore(time, oldEnd); };
  // Only a shift by less than the window's length, with the length unchanged, can reuse what was
  // handed out. From 10 to 20, a move to 15 to 25 qualifies; 20 to 30 does not, as neither end
  // lies strictly inside the old window, and 15 to 30 fails on length.
  const bool incremental = hadWindow && (strictlyInside(start) || strictlyInside(end)) &&
                           CompareTrendValues(oldLength, newLength) == 0 && !m_bForceFull && m_bTimeWindow;
  if (!incremental) {
    m_bForceFull = false;
    // The window must be in place before Refresh, which seeks from m_windowStart and queries up to
    // m_windowEnd.
    SetWindow(start, end);
    m_nextFetch = start;
    Refresh();
    if (m_bTimeWindow) GetLastRowTime(m_nextFetch);
  } else {
    if (m_bEdgeBefore) EmitEdgeRow(m_edgeBefore, true);
    ShiftWindow(start, end);
    SetWindow(start, end);
    // The next forward shift queries from m_nextFetch, so it is brought back inside the new
    // window.
    if (IsBefore(m_nextFetch, start)) m_nextFetch = start;
    if (IsAfter(m_nextFetch, end)) m_nextFetch = end;
    if (m_bEdgeAfter) EmitEdgeRow(m_edgeAfter, false);
  }
  SetWindow(start, end);
  finish();
}

// Both ends change under one field lock, so a reader holding that lock sees a matching pair. The
// changed flag is set even when the values are the same.
void CTrendDataSourceBase::SetWindow(const CTrendValue& start, const CTrendValue& end) {
  std::lock_guard field(FieldLock());
  m_windowStart = start;
  m_windowEnd = end;
  m_bWindowChanged = true;
}

// Reads and hands out only the newly exposed strip. Moving 10:00-11:00 to 10:05-11:05 with
// m_nextFetch at 10:59 queries 10:59 to 11:05 and appends; moving back to 9:55-10:55 queries 9:55
// to 10:00 and prepends. The old start is copied first because SetWindow overwrites it.
void CTrendDataSourceBase::ShiftWindow(const CTrendValue& start, const CTrendValue& end) {
  std::lock_guard data(DataLock());
  const CTrendValue oldStart = m_windowStart;
  ClearRows();
  SetWindow(start, end);
  const bool forward = IsAfter(start, oldStart);
  CTrendValue limit;
  if (forward) {
    m_queryEnd = end;
    // Kept aside because ReadRow advances m_nextFetch during the fetch.
    limit = m_nextFetch;
    m_bLimit = false;
    QuerySource(m_nextFetch, end, false);
    FetchRows();
    // The reads above moved m_nextFetch on to the newest row; the hand-out starts where the
    // query did.
    CTrendValue first;
    if (GetFirstRowTime(first)) SeekRow(IsBefore(first, limit) ? limit : first, false);
  } else {
    m_queryEnd = oldStart;
    if (IsAfter(m_nextFetch, end)) m_nextFetch = end;
    limit = oldStart;
    QuerySource(start, oldStart, false);
    // With the limit on, a further query from SeekRow ends at the old start instead of the window
    // end, so it does not run into rows already handed out.
    m_bLimit = true;
    m_limit = oldStart;
    FetchRows();
    SeekRow(start, false);
  }
  // The timeout counts from here, so the query and first fetch above are not part of it.
  m_queryStarted = NowSeconds();
  const CTrendValue& stop = forward ? end : limit;
  for (;;) {
    // A cursor at the end is no reason to stop: EmitNextRows then tries to fetch more and returns
    // false if there is nothing.
    if (m_posCursor != m_rows.end() && IsAfter((*m_posCursor)->GetTime(), stop)) break;
    if (IsQueryTimedOut()) break;
    if (!EmitNextRows(!forward) || IsQueryCancelled()) break;
  }
  // Left on, it would cap later seeks at this shift's old start.
  m_bLimit = false;
}

void CTrendDataSourceBase::Refresh() {
  std::lock_guard data(DataLock());
  m_queryStarted = NowSeconds();
  if (m_bEdgeBefore) EmitEdgeRow(m_edgeBefore, true);
  if (GetFieldCount() > 0) {
    SeekRow(m_windowStart, false);
    // Each call hands out one row, or one set of statistics, and fetches the next batch when the
    // held rows run out, so the empty body is enough.
    while (EmitNextRows(false) && !IsQueryCancelled() && !IsQueryTimedOut()) {
    }
  }
  if (m_bEdgeAfter) EmitEdgeRow(m_edgeAfter, false);
}

bool CTrendDataSourceBase::IsQueryTimedOut() {
  // A timeout of zero means no limit. While the limit is exceeded, each call writes the log lines
  // again.
  if (m_nQueryTimeout == 0 || NowSeconds() - m_queryStarted <= m_nQueryTimeout) return false;
  CVTrace(LoadResourceString(721));
  std::u16string text = FormatWide(LoadResourceString(722), m_nQueryTimeout);
  for (CTrendField* field : SnapshotFields()) {
    std::u16string name;
    text += field->GetName(name);
    text += u",";
  }
  text += u")";
  CVTraceDebug(text);
  return true;
}

// --- Source queries -------------------------------------------------------------------------

std::int64_t CTrendDataSourceBase::IntervalMilliseconds() const {
  if (m_decimationInterval.m_kind == CTrendValue::kDouble) {
    // The interval counts 100-nanosecond units: 6 seconds are 60,000,000, which gives 6000
    // milliseconds. The clamp keeps the cast within the 64-bit range, and NaN or infinity becomes
    // 0.
    const double milliseconds = m_decimationInterval.GetDouble() / 10000.0;
    return std::isfinite(milliseconds) ? static_cast<std::int64_t>(std::clamp(milliseconds, -1e18, 1e18)) : 0;
  }
  return static_cast<std::int64_t>(m_decimationInterval.m_value) / 10000;
}

int CTrendDataSourceBase::SourceDecimation(bool on) {
  if (m_pSource == nullptr) return 0;
  // A negative interval becomes 0, and anything above about 24.8 days is capped at the largest
  // 32-bit count of milliseconds.
  const std::int64_t milliseconds = std::clamp<std::int64_t>(IntervalMilliseconds(), 0, std::numeric_limits<std::int32_t>::max());
  return m_pSource->SetDecimation(on ? static_cast<std::int32_t>(milliseconds) : 0);
}

// Text files are filtered by local time, so their limits are converted; if the conversion fails,
// the unconverted time is used.
CTrendValue CTrendDataSourceBase::FilterTime(const CTrendValue& time) {
  if (m_nType != kTextFile || m_bNumericAxis || time.m_kind != CTrendValue::kTime) return time;
  FileTime local;
  if (!FileTimeToLocalFileTime(time.GetTime(), local)) return time;
  return CTrendValue::FromTime(local);
}

std::u16string CTrendDataSourceBase::ColumnText(const std::u16string& name) const {
  return m_nType == kDatabase ? u"[" + name + u"]" : name;
}

// Asks only for what the held rows lack. With a window of 10:00-11:00 and rows from 10:30 to
// 10:40, a start of 10:00 queries 10:00 to 10:30 if the window start was not yet reached; a start
// of 10:35 continues from the last row at 10:40. With no rows held, the range is used as given.
void CTrendDataSourceBase::QuerySource(const CTrendValue& start, const CTrendValue& end, bool bExclusiveStart) {
  std::lock_guard data(DataLock());
  if (m_pSource == nullptr) return;
  CTrendValue rangeStart = start;
  CTrendValue rangeEnd = end;
  bool endedAtFirstRow = false;
  CTrendValue firstTime;
  CTrendValue lastTime;
  if (GetFirstRowTime(firstTime) && GetLastRowTime(lastTime)) {
    if (!m_bStartReached && IsBefore(start, firstTime)) {
      if (!IsBefore(firstTime, m_windowStart) && !IsAfter(firstTime, m_windowEnd)) {
        rangeEnd = firstTime;
        endedAtFirstRow = true;
      } else {
        rangeEnd = m_windowEnd;
      }
      DropRowsBefore(firstTime, true);
    } else {
      // The held rows all end at or before the window start, so they cannot be continued and the
      // query begins at the window itself.
      if (!IsAfter(lastTime, m_windowStart)) {
        m_bStartReached = true;
        rangeStart = m_windowStart;
      } else {
        rangeStart = IsAfter(lastTime, start) ? lastTime : start;
      }
      DropRowsAfter(lastTime, !bExclusiveStart);
    }
  }
  // Stored before the range is widened, so that FetchRows can tell the wanted rows from the
  // surplus.
  m_queryStart = rangeStart;
  if (m_pSource->IsOptionCleared() && m_pSource->IsDatabaseSource() && OffsetAt(rangeStart) != OffsetAt(rangeEnd)) {
    rangeStart.AddSeconds(-kSecondsAroundZoneChange);
    rangeEnd.AddSeconds(kSecondsAroundZoneChange);
  }
  bool found;
  if (m_nType == kTrendHistory || m_nType == kBatchHistory) {
    auto* trend = dynamic_cast<CGridDataSourceTrend*>(m_pSource);
    std::u16string text;
    // A trend source takes its range as separate date and time texts rather than as a filter, so
    // the query below passes an empty one.
    if (trend != nullptr) {
      rangeStart.FormatDate(text);
      trend->SetStartDateText(text);
      rangeStart.FormatTimeOfDay(text);
      trend->SetStartTimeText(text);
      rangeEnd.FormatDate(text);
      trend->SetEndDateText(text);
      rangeEnd.FormatTimeOfDay(text);
      trend->SetEndTimeText(text);
      trend->m_bExclusiveStart = bExclusiveStart;
    }
    found = m_pSource->Query(u"");
  } else if (!m_bNoTimeCriteria && (m_bTimeWindow || !m_bEdgeRows)) {
    std::u16string startText;
    std::u16string endText;
    FilterTime(rangeStart).Format(startText);
    FilterTime(rangeEnd).Format(endText);
    if (!m_bNumericAxis) {
      startText = u"'" + startText + u"'";
      endText = u"'" + endText + u"'";
    }
    std::u16string name;
    const std::u16string column = ColumnText(GetFieldName(name, -1));
    // On a numeric axis from 5 to 10 this reads like X>=5 AND X<=10, or X>5 for an exclusive
    // start; times are put in single quotes.
    const std::u16string filter =
        column + (bExclusiveStart ? u">" : u">=") + startText + u" AND " + column + u"<=" + endText;
    if (m_bTimeWindow) m_pSource->SetFlag();
    found = m_pSource->Query(filter);
  } else {
    found = m_pSource->Query(u"");
  }
  // True means that the source stands on a row not yet read; FetchRows depends on this position.
  m_bSourceHasMore = found && m_pSource->MoveFirst();
  if (auto* database = dynamic_cast<CGridDataSourceDatabase*>(m_pSource)) SetQueryStatus(database->GetQueryStatus());
  // Tells FetchRows that the new rows are meant to join up with the first held row.
  if (endedAtFirstRow)
    m_endLimit = firstTime;
  else
    m_endLimit.Clear();
  // Set even if the query found nothing; otherwise an empty stretch at the window start would be
  // queried again on each seek.
  if (CompareTrendValues(start, m_windowStart) == 0) m_bStartReached = true;
}

void CTrendDataSourceBase::FetchEdgeRows(const CTrendValue& start, const CTrendValue& end) {
  std::lock_guard data(DataLock());
  if (m_pSource == nullptr || !m_bEdgeRows || !m_bTimeWindow || (m_bEdgeBefore && m_bEdgeAfter)) return;
  // Edge rows are left out when the offset one hour before the start differs from that one hour
  // after the end, which includes a zone change within the window.
  if (m_pSource->IsOptionCleared()) {
    CTrendValue before = start;
    CTrendValue after = end;
    before.AddSeconds(-kEdgeZoneCheckSeconds);
    after.AddSeconds(kEdgeZoneCheckSeconds);
    if (OffsetAt(before) != OffsetAt(after)) return;
  }
  std::u16string text;
  if (!m_bEdgeBefore) {
    // Edges are looked up among undecimated records. The result of switching off is not stored, so
    // m_nSourceDecimation stays nonzero and the check after the lookup restores the decimation.
    if (m_nSourceDecimation != 0) SourceDecimation(false);
    FilterTime(start).Format(text);
    if (m_pSource->SeekBefore(0, text, true) && ReadRow(m_edgeBefore, true)) m_bEdgeBefore = true;
    if (m_nSourceDecimation != 0) m_nSourceDecimation = SourceDecimation(true);
  }
  if (!m_bEdgeAfter) {
    if (m_nSourceDecimation != 0) SourceDecimation(false);
    FilterTime(end).Format(text);
    // Without a later record the trend source answers with the tags' current values.
    const bool toCurrentValues = m_bConnectTagValue && TrendControlConnectTagValue != 0;
    if (m_pSource->SeekAfter(0, text, !toCurrentValues) && ReadRow(m_edgeAfter, false)) m_bEdgeAfter = true;
    if (m_nSourceDecimation != 0) m_nSourceDecimation = SourceDecimation(true);
  }
}

// --- Reading rows ---------------------------------------------------------------------------

bool CTrendDataSourceBase::ReadRow(CTrendValueArray& row, bool bEdge) {
  // The data lock comes before the field lock, as in SetTimeWindow; taking them the other way
  // round elsewhere could deadlock.
  std::lock_guard data(DataLock());
  std::lock_guard field(FieldLock());
  if (m_fields.empty() || !SourceIsOpen()) return false;
  const int fieldCount = static_cast<int>(m_fields.size());
  const bool aggregated = IsSourceAggregated() != 0;
  // Column 0 holds the time. An aggregated source adds its three value columns; otherwise field i
  // goes to column i + 1.
  row.SetSize(aggregated ? 4 : fieldCount + 1);
  const int timeColumn = GetFieldColumn(-1);
  CTrendValue time;
  try {
    if (!m_bNumericAxis) {
      FileTime stamp;
      time = CTrendValue::FromTime(m_pSource->GetFieldTime(stamp, timeColumn));
    } else {
      time = CTrendValue::FromDouble(m_pSource->GetFieldDouble(timeColumn));
    }
    row[0] = time;
    if (aggregated) {
      for (int i = 1; i <= 3; ++i) row[i] = CTrendValue::FromDouble(m_pSource->GetFieldDouble(i));
    } else {
      for (int i = 0; i < fieldCount; ++i)
        row[i + 1] = CTrendValue::FromDouble(m_pSource->GetFieldDouble(GetFieldColumn(i)));
    }
  } catch (const std::invalid_argument& error) {
    // Fields added since the source's columns were made have no column to read yet.
    LogLine(LogLevel::Error, u"Trend data source: a row cannot be read: " + Utf8ToUtf16(error.what()));
    // This also ends the batch in FetchRows; the row may be partly filled, so callers must not use
    // it.
    return false;
  }
  // m_nextFetch marks the newest time read inside the window. It only moves forward here, and edge
  // rows leave it alone.
  if (IsBefore(m_nextFetch, m_windowStart)) m_nextFetch = m_windowStart;
  if (!bEdge && IsAfter(time, m_nextFetch) && IsAfter(time, m_windowStart) && !IsAfter(time, m_windowEnd))
    m_nextFetch = time;
  return true;
}

bool CTrendDataSourceBase::AggregatesInSoftware() {
  return m_bDecimation && m_nSourceDecimation == 0 && IsSourceAggregated() == 0;
}

// Reads one batch from the open query. False means that nothing was taken or the query was
// cancelled; rows inserted before a cancel stay in m_rows.
bool CTrendDataSourceBase::FetchRows() {
  std::lock_guard data(DataLock());
  if (GetFieldCount() == 0 || !SourceIsOpen()) return false;
  const bool aggregate = AggregatesInSoftware();
  m_nMaxRowsKept = 7 * m_nMaxRowsPerFetch;
  // The limit counts source rows, and a decimating source gets seven times as many: 1000 becomes
  // 7000.
  const long long maximum = static_cast<long long>(m_nMaxRowsPerFetch) * (m_nSourceDecimation != 0 ? 7 : 1);
  const bool zoneFilter = !m_bNoTimeCriteria && !m_bNumericAxis && m_bTimeWindow && m_pSource->IsOptionCleared() &&
                          m_pSource->IsDatabaseSource();
  const std::int32_t queryOffset = zoneFilter ? OffsetAt(m_queryStart) : 0;
  bool repeatMode = false;
  long long taken = 0;
  CTrendValue lastTaken;
  CTrendValueArray local;
  CTrendValueArray* pooled = nullptr;
  while (m_bSourceHasMore) {
    // One pooled row is reused while rows are skipped. InsertRow takes it over, so the pointer is
    // then cleared; otherwise the next read would overwrite a held row.
    CTrendValueArray& row = aggregate ? local : *(pooled != nullptr ? pooled : (pooled = m_rowPool.Get()));
    if (!ReadRow(row, false)) break;
    const CTrendValue time = row[0];
    const auto skip = [this] { m_bSourceHasMore = m_pSource->MoveNext(); };
    if (m_bTimeWindow && IsBefore(time, m_windowStart)) {
      skip();
      continue;
    }
    if (zoneFilter) {
      const std::int32_t offset = OffsetAt(time);
      if (IsBefore(time, m_queryStart)) {
        skip();
        continue;
      }
      // A row beyond the query's end that still has the starting offset turns this mode on. From
      // then on, with a starting offset of 120 minutes, rows at 60 are skipped, while a row at a
      // larger offset ends the reading.
      if (!repeatMode && IsAfter(time, m_queryStart) && IsAfter(time, m_queryEnd) && offset == queryOffset)
        repeatMode = true;
      if (repeatMode) {
        if (offset < queryOffset) {
          skip();
          continue;
        }
        if (offset > queryOffset) {
          m_bSourceHasMore = false;
          break;
        }
      }
    }
    if (m_bTimeWindow && IsAfter(time, m_windowEnd)) {
      // Skipped rather than ending the loop, so a row inside the window that follows a later one
      // is still found.
      skip();
      continue;
    }
    skip();
    if (aggregate) {
      // The source has already moved on, so it is known that this is the last row. Closing first
      // gives it an interval of its own, with a count of 1.
      if (!m_bSourceHasMore && m_intervalEnd.HasKind()) CloseInterval();
      AggregateRow(&row);
    } else {
      InsertRow(pooled);
      pooled = nullptr;
    }
    lastTaken = time;
    ++taken;
    if (taken >= maximum || IsQueryCancelled()) break;
  }
  m_rowPool.Release(pooled);
  if (IsQueryCancelled()) return false;
  // Closes the open interval, so none extends across two batches.
  if (aggregate) AggregateRow(nullptr);
  if (taken == 0) return false;
  // The batch stopped short of the first held row: if it ended at 10:12 and the held rows begin at
  // 10:30, the time between is unread. The held rows after 10:12 are dropped so that m_rows has no
  // hidden hole.
  if (m_endLimit.HasKind() && CompareTrendValues(m_endLimit, lastTaken) != 0) {
    DropRowsAfter(lastTaken, false);
    m_endLimit.Clear();
  }
  return true;
}

// --- Software decimation --------------------------------------------------------------------

bool CTrendDataSourceBase::IsMissing(const CTrendValue& value) {
  // NaN needs its own test because it does not compare equal to anything.
  return std::isnan(value.GetDouble()) || value == TrendGapValue();
}

// Folds a row into the open interval, or only closes it when given null. With a length of 10, rows
// at 0 and 4 share an interval; the one at 10 closes it and opens the next, ending at 20. A column
// changing between missing and present also closes it, so one sample count fits all columns.
void CTrendDataSourceBase::AggregateRow(const CTrendValueArray* row) {
  const bool open = m_intervalEnd.HasKind();
  if (open) {
    bool close = row == nullptr || !IsBefore(row->GetTime(), m_intervalEnd);
    for (int i = 1; !close && i < row->GetSize() && i < m_last.GetSize(); ++i)
      close = IsMissing((*row)[i]) != IsMissing(m_last[i]);
    if (close) CloseInterval();
  }
  if (row == nullptr) return;
  if (!m_intervalEnd.HasKind()) {
    // The first row is at once last, first, minimum, maximum and sum; only the squares need
    // computing.
    for (CTrendValueArray* statistic : {&m_last, &m_count, &m_first, &m_min, &m_max, &m_mean, &m_meanSquares})
      statistic->CopyValues(*row);
    for (int i = 1; i < m_meanSquares.GetSize(); ++i) {
      const double value = m_meanSquares[i].GetDouble();
      m_meanSquares[i] = CTrendValue::FromDouble(value * value);
    }
    m_intervalEnd = row->GetTime().Add(m_decimationInterval);
    m_dSamples = 1;
    return;
  }
  if (m_dSamples == 0) return;
  m_last.CopyValues(*row);
  for (int i = 1; i < row->GetSize() && i < m_mean.GetSize(); ++i) {
    const CTrendValue& value = (*row)[i];
    if (IsMissing(value)) continue;
    const double v = value.GetDouble();
    if (v > m_max[i].GetDouble()) m_max[i] = value;
    if (v < m_min[i].GetDouble()) m_min[i] = value;
    const double mean = m_mean[i].GetDouble();
    if (!std::isfinite(mean)) continue;
    if (static_cast<std::size_t>(i) < m_meanMode.size() && m_meanMode[static_cast<std::size_t>(i)] == 0) {
      // Sums of large values would lose their small ones: they become running means in time.
      if (m_meanSquares[i].GetDouble() > 2147483647.0) {
        m_mean[i] = CTrendValue::FromDouble(mean / m_dSamples);
        m_meanSquares[i] = CTrendValue::FromDouble(m_meanSquares[i].GetDouble() / m_dSamples);
        m_meanMode[static_cast<std::size_t>(i)] = 1;
      } else {
        m_mean[i] = CTrendValue::FromDouble(mean + v);
        m_meanSquares[i] = CTrendValue::FromDouble(m_meanSquares[i].GetDouble() + v * v);
        continue;
      }
    }
    // A mean of 4 over 3 samples and a new value of 8 give 4 * 0.75 + 8 / 4 = 5, the same as 20 /
    // 4.
    const double weight = m_dSamples / (m_dSamples + 1);
    m_mean[i] = CTrendValue::FromDouble(m_mean[i].GetDouble() * weight + v / (m_dSamples + 1));
    m_meanSquares[i] = CTrendValue::FromDouble(m_meanSquares[i].GetDouble() * weight + v * v / (m_dSamples + 1));
  }
  // Raised after the loop, so each column is weighted with the same count.
  m_dSamples += 1;
}

// Turns the sums into means, skipping columns that already hold running means, and adds seven
// rows. Their order must match the one EmitEdgeRow uses. They share the last sample's time, so a
// seek by time lands on the first row of a set.
void CTrendDataSourceBase::CloseInterval() {
  for (int i = 1; i < m_mean.GetSize(); ++i) {
    if (static_cast<std::size_t>(i) < m_meanMode.size() && m_meanMode[static_cast<std::size_t>(i)] != 0) continue;
    m_mean[i] = CTrendValue::FromDouble(m_mean[i].GetDouble() / m_dSamples);
    m_meanSquares[i] = CTrendValue::FromDouble(m_meanSquares[i].GetDouble() / m_dSamples);
  }
  for (int i = 1; i < m_count.GetSize(); ++i) m_count[i] = CTrendValue::FromDouble(m_dSamples);
  const CTrendValue time = m_last.GetTime();
  for (CTrendValueArray* statistic : {&m_count, &m_mean, &m_meanSquares, &m_first, &m_min, &m_max, &m_last}) {
    if (!statistic->IsEmpty()) (*statistic)[0] = time;
    AddRow(*statistic);
  }
  m_intervalEnd.Clear();
  m_dSamples = 1;
}

// --- Hand-out and seek ----------------------------------------------------------------------

bool CTrendDataSourceBase::EmitNextRows(bool bPrepend) {
  // At the end of the held rows, a time window that is not yet filled is continued strictly after
  // the last row. Without a time window, the hand-out ends there.
  std::lock_guard data(DataLock());
  if (m_rows.empty()) return false;
  if (m_posCursor == m_rows.end() && m_bTimeWindow && !m_bNoTimeCriteria) {
    const CTrendValue last = m_rows.back()->GetTime();
    if (!IsBefore(last, m_windowEnd)) return false;
    if (!SeekRow(last, true) || m_posCursor == m_rows.end()) return false;
  }
  if (m_posCursor == m_rows.end()) return false;
  // Statistics go out as whole sets, so the cursor stays on a set's first row between calls.
  const int count = m_bDecimation && IsSourceAggregated() == 0 ? kStatisticRows : 1;
  for (int i = 0; i < count && m_posCursor != m_rows.end(); ++i) {
    const CTrendValueArray* row = *m_posCursor;
    ++m_posCursor;
    OnRow(*row, bPrepend);
  }
  return true;
}

void CTrendDataSourceBase::EmitEdgeRow(const CTrendValueArray& row, bool bPrepend) {
  std::lock_guard data(DataLock());
  if (!m_bDecimation || IsSourceAggregated() != 0) {
    OnRow(row, bPrepend);
    return;
  }
  // The squares below overwrite m_meanSquares, which an open interval would still need.
  m_intervalEnd.Clear();
  if (row.GetSize() < 2 || m_unit.IsEmpty()) return;
  m_unit[0] = row.GetTime();
  OnRow(m_unit, bPrepend);
  OnRow(row, bPrepend);
  m_meanSquares.CopyValues(row);
  for (int i = 1; i < m_meanSquares.GetSize(); ++i) {
    const double value = m_meanSquares[i].GetDouble();
    m_meanSquares[i] = CTrendValue::FromDouble(value * value);
  }
  OnRow(m_meanSquares, bPrepend);
  // Completes the set with first, minimum, maximum and last. An edge value of 3 goes out as the
  // unit row, 3, 9 and four times 3.
  for (int i = 0; i < 4; ++i) OnRow(row, bPrepend);
}

// Puts the cursor on the first row at or after the time, or strictly after it with bAfter: among
// 1, 2, 2, 3, seeking 2 finds the first 2, or 3 with bAfter. Rows not yet held are fetched; false
// leaves the cursor at the end.
bool CTrendDataSourceBase::SeekRow(const CTrendValue& time, bool bAfter) {
  std::lock_guard data(DataLock());
  const auto requery = [&]() {
    if (m_bLimit && IsAfter(time, m_limit)) {
      m_posCursor = m_rows.end();
      return false;
    }
    QuerySource(time, m_bLimit ? m_limit : m_windowEnd, bAfter);
    if (!FetchRows()) {
      m_posCursor = m_rows.end();
      return false;
    }
    return true;
  };
  if (m_rows.empty()) {
    if (!requery()) return false;
  } else {
    const CTrendValue first = m_rows.front()->GetTime();
    const CTrendValue last = m_rows.back()->GetTime();
    const int againstLast = CompareTrendValues(time, last);
    const bool beyondLast = againstLast > 0 || (againstLast == 0 && bAfter);
    if ((IsBefore(time, first) && !m_bStartReached) || beyondLast) {
      bool reached = false;
      if (beyondLast) {
        // The open query is read on first; a new one is made only if it ends before the wanted
        // time.
        while (m_bSourceHasMore && FetchRows()) {
          const int order = CompareTrendValues(m_rows.back()->GetTime(), time);
          if (order > 0 || (order == 0 && !bAfter)) {
            reached = true;
            break;
          }
        }
      }
      if (!reached && !requery()) return false;
    }
  }
  // The search starts over from the front because fetching may have added or dropped rows.
  m_posCursor = m_rows.begin();
  while (m_posCursor != m_rows.end()) {
    const int order = CompareTrendValues((*m_posCursor)->GetTime(), time);
    if (bAfter ? order > 0 : order >= 0) break;
    ++m_posCursor;
  }
  return m_posCursor != m_rows.end();
}

}  // namespace zorvik
