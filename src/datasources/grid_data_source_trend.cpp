/*
 * Delivers a trend group's history as rows of a time stamp in column 0 and one value per tag.
 * Query and the seeks open the source if needed, then read from the gateway, the day files, the
 * engine's samples or the tags' current values. Each read leaves a cursor, and ReadsGateway() and
 * m_dayFilesRead tell the move and field methods whose cursor it is. Columns belong before Open,
 * which takes tag keys and gateway names from them. For engine samples, PrepareTags must build
 * m_tagIndex before values are read or looked up.
 */
#include "datasources/grid_data_source_trend.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/resource_strings.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/corelib/tag_references.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

const CRuntimeClass CGridDataSourceTrend::classCGridDataSourceTrend{"CGridDataSourceTrend", 0,
                                                                    &CreateRuntimeObject<CGridDataSourceTrend>};

void InstallTrendGridSource() {
  static const RuntimeClassRegistration registration(CGridDataSourceTrend::classCGridDataSourceTrend);
}

namespace {

// Bits 4 to 7 of a time are not part of the time handed out; the current-value mark below is one
// of them. Clearing them moves a time back by at most 240 ticks of 100 ns, or 24 microseconds.
constexpr std::uint32_t kTimeBitsMask = 0xF0;
constexpr std::uint32_t kCurrentValueMark = 0x10;
// Compared with the upper 32 bits of a time: 100 * 2^32 ticks is about 11.9 hours after the
// scale's zero, so this catches zero and nearly zero times.
constexpr std::uint32_t kPlausibleHighWord = 100;
constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kOneDay = 86400ULL * 1000ULL * kTicksPerMs;
constexpr int kSeekRecords = 3;
constexpr std::size_t kMaxBatchValue = 2048;
constexpr std::size_t kMaxBatchFolder = 260;
constexpr std::size_t kMaxSettingsText = 1024;
constexpr std::size_t kMaxExceptionText = 2047;
constexpr int kMaxTagName = 1024;
constexpr std::uint32_t kTextTwoGroups = 615;
constexpr std::int32_t kGatewayRecordLimit = 32000;
constexpr double kSeekResolution = 0.01;

// A clock value that cannot be converted becomes time 0. In Query this pulls the end of the range
// down to 0, and the lower bound then raises it to m_minTime.
FileTime Now() { return TimePointToFileTime(WallTime()).value_or(FileTime{}); }

FileTime ClearTimeBits(FileTime time) { return FileTime{time.ticks & ~static_cast<std::uint64_t>(kTimeBitsMask)}; }

bool IsPlausible(FileTime time) { return time.HighDateTime() >= kPlausibleHighWord; }

// Removes every double quote, not only an enclosing pair, so a group text of "7" with its quotes
// reads as 7.
std::u16string Unquoted(std::u16string_view text) {
  std::u16string result(text);
  std::erase(result, u'"');
  return result;
}

std::u16string Trimmed(std::u16string_view text) {
  const std::size_t first = text.find_first_not_of(u" \t\r\n");
  if (first == std::u16string_view::npos) return {};
  return std::u16string(text.substr(first, text.find_last_not_of(u" \t\r\n") - first + 1));
}

void TraceFailure(std::u16string_view reason) { LogLine(LogLevel::Error, u"Trend grid source: " + std::u16string(reason)); }

// The overload taking an error code does not throw: a path that cannot be examined counts as no
// worksheet.
bool WorksheetExists(const std::u16string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(ResolvePathNoCase(path), error);
}

// The number is padded to three digits, so group 7 has TREND007.trd.
std::u16string WorksheetPath(int group) { return APAppConfigPath(FormatWide(u"TREND%03d.trd", group)); }

// The time-stamp criterion pair joined by AND, as the gateway takes it.
std::vector<GatewayCriterion> TimeCriteria(std::int32_t firstOp, FileTime first, std::int32_t secondOp, FileTime second) {
  // The operator takes a slot of its own between the two conditions, so two conditions need three
  // entries, in this order.
  std::vector<GatewayCriterion> criteria(3);
  VnADOSetTSCriteria(&criteria[0], 0, firstOp, &first);
  VnADOSetCriteria(&criteria[1], kGatewayAnd);
  VnADOSetTSCriteria(&criteria[2], 0, secondOp, &second);
  return criteria;
}

}  // namespace

// --- CTrendSampleArray --------------------------------------------------------------------------

CTrendSampleArray::CTrendSampleArray(int records) : m_records(static_cast<std::size_t>(std::max(records, 0))) {}

// All records share one block, in which each owns a stride of values + 1 doubles. With 128 records
// and 5 values the stride is 6, the block holds 768 doubles and record 2 starts at double 12.
// Since assign may move the block, every record's pointer is set again here; pointers taken
// earlier are no longer valid.
void CTrendSampleArray::Allocate(int values) {
  m_valueCount = std::max(values, 0);
  const std::size_t stride = static_cast<std::size_t>(m_valueCount) + 1;
  m_values.assign(stride * m_records.size(), 0.0);
  for (std::size_t record = 0; record < m_records.size(); ++record) m_records[record].values = m_values.data() + record * stride;
}

// The records themselves stay, so GetSize() is unchanged. Their pointers must go to null because
// the block they point into has been emptied; GetValue then gives 0.0 and SetValue does nothing
// until the next Allocate.
void CTrendSampleArray::Clear() {
  m_values.clear();
  for (TrendSampleRecord& record : m_records) record.values = nullptr;
  m_valueCount = 0;
}

double CTrendSampleArray::GetValue(int record, int index) const {
  // An index equal to m_valueCount is accepted: each record has one slot more than the count, so a
  // count of 5 allows indexes 0 to 5.
  if (record < 0 || record >= GetSize() || index < 0 || index > m_valueCount) return 0.0;
  const double* values = m_records[static_cast<std::size_t>(record)].values;
  return values != nullptr ? values[index] : 0.0;
}

void CTrendSampleArray::SetValue(int record, int index, double value) {
  if (record < 0 || record >= GetSize() || index < 0 || index > m_valueCount) return;
  if (double* values = m_records[static_cast<std::size_t>(record)].values) values[index] = value;
}

// --- CGridDataSourceTrend -----------------------------------------------------------------------

const std::u16string& CGridDataSourceTrend::TimeStampColumnName() {
  // Initialised at the first call in the process, so a later change of the setting has no effect.
  // The name is cut to 255 characters.
  static const std::u16string name = APGetStr(u"TREND", u"Time_Stamp", u"Time_Stamp").substr(0, 255);
  return name;
}

CGridDataSourceTrend::CGridDataSourceTrend()
    : m_nUseHistoryFiles(APGetInt(u"Trend", u"UseHstMgt", 0) != 0) {
  TimeStampColumnName();
  m_historyFiles.SetFolder(APGetAppHstPath());
  SystemTime first;
  first.wYear = 2000;
  first.wMonth = 1;
  first.wDay = 1;
  SystemTimeToFileTime(first, m_minTime);
  // Until OpenGateway loads a database configuration, this keeps IsOptionCleared() false.
  m_dbConfig.options[1] = 1;
}

CGridDataSourceTrend::~CGridDataSourceTrend() {
  // Inside a destructor the call reaches this class's Close, not an override further down. The
  // handle is tested as well because a gateway may be held while m_open is false.
  if (m_open || m_hGateway != 0) Close();
}

int CGridDataSourceTrend::GroupNumber() const { return WideAtol(Unquoted(m_strGroup)); }

// Open calls this once and keeps the result in m_strBatchValue, so a batch text set while the
// source is open takes effect only at the next Open. The result holds at most 2048 characters,
// with one more place for the terminator.
std::u16string CGridDataSourceTrend::EvaluateBatch() const {
  const std::u16string expression = Unquoted(m_strBatch);
  if (expression.empty()) return {};
  std::array<char16_t, kMaxBatchValue + 1> value{};
  CVExecuteString(expression.c_str(), value.data(), static_cast<int>(value.size()));
  return value.data();
}

std::u16string CGridDataSourceTrend::ColumnName(std::int32_t column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= m_columns.size()) return {};
  return Trimmed(m_columns[static_cast<std::size_t>(column)]->m_name);
}

// Leaves first, current and last all at 0, which describes one record at index 0 and not an empty
// cursor. A caller that finds nothing must go on to FailQuery, which sets last to -1.
void CGridDataSourceTrend::ResetCursor() {
  m_dayFilesRead = false;
  m_dayFileValues = {};
  m_dayFileTime = FileTime{};
  m_nCurrent = 0;
  m_nFirst = 0;
  m_nLast = 0;
}

// Empties the cursor (first 0, last -1) and returns false, so that callers can end with it in one
// statement. An empty reason writes no log line here.
bool CGridDataSourceTrend::FailQuery(std::u16string_view reason) {
  if (!reason.empty()) TraceFailure(reason);
  m_nCurrent = 0;
  m_nFirst = 0;
  m_nLast = -1;
  return false;
}

// Sets the storage flags that Query and the seeks branch on, so they call this before testing
// them. Group 0 needs no worksheet; any other group must have one. Exceptions are logged and
// turned into false, with m_open cleared, and do not reach the caller.
bool CGridDataSourceTrend::Open() {
  try {
    m_open = true;
    m_strBatchValue = EvaluateBatch();
    m_bDatabaseGroup = false;
    m_bHistorianGroup = false;
    // One key per column, by the same index. Key 0 stays blank because column 0 is the time stamp.
    // ReadCurrentValues stops at the end of this list, so a column added after Open has no current
    // value until the next Open.
    m_tagKeys.assign(m_columns.size(), TagAddressKey{});
    for (std::size_t column = 1; column < m_columns.size(); ++column)
      DBGetVarExt(m_tagKeys[column], Trimmed(m_columns[column]->m_name), m_contextText);
    const int group = GroupNumber();
    if (group < 0 || (group > 0 && !WorksheetExists(WorksheetPath(group)))) {
      TraceFailure(FormatWide(u"trend group \"%s\" is not configured (no worksheet %s)", m_strGroup,
                              WorksheetPath(std::max(group, 0))));
      m_open = false;
      return false;
    }
    // The core library counts groups from 0, the worksheets from 1. Once known, the format is
    // kept, and Close does not forget it, so a change of group text on the same object does not
    // look it up again.
    if (m_nGroupFormat == kFormatUnknown) m_nGroupFormat = TRGetGroupFormat(group - 1);
    m_bDatabaseGroup = m_nGroupFormat == kFormatDatabase;
    m_bHistorianGroup = m_nGroupFormat == kFormatHistorian;
    if (!IsGatewayGroup()) return true;
    if (!OpenGateway(group)) m_open = false;
    return m_open;
  } catch (const std::exception& error) {
    CVTraceDebug(Utf8ToUtf16(std::string_view(error.what()).substr(0, kMaxExceptionText)));
  } catch (...) {
    CVTraceDebug(u"Trend grid source: the open failed");
  }
  m_open = false;
  return false;
}

// Opens the table for a database or historian group. Names and kinds run in parallel, with the
// time stamp at index 0 and each tag at its own column index, so that a database row's values can
// be read by column number.
bool CGridDataSourceTrend::OpenGateway(int group) {
  const std::u16string worksheet = WorksheetPath(group);
  std::vector<std::u16string> names{TimeStampColumnName()};
  std::vector<std::int32_t> kinds{kGatewayTime};
  for (std::size_t column = 1; column < m_columns.size(); ++column) {
    TrendTagInfo info;
    const std::u16string name = ColumnName(static_cast<std::int32_t>(column));
    // A tag's column in the table may be named differently from the tag; without tag information
    // the grid column's own name is used.
    names.push_back(TRGetTagInfo(name, info) != 0 ? info.historyColumn.substr(0, 1023) : name);
    kinds.push_back(m_columns[column]->m_type == kGridColumnReal ? kGatewayDouble : kGatewayInt);
  }
  // The pointers are taken only after the last push_back, because growth of the vector moves its
  // strings. The names must also outlive the open calls below.
  std::vector<const char16_t*> namePointers;
  for (const std::u16string& name : names) namePointers.push_back(name.c_str());
  const auto count = static_cast<std::int32_t>(names.size());
  if (m_bDatabaseGroup) {
    if (VnADOLoadDBConfigEx(&m_dbConfig, worksheet.c_str()) == 0) {
      TraceFailure(u"the database settings of " + worksheet + u" cannot be read");
      return false;
    }
    GatewayDatabaseConfig defaults;
    const std::u16string defaultsPath = APAppConfigPath(u"DatabaseDefaults.xml");
    if (VnADOLoadDBConfigEx(&defaults, defaultsPath.c_str()) == 0) {
      TraceFailure(u"the database defaults " + defaultsPath + u" cannot be read");
      return false;
    }
    // A nonzero numberA means that the record is to be taken from the defaults. The options are
    // crossed: record 0 brings options[1] along and record 1 brings options[0]. The open call gets
    // the worksheet's path, not this merged configuration, whose options[1] is what
    // IsOptionCleared() reports.
    for (int rank = 0; rank < 2; ++rank) {
      GatewayConnectionRecord& record = m_dbConfig.records[rank];
      if (record.numberA == 0) continue;
      record = defaults.records[rank];
      if (rank == 1) m_dbConfig.options[0] = defaults.options[0];
      if (rank == 0) m_dbConfig.options[1] = defaults.options[1];
      record.numberA = 0;
    }
    std::int32_t status = 0;
    m_hGateway = VnADOOpenFromConfig(worksheet.c_str(), APGetAppConfigPath().c_str(), count, namePointers.data(),
                                     kinds.data(), 1, &status, 4);
  } else {
    // The historian's settings are the library's own: it keeps what it reads.
    VnADOLoadXHConfig(nullptr, worksheet.c_str());
    // The gateway counts trend groups from 0, as the core library does.
    m_hGateway = VnADOXHOpen(group - 1, nullptr, APGetAppConfigPath().c_str(), count - 1, namePointers.data() + 1,
                             kinds.data() + 1);
  }
  // A historian record has four values whatever the columns are. A database row has one for each
  // name, and one spare.
  m_gatewayValues = std::vector<GatewayValue>(m_bHistorianGroup ? 4 : names.size() + 1);
  m_samples.Allocate(static_cast<int>(m_columns.size()));
  m_bCurrentValues = false;
  if (m_hGateway == 0) TraceFailure(FormatWide(u"trend group %d: the gateway opens no table", group));
  return m_hGateway != 0;
}

void CGridDataSourceTrend::Close() {
  m_open = false;
  // m_dayFileValues is a view of the reader's current record, so it must be dropped together with
  // the reader's state. Zeroing the handle makes a second Close harmless.
  m_historyFiles.Reset();
  m_dayFileValues = {};
  m_dayFileTime = FileTime{};
  if (m_hGateway != 0) VnADOClose(m_hGateway);
  m_hGateway = 0;
}

// Follows a name through indirection and array index to the actual element and adds the column
// under the element's full name; a name that does not resolve is added as given. For the trend
// control it also derives the group from the tags, so m_bTrendControl must be set before the
// columns are added.
void CGridDataSourceTrend::AddColumn(std::u16string_view name, std::int32_t type) {
  // Only the first column, the time stamp's, may have an empty name.
  if (name.empty() && !m_columns.empty()) return;
  TagAddressKey reference;
  TagAddressKey target;
  TagAddressKey element;
  TagAddressKey arrayTag;
  std::array<char16_t, kMaxTagName> fullName{};
  if (!name.empty() && DBGetVarExt(reference, name, m_contextText) != 0 && CVGetIndirectVar(reference, 0, target) != 0 &&
      CVGetArrayVar(target, element, arrayTag) != 0 &&
      DBGetVarName(element, fullName.data(), static_cast<int>(fullName.size())) != 0) {
    CGridDataSource::AddColumn(fullName.data(), type);
    TagRecord record;
    if (!m_bTrendControl || CVFindVar(element, nullptr, &record, 1) == 0) return;
    // One tag without history turns the whole source to group 0, current values. This sticks: the
    // text is then no longer empty, so later tags do not replace it.
    if ((record.bits & TagHistorySettings::kHistoryBit) == 0) {
      m_strGroup = u"0";
      return;
    }
    // The first trended tag decides the group. A later tag of another group only causes a trace
    // message, and the first group stays.
    const int group = static_cast<int>((record.bits >> TagHistorySettings::kTrendGroupShift) &
                                       TagHistorySettings::kTrendGroupMask);
    if (m_strGroup.empty())
      m_strGroup = FormatWide(u"%d", group);
    else if (GroupNumber() != 0 && GroupNumber() != group)
      CVTrace(LoadResourceString(kTextTwoGroups));
    return;
  }
  CGridDataSource::AddColumn(name, type);
}

// Not a plain test: group 0 or a format other than the engine's clears m_nUseHistoryFiles for
// good, and an unknown format is looked up and kept. It is also false once an engine read has set
// m_bEngineRead, so after SeekOldest, for example, later queries on this object stay with the
// engine.
bool CGridDataSourceTrend::UsesDayFiles() {
  if (!m_nUseHistoryFiles) return false;
  const int group = GroupNumber();
  if (group == 0) {
    m_nUseHistoryFiles = false;
    return false;
  }
  if (group > 0 && m_nGroupFormat == kFormatUnknown) m_nGroupFormat = TRGetGroupFormat(group - 1);
  if (group > 0 && m_nGroupFormat != kFormatEngine) {
    m_nUseHistoryFiles = false;
    return false;
  }
  return !IsGatewayGroup() && m_hGateway == 0 && !m_bEngineRead && m_nGroupFormat >= 0;
}

// Builds the map from tag name to value slot and sizes the sample blocks for it. ReadRegisters,
// ReadCurrentValues and the field lookup depend on both, so this comes first. False means that no
// tag was found.
bool CGridDataSourceTrend::PrepareTags(int group, FileTime start, FileTime end) {
  m_tagIndex.clear();
  if (group == 0 && m_bTrendHistory) {
    // Slots are given to distinct names only: columns A, B, A get A = 0 and B = 1, and both A
    // columns read slot 0. Counting up only on a successful insert keeps the slots without gaps.
    int next = 0;
    for (std::size_t column = 1; column < m_columns.size(); ++column)
      if (m_tagIndex.try_emplace(ColumnName(static_cast<std::int32_t>(column)), next).second) ++next;
  } else if (m_bTrendHistory || !m_strBatchValue.empty()) {
    const std::u16string folder = m_bTrendHistory ? std::u16string() : m_strBatchValue.substr(0, kMaxBatchFolder);
    TRGetTrendFileInfo2(group, {start, end}, folder, m_tagIndex);
  }
  // The larger of the two counts is used, so that the block has room for the group's body as well
  // as for every indexed tag.
  m_samples.Allocate(std::max(TRGetGroupBodyCount(group - 1), static_cast<int>(m_tagIndex.size())));
  return !m_tagIndex.empty();
}

// Needs PrepareTags first, for the index and the blocks. True means that the call succeeded and
// gave at least one record.
bool CGridDataSourceTrend::ReadRegisters(int group, FileTime start, FileTime end, int capacity, bool seek, int& count) {
  // For a range the resolution is its length in hours: two hours are 7,200,000 ms, giving 2.0.
  // Adding to start before comparing, and not subtracting first, keeps an end before the start
  // from wrapping around in unsigned arithmetic; such a range, like one of up to 1 ms, gets 0.
  const double resolution = seek ? kSeekResolution
                            : end.ticks > start.ticks + kTicksPerMs
                                ? static_cast<double>((end.ticks - start.ticks) / kTicksPerMs) / 3600000.0
                                : 0.0;
  int available = 0;
  // This is the stride that Allocate used, spare slot included.
  const int values = m_samples.GetValueCount() + 1;
  count = 0;
  if (m_bTrendHistory)
    return TRGetRegisters2(m_samples.GetData(), count, group, {start, end}, 0, resolution, capacity, u"", available,
                           values, seek ? 1 : 0, m_tagIndex) != 0 &&
           count > 0;
  return TRGetBatchRegisters(m_samples.GetData(), count, group, {start, end}, 0, resolution, capacity,
                             m_strBatchValue.substr(0, kMaxBatchFolder), available, values, seek ? 1 : 0,
                             m_tagIndex) != 0 &&
         count > 0;
}

// Writes one record of the tags' present values into sample 0. Without the mark, the record takes
// the range's end as its time, provided that lies no more than 1.5 s back: an end 1 s ago is used,
// one 2 s ago gives false. With the mark, the time is always now.
bool CGridDataSourceTrend::ReadCurrentValues(FileTime, FileTime end, bool mark) {
  const FileTime now = Now();
  FileTime time = now;
  if (!mark && end < now) {
    if (now.ticks - end.ticks > kCurrentWindowTicks) return false;
    time = end;
  }
  // Clear first, then mark: otherwise leftover clock bits could be taken for the mark, or the mark
  // itself would be wiped out.
  time = ClearTimeBits(time);
  if (mark) time.ticks |= kCurrentValueMark;
  m_samples[0].time = time;
  for (std::size_t column = 1; column < m_columns.size() && column < m_tagKeys.size(); ++column) {
    double value = 0;
    CVReadDouble(m_tagKeys[column], value);
    int index = static_cast<int>(column);
    if (!IsGatewayGroup()) {
      const auto found = m_tagIndex.find(ColumnName(static_cast<std::int32_t>(column)));
      if (found == m_tagIndex.end()) continue;
      index = found->second;
    }
    m_samples.SetValue(0, index, value);
  }
  // Lets GetFieldTime hand the time out with its mark bit, and turns the field and move methods
  // away from the gateway row.
  m_bCurrentValues = true;
  return true;
}

bool CGridDataSourceTrend::QueryGateway(const std::vector<GatewayCriterion>& criteria, std::int32_t limit) {
  const GatewaySortEntry sort{0, 1};
  if (VnADOQuery(m_hGateway, static_cast<std::int32_t>(criteria.size()), criteria.data(), 1, &sort, limit, 0) < 1)
    return false;
  return MoveFirst();
}

// Checks the texts, fits the end of the range between the year 2000 and now, opens the source if
// needed and picks one way of reading. The filter argument is not used. The cursor is reset first,
// so nothing of an earlier result remains when a check fails.
bool CGridDataSourceTrend::Query(std::u16string_view) {
  ResetCursor();
  if (m_strGroup.empty() || m_strStartDate.empty() || m_strStartTime.empty() || m_strEndDate.empty() ||
      m_strEndTime.empty())
    return FailQuery(u"the query lacks its group or range");
  FileTime start;
  FileTime end;
  if (CVGetLocalFileTimeFromStr(Unquoted(m_strStartDate) + u" " + Unquoted(m_strStartTime), start, 2) == 0 ||
      CVGetLocalFileTimeFromStr(Unquoted(m_strEndDate) + u" " + Unquoted(m_strEndTime), end, 2) == 0)
    return FailQuery(u"the range is no date and time");
  const FileTime now = Now();
  if (end > now) end = now;
  if (end < m_minTime) end = m_minTime;
  if (!m_open && !Open()) return FailQuery({});
  // Must precede the gateway branches: while it is set, ReadsGateway() is false and MoveFirst
  // would not fetch the gateway's row.
  m_bCurrentValues = false;
  if (m_bDatabaseGroup && m_hGateway != 0) {
    if (QueryGateway(TimeCriteria(m_bExclusiveStart ? kGatewayGreater : kGatewayGreaterOrEqual, start,
                                  kGatewayLessOrEqual, end),
                     kGatewayRecordLimit))
      return true;
    return FailQuery({});
  }
  if (m_bHistorianGroup && m_hGateway != 0) {
    if (VnADOXHQuery(m_hGateway, start, end) >= 1 && MoveFirst()) return true;
    return FailQuery({});
  }
  if (IsGatewayGroup()) return FailQuery(u"the group's gateway table is not open");
  if (!IsPlausible(start) || !IsPlausible(end)) return FailQuery(u"the range holds an implausible time");
  // Tests the same 260-character beginning of the batch value that PrepareTags and ReadRegisters
  // pass on as the folder.
  if (!m_bTrendHistory && !IsPlainBatchName(m_strBatchValue.substr(0, kMaxBatchFolder)))
    return FailQuery(FormatWide(u"the batch \"%s\" is not a name in the history folder", m_strBatchValue));
  const int group = GroupNumber();
  // A batch lives in its own files: the group's day files would be another history.
  if (m_bTrendHistory && UsesDayFiles()) {
    m_bEngineRead = false;
    if (QueryDayFiles(group, start, end, 0)) return true;
    ReportDamagedDayFiles(group, {start, end}, u"");
    return FailQuery({});
  }
  m_bEngineRead = true;
  if (!PrepareTags(group, start, end)) return FailQuery({});
  int count = 0;
  if (m_bTrendHistory && group == 0) {
    // Repeated queries of current values give a new record only when the range ends later than the
    // last one delivered. If that last time lies ahead of now, as after the clock was set back, a
    // marked record stamped now is read instead, and m_lastCurrent follows it back.
    bool read = false;
    if (m_lastCurrent < end)
      read = ReadCurrentValues(start, end, false);
    else if (m_lastCurrent > now)
      read = ReadCurrentValues(start, end, true);
    if (!read) return FailQuery({});
    m_lastCurrent = m_samples[0].time;
    count = 1;
  } else if (!ReadRegisters(group, start, end, m_samples.GetSize(), false, count)) {
    return FailQuery({});
  }
  m_nLast = count - 1;
  // The read may include records outside the range, so both ends are trimmed. For 10:00 to 11:00
  // and records at 9:59, 10:00, 10:05 and 11:01, first becomes 1 and last 2; with an exclusive
  // start, first becomes 2. If nothing remains, first passes last and the query fails.
  while (m_nFirst <= m_nLast && (m_samples[m_nFirst].time < start ||
                                 (m_bExclusiveStart && m_samples[m_nFirst].time == start)))
    ++m_nFirst;
  while (m_nLast >= m_nFirst && m_samples[m_nLast].time > end) --m_nLast;
  m_nCurrent = m_nFirst;
  if (m_nFirst <= m_nLast) return true;
  return FailQuery({});
}

bool CGridDataSourceTrend::MoveFirst() {
  if (ReadsGateway()) return m_hGateway != 0 && MoveTo(1);
  m_nCurrent = m_nFirst;
  return true;
}

bool CGridDataSourceTrend::MoveNext() {
  if (ReadsGateway()) return m_hGateway != 0 && VnADONext(m_hGateway, m_gatewayValues.data()) != 0;
  if (m_dayFilesRead) {
    const bool moved = m_historyFiles.MoveNext();
    // Taken even when the move fails, because the view from before the move may no longer match
    // the reader's state.
    TakeDayFileRecord();
    return moved;
  }
  // The last record of the range is one to deliver too.
  if (m_nCurrent >= m_samples.GetSize() - 1 || m_nCurrent >= m_nLast) return false;
  ++m_nCurrent;
  return true;
}

// For the gateway, positions count from 1 and are passed on counted from 0. For samples, the
// position is the index in m_samples itself and must lie between first and last. Day files cannot
// be positioned this way.
bool CGridDataSourceTrend::MoveTo(std::int32_t position) {
  if (ReadsGateway()) {
    return m_hGateway != 0 && VnADOMoveTo(m_hGateway, position - 1) != 0 &&
           VnADOGetAt(m_hGateway, m_gatewayValues.data(), position - 1) != 0;
  }
  if (m_dayFilesRead) return false;
  if (position >= m_samples.GetSize() || position > m_nLast || position < m_nFirst) return false;
  m_nCurrent = position;
  return true;
}

bool CGridDataSourceTrend::QueryDayFiles(int group, FileTime start, FileTime end, int flags) {
  // Discards the mapping of the previous read, since the group or the columns may have changed
  // even when the day is the same.
  m_dayFileColumnsDay = -1;
  m_dayFilesRead = true;
  m_historyFiles.SetGroup(group);
  const bool found = m_historyFiles.Query(start, end, flags);
  TakeDayFileRecord();
  return found;
}

void CGridDataSourceTrend::TakeDayFileRecord() {
  m_historyFiles.GetRecordTime(m_dayFileTime);
  m_dayFileValues = m_historyFiles.GetCurrentValues();
  // A record of the next day file may have its columns elsewhere.
  if (!m_dayFileValues.empty() && !DayFileColumnsMapped()) MapDayFileColumns();
}

// Looks each name up once per day file, so that reading a field needs no name search. Entry 0, the
// time stamp's, stays -1.
void CGridDataSourceTrend::MapDayFileColumns() {
  m_dayFileColumns.assign(m_columns.size(), -1);
  for (std::size_t i = 1; i < m_columns.size(); ++i)
    m_dayFileColumns[i] = m_historyFiles.GetColumnIndex(ColumnName(static_cast<std::int32_t>(i)));
  m_dayFileColumnsDay = m_historyFiles.CurrentDay();
}

int CGridDataSourceTrend::DayFileColumn(std::int32_t column) {
  if (!DayFileColumnsMapped()) MapDayFileColumns();
  return MappedDayFileColumn(column);
}

double CGridDataSourceTrend::GetFieldDouble(std::int32_t column) {
  // Day files first and on their own: a whole day's records pass through here, a column at a
  // time, with the columns mapped as the record was taken (the time's and a name the file
  // lacks to -1, past every value).
  const auto at = static_cast<std::size_t>(column);
  if (m_dayFilesRead && at < m_dayFileColumns.size() && m_dayFileColumns.size() == m_columns.size()) [[likely]] {
    // As an unsigned number, -1 becomes the largest value, so the one comparison below covers both
    // a column that is not in the file and one past the record's values.
    const auto value = static_cast<std::size_t>(m_dayFileColumns[at]);
    return value < m_dayFileValues.size() ? m_dayFileValues[value] : 0;
  }
  return FieldDoubleOfOtherReads(column);
}

double CGridDataSourceTrend::FieldDoubleOfOtherReads(std::int32_t column) {
  // Reached when the column is out of range or the columns changed since they were mapped; they
  // are mapped anew before the value is read.
  if (m_dayFilesRead && !ReadsGateway()) {
    MapDayFileColumns();
    return DayFileValue(column);
  }
  if (ReadsGateway()) {
    if (m_hGateway == 0 || column < 0 || static_cast<std::size_t>(column) >= m_gatewayValues.size()) return 0;
    return VnADOGetDouble(&m_gatewayValues[static_cast<std::size_t>(column)]);
  }
  // Sample values are stored by tag slot, not by grid column, so the name leads to the slot. A
  // name that was not indexed reads as 0 when no gateway is open.
  int index = column;
  const auto found = m_tagIndex.find(ColumnName(column));
  if (found != m_tagIndex.end())
    index = found->second;
  else if (m_hGateway == 0)
    return 0;
  return m_samples.GetValue(m_nCurrent, index);
}

// Only column 0 has a time; any other column gives time 0. The result is written to the caller's
// variable, and the returned reference is that same variable.
FileTime& CGridDataSourceTrend::GetFieldTime(FileTime& time, std::int32_t column) {
  time = FileTime{};
  if (column != 0) return time;
  if (ReadsGateway()) {
    if (m_hGateway != 0 && !m_gatewayValues.empty()) VnADOGetTS(&m_gatewayValues[0], &time);
  } else if (m_dayFilesRead) {
    time = m_dayFileTime;
  } else if (m_nCurrent >= 0 && m_nCurrent < m_samples.GetSize()) {
    time = m_samples[m_nCurrent].time;
  }
  if (!m_bCurrentValues) time = ClearTimeBits(time);
  return time;
}

// Writes the record as separated text, cut to size characters, and returns the length without the
// terminator. The terminator can land at index size, so the buffer must hold size + 1 characters.
int CGridDataSourceTrend::GetRecordText(char16_t* buffer, int size) {
  if (buffer == nullptr || size < 0) return 0;
  std::u16string text;
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  if (m_hGateway != 0 && !m_bCurrentValues) {
    std::array<char16_t, 256> value{};
    // A database row fills one value per column; a historian record all of its own.
    const std::size_t count = m_bHistorianGroup ? m_gatewayValues.size() : std::min(m_gatewayValues.size(), m_columns.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += separator;
      text += VnADOGetString(&m_gatewayValues[i], value.data(), 255);
    }
  } else {
    const bool dayFiles = m_dayFilesRead;
    // An empty cursor has no record to show.
    if (m_nLast < 0 || (!dayFiles && (m_nCurrent < 0 || m_nCurrent >= m_samples.GetSize()))) return 0;
    FileTime time;
    GetFieldTime(time, 0);
    std::array<char16_t, 256> timeText{};
    CVGetStrFromLocalFileTime(time, timeText.data(), 255, 2);
    text = timeText.data();
    for (std::size_t column = 1; column < m_columns.size(); ++column) {
      text += separator;
      const auto column32 = static_cast<std::int32_t>(column);
      const bool known = dayFiles ? DayFileColumn(column32) >= 0 : m_tagIndex.contains(ColumnName(column32));
      // A column that the source does not know leaves an empty field, but its separator has been
      // written, so the later fields keep their places.
      if (known) text += FormatWide(u"%f", GetFieldDouble(column32));
    }
  }
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size));
  std::copy_n(text.begin(), length, buffer);
  buffer[length] = u'\0';
  return static_cast<int>(length);
}

// Allows 64 characters a column less 32: three columns give 160. With no columns the result is
// -32, a size for which GetRecordText returns 0.
int CGridDataSourceTrend::GetRecordTextSize() { return static_cast<int>(m_columns.size()) * 64 - 32; }

std::int32_t CGridDataSourceTrend::GetFieldQuality(std::int32_t, std::int32_t) { return 0; }

// The first item is read and dropped; the second is the batch text. The old batch is cleared
// beforehand, so settings without a second item leave it empty.
void CGridDataSourceTrend::ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) {
  m_strBatch.clear();
  if (settings.empty()) return;
  tokenizer.Start(settings.substr(0, kMaxSettingsText));
  tokenizer.NextInt();
  if (const std::optional<std::u16string_view> batch = tokenizer.Next()) m_strBatch = *batch;
}

// Looks no further than one day from the given time and asks for a single record. Both conditions
// leave out the time itself, so a record exactly at it is not found. The flags are reset before
// MoveFirst, which relies on them to read the gateway's row.
bool CGridDataSourceTrend::SeekGateway(FileTime time, bool after) {
  if (m_hGateway == 0) return false;
  const std::vector<GatewayCriterion> criteria =
      after ? TimeCriteria(kGatewayGreater, time, kGatewayLessOrEqual, FileTime{time.ticks + kOneDay})
            : TimeCriteria(kGatewayLess, time, kGatewayGreaterOrEqual, FileTime{time.ticks - kOneDay});
  // The nearest record: the earliest after the time, the latest before it.
  const GatewaySortEntry sort{0, after ? 1 : 0};
  m_bCurrentValues = false;
  m_dayFilesRead = false;
  if (VnADOQuery(m_hGateway, static_cast<std::int32_t>(criteria.size()), criteria.data(), 1, &sort, 1, 0) < 1)
    return false;
  return MoveFirst();
}

// Reads up to three records around the time and picks the one wanted; flag allows a record exactly
// at the time. PrepareTags runs even where no history can be read, because the fallback to current
// values needs its index.
bool CGridDataSourceTrend::SeekEngine(int group, FileTime time, bool flag, bool after) {
  m_bEngineRead = true;
  m_bCurrentValues = false;
  ResetCursor();
  int count = 0;
  const bool read = PrepareTags(group, time, time) &&
                    (m_bTrendHistory ? group > 0 : true) &&
                    ReadRegisters(group, time, time, kSeekRecords, true, count);
  int chosen = -1;
  if (!after) {
    // ResetCursor has already put first and current at 0, so only last needs setting; the cursor
    // then holds this one record.
    if (read && m_samples[0].time <= time && (flag || m_samples[0].time != time)) chosen = 0;
    if (chosen < 0) return FailQuery({});
    m_nLast = 0;
    return true;
  }
  // For 10:00 and records at 9:58 and 10:03, record 0 is too early and record 1 is chosen. Without
  // the flag only record 1 is considered, and it must be strictly later.
  if (flag) {
    if (read && m_samples[0].time >= time)
      chosen = 0;
    else if (read && count > 1 && m_samples[1].time >= time)
      chosen = 1;
  } else if (read && count > 1 && m_samples[1].time > time) {
    chosen = 1;
  } else if (group > 0) {
    // The trend control's tag-value connection: no later record, so the tags' values now.
    const FileTime now = Now();
    ReadCurrentValues(std::min(time, now), now, true);
    m_nFirst = m_nCurrent = m_nLast = 0;
    return true;
  }
  if (chosen < 0) return FailQuery({});
  // Records read after the chosen one stay within the cursor, so MoveNext can deliver them without
  // another read.
  m_nFirst = m_nCurrent = chosen;
  m_nLast = count - 1;
  return true;
}

bool CGridDataSourceTrend::Seek(std::int32_t column, std::u16string_view value, bool flag, bool after) {
  if (column != 0) return false;
  FileTime time;
  if (CVGetLocalFileTimeFromStr(value, time, 2) == 0 || !IsPlausible(time))
    return FailQuery(FormatWide(u"the seek time \"%s\" is no plausible time", value));
  // The source must be open before the branches below, because Open sets the group's storage flags
  // and the batch value. Seeks are not offered for a historian group.
  if (!m_open && !Open()) return FailQuery({});
  if (m_bHistorianGroup) return FailQuery({});
  if (!m_bTrendHistory && !IsPlainBatchName(m_strBatchValue.substr(0, kMaxBatchFolder)))
    return FailQuery(FormatWide(u"the batch \"%s\" is not a name in the history folder", m_strBatchValue));
  if (m_bDatabaseGroup) return SeekGateway(time, after) || FailQuery({});
  const int group = GroupNumber();
  if (m_bTrendHistory && UsesDayFiles()) {
    ResetCursor();
    return QueryDayFiles(group, time, time, after ? CHistoryFileSource::kFlagAfterEnd : CHistoryFileSource::kFlagBeforeStart) ||
           FailQuery({});
  }
  return SeekEngine(group, time, flag, after);
}

bool CGridDataSourceTrend::SeekAfter(std::int32_t column, std::u16string_view value, bool flag) {
  return Seek(column, value, flag, true);
}

bool CGridDataSourceTrend::SeekBefore(std::int32_t column, std::u16string_view value, bool flag) {
  return Seek(column, value, flag, false);
}

// Serves both ends. A database group sorts all rows up to now, descending for the newest and
// ascending for the oldest, and takes one. Other groups always go through the engine, even when
// queries would read the day files.
bool CGridDataSourceTrend::SeekEnd(bool newest) {
  const int group = GroupNumber();
  const FileTime now = Now();
  // A database group's fields are read from the gateway's row: its ends come from there too.
  if ((m_open || Open()) && m_bDatabaseGroup) {
    if (m_hGateway == 0) return FailQuery({});
    std::vector<GatewayCriterion> criteria(1);
    VnADOSetTSCriteria(&criteria[0], 0, kGatewayLessOrEqual, &now);
    const GatewaySortEntry sort{0, newest ? 0 : 1};
    m_bCurrentValues = false;
    if (VnADOQuery(m_hGateway, 1, criteria.data(), 1, &sort, 1, 0) >= 1 && MoveFirst()) return true;
    return FailQuery({});
  }
  m_bEngineRead = true;
  m_bCurrentValues = false;
  ResetCursor();
  // The oldest: the range from the earliest time the history files can hold (the reader
  // raises it to its lower bound) to now. The newest: a seek from now.
  const FileTime start = newest ? now : FileTime{1};
  int count = 0;
  if (!PrepareTags(group, start, now) || !ReadRegisters(group, start, now, kSeekRecords, newest, count))
    return FailQuery({});
  // Only records that were read: a newest record has at most one after it.
  m_nLast = newest ? std::min(1, count - 1) : count - 1;
  return true;
}

bool CGridDataSourceTrend::SeekOldest() { return SeekEnd(false); }

bool CGridDataSourceTrend::SeekNewest() { return SeekEnd(true); }

// Takes over the settings only. The gateway handle, the samples and the cursor are left alone, so
// each object closes the handle it opened itself. A source of another kind contributes just what
// the base class copies.
CGridDataSource* CGridDataSourceTrend::CopyFrom(const CGridDataSource& other) {
  CGridDataSource::CopyFrom(other);
  if (const auto* trend = dynamic_cast<const CGridDataSourceTrend*>(&other)) {
    m_bTrendHistory = trend->m_bTrendHistory;
    m_strGroup = trend->m_strGroup;
    m_strStartDate = trend->m_strStartDate;
    m_strStartTime = trend->m_strStartTime;
    m_strEndDate = trend->m_strEndDate;
    m_strEndTime = trend->m_strEndTime;
    m_strBatch = trend->m_strBatch;
    m_bTrendControl = trend->m_bTrendControl;
    m_bExclusiveStart = trend->m_bExclusiveStart;
  }
  return this;
}

int CGridDataSourceTrend::SetDecimation(std::int32_t decimation) {
  // Without an open gateway nothing is passed on and the result is 0, so a value set before Open
  // is not remembered.
  return m_hGateway != 0 ? VnADOSetDecimation(m_hGateway, decimation) : 0;
}

}  // namespace zorvik
