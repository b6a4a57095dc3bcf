/*
 * Reads and edits the rows of a database table through the gateway's VnADO functions, using one
 * handle per source. The constructor loads the project's connection defaults, and Serialize,
 * ReadSettings or ReadSettingsText may replace them before Open sizes the row buffers to the
 * columns and takes the handle. A fetch fills m_currentRow, from which the typed reads take their
 * values and LoadRecordText builds the record text. Edits run the other way: SetRowFromText parses
 * a record into values for AddRecord and UpdateRecord. Columns have to be in place before Open,
 * since an open source does not resize its buffers.
 */
#include "datasources/grid_data_source_database.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib_project.h"
#include "platform/expr/expression_engine.h"
#include "util/archive.h"
#include "util/client_scope.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Relies on the order of the GridColumnType codes: 3 to 5 are integers and 6 to 11 times. Code 4
// gives kGatewayInt and 9 gives kGatewayTime, while 1 and codes outside the enum, such as 0 or 12,
// fall through to text.
std::int32_t ValueKindOf(std::int32_t type) {
  if (type == kGridColumnReal) return kGatewayDouble;
  if (type >= kGridColumnInteger && type <= kGridColumnInteger5) return kGatewayInt;
  if (type >= kGridColumnTime && type <= kGridColumnUtcDateTime) return kGatewayTime;
  return kGatewayText;
}

bool IsTimeType(std::int32_t type) { return type >= kGridColumnTime && type <= kGridColumnUtcDateTime; }
bool IsUtcType(std::int32_t type) { return type >= kGridColumnUtcTime && type <= kGridColumnUtcDateTime; }

// Gives one field more than there are separators: "a;b;" becomes "a", "b" and an empty field, and
// an empty text becomes one empty field. The views point into the text, which must outlive them.
std::vector<std::u16string_view> SplitFields(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A network client's settings reach only what the project's own do: the database server the
// project's defaults name, and SQLite files of the project that exist (each then named by its
// real path, so nothing else is opened, made or switched to another journal). Why not, or
// empty.
std::u16string_view ClientDatabaseRefusal(GatewayConnectionSettings& settings) {
  // Loaded afresh, because the settings under test may have replaced the defaults that the
  // constructor put there.
  GatewayConnectionSettings defaults;
  const std::u16string project = APGetAppIniPath();
  VnADOLoadDefaultsEx(&defaults, project.c_str());
  for (std::size_t rank = 0; rank < std::size(settings.records); ++rank) {
    GatewayConnectionRecord& record = settings.records[rank];
    const GatewayConnectionRecord& own = defaults.records[rank];
    const std::u16string_view provider = record.text1.view();
    const std::u16string_view database = record.text2.view();
    if (provider.empty() && database.empty()) continue;
    // For a provider other than SQLite the host is what counts: it must be empty or equal, letter
    // for letter, to the host in the default record of the same rank.
    if (!provider.empty() && !EqualsNoCase(provider, u"SQLite")) {
      if (!record.text4.view().empty() && record.text4.view() != own.text4.view()) return u"it names a database host";
      continue;
    }
    // A record equal to the project's own default keeps its database text unresolved. A record
    // with a database but no provider also gets this far and is handled as a file path.
    if (EqualsNoCase(provider, own.text1.view()) && database == own.text2.view()) continue;
    std::filesystem::path real;
    const std::u16string_view refusal =
        ConfineClientPath(database, ClientPathUse::Existing, real, APGetAppDatabasePath());
    if (!refusal.empty()) return refusal;
    // The resolved path replaces the text that was checked, so the gateway opens the very file
    // that passed. A refusal of the second record can leave the first already rewritten.
    record.text2 = Utf8ToUtf16(real.string());
  }
  return {};
}

}  // namespace

const CRuntimeClass CGridDataSourceDatabase::classCGridDataSourceDatabase{
    "CGridDataSourceDatabase", 0, &CreateRuntimeObject<CGridDataSourceDatabase>};

namespace {
const RuntimeClassRegistration databaseRegistration(CGridDataSourceDatabase::classCGridDataSourceDatabase);
}  // namespace

// Starts from the project's defaults, then sets two numbers of each record to fixed values. All
// three settings readers overwrite both numbers later.
CGridDataSourceDatabase::CGridDataSourceDatabase() {
  const std::u16string project = APGetAppIniPath();
  VnADOLoadDefaultsEx(&m_settings, project.c_str());
  for (GatewayConnectionRecord& record : m_settings.records) {
    record.numberH = 0;
    record.numberC = 1;
  }
}

// The base destructor only resets its flag, so the gateway handle has to be given back here. The
// qualified call states which Close runs, as overrides of a further subclass are already out of
// reach.
CGridDataSourceDatabase::~CGridDataSourceDatabase() { CGridDataSourceDatabase::Close(); }

bool CGridDataSourceDatabase::Open() {
  // Makes repeated calls cheap, which is why most operations below simply call Open first. Column
  // changes made in the meantime are not picked up until Close and a new Open.
  if (m_handle != 0) return true;
  const std::size_t columns = m_columns.size();
  m_columnKinds.clear();
  std::vector<const char16_t*> names;
  // The name pointers borrow from the columns, so the column list must not change before
  // VnADOOpenEx returns.
  for (const auto& column : m_columns) {
    m_columnKinds.push_back(ValueKindOf(column->m_type));
    names.push_back(column->m_name.c_str());
  }
  // One cell more than there are columns: when a record with all its fields ends in a separator,
  // SetRowFromText sets the cell after the last field to null, and here that is the spare one.
  // m_addRow has no spare cell, and SetRowFromText checks the row's size before that write.
  m_currentRow.assign(columns + 1, GatewayValue{});
  m_editRow.assign(columns + 1, GatewayValue{});
  m_changedValues.assign(columns + 1, GatewayValue{});
  m_addRow.assign(columns, GatewayValue{});
  // Checked at each real opening and not when settings are read, since they can change in between.
  // A refusal leaves the handle at 0, so a later operation that calls Open checks and logs again.
  if (CurrentClientId()) {
    if (const std::u16string_view refusal = ClientDatabaseRefusal(m_settings); !refusal.empty()) {
      LogLine(LogLevel::Error, FormatWide(u"Grid database source: the database of a network client is refused: %s",
                                          refusal));
      return false;
    }
  }
  const std::u16string folder = APGetAppConfigPath();
  m_handle = VnADOOpenEx(&m_settings, folder.c_str(), static_cast<std::int32_t>(columns), names.data(),
                         m_columnKinds.data(), m_trendSource ? 0 : 1);
  return m_handle != 0;
}

// May be called repeatedly: the zeroed handle turns a second call into nothing. The row buffers
// keep their last values until the next Open resets them.
void CGridDataSourceDatabase::Close() {
  if (m_handle == 0) return;
  VnADOClose(m_handle);
  m_handle = 0;
}

// Does not open the source itself. False means either no rows or a failure, and m_queryStatus
// tells them apart: a result of 0 leaves status 0, while a closed source, a filter that cannot be
// parsed or a negative result leaves -1.
bool CGridDataSourceDatabase::Query(std::u16string_view filter) {
  if (m_handle == 0) {
    m_queryStatus = -1;
    return false;
  }
  CGridDataSource::Query(filter);
  SetSortOrder(0, true);
  std::vector<const char16_t*> names;
  for (const auto& column : m_columns) names.push_back(column->m_name.c_str());
  GatewayCriteriaList criteria;
  // Copied because a view need not end in a terminator, which the gateway's pointer argument
  // needs.
  const std::u16string text(filter);
  const std::int32_t count = VnADOGenerateCriterias(text.c_str(), static_cast<std::int32_t>(m_columns.size()),
                                                    names.data(), m_columnKinds.data(), &criteria);
  if (count < 0) {
    m_queryStatus = -1;
    return false;
  }
  // Filter times are written as local time while the UTC column kinds hold UTC, so their bounds
  // are converted before the comparison. The test on op passes over list entries that are not
  // comparisons, such as a joining kGatewayAnd, which name no column to look up.
  if (!EqualsNoCase(m_timeZone.ZoneName(), u"UTC"))
    for (GatewayCriterion& criterion : criteria.items)
      if (criterion.op >= 0 && criterion.op < kGatewayComparisonEnd && criterion.column >= 0 &&
          static_cast<std::size_t>(criterion.column) < m_columns.size() &&
          IsUtcType(m_columns[static_cast<std::size_t>(criterion.column)]->m_type) &&
          criterion.value.kind == kGatewayTime)
        LocalFileTimeToFileTime(criterion.value.time, criterion.value.time);
  GatewaySortEntry sort{m_sortColumn, m_sortAscending ? 1 : 0};
  // An m_sortCount of -1 means unsorted; the gateway then gets a count of 0 and no sort entry.
  const bool sorted = m_sortCount != -1;
  const std::int32_t result = VnADOQuery(m_handle, count, criteria.GetData(), sorted ? m_sortCount : 0,
                                         sorted ? &sort : nullptr, 0, 1);
  m_queryStatus = result >= 0 ? 0 : -1;
  return result > 0;
}

// A failed Open needs no check of its own, because MoveTo answers false without a handle.
bool CGridDataSourceDatabase::MoveFirst() {
  Open();
  return MoveTo(1);
}

bool CGridDataSourceDatabase::MoveNext() {
  if (m_handle == 0) return false;
  // The outcome is kept in m_lastFetch, so that GetRecordText gives nothing after a read past the
  // end.
  m_lastFetch = VnADONext(m_handle, m_currentRow.data());
  return m_lastFetch != 0;
}

// Records count from 1 here and from 0 in the gateway, so MoveTo(1) fetches position 0. When the
// gateway cannot move, the row and m_lastFetch of the previous fetch stay as they were.
bool CGridDataSourceDatabase::MoveTo(std::int32_t record) {
  if (m_handle == 0) return false;
  if (!VnADOMoveTo(m_handle, record - 1)) return false;
  m_lastFetch = VnADOGetAt(m_handle, m_currentRow.data(), record - 1);
  return m_lastFetch != 0;
}

// The column must be in range already; it is used as an index without a check.
bool CGridDataSourceDatabase::ConvertsZone(std::int32_t column) const {
  return IsUtcType(m_columns[static_cast<std::size_t>(column)]->m_type) &&
         !EqualsNoCase(m_timeZone.ZoneName(), u"UTC");
}

// Puts a separator after every field, the last one included, so the cells 5 and abc give "5;abc;"
// when the separator is ';'. SetRowFromText accepts that form back.
bool CGridDataSourceDatabase::LoadRecordText() {
  m_recordText.clear();
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  CWideStringHolder<64> display;
  // The second bound covers a source that was never opened, whose row is still empty: its record
  // text comes out empty.
  for (std::size_t column = 0; column < m_columns.size() && column < m_currentRow.size(); ++column) {
    const GatewayValue& value = m_currentRow[column];
    // A null time takes the gateway's own text for null and is not formatted as a date.
    if (value.IsNull() || !IsTimeType(m_columns[column]->m_type)) {
      m_recordText += VnADOGetStringProperty(&value, &display);
    } else {
      // The conversion works on a copy, so the cell in m_currentRow keeps its stored time for
      // GetFieldTime and for edits.
      FileTime time;
      VnADOGetTS(&value, &time);
      if (ConvertsZone(static_cast<std::int32_t>(column))) FileTimeToLocalFileTime(time, time);
      char16_t text[120];
      CVGetStrFromTime(time, text, 120);
      m_recordText += text;
    }
    m_recordText += separator;
  }
  return true;
}

int CGridDataSourceDatabase::GetRecordText(char16_t* buffer, int size) {
  if (buffer) buffer[0] = u'\0';
  Open();
  if (m_handle == 0 || !m_lastFetch || !buffer) return 0;
  LoadRecordText();
  // The count returned includes the terminator. "5;abc;" has 6 characters: with size 10 the buffer
  // becomes "5;abc" and the answer is 6; with size 3 it becomes "5;" and the answer is 3.
  const int n = std::min(size, static_cast<int>(m_recordText.size()));
  std::copy_n(m_recordText.data(), n, buffer);
  // The terminator overwrites the last copied character (a trailing separator when the text
  // fits); with nothing copied it goes at the start, never before the buffer.
  buffer[n > 0 ? n - 1 : 0] = u'\0';
  return n;
}

int CGridDataSourceDatabase::GetRecordTextSize() {
  Open();
  return m_handle == 0 ? 0 : static_cast<int>(m_recordText.size()) + 1;
}

// Throws where other failures return false, because the callers index m_currentRow straight
// afterwards. Before the first Open that row is empty and every column is refused.
void CGridDataSourceDatabase::CheckColumn(std::int32_t column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= m_columns.size() ||
      static_cast<std::size_t>(column) >= m_currentRow.size()) {
    LogLine(LogLevel::Error, FormatWide(u"Grid database source: no column %d", column));
    throw std::invalid_argument("database grid source: a column outside the row");
  }
}

// The record number counts from 0 here, like the gateway's position and unlike MoveTo. Text
// columns are good without a look at the row; for the other kinds a null cell is bad.
std::int32_t CGridDataSourceDatabase::GetFieldQuality(std::int32_t record, std::int32_t column) {
  Open();
  if (m_handle == 0) return kQualityBad;
  CheckColumn(column);
  if (m_columns[static_cast<std::size_t>(column)]->m_type == kGridColumnText) return kQualityGood;
  const std::int32_t current = VnADOGetCurrentPos(m_handle);
  if (record == current) return m_currentRow[static_cast<std::size_t>(column)].IsNull() ? kQualityBad : kQualityGood;
  if (!MoveTo(record + 1)) return kQualityBad;
  const std::int32_t quality = m_currentRow[static_cast<std::size_t>(column)].IsNull() ? kQualityBad : kQualityGood;
  // Fetches the earlier record again, which restores both the gateway position and m_currentRow.
  // With position 2 current and record 4 asked for, the calls are MoveTo(5) and then MoveTo(3).
  // The quality is taken before this, since the fetch overwrites the row.
  MoveTo(current + 1);
  return quality;
}

double CGridDataSourceDatabase::GetFieldDouble(std::int32_t column) {
  CheckColumn(column);
  return VnADOGetDouble(&m_currentRow[static_cast<std::size_t>(column)]);
}

// Hands out the stored time without any zone conversion. The base's way through the text would not
// do, as LoadRecordText may have turned that text into local time.
FileTime& CGridDataSourceDatabase::GetFieldTime(FileTime& time, std::int32_t column) {
  CheckColumn(column);
  VnADOGetTS(&m_currentRow[static_cast<std::size_t>(column)], &time);
  return time;
}

// Finds the record nearest to a value by sorting outward from it: ascending for a search after the
// value, descending for one before it. The first record of the result is then the closest match.
bool CGridDataSourceDatabase::Seek(std::int32_t column, std::u16string_view value, bool inclusive, bool after) {
  if (column < 0 || static_cast<std::size_t>(column) >= m_columns.size()) return false;
  const GatewaySortEntry sort{column, after ? 1 : 0};
  const std::int32_t first = after ? (inclusive ? kGatewayGreaterOrEqual : kGatewayGreater)
                                   : (inclusive ? kGatewayLessOrEqual : kGatewayLess);
  const std::int32_t second = after ? (inclusive ? kGatewayLessOrEqual : kGatewayLess)
                                    : (inclusive ? kGatewayGreaterOrEqual : kGatewayGreater);
  const std::int32_t type = m_columns[static_cast<std::size_t>(column)]->m_type;
  GatewayCriterion criteria[3];
  std::int32_t count = 0;
  if (type == kGridColumnReal) {
    VnADOSetDoubleCriteria(&criteria[0], column, first, WideToDouble(value));
    count = 1;
  } else if (IsTimeType(type)) {
    FileTime time;
    if (!CVGetLocalFileTimeFromStr(value, time, 2)) return false;
    // Times are searched only within kOneDay of the value. An inclusive search after T asks for
    // column >= T and column <= T + kOneDay; an exclusive one before T asks for column < T and
    // column > T - kOneDay. A record further away is not found.
    const FileTime bound{after ? time.ticks + kOneDay : time.ticks - kOneDay};
    VnADOSetTSCriteria(&criteria[0], column, first, &time);
    VnADOSetCriteria(&criteria[1], kGatewayAnd);
    VnADOSetTSCriteria(&criteria[2], column, second, &bound);
    count = 3;
  }
  // A column of another type builds no criteria: the search then takes the first record in
  // that column's order.
  if (VnADOQuery(m_handle, count, criteria, 1, &sort, 1, 1) == 0) return false;
  // Loads the found record into m_currentRow, so the field reads work right after a successful
  // search.
  return MoveFirst();
}

bool CGridDataSourceDatabase::SeekAfter(std::int32_t column, std::u16string_view value, bool inclusive) {
  return Seek(column, value, inclusive, true);
}

bool CGridDataSourceDatabase::SeekBefore(std::int32_t column, std::u16string_view value, bool inclusive) {
  return Seek(column, value, inclusive, false);
}

// Fills the row from the left and leaves cells beyond the record's fields alone, apart from the
// one a closing separator sets to null. A failure part way leaves earlier cells already changed,
// so the callers pass a temporary row.
bool CGridDataSourceDatabase::SetRowFromText(std::u16string_view record, std::vector<GatewayValue>& row) {
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  std::vector<std::u16string_view> fields = SplitFields(record, separator);
  const bool endsWithSeparator = !record.empty() && record.back() == separator;
  // The closing separator yields an empty last piece that is not a field: "a;b;" counts as two
  // fields, not three.
  if (endsWithSeparator) fields.pop_back();
  if (fields.size() > m_columns.size() || row.size() < fields.size() || m_columnKinds.size() < fields.size()) {
    LogLine(LogLevel::Error, FormatWide(u"Grid database source: a record of %d fields for %d columns",
                                        static_cast<int>(fields.size()), static_cast<int>(m_columns.size())));
    return false;
  }
  for (std::size_t column = 0; column < fields.size(); ++column) {
    const std::u16string field(fields[column]);
    GatewayValue& value = row[column];
    const std::int32_t kind = m_columnKinds[column];
    // An empty field means null for numbers and times, but in a text column it stays an empty
    // string.
    if (kind != kGatewayText && field.empty()) {
      VnADOSetNull(&value);
      continue;
    }
    switch (kind) {
      case kGatewayBool: VnADOSetBool(&value, EqualsNoCase(field, u"TRUE") ? 1 : WideAtol(field)); break;
      case kGatewayInt: VnADOSetInt(&value, WideAtol(field)); break;
      case kGatewayDouble: VnADOSetDouble(&value, WideToDouble(field)); break;
      case kGatewayTime: {
        const std::int32_t type = m_columns[column]->m_type;
        FileTime current;
        VnADOGetTS(&m_currentRow[column], &current);
        if (ConvertsZone(static_cast<std::int32_t>(column))) FileTimeToLocalFileTime(current, current);
        // Without a time in the row (a new record) a time of day falls on today and a date
        // at midnight.
        std::u16string text = field;
        // The half that the field lacks comes from the current row: 08:30 typed into a
        // kGridColumnTime cell that holds 5 May 14:00 gives 5 May 08:30, and a new day typed into
        // a kGridColumnDate cell keeps 14:00.
        if (type == kGridColumnTime && current.ticks != 0)
          text = LocalFileTimeText(current, 1) + u" " + field;
        else if (type == kGridColumnDate || type == kGridColumnUtcTime || type == kGridColumnUtcDate)
          text = field + u" " + (current.ticks != 0 ? LocalFileTimeText(current, 0) : u"00:00:00");
        FileTime time;
        if (!CVGetLocalFileTimeFromStr(text, time, 2)) {
          LogLine(LogLevel::Error, u"Grid database source: \"" + field + u"\" does not read as a time");
          return false;
        }
        // The text was read as local time, while these columns store UTC.
        if (IsUtcType(type)) m_timeZone.LocalToUtc(time, time);
        VnADOSetTS(&value, &time);
        break;
      }
      default: VnADOSetString(&value, field.c_str()); break;
    }
  }
  // A closing separator also opens the next field as an empty one. With three columns, "a;b;" sets
  // the third to null, whereas "a;b" leaves it as it was.
  if (endsWithSeparator && fields.size() < row.size()) VnADOSetNull(&row[fields.size()]);
  return true;
}

bool CGridDataSourceDatabase::AddRecord(std::u16string_view record) {
  Open();
  if (m_handle == 0 || m_readOnly) return false;
  // Parsed into a separate row first, so a record that fails half way does not leave its values in
  // m_addRow. Columns missing from the record go out as default values, not as those of the
  // previous addition.
  std::vector<GatewayValue> row(m_addRow.size());
  if (!SetRowFromText(record, row)) return false;
  for (std::size_t i = 0; i < row.size(); ++i) m_addRow[i].CopyFrom(row[i]);
  return VnADOAdd(m_handle, m_addRow.data()) != 0;
}

bool CGridDataSourceDatabase::DeleteRecord() {
  Open();
  if (m_handle == 0 || m_readOnly) return false;
  const std::int32_t position = VnADOGetCurrentPos(m_handle);
  if (position < 0 || m_columns.empty()) return false;
  // Read into m_editRow, which leaves the current row as the caller knows it.
  if (!VnADOGetAt(m_handle, m_editRow.data(), position)) return false;
  // One comparison per column with a kGatewayAnd between each pair: three columns need five
  // entries, comparisons at 0, 2 and 4 and the joins at 1 and 3. Without the check for empty
  // columns above, the size would wrap around.
  std::vector<GatewayCriterion> criteria(2 * m_columns.size() - 1);
  for (std::size_t column = 0; column < m_columns.size(); ++column) {
    if (column) VnADOSetCriteria(&criteria[2 * column - 1], kGatewayAnd);
    GatewayCriterion& comparison = criteria[2 * column];
    comparison.column = static_cast<std::int32_t>(column);
    comparison.op = kGatewayEqual;
    comparison.value.CopyFrom(m_editRow[column]);
  }
  // The row is described by its values and not by its position, so rows equal in every column
  // cannot be told apart; any result from 1 up counts as success.
  return VnADODelete(m_handle, static_cast<std::int32_t>(criteria.size()), criteria.data()) >= 1;
}

bool CGridDataSourceDatabase::UpdateRecord(std::u16string_view record) {
  Open();
  if (m_handle == 0 || m_readOnly) return false;
  std::vector<GatewayValue> edit(m_editRow.size());
  // Starting from the current row makes columns that the record leaves out compare as unchanged,
  // so they are not written.
  for (std::size_t i = 0; i < edit.size(); ++i) edit[i].CopyFrom(m_currentRow[i]);
  if (!SetRowFromText(record, edit)) return false;
  m_changedColumns.clear();
  std::vector<GatewayValue> changed;
  CWideStringHolder<64> before;
  CWideStringHolder<64> after;
  for (std::size_t column = 0; column < m_columns.size(); ++column) {
    const GatewayValue& now = m_currentRow[column];
    const GatewayValue& next = edit[column];
    // Doubles are compared by their display text. If that text rounds the stored number, reading
    // it back gives a slightly different double, and an untouched field would otherwise count as
    // changed. The two holders keep the second text from overwriting the first.
    const bool same = next.kind == kGatewayDouble && now.kind == kGatewayDouble
                          ? std::u16string(VnADOGetStringProperty(&now, &before)) ==
                                VnADOGetStringProperty(&next, &after)
                          : now == next;
    if (same) continue;
    // The two lists run in parallel: entry k of changed is the new value for the column in entry k
    // of m_changedColumns.
    m_changedColumns.push_back(static_cast<std::int32_t>(column));
    changed.emplace_back().CopyFrom(next);
  }
  // A record that changes nothing also answers false, and the gateway is not called.
  if (m_changedColumns.empty()) return false;
  const BOOL result = VnADOUpdateCurrent(m_handle, static_cast<std::int32_t>(m_changedColumns.size()),
                                         m_changedColumns.data(), changed.data());
  // The row and text take the new values only once the gateway has accepted them, so after a
  // failure the source still shows the old record.
  if (result) {
    for (std::size_t i = 0; i < edit.size(); ++i) m_currentRow[i].CopyFrom(edit[i]);
    m_recordText.assign(record);
  }
  return result != 0;
}

int CGridDataSourceDatabase::SetDecimation(std::int32_t decimation) {
  return m_handle == 0 ? 0 : VnADOSetDecimation(m_handle, decimation);
}

void CGridDataSourceDatabase::SetTableName(std::u16string_view table) {
  for (GatewayConnectionRecord& record : m_settings.records) record.tableName = table;
}

// A source of another class is passed over silently. The zone and the handle are not taken.
void CGridDataSourceDatabase::CopySettings(const CGridDataSource& other) {
  const auto* source = dynamic_cast<const CGridDataSourceDatabase*>(&other);
  if (!source) return;
  m_settings = source->m_settings;
  m_readOnly = source->m_readOnly;
  m_option = source->m_option;
}

// The copy gets no handle and has to open its own, so closing one source does not end the other.
CGridDataSource* CGridDataSourceDatabase::CopyFrom(const CGridDataSource& other) {
  CGridDataSource::CopyFrom(other);
  CopySettings(other);
  if (const auto* source = dynamic_cast<const CGridDataSourceDatabase*>(&other)) m_trendSource = source->m_trendSource;
  return this;
}

// Replaces the table name only in records that ask for the default. With sameRank each takes the
// name from the default record of its own rank; without it both take the name from default record
// 0. It needs useDefaultTable, so the readers call it after their last record.
void CGridDataSourceDatabase::ApplyDefaultTables(bool sameRank) {
  if (!m_settings.records[0].useDefaultTable && !m_settings.records[1].useDefaultTable) return;
  GatewayConnectionSettings defaults;
  const std::u16string project = APGetAppIniPath();
  VnADOLoadDefaultsEx(&defaults, project.c_str());
  for (int rank = 0; rank < 2; ++rank)
    if (m_settings.records[rank].useDefaultTable)
      m_settings.records[rank].tableName = defaults.records[sameRank ? rank : 0].tableName;
}

void CGridDataSourceDatabase::ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) {
  tokenizer.StartOrContinue(settings);
  // A token of one carriage return is an empty text, as the settings writers mark one.
  const auto text = [&tokenizer] {
    std::u16string token(tokenizer.NextText());
    // Trims spaces only, so a lone carriage return is still there for the next test: "  ab "
    // becomes "ab", and a token of spaces becomes empty.
    const std::size_t first = token.find_first_not_of(u' ');
    token = first == std::u16string::npos ? std::u16string() : token.substr(first, token.find_last_not_of(u' ') - first + 1);
    if (token == u"\r") return std::u16string();
    // Inside a longer text a carriage return stands for '|', so "a\rb" reads as "a|b". The lone
    // one must be handled first, or an empty text would turn into "|".
    std::replace(token.begin(), token.end(), u'\r', u'|');
    return token;
  };
  // The tokens have no names, so the order of the reads is the format. The version decides which
  // tokens exist; fields that an older version lacks keep the values they had before.
  const std::int32_t version = tokenizer.NextInt();
  m_readOnly = tokenizer.NextInt();
  if (version >= 3) {
    m_option = tokenizer.NextInt();
    m_timeZone.Init(text().c_str());
  }
  for (GatewayConnectionRecord& record : m_settings.records) {
    record.numberA = tokenizer.NextInt();
    record.text1 = text();
    record.text2 = text();
    record.text3 = text();
    record.numberB = tokenizer.NextInt();
    record.numberC = tokenizer.NextInt();
    // Read in every version to keep the place in the stream, but used only below version 3, where
    // it has the opposite sense: 0 sets m_option to 1.
    const std::int32_t oldOption = tokenizer.NextInt();
    if (version < 3) m_option = oldOption == 0 ? 1 : 0;
    record.tableName = text();
    record.numberH = tokenizer.NextInt();
    record.useDefaultTable = tokenizer.NextInt();
    record.numberD = tokenizer.NextInt();
    record.text6 = text();
    if (version >= 1) {
      record.text4 = text();
      record.text5 = text();
    }
    if (version >= 2) {
      record.numberF = tokenizer.NextInt();
      record.numberG = tokenizer.NextInt();
    }
  }
  ApplyDefaultTables(false);
}

void CGridDataSourceDatabase::ReadSettings(CByteBuffer& settings) {
  bool whole = true;
  // The read stands before "&& whole" so that it still runs after an earlier failure, and one
  // failure keeps whole false to the end.
  const auto number = [&](std::int32_t& field) { whole = settings.ReadInt32(field) && whole; };
  const auto text = [&](CWideStringHolder<64>& field) { whole = settings.ReadString(field) && whole; };
  std::uint16_t version = 0;
  whole = settings.ReadInt16(version);
  number(m_readOnly);
  if (version >= 3) {
    number(m_option);
    CWideStringHolder<64> zone;
    text(zone);
    m_timeZone.Init(zone.c_str());
  }
  // The same fields in the same order as in ReadSettingsText; a field added to one format needs
  // its own version step in each.
  for (GatewayConnectionRecord& record : m_settings.records) {
    number(record.numberA);
    text(record.text1);
    text(record.text2);
    text(record.text3);
    number(record.numberB);
    number(record.numberC);
    std::int32_t oldOption = 0;
    number(oldOption);
    if (version < 3) m_option = oldOption == 0 ? 1 : 0;
    text(record.tableName);
    number(record.numberH);
    number(record.useDefaultTable);
    number(record.numberD);
    text(record.text6);
    if (version >= 1) {
      text(record.text4);
      text(record.text5);
    }
    if (version >= 2) {
      number(record.numberF);
      number(record.numberG);
    }
  }
  // A short stream is logged but not refused, and the default tables are still applied to what was
  // read.
  if (!whole) LogLine(LogLevel::Error, u"Grid database source: the settings stream ends early");
  ApplyDefaultTables(false);
}

void CGridDataSourceDatabase::Serialize(CArchive& archive) {
  constexpr std::uint32_t kBlockVersion = 1;
  constexpr std::uint32_t kRecordVersion = 1;
  if (archive.IsStoring()) {
    archive.WriteWord(0);
    archive.WriteDWord(kBlockVersion);
    // Two numbers share one word, four bits each: m_readOnly 1 and m_option 1 give 0x11. Values
    // above 15 would lose their upper bits.
    archive.WriteDWord((static_cast<std::uint32_t>(m_readOnly) & 0xF) |
                       ((static_cast<std::uint32_t>(m_option) & 0xF) << 4));
    for (const GatewayConnectionRecord& record : m_settings.records) {
      archive.WriteDWord(kRecordVersion);
      archive.WriteWord(static_cast<std::uint16_t>(record.numberA));
      archive.WriteString(record.text1.view());
      archive.WriteString(record.text2.view());
      archive.WriteString(record.text3.view());
      archive.WriteInt(record.numberB);
      archive.WriteInt(record.numberC);
      // Holds the place of the old option, which loading reads for each record but uses only when
      // the block version is 0.
      archive.WriteWord(0);
      archive.WriteString(record.tableName.view());
      archive.WriteWord(static_cast<std::uint16_t>(record.numberH));
      archive.WriteWord(static_cast<std::uint16_t>(record.useDefaultTable));
      archive.WriteString(record.text4.view());
      archive.WriteString(record.text5.view());
      archive.WriteInt(record.numberD);
      archive.WriteString(record.text6.view());
      archive.WriteWord(static_cast<std::uint16_t>(record.numberE));
      archive.WriteWord(static_cast<std::uint16_t>(record.numberF));
      archive.WriteWord(static_cast<std::uint16_t>(record.numberG));
    }
  } else {
    // Loading has to mirror the writes above in order and width. Here text4 and text5 come before
    // numberD, unlike in the two settings readers, and numberE is present as well.
    archive.ReadWord();
    const std::uint32_t blockVersion = archive.ReadDWord();
    const std::uint32_t word = archive.ReadDWord();
    m_readOnly = static_cast<std::int32_t>(word & 0xF);
    m_option = static_cast<std::int32_t>((word >> 4) & 0xF);
    std::uint16_t firstOldOption = 0;
    for (int rank = 0; rank < 2; ++rank) {
      GatewayConnectionRecord& record = m_settings.records[rank];
      const std::uint32_t recordVersion = archive.ReadDWord();
      // Kept as 16 bits, so a negative number comes back as a positive one: -1 is loaded as 65535.
      record.numberA = archive.ReadWord();
      record.text1 = archive.ReadString();
      record.text2 = archive.ReadString();
      record.text3 = archive.ReadString();
      record.numberB = archive.ReadInt();
      record.numberC = archive.ReadInt();
      const std::uint16_t oldOption = archive.ReadWord();
      if (rank == 0) firstOldOption = oldOption;
      record.tableName = archive.ReadString();
      record.numberH = archive.ReadWord();
      record.useDefaultTable = archive.ReadWord();
      record.text4 = archive.ReadString();
      record.text5 = archive.ReadString();
      record.numberD = archive.ReadInt();
      record.text6 = archive.ReadString();
      record.numberE = archive.ReadWord();
      // Records of version 0 end before these two numbers, and reading them anyway would eat into
      // whatever follows.
      if (recordVersion >= 1) {
        record.numberF = archive.ReadWord();
        record.numberG = archive.ReadWord();
      }
    }
    // In block version 0 the option comes from the first record's old word, inverted, and
    // overrides the bits unpacked above.
    if (blockVersion == 0) m_option = firstOldOption == 0 ? 1 : 0;
  }
  ApplyDefaultTables(true);
}

}  // namespace zorvik
