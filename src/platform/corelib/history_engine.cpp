/*
 * Stores alarms, events and trend samples in three SQLite databases, or events as lines of a day
 * file, and reads alarm and event rows back. The free functions find the running library's
 * HistoryEngine and turn its results into 0, 1 or a count. The engine passes its SQL as callbacks
 * to WithStore, which opens a database on first use, holds its lock and reports failures. Saves
 * count up tags named in the [History] settings, and two counters follow alarm and event changes.
 * Query rows are kept per thread, so a query and its Next calls belong on one thread.
 */
#include "platform/corelib/history_engine.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Shortest time between two logged failures of the same database, so that a lasting fault does not
// flood the log.
constexpr std::uint32_t kReportEveryMs = 60000;
constexpr std::uint64_t kTicksPerDay = 86400ULL * kFileTimeTicksPerSecond;

// SaveAlarm inserts by position, so the column order here and its value list must change together.
// An existing table is left as it is by IF NOT EXISTS: a column added here does not reach
// databases already made.
constexpr const char* kAlarmSchema =
    "CREATE TABLE IF NOT EXISTS Alarms (ActivationTime INTEGER, AckTime INTEGER, NormTime INTEGER, "
    "TagName TEXT, Type TEXT, Flags INTEGER, GroupNumber INTEGER, Priority INTEGER, Value REAL, "
    "PreviousValue REAL, Message TEXT, User TEXT, Comment TEXT, UserText TEXT, Station TEXT, Selection TEXT, "
    "KeyText TEXT, CustomFields TEXT, SourceKind INTEGER, SavedTime INTEGER)";
// After the time and the type, the columns follow the order of kEventRecordTexts. Both SaveEvent
// and the SELECT * of QueryEvents rely on that order.
constexpr const char* kEventSchema =
    "CREATE TABLE IF NOT EXISTS Events (EventTime INTEGER, EventType INTEGER, TagName TEXT, User TEXT, Text3 TEXT, "
    "Message TEXT, Value TEXT, PreviousValue TEXT, Station TEXT, Comment TEXT, Text9 TEXT, CustomFields TEXT)";
constexpr const char* kTrendSchema[] = {
    "CREATE TABLE IF NOT EXISTS TrendSamples (GroupIndex INTEGER, SampleTime INTEGER, TagName TEXT, Value REAL, "
    "Batch TEXT)",
    "CREATE TABLE IF NOT EXISTS TrendBatches (GroupIndex INTEGER, Name TEXT, StartTime INTEGER, EndTime INTEGER)",
    "CREATE TABLE IF NOT EXISTS ExternalHistorian (GroupIndex INTEGER, SampleTime INTEGER, TagName TEXT, "
    "Value REAL, Quality INTEGER)"};

// Whether the file's folder exists, made when missing.
bool CreateParentFolder(const std::filesystem::path& file) {
  // create_directories returns false for a folder that is already there, so its result says
  // nothing; the check after it decides.
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  return std::filesystem::is_directory(file.parent_path(), error);
}

// SQLite integers are signed 64-bit, so times are stored as signed tick counts.
std::int64_t Ticks(FileTime time) { return static_cast<std::int64_t>(time.ticks); }
std::int64_t Now() { return Ticks(GetSystemTimeAsFileTime()); }

std::u16string TagName(const TagAddressKey& key) {
  char16_t name[1024] = {};
  return DBGetVarName(key, name, 1024) != 0 ? std::u16string(name) : std::u16string();
}

// Counts the tag named by a [History] setting up by one, when it names one.
void CountUp(std::u16string_view setting) {
  // The setting is looked up on each call, so a changed tag name takes effect with the next save.
  // An empty or unknown name simply counts nothing.
  const std::u16string name = APGetStr(u"History", setting);
  TagAddressKey key;
  if (name.empty() || DBGetVar(key, name) == 0) return;
  CVWriteInt(key, CVReadInt(key) + 1, -1);
}

int UpdateTagKey(std::u16string_view setting, TagAddressKey& key) {
  const std::u16string name = APGetStr(u"History", setting);
  return !name.empty() && DBGetVar(key, name) != 0 ? 1 : 0;
}

// The cut-off of a lifetime in days; 0 keeps everything.
std::int64_t CutOff(int days) { return Now() - static_cast<std::int64_t>(days) * static_cast<std::int64_t>(kTicksPerDay); }

int LifetimeDays() {
  const std::u16string text = APGetStr(u"Alarm", u"FileLifeTime", u"0");
  std::size_t used = 0;
  // Text without a number and negative values end as 0, which means nothing is deleted. The upper
  // limit of 1000000 days is 8.64e17 ticks and keeps the product in CutOff within 64 bits.
  const std::int32_t days = WideToLong(text, &used, 10);
  return used > 0 && days > 0 ? std::min(days, 1000000) : 0;
}

// The batch file a name means: relative names under the project folder; empty for a path
// outside it.
std::filesystem::path BatchFile(std::u16string_view name) {
  // Most groups have no batch name: they need no project path made.
  if (name.empty()) return {};
  // Without an open project there is no root to compare with, so no name is accepted.
  const std::filesystem::path project = Utf16ToUtf8(NormalizeSeparators(APGetAppPath()));
  if (project.empty()) return {};
  std::u16string full(name);
  if (APIsAppendAppPath(full.c_str()) != 0) full = APAppPath(full);
  std::error_code error;
  // Both paths are resolved before they are compared, so that ".." parts and links cannot hide
  // where the file really lies. The weak form also accepts a file that does not exist yet.
  const std::filesystem::path file = std::filesystem::weakly_canonical(Utf16ToUtf8(NormalizeSeparators(full)), error);
  const std::filesystem::path root = std::filesystem::weakly_canonical(project, error);
  if (error) return {};
  // Compares whole path components, not characters: with the root /p/app, the file /p/app/b/x is
  // inside, while /p/app2/x differs at the last root component. Reaching the end of the file path
  // as well means the name is the project folder itself, which is refused.
  const auto [end, inside] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end() || inside == file.end()) {
    LogLine(LogLevel::Warning, FormatWide(u"Trend batch \"%s\" is outside the project folder: not touched", name));
    return {};
  }
  return file;
}

}  // namespace

std::u16string EventHistoryLine(const CEventRecord& record) {
  // The escaping and cutting of alarm lines, through an alarm record whose texts are the
  // event's: one set of rules for every history line.
  std::u16string line = FormatWide(u"%llu\t%u\t", static_cast<unsigned long long>(record.EventTime.ticks),
                                   static_cast<unsigned>(record.EventType));
  std::u16string texts;
  // Earlier texts take their room first, so when a record is too long the later ones are cut.
  for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i) {
    if (i > 0) texts += u'\t';
    // The room for a text is the line limit less what is written and less the tabs still to come.
    // With ten texts the first one leaves 9 characters free; if it uses all its room, each later
    // text gets 0 and the nine tabs still fit. The field count therefore stays the same however
    // long the texts are, and the subtraction does not drop below zero.
    texts += EscapeHistoryText((record.*kEventRecordTexts[i]).view(),
                               static_cast<std::size_t>(kMaxAlarmLineLength) - line.size() - texts.size() -
                                   (kEventRecordTexts.size() - 1 - i));
  }
  return line + texts;
}

// One database with its lock. The lock covers the open file and the report state, so the file is
// used only through WithStore or, for closing, under the same lock. The statements are passed to
// each Open, which must therefore be able to run them against existing tables.
struct HistoryEngine::Store {
  Store(std::u16string_view name, std::vector<const char*> statements) : fileName(name), schema(std::move(statements)) {}
  std::u16string fileName;
  std::vector<const char*> schema;
  std::mutex lock;
  SqliteFile file;
  // Set at the first failure and never cleared; it lets that failure be logged at once, whatever
  // the tick count is.
  bool reported = false;
  std::uint32_t lastReport = 0;
};

HistoryEngine::HistoryEngine()
    : m_alarms(std::make_unique<Store>(u"AlarmHistory.db", std::vector<const char*>{kAlarmSchema})),
      m_events(std::make_unique<Store>(u"EventHistory.db", std::vector<const char*>{kEventSchema})),
      m_trends(std::make_unique<Store>(u"TrendHistory.db",
                                       std::vector<const char*>(std::begin(kTrendSchema), std::end(kTrendSchema)))) {}

// Defined here because the unique_ptr members need the complete Store type to destroy it.
HistoryEngine::~HistoryEngine() = default;

// Runs the work under the store's lock and opens the file first when it is closed, so a database
// is made only once something needs it. The work returns false to report a failure. It must not
// call WithStore on the same store, because the mutex is not recursive.
bool HistoryEngine::WithStore(Store& store, const std::function<bool(SqliteFile&)>& work) {
  std::lock_guard guard(store.lock);
  std::u16string failure;
  if (!store.file.IsOpen()) {
    // The path is worked out at each opening, so after a Reset the next call follows the project
    // that is open then.
    const std::u16string path = APAppDatabasePath(store.fileName);
    if (path.empty()) {
      failure = FormatWide(u"no project is open for \"%s\"", store.fileName);
    } else if (const std::filesystem::path file = Utf16ToUtf8(NormalizeSeparators(path)); !CreateParentFolder(file)) {
      failure = u"its folder cannot be made";
    } else if (!store.file.Open(file, std::vector<std::string>(store.schema.begin(), store.schema.end()))) {
      failure = store.file.LastError();
    }
  }
  if (failure.empty() && work(store.file)) return true;
  if (failure.empty()) {
    // The error text is taken before the rollback, so that the log names the cause and not the
    // outcome of the rollback. The rollback also ends a transaction that the work began and left
    // early, so works can return false at any step.
    failure = store.file.LastError();
    store.file.Rollback();
  }
  const std::uint32_t now = TickCount();
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
  // it is 512 ms.
  if (!store.reported || now - store.lastReport >= kReportEveryMs) {
    store.reported = true;
    store.lastReport = now;
    LogLine(LogLevel::Error, FormatWide(u"History database \"%s\": %s", store.fileName, failure));
  }
  return false;
}

// Writes to the database without looking at the format setting, unlike SaveEvent. Type and
// Priority repeat what the flags word holds, as columns of their own, so that QueryAlarms can
// filter on them in SQL.
bool HistoryEngine::SaveAlarm(const CAlarmRecord& record) {
  const bool saved = WithStore(*m_alarms, [&](SqliteFile& file) {
    return file.Execute(
        "INSERT INTO Alarms VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19, ?20)",
        {Ticks(record.ActivationTime), Ticks(record.AckTime), Ticks(record.NormTime), TagName(record.Key),
         std::u16string(AlarmTypeName(static_cast<int>(record.Flags.TypeBit()))),
         static_cast<std::int64_t>(record.Flags.word), static_cast<std::int64_t>(record.Group),
         static_cast<std::int64_t>(record.Flags.Priority()), record.Value, record.PreviousValue,
         std::u16string(record.Message.view()), std::u16string(record.User.view()),
         std::u16string(record.Comment.view()), std::u16string(record.UserText.view()),
         std::u16string(record.GetStation()), std::u16string(record.GetSelection()),
         std::u16string(record.KeyText.view()), std::u16string(record.CustomFields.view()),
         static_cast<std::int64_t>(record.SourceKind), Now()});
  });
  // The counter and the tag move only after the row is stored and the store's lock is released, so
  // a reader woken by them finds the row.
  if (saved) {
    ++m_changeTick;
    AlarmTick();
  }
  return saved;
}

void HistoryEngine::AlarmTick() { CountUp(u"AlarmUpdateTag"); }

bool HistoryEngine::SaveEvent(const CEventRecord& record) {
  const int format = ALEVGetFormat();
  // With history switched off the event counts as handled: true is returned, but no counter or tag
  // moves.
  if (format == kHistoryNone) return true;
  bool saved = false;
  if (format == kHistoryDatabase) {
    saved = WithStore(*m_events, [&](SqliteFile& file) {
      std::vector<SqliteValue> values = {Ticks(record.EventTime), static_cast<std::int64_t>(record.EventType)};
      // The texts follow time and type in table order and fill ?3 to ?12.
      for (const auto text : kEventRecordTexts) values.emplace_back(std::u16string((record.*text).view()));
      return file.Execute("INSERT INTO Events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)", values);
    });
    // The change counter follows database rows only; events written to a day file still count up
    // the tag below.
    if (saved) ++m_changeTick;
  } else {
    saved = AppendEventLine(record);
  }
  if (saved) CountUp(u"EventUpdateTag");
  return saved;
}

// Chooses the file by the local date of the event's own time, not of the moment of writing, so a
// late event goes into the file of its day.
bool HistoryEngine::AppendEventLine(const CEventRecord& record) {
  FileTime local;
  SystemTime date;
  if (!FileTimeToLocalFileTime(record.EventTime, local) || !FileTimeToSystemTime(local, date)) return false;
  // Four digits are made first so that the last two can be picked: 2026 gives "26", and 1 December
  // the name ev261201.evt.
  const std::u16string year = FormatWide(u"%04u", date.wYear);
  const std::u16string name = FormatWide(u"ev%c%c%02u%02u.evt", year[2], year[3], date.wMonth, date.wDay);
  const std::u16string path = APAppAlarmPath(name);
  if (path.empty()) return false;
  const std::filesystem::path file = Utf16ToUtf8(NormalizeSeparators(path));
  // The appender and the loss report are shared by all callers, so the whole cycle from Append to
  // EndCycle runs under one lock.
  std::lock_guard guard(m_eventFileLock);
  // Each event is a cycle of its own: written before the call returns.
  const HistoryDayFileAppender::Result appended =
      m_eventFiles.Append(file, EventHistoryLine(record), ALEVGetFormat() == kHistoryScrambled, true);
  int error = appended.error;
  bool saved = appended.outcome == HistoryDayFileAppender::Outcome::kWritten;
  // A line that Append took as written can still be lost when the cycle ends. Such a loss
  // overrides the earlier success, and its error is the one reported.
  for (const HistoryDayFileAppender::Loss& loss : m_eventFiles.EndCycle()) {
    saved = false;
    error = loss.result.error;
  }
  const std::uint32_t now = TickCount();
  if (!saved)
    m_eventLoss.Note(now, LogLevel::Error,
                     FormatWide(u"Event history could not be saved, '%s', cause: %hs", path,
                                std::generic_category().message(error)));
  else
    m_eventLoss.Flush(now);
  return saved;
}

// The cut-off is added behind the given values, so the SQL must use the next free number for it:
// ?1 without other values, ?2 after one.
int HistoryEngine::DeleteOlder(Store& store, const char* sql, std::vector<SqliteValue> values, int days) {
  int removed = 0;
  if (days <= 0) return 0;
  values.emplace_back(CutOff(days));
  WithStore(store, [&](SqliteFile& file) {
    const bool done = file.Execute(sql, values);
    // Read inside the callback, while the lock still keeps other statements on this file away from
    // the count.
    removed = file.Changes();
    return done;
  });
  return removed;
}

int HistoryEngine::DeleteOldAlarms() {
  // Age is measured from the activation, not from the latest of the three times that queries use;
  // an old alarm goes even if it was acknowledged recently.
  const int removed = DeleteOlder(*m_alarms, "DELETE FROM Alarms WHERE ActivationTime < ?1", {}, LifetimeDays());
  if (removed > 0) ++m_deleteTick;
  return removed;
}

// All three times must match exactly. A type bit without a name and an empty message do not narrow
// the choice, and every row that matches is removed, not just one.
int HistoryEngine::DeleteAlarm(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm,
                               int typeBit, std::u16string_view message) {
  int removed = 0;
  WithStore(*m_alarms, [&](SqliteFile& file) {
    const bool done = file.Execute(
        "DELETE FROM Alarms WHERE TagName = ?1 AND ActivationTime = ?2 AND AckTime = ?3 AND NormTime = ?4 "
        "AND (?5 = '' OR Type = ?5) AND (?6 = '' OR Message = ?6)",
        {std::u16string(tagName), Ticks(activation), Ticks(ack), Ticks(norm),
         std::u16string(AlarmTypeName(typeBit)), std::u16string(message)});
    removed = file.Changes();
    return done;
  });
  if (removed > 0) ++m_deleteTick;
  return removed;
}

// The tag name and the time must match exactly; type 0 and an empty message match any row. Returns
// the number of rows removed.
int HistoryEngine::DeleteEvent(std::u16string_view tagName, FileTime time, int eventType,
                               std::u16string_view message) {
  int removed = 0;
  WithStore(*m_events, [&](SqliteFile& file) {
    const bool done = file.Execute(
        "DELETE FROM Events WHERE TagName = ?1 AND EventTime = ?2 AND (?3 = 0 OR EventType = ?3) "
        "AND (?4 = '' OR Message = ?4)",
        {std::u16string(tagName), Ticks(time), static_cast<std::int64_t>(eventType), std::u16string(message)});
    removed = file.Changes();
    return done;
  });
  if (removed > 0) ++m_deleteTick;
  return removed;
}

int HistoryEngine::DeleteOldEvents() {
  const int removed = DeleteOlder(*m_events, "DELETE FROM Events WHERE EventTime < ?1", {}, LifetimeDays());
  if (removed > 0) ++m_deleteTick;
  return removed;
}

namespace {

// The time that chooses and orders alarm rows: the latest of the three.
constexpr const char* kAlarmRowTime = "max(ActivationTime, AckTime, NormTime)";

// A column can come back as another type than declared, so a real is truncated, and null or text
// reads as 0.
std::int64_t IntegerOf(const SqliteValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  return 0;
}

double RealOf(const SqliteValue& value) {
  if (const auto* real = std::get_if<double>(&value)) return *real;
  return static_cast<double>(IntegerOf(value));
}

// Numbers are not turned into text: anything but text reads as empty.
std::u16string TextOf(const SqliteValue& value) {
  if (const auto* text = std::get_if<std::u16string>(&value)) return *text;
  return {};
}

FileTime TimeOf(const SqliteValue& value) { return FileTime{static_cast<std::uint64_t>(IntegerOf(value))}; }

// " WHERE ..." of the time range ?1..?2 (0 open); OrderSql adds the row order and the limit ?3.
std::string TimeRangeSql(std::string_view time) {
  return " WHERE (?1 = 0 OR " + std::string(time) + " >= ?1) AND (?2 = 0 OR " + std::string(time) + " <= ?2)";
}

// The rowid breaks ties in the same direction as the time, so rows with equal times keep their
// order of insertion once IntoTimeOrder has run.
std::string OrderSql(std::string_view time, bool incremental) {
  const char* direction = incremental ? " ASC" : " DESC";
  return " ORDER BY " + std::string(time) + direction + ", rowid" + direction + " LIMIT ?3";
}

// These values fill ?1 to ?3 of TimeRangeSql and OrderSql, so the filters of each query start at
// ?4.
std::vector<SqliteValue> RangeValues(const HistoryQuery& query) {
  return {Ticks(query.start), Ticks(query.end), static_cast<std::int64_t>(query.limit)};
}

// A full query read the newest rows first.
template <typename Row>
void IntoTimeOrder(std::vector<Row>& rows, bool incremental) {
  // With rows at times 1 to 5 and a limit of 2, an incremental query reads 1, 2 and a full one 5,
  // 4, which becomes 4, 5 here. Both return ascending times, but only the full query gives the
  // latest rows.
  if (!incremental) std::reverse(rows.begin(), rows.end());
}

}  // namespace

std::vector<CAlarmRecord> HistoryEngine::QueryAlarms(const HistoryQuery& query) {
  std::vector<CAlarmRecord> rows;
  // SQLite takes a negative LIMIT as no limit, so such a query is ended here.
  if (query.limit < 1) return rows;
  // Every number stands between commas, as in ",3,12,", so that the search for ",1," does not
  // match group 12.
  std::u16string groups = u",";
  for (const int group : query.groups) groups += FormatWide(u"%d,", group);
  // Rows of group 0 and of groups above 1000 pass whatever groups are chosen. The type is compared
  // without regard to ASCII case, and an empty type matches every row.
  const std::string sql =
      "SELECT ActivationTime, AckTime, NormTime, TagName, Flags, GroupNumber, Value, PreviousValue, Message, User, "
      "Comment, UserText, Station, Selection, KeyText, CustomFields, SourceKind FROM Alarms" +
      TimeRangeSql(kAlarmRowTime) +
      " AND Priority BETWEEN ?4 AND ?5 AND (?6 = '' OR Type = ?6 COLLATE NOCASE) AND (?7 = 1 OR GroupNumber = 0 OR "
      "GroupNumber > 1000 OR instr(?8, ',' || GroupNumber || ',') > 0)" +
      OrderSql(kAlarmRowTime, query.incremental);
  std::vector<SqliteValue> values = RangeValues(query);
  // The order here is that of ?4 to ?8: lowest and highest priority, type, all-groups mark, group
  // list.
  values.insert(values.end(), {static_cast<std::int64_t>(query.minPriority), static_cast<std::int64_t>(query.maxPriority),
                               query.alarmType, static_cast<std::int64_t>(query.allGroups ? 1 : 0), groups});
  WithStore(*m_alarms, [&](SqliteFile& file) {
    const auto found = file.Query(sql, values);
    if (!found) return false;
    for (const std::vector<SqliteValue>& row : *found) {
      CAlarmRecord& record = rows.emplace_back();
      record.ActivationTime = TimeOf(row[0]);
      record.AckTime = TimeOf(row[1]);
      record.NormTime = TimeOf(row[2]);
      // A tag name that no longer resolves does not drop the row: the record is returned with an
      // empty key.
      if (DBGetVar(record.Key, TextOf(row[3])) == 0) record.Key = TagAddressKey{};
      // The flags word brings back type and priority too, so their separate columns are not
      // selected.
      record.Flags.word = static_cast<std::uint32_t>(IntegerOf(row[4]));
      record.Group = static_cast<std::uint16_t>(IntegerOf(row[5]));
      record.Value = RealOf(row[6]);
      record.PreviousValue = RealOf(row[7]);
      record.Message = TextOf(row[8]);
      record.User = TextOf(row[9]);
      record.Comment = TextOf(row[10]);
      record.UserText = TextOf(row[11]);
      record.SetStation(TextOf(row[12]));
      record.SetSelection(TextOf(row[13]));
      record.KeyText = TextOf(row[14]);
      record.CustomFields = TextOf(row[15]);
      record.SourceKind = static_cast<std::int32_t>(IntegerOf(row[16]));
    }
    return true;
  });
  IntoTimeOrder(rows, query.incremental);
  return rows;
}

std::vector<CEventRecord> HistoryEngine::QueryEvents(const HistoryQuery& query) {
  std::vector<CEventRecord> rows;
  // EVDBQuery passes -1 for a type name it does not know; it must give no rows, while 0 means
  // every type.
  if (query.limit < 1 || query.eventType < 0) return rows;
  const std::string sql = "SELECT * FROM Events" + TimeRangeSql("EventTime") +
                          " AND (?4 = 0 OR EventType = ?4)" + OrderSql("EventTime", query.incremental);
  std::vector<SqliteValue> values = RangeValues(query);
  values.emplace_back(static_cast<std::int64_t>(query.eventType));
  WithStore(*m_events, [&](SqliteFile& file) {
    const auto found = file.Query(sql, values);
    if (!found) return false;
    for (const std::vector<SqliteValue>& row : *found) {
      if (row.size() < 2 + kEventRecordTexts.size()) continue;
      CEventRecord& record = rows.emplace_back();
      record.EventTime = TimeOf(row[0]);
      record.EventType = static_cast<std::uint16_t>(IntegerOf(row[1]));
      for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i) record.*kEventRecordTexts[i] = TextOf(row[2 + i]);
    }
    return true;
  });
  IntoTimeOrder(rows, query.incremental);
  return rows;
}

// Closes the database so that the next use opens it again, then registers the update tag. The
// inner block releases the lock first, so the tag call does not run while savers are kept waiting.
void HistoryEngine::ResetAlarms() {
  {
    std::lock_guard guard(m_alarms->lock);
    m_alarms->file.Close();
  }
  TagAddressKey key;
  if (UpdateTagKey(u"AlarmUpdateTag", key) != 0) AddAlarmUpdateTag(key);
}

void HistoryEngine::ResetEvents() {
  {
    std::lock_guard guard(m_events->lock);
    m_events->file.Close();
  }
  TagAddressKey key;
  if (UpdateTagKey(u"EventUpdateTag", key) != 0) AddEventUpdateTag(key);
}

// --- Trends -----------------------------------------------------------------------------------

std::vector<TrendGroupDescription>::iterator HistoryEngine::FindGroup(int group) {
  // Callers hold m_groupLock and keep it as long as they use the iterator, because SetTrendGroup
  // can move the elements. That lock and a store's lock are never held together here, so they need
  // no order between them.
  return std::find_if(m_groups.begin(), m_groups.end(),
                      [&](const TrendGroupDescription& description) { return description.index == group; });
}

void HistoryEngine::SetTrendGroup(const TrendGroupDescription& group) {
  std::lock_guard guard(m_groupLock);
  auto found = FindGroup(group.index);
  if (found != m_groups.end())
    *found = group;
  else
    m_groups.push_back(group);
}

int HistoryEngine::TrendFormat(int group) {
  std::lock_guard guard(m_groupLock);
  auto found = FindGroup(group);
  return found != m_groups.end() ? found->format : 0;
}

std::optional<TrendGroupDescription> HistoryEngine::TrendGroup(int group) {
  std::lock_guard guard(m_groupLock);
  auto found = FindGroup(group);
  if (found == m_groups.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released and the group is replaced.
  return *found;
}

// Copies the tags and the running batch name under the group lock, then reads the values without
// it. All rows of a sample share one time, which is what ties them together in the table.
bool HistoryEngine::AddTrendSample(int group) {
  std::vector<TagAddressKey> tags;
  std::optional<std::u16string> batch;
  {
    std::lock_guard guard(m_groupLock);
    auto found = FindGroup(group);
    if (found == m_groups.end()) return false;
    tags = found->tags;
    for (const auto& [index, name] : m_batches)
      if (index == group) batch = name;
  }
  const std::int64_t now = Now();
  std::vector<std::pair<std::u16string, double>> values;
  for (const TagAddressKey& tag : tags) {
    double value = 0;
    CVReadDouble(tag, value);
    values.emplace_back(TagName(tag), value);
  }
  const bool saved = WithStore(*m_trends, [&](SqliteFile& file) {
    // One transaction for the whole group: if the second of three inserts fails, WithStore rolls
    // back and none of the three remains.
    if (!file.Begin()) return false;
    for (const auto& [name, value] : values) {
      // Outside a batch the column gets a default SqliteValue and not an empty name.
      SqliteValue batchValue = batch ? SqliteValue(*batch) : SqliteValue();
      if (!file.Execute("INSERT INTO TrendSamples VALUES (?1, ?2, ?3, ?4, ?5)",
                        {static_cast<std::int64_t>(group), now, name, value, batchValue}))
        return false;
    }
    return file.Commit();
  });
  // Counts once per sample, however many tags the group has.
  if (saved) CountUp(u"TrendUpdateTag");
  return saved;
}

// Stores one tag of the group, chosen by its zero-based row. A file time of 0 means the time stamp
// read with the value. Nothing is written when the tag cannot be read, and no update tag is
// counted.
bool HistoryEngine::AddExternalSample(int group, int row, std::uint64_t fileTime) {
  TagAddressKey tag;
  {
    std::lock_guard guard(m_groupLock);
    auto found = FindGroup(group);
    if (found == m_groups.end() || row < 0 || row >= static_cast<int>(found->tags.size())) return false;
    tag = found->tags[static_cast<std::size_t>(row)];
  }
  double value = 0;
  std::uint16_t quality = 0;
  FileTime stamp;
  if (CVReadDoubleExt(tag, value, quality, stamp) == 0) return false;
  const std::int64_t when = fileTime != 0 ? static_cast<std::int64_t>(fileTime) : Ticks(stamp);
  return WithStore(*m_trends, [&](SqliteFile& file) {
    return file.Execute("INSERT INTO ExternalHistorian VALUES (?1, ?2, ?3, ?4, ?5)",
                        {static_cast<std::int64_t>(group), when, TagName(tag), value, static_cast<std::int64_t>(quality)});
  });
}

bool HistoryEngine::StartBatch(int group, std::u16string_view name) {
  if (name.empty()) return false;
  // A group has one running batch, so an earlier one is ended first. Its result does not matter:
  // false is also the normal answer when none was running.
  EndBatch(group);
  const bool started = WithStore(*m_trends, [&](SqliteFile& file) {
    return file.Execute("INSERT INTO TrendBatches VALUES (?1, ?2, ?3, NULL)",
                        {static_cast<std::int64_t>(group), std::u16string(name), Now()});
  });
  if (started) {
    // The name is remembered only after its row is stored, so samples do not carry a batch that
    // the table lacks.
    std::lock_guard guard(m_groupLock);
    m_batches.emplace_back(group, std::u16string(name));
  }
  return started;
}

bool HistoryEngine::EndBatch(int group) {
  std::u16string name;
  {
    std::lock_guard guard(m_groupLock);
    auto running = std::find_if(m_batches.begin(), m_batches.end(), [&](const auto& batch) { return batch.first == group; });
    if (running == m_batches.end()) return false;
    name = running->second;
    // Forgotten before the database is updated: even if the update fails, new samples no longer
    // carry the name.
    m_batches.erase(running);
  }
  return WithStore(*m_trends, [&](SqliteFile& file) {
    // Only a row without an end time is closed, so an earlier finished batch of the same name
    // keeps its own end.
    return file.Execute("UPDATE TrendBatches SET EndTime = ?3 WHERE GroupIndex = ?1 AND Name = ?2 AND EndTime IS NULL",
                        {static_cast<std::int64_t>(group), name, Now()});
  });
}

bool HistoryEngine::BatchExists(int group, std::u16string_view name) {
  if (TrendFormat(group) == kHistoryDatabase) {
    bool exists = false;
    WithStore(*m_trends, [&](SqliteFile& file) {
      auto rows = file.Query("SELECT 1 FROM TrendBatches WHERE GroupIndex = ?1 AND Name = ?2 LIMIT 1",
                             {static_cast<std::int64_t>(group), std::u16string(name)});
      exists = rows && !rows->empty();
      // Finding no row is an answer, not a failure; only a query that could not run is reported.
      return rows.has_value();
    });
    return exists;
  }
  const std::filesystem::path file = BatchFile(name);
  return !file.empty() && CKELStdioFile::IsExistingFile(file);
}

// For a database group the batch row and its samples go in one transaction, so neither is left
// without the other. Otherwise the name means a file, which must lie inside the project folder.
bool HistoryEngine::DeleteBatch(int group, std::u16string_view name) {
  if (TrendFormat(group) == kHistoryDatabase) {
    int removed = 0;
    const bool done = WithStore(*m_trends, [&](SqliteFile& file) {
      const std::vector<SqliteValue> key = {static_cast<std::int64_t>(group), std::u16string(name)};
      if (!file.Begin() || !file.Execute("DELETE FROM TrendBatches WHERE GroupIndex = ?1 AND Name = ?2", key)) return false;
      // Taken before the second DELETE replaces the count: the result tells whether the batch
      // existed, not whether it had samples.
      removed = file.Changes();
      return file.Execute("DELETE FROM TrendSamples WHERE GroupIndex = ?1 AND Batch = ?2", key) && file.Commit();
    });
    return done && removed > 0;
  }
  const std::filesystem::path file = BatchFile(name);
  std::error_code error;
  return !file.empty() && CKELStdioFile::IsExistingFile(file) && std::filesystem::remove(file, error);
}

// The group is ?1, so the cut-off that DeleteOlder adds becomes ?2. Batch rows are kept, and the
// delete counter does not move.
int HistoryEngine::DeleteOldTrends(int group, int days) {
  return DeleteOlder(*m_trends, "DELETE FROM TrendSamples WHERE GroupIndex = ?1 AND SampleTime < ?2",
                     {static_cast<std::int64_t>(group)}, days);
}

void HistoryEngine::ResetTrends(int group) {
  // Must come before the lock: EndBatch takes the same lock through WithStore and would wait for
  // itself. The file closed afterwards serves all groups, whose next call opens it again.
  EndBatch(group);
  std::lock_guard guard(m_trends->lock);
  m_trends->file.Close();
}

// All groups share one update tag, so the group is ignored and at most the first key is filled.
// Returns the number of keys set.
int HistoryEngine::TrendUpdateTags(int, TagAddressKey* keys, int capacity) {
  if (keys == nullptr || capacity < 1) return 0;
  return UpdateTagKey(u"TrendUpdateTag", keys[0]);
}

// --- The calls --------------------------------------------------------------------------------

namespace {

// Null when no library is running; the calls below then return 0, or 1 for the resets, and touch
// nothing.
HistoryEngine* History(std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  return library != nullptr ? &library->History() : nullptr;
}

int Setting(std::u16string_view key, int defaultValue, int highest) {
  // The views need not end in a terminator, so strings are made for the call; they live until it
  // returns.
  const int value = APGetInt(std::u16string(u"History").c_str(), std::u16string(key).c_str(), defaultValue);
  if (value >= 0 && value <= highest) return value;
  LogLine(LogLevel::Warning, FormatWide(u"[History] %s=%d is out of range 0..%d: %d is used", key, value, highest,
                                        defaultValue));
  return defaultValue;
}

}  // namespace

int ALEVGetFormat() { return Setting(u"Format", kHistoryText, kHistoryScrambled); }

// Fills the folder whatever the result is, so callers must look at the returned destination, 0 to
// 2, and not at the text alone.
int ALIsSaveAlrFile(char16_t* folder, int size) {
  CopyToBuffer(APGetStr(u"History", u"SecondFolder"), folder, size);
  return Setting(u"Destination", 1, 2);
}

int ALDBSaveItem(const CAlarmRecord& record) {
  HistoryEngine* history = History(u"ALDBSaveItem");
  return history != nullptr && history->SaveAlarm(record) ? 1 : 0;
}

int ALDBResetSave() {
  if (HistoryEngine* history = History(u"ALDBResetSave")) history->ResetAlarms();
  return 1;
}

int ALDBDeleteOld() {
  HistoryEngine* history = History(u"ALDBDeleteOld");
  return history != nullptr ? history->DeleteOldAlarms() : 0;
}

int ALDeleteMessage(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm, int typeBit,
                    std::u16string_view message) {
  HistoryEngine* history = History(u"ALDeleteMessage");
  return history != nullptr && history->DeleteAlarm(tagName, activation, ack, norm, typeBit, message) > 0 ? 1 : 0;
}

int EVDeleteMessage(std::u16string_view tagName, FileTime time, int eventType, std::u16string_view message) {
  HistoryEngine* history = History(u"EVDeleteMessage");
  return history != nullptr && history->DeleteEvent(tagName, time, eventType, message) > 0 ? 1 : 0;
}

void ALEVDBUpdateTick() {
  // Counts up the alarm update tag only; the number from ALEVDBGetTick does not move.
  if (HistoryEngine* history = History(u"ALEVDBUpdateTick")) history->AlarmTick();
}

std::uint32_t ALEVDBGetTick() {
  HistoryEngine* history = History(u"ALEVDBGetTick");
  // One counter for alarm and event rows alike: a change says that something was stored, not which
  // kind.
  return history != nullptr ? history->ChangeTick() : 0;
}

std::uint32_t ALEVGetDeleteTick() {
  HistoryEngine* history = History(u"ALEVGetDeleteTick");
  return history != nullptr ? history->DeleteTick() : 0;
}

namespace {

// The rows of the calling thread's last query, taken one by one.
template <typename Row>
struct QueryRows {
  std::vector<Row> rows;
  std::size_t next = 0;

  // Replaces the rows of the query before and starts again at the first, so two queries of one
  // kind cannot be read side by side on a thread.
  int Keep(std::vector<Row> found) {
    rows = std::move(found);
    next = 0;
    return static_cast<int>(rows.size());
  }
  int Next(Row& record) {
    // At the end the caller's record stays as it is.
    if (next >= rows.size()) return 0;
    record = rows[next++];
    return 1;
  }
};

thread_local QueryRows<CAlarmRecord> t_alarmRows;
thread_local QueryRows<CEventRecord> t_eventRows;

// Length of the caller's flag array: element 0 stands for all groups, 1 to 1000 for single ones.
constexpr int kGroupFlags = 1001;

HistoryQuery RangeQuery(FileTime start, FileTime end, int incremental, int limit) {
  HistoryQuery query;
  query.start = start;
  query.end = end;
  query.incremental = incremental != 0;
  query.limit = limit;
  return query;
}

}  // namespace

int ALDBQuery(const std::int32_t* groups, int minPriority, int maxPriority, std::u16string_view type, FileTime start,
              FileTime end, int incremental, int limit) {
  HistoryQuery query = RangeQuery(start, end, incremental, limit);
  // A null array also means all groups. When element 0 is zero the loop reads up to element 1000,
  // so the caller's array must be that long.
  query.allGroups = groups == nullptr || groups[0] != 0;
  query.minPriority = minPriority;
  query.maxPriority = maxPriority;
  query.alarmType = type;
  if (!query.allGroups)
    for (int group = 1; group < kGroupFlags; ++group)
      if (groups[group] != 0) query.groups.push_back(group);
  HistoryEngine* history = History(u"ALDBQuery");
  // Rows are replaced even without a library, so ALDBNext does not hand out those of an older
  // query.
  return t_alarmRows.Keep(history != nullptr ? history->QueryAlarms(query) : std::vector<CAlarmRecord>{});
}

int ALDBNext(CAlarmRecord& record) { return t_alarmRows.Next(record); }

int EVDBQuery(std::u16string_view, std::u16string_view, std::u16string_view type, FileTime start, FileTime end,
              int incremental, int limit) {
  // A type name that names no event type chooses no rows.
  const int eventType = type.empty() ? 0 : EVGetEventType(type);
  HistoryQuery query = RangeQuery(start, end, incremental, limit);
  // "tags change" becomes 7 and an empty name 0 for every type; an unknown name also maps to 0 and
  // is turned into -1, or it would select everything.
  query.eventType = eventType == 0 && !type.empty() ? -1 : eventType;
  HistoryEngine* history = History(u"EVDBQuery");
  return t_eventRows.Keep(history != nullptr ? history->QueryEvents(query) : std::vector<CEventRecord>{});
}

int EVDBNext(CEventRecord& record) { return t_eventRows.Next(record); }

// Drops the rows of the calling thread only.
void ALDBResetQuery() { t_alarmRows.Keep({}); }
void EVDBResetQuery() { t_eventRows.Keep({}); }

int EVDBResetSave() {
  if (HistoryEngine* history = History(u"EVDBResetSave")) history->ResetEvents();
  return 1;
}

int EVDBDeleteOld() {
  HistoryEngine* history = History(u"EVDBDeleteOld");
  return history != nullptr ? history->DeleteOldEvents() : 0;
}

int TRSetGroup(int group, const TrendGroupDescription& description) {
  HistoryEngine* history = History(u"TRSetGroup");
  if (history == nullptr) return 0;
  TrendGroupDescription copy = description;
  // The group argument wins over the index inside the description, since the engine finds groups
  // by that index.
  copy.index = group;
  history->SetTrendGroup(copy);
  return 1;
}

int TRGetGroupFormat(int group) {
  HistoryEngine* history = History(u"TRGetGroupFormat");
  return history != nullptr ? history->TrendFormat(group) : 0;
}

int TRDBAdd(int group) {
  HistoryEngine* history = History(u"TRDBAdd");
  return history != nullptr && history->AddTrendSample(group) ? 1 : 0;
}

int TRXHAdd(int group, int row, std::uint32_t timeLow, std::uint32_t timeHigh) {
  HistoryEngine* history = History(u"TRXHAdd");
  return history != nullptr &&
                 history->AddExternalSample(group, row, static_cast<std::uint64_t>(timeHigh) << 32 | timeLow)
             ? 1
             : 0;
}

int TRDBBatchStart(int group, std::u16string_view name) {
  HistoryEngine* history = History(u"TRDBBatchStart");
  return history != nullptr && history->StartBatch(group, name) ? 1 : 0;
}

int TRDBBatchEnd(int group) {
  HistoryEngine* history = History(u"TRDBBatchEnd");
  return history != nullptr && history->EndBatch(group) ? 1 : 0;
}

int TRBatchExist(int group, std::u16string_view name) {
  HistoryEngine* history = History(u"TRBatchExist");
  return history != nullptr && history->BatchExists(group, name) ? 1 : 0;
}

int TRBatchDelete(int group, std::u16string_view name) {
  HistoryEngine* history = History(u"TRBatchDelete");
  return history != nullptr && history->DeleteBatch(group, name) ? 1 : 0;
}

int TRDBDeleteOld(int group, int days) {
  HistoryEngine* history = History(u"TRDBDeleteOld");
  return history != nullptr ? history->DeleteOldTrends(group, days) : 0;
}

int TRDBReset(int group) {
  if (HistoryEngine* history = History(u"TRDBReset")) history->ResetTrends(group);
  return 1;
}

int TRDBGetUpdateTags(int group, TagAddressKey* keys, int capacity) {
  HistoryEngine* history = History(u"TRDBGetUpdateTags");
  return history != nullptr ? history->TrendUpdateTags(group, keys, capacity) : 0;
}

int TRGetGroupBodyCount(int group) {
  HistoryEngine* history = History(u"TRGetGroupBodyCount");
  if (history == nullptr) return 0;
  const std::optional<TrendGroupDescription> found = history->TrendGroup(group);
  return found ? static_cast<int>(found->tags.size()) : 0;
}

int TRGetTagInfo(std::u16string_view tagName, TrendTagInfo& info) {
  TagAddressKey key;
  if (DBGetVar(key, tagName) == 0) return 0;
  TagRecord record;
  // Only tags whose history bit is set belong to a trend group.
  if (CVFindVar(key, nullptr, &record, 0) == 0 || (record.bits & TagHistorySettings::kHistoryBit) == 0) return 0;
  HistoryEngine* history = History(u"TRGetTagInfo");
  if (history == nullptr) return 0;
  // The bits hold the group number plus one: a stored 3 means group 2, and 0 gives -1 for no
  // group.
  const int group = static_cast<int>((record.bits >> TagHistorySettings::kTrendGroupShift) &
                                     TagHistorySettings::kTrendGroupMask) - 1;
  const std::optional<TrendGroupDescription> found = history->TrendGroup(group);
  // The tag as the group holds it: the history stores the values under that element's name.
  if (!found || std::find(found->tags.begin(), found->tags.end(), key) == found->tags.end()) return 0;
  // Filled only after every check has passed, so a result of 0 leaves the caller's info untouched.
  info.name = TagName(key);
  info.historyColumn = info.name;
  info.group = group;
  return 1;
}

}  // namespace zorvik
