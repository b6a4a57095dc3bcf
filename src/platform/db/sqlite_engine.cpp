// The embedded engine: one SQLite file per connection, in WAL mode, with a cache of prepared
// statements, a busy time-out (the connect time-out) and a statement time-out.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <list>
#include <thread>
#include <unordered_map>

#include "platform/corelib/corelib_project.h"
#include "platform/db/db_engine.h"
#include "platform/db/sqlite/sqlite_connection.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Each distinct statement text takes one place; the 65th pushes out the one unused for longest.
constexpr std::size_t kStatementCacheSize = 64;
// Virtual machine instructions between two looks at the clock. A larger number costs less but
// notices a passed deadline later.
constexpr int kProgressSteps = 1000;

// What the column's declaration promises, apart from what a row really stores. None is for columns
// without a declared type, such as the expression COUNT(*).
enum class DeclaredKind { None, Boolean, Time, Integer, Double, String };

// Looks for parts of the upper-cased type name, and the first match wins: "DATETIME" gives Time,
// "bigint" Integer, "NUMERIC(10,2)" Double and "VARCHAR(20)" String. A name that matches nothing
// counts as String.
DeclaredKind KindOfDeclaredType(const char* declared) {
  if (!declared) return DeclaredKind::None;
  const std::u16string type = ToUpperWide(Utf8ToUtf16(declared));
  auto has = [&](std::u16string_view part) { return type.find(part) != std::u16string::npos; };
  if (has(u"BOOL")) return DeclaredKind::Boolean;
  if (has(u"DATE") || has(u"TIME")) return DeclaredKind::Time;
  if (has(u"INT")) return DeclaredKind::Integer;
  if (has(u"REAL") || has(u"FLOA") || has(u"DOUB") || has(u"NUMERIC") || has(u"DECIMAL")) return DeclaredKind::Double;
  return DeclaredKind::String;
}

// The declaration decides when there is one; else the storage class of the value at hand does.
// COUNT(*) becomes Integer because its value is stored as one, while an undeclared column whose
// value is NULL becomes String.
DbValueKind ColumnKind(DeclaredKind declared, int storage) {
  switch (declared) {
    case DeclaredKind::Boolean: return DbValueKind::Boolean;
    case DeclaredKind::Time: return DbValueKind::Time;
    case DeclaredKind::Integer: return DbValueKind::Integer;
    case DeclaredKind::Double: return DbValueKind::Double;
    case DeclaredKind::String: return DbValueKind::String;
    case DeclaredKind::None: break;
  }
  if (storage == SQLITE_INTEGER) return DbValueKind::Integer;
  if (storage == SQLITE_FLOAT) return DbValueKind::Double;
  return DbValueKind::String;
}

// Goes by how this one value is stored, since SQLite lets each row of a column store another type.
// A cell can therefore have a kind other than its column's: text in an INTEGER column arrives as a
// string.
void ReadValue(sqlite3_stmt* statement, int column, DeclaredKind declared, CDbValue& value) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      value.SetNull();
      return;
    case SQLITE_INTEGER: {
      const sqlite3_int64 number = sqlite3_column_int64(statement, column);
      // Only a stored integer is turned into a Boolean. A number beyond 32 bits becomes text, so
      // that no digit is lost: 3000000000 arrives as the string "3000000000".
      if (declared == DeclaredKind::Boolean)
        value.SetBool(number != 0);
      else if (number >= INT32_MIN && number <= INT32_MAX)
        value.SetInt(static_cast<std::int32_t>(number));
      else
        value.SetString(Utf8ToUtf16(std::to_string(number)));
      return;
    }
    case SQLITE_FLOAT:
      value.SetDouble(sqlite3_column_double(statement, column));
      return;
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      static constexpr char16_t kHex[] = u"0123456789ABCDEF";
      std::u16string hex;
      hex.reserve(static_cast<std::size_t>(size) * 2);
      // Two digits a byte, high half first: the byte 0x4F gives "4F". An empty blob may come with
      // a null pointer, which the loop then never touches.
      for (int i = 0; i < size; ++i) {
        hex.push_back(kHex[bytes[i] >> 4]);
        hex.push_back(kHex[bytes[i] & 15]);
      }
      value.SetString(hex);
      return;
    }
    default: {
      const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
      // sqlite3_column_bytes16 counts bytes, hence the half. It must follow the text16 call, which
      // may convert the value first.
      const std::u16string_view view(text ? text : u"", static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2);
      // Text that does not parse as a time is kept as it stands instead of failing the query.
      if (declared == DeclaredKind::Time)
        if (std::optional<FileTime> time = ParseDbTime(view)) {
          value.SetTime(*time);
          return;
        }
      value.SetString(view);
    }
  }
}

// Execute and Query each run inside Run, which lends them m_db. Prepare takes a statement from the
// cache or compiles it, binds it and starts the clock; Step moves it on and keeps the reason of a
// failure; Release makes it ready for its next use. The cache owns the statements, so these
// methods reset them and leave the finalizing to eviction, to the refusal of a text and to
// FinalizeStatements.
class SqliteEngine final : public DbEngine {
 public:
  using DbEngine::DbEngine;
  // Closing in the body lets the release hook reach m_cache while it still exists: m_connection is
  // declared before the cache and would otherwise be destroyed after it.
  ~SqliteEngine() override { Close(); }

  bool Open() override;
  void Close() override;
  bool IsOpen() const override { return m_connection.IsOpen(); }
  bool CheckConnected() override;
  bool Execute(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int64_t& rows) override;
  bool Query(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
             DbRowSet& rows) override;
  SqlDialect Dialect() const override { return SqlDialect::Sqlite; }

 private:
  bool FailWithEngineText(std::u16string_view what);
  bool RunInitScript(const std::filesystem::path& file, std::u16string& error);
  // `work` with the handle of the file at the path (sqlite_connection.h); false with the
  // reason set when it cannot be had or `work` fails.
  bool Run(const std::function<bool()>& work);
  void FinalizeStatements();
  bool QueryOn(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit, DbRowSet& rows);
  // A prepared, bound statement ready to step; null after a failure.
  sqlite3_stmt* Prepare(std::u16string_view sql, std::span<const CDbParameter> parameters);
  void Release(sqlite3_stmt* statement);
  // One step under the statement time-out.
  int Step(sqlite3_stmt* statement);

  // Every SQLite file goes through the one opener, which keeps it the file at its path.
  SqliteConnection m_connection;
  sqlite3* m_db = nullptr;  // the handle while Run runs its work, else null
  // Most recently used first.
  std::list<std::pair<std::u16string, sqlite3_stmt*>> m_cache;
  // Holds iterators into m_cache. List iterators survive a splice, so moving an entry to the front
  // needs no change here.
  std::unordered_map<std::u16string, decltype(m_cache)::iterator> m_cacheIndex;
  // The zero time point means no limit.
  std::chrono::steady_clock::time_point m_deadline{};
  // Set by the progress handler, so that Step can tell a time-out from other errors of SQLite.
  bool m_timedOut = false;
};

// With an empty `what` the error is SQLite's text alone, such as "no such table: t"; otherwise
// that text follows after a colon.
bool SqliteEngine::FailWithEngineText(std::u16string_view what) {
  std::u16string text(what);
  if (m_db) text += FormatWide(u"%s%hs", text.empty() ? u"" : u": ", std::string_view(sqlite3_errmsg(m_db)));
  return Fail(text);
}

bool SqliteEngine::Open() {
  Close();
  ClearError();
  if (Config().database.empty()) return Fail(u"no database file is named");
  std::u16string file = Config().database;
  // A path the project has to complete is put into its database folder, which needs an open
  // project; other paths are used as given.
  if (APIsAppendAppPath(file.c_str())) {
    file = APAppDatabasePath(file);
    if (file.empty()) return Fail(FormatWide(u"no project is open for the database file \"%s\"", Config().database));
  }
  const std::filesystem::path path(Utf16ToUtf8(NormalizeSeparators(file)));
  SqliteConnection::Hooks hooks;
  // The setting is in seconds and the hook wants milliseconds: 5 gives 5000, and a negative
  // setting counts as 0, no waiting.
  hooks.busyMilliseconds = std::max(Config().connectTimeout, 0) * 1000;
  // The handler belongs to one handle, so it is installed in the hook and not once after Open. The
  // path is captured by value because the hook outlives this call.
  hooks.setUp = [this, path](sqlite3* db, bool created, std::u16string& error) {
    sqlite3_progress_handler(
        db, kProgressSteps,
        [](void* self) -> int {
          auto* engine = static_cast<SqliteEngine*>(self);
          // Answering 0 lets the statement go on; another value makes SQLite interrupt it, and the
          // running step then fails.
          if (engine->m_deadline == std::chrono::steady_clock::time_point{} ||
              std::chrono::steady_clock::now() < engine->m_deadline)
            return 0;
          engine->m_timedOut = true;
          return 1;
        },
        this);
    // The script is for a file just created; one that was already there keeps its tables
    // untouched.
    if (!created || Config().initScript.empty()) return true;
    // RunInitScript works through m_db, which only Run sets otherwise, so the hook lends it the
    // new handle and takes it back.
    m_db = db;
    const bool done = RunInitScript(path, error);
    m_db = nullptr;
    return done;
  };
  // Prepared statements belong to the handle that made them. They have to be finalized before it
  // is closed and must not be found in the cache for the next one.
  hooks.release = [this] { FinalizeStatements(); };
  if (!m_connection.Open(path, std::move(hooks))) {
    // Copied before Close, so that the message does not depend on what closing leaves in the
    // connection.
    const std::u16string error = m_connection.LastError();
    m_connection.Close();
    return Fail(error);
  }
  return true;
}

bool SqliteEngine::CheckConnected() {
  // The opener checks the file before each statement and opens the path anew when it changed:
  // the connection holds while the file at its path can be opened.
  return IsOpen() && Run([] { return true; });
}

// m_db is set only while `work` runs, because the opener may put another handle in its place
// between two statements. Nothing may keep the pointer beyond that.
bool SqliteEngine::Run(const std::function<bool()>& work) {
  const bool done = m_connection.Use([&](sqlite3* db) {
    m_db = db;
    const bool worked = work();
    m_db = nullptr;
    return worked;
  });
  if (!done && !m_connection.LastError().empty()) Fail(m_connection.LastError());
  return done;
}

// The reason goes out through `error` and not through Fail: the hook hands it to the opener, and
// Open reads it back from there.
bool SqliteEngine::RunInitScript(const std::filesystem::path& databaseFile, std::u16string& error) {
  std::u16string script = Config().initScript;
  if (APIsAppendAppPath(script.c_str())) {
    const std::u16string inFolder = APAppDatabasePath(script);
    // With no project open, a relative script is looked for beside the database file: "plant.sql"
    // for /data/plant.sqlite is /data/plant.sql.
    script = inFolder.empty() ? Utf8ToUtf16((databaseFile.parent_path() / Utf16ToUtf8(script)).string()) : inFolder;
  }
  std::ifstream in(Utf16ToUtf8(NormalizeSeparators(script)), std::ios::binary);
  if (!in) {
    error = FormatWide(u"cannot read the set-up script \"%s\"", script);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char* message = nullptr;
  // sqlite3_exec runs the statements of the text one after another and stops at the first that
  // fails.
  if (sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = FormatWide(u"the set-up script \"%s\" failed: %hs", script,
                       std::string_view(message ? message : "unknown error"));
    // SQLite allocated the message, so it must free it, and only after the text was copied into
    // `error`.
    sqlite3_free(message);
    return false;
  }
  return true;
}

// List and index are emptied together; an entry left in the index would point to a removed list
// node.
void SqliteEngine::FinalizeStatements() {
  for (auto& entry : m_cache) sqlite3_finalize(entry.second);
  m_cache.clear();
  m_cacheIndex.clear();
}

void SqliteEngine::Close() { m_connection.Close(); }

// A returned statement still belongs to the cache: the caller steps it and then calls Release,
// never sqlite3_finalize. The failures after the statement has entered the cache come before its
// first binding, so it can stay there for the next call.
sqlite3_stmt* SqliteEngine::Prepare(std::u16string_view sql, std::span<const CDbParameter> parameters) {
  ClearError();
  if (!m_db) {
    Fail(u"the connection is not open");
    return nullptr;
  }
  BoundSql bound;
  if (!Bind(sql, parameters, bound)) return nullptr;
  sqlite3_stmt* statement = nullptr;
  // The key is the text that Bind made, without the values, so calls that differ only in their
  // values share one statement.
  if (auto cached = m_cacheIndex.find(bound.text); cached != m_cacheIndex.end()) {
    statement = cached->second->second;
    m_cache.splice(m_cache.begin(), m_cache, cached->second);
  } else {
    const char16_t* tail = nullptr;
    // The length is in bytes: a text of 8 characters gives 16. PERSISTENT tells SQLite that the
    // statement will be kept for long.
    if (sqlite3_prepare16_v3(m_db, bound.text.data(), static_cast<int>(bound.text.size() * 2), SQLITE_PREPARE_PERSISTENT,
                             &statement, reinterpret_cast<const void**>(&tail)) != SQLITE_OK) {
      FailWithEngineText({});
      return nullptr;
    }
    // SQLite reports success with a null statement for a text of only blanks or comments.
    if (!statement) {
      Fail(u"the statement is empty");
      return nullptr;
    }
    // SQLite compiles just the first statement and points `tail` behind it. "SELECT 1; " leaves a
    // blank and passes; "SELECT 1; SELECT 2" is refused here, since its second half would never
    // run.
    const std::u16string_view rest(tail, static_cast<std::size_t>(bound.text.data() + bound.text.size() - tail));
    if (rest.find_first_not_of(u" \t\r\n;") != std::u16string_view::npos) {
      sqlite3_finalize(statement);
      Fail(u"one statement at a time: the text holds more than one");
      return nullptr;
    }
    if (m_cache.size() >= kStatementCacheSize) {
      sqlite3_finalize(m_cache.back().second);
      // The key is read from the list entry, so the index entry has to go before pop_back destroys
      // it.
      m_cacheIndex.erase(m_cache.back().first);
      m_cache.pop_back();
    }
    m_cache.emplace_front(bound.text, statement);
    m_cacheIndex.emplace(bound.text, m_cache.begin());
  }
  // Checked because SQLite treats an unbound parameter as NULL without complaint. With two
  // parameters and one value, the name asked for is that of number 2; a nameless one is shown as
  // "?".
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (wanted != static_cast<int>(bound.order.size())) {
    const char* name = sqlite3_bind_parameter_name(statement, static_cast<int>(bound.order.size()) + 1);
    Fail(FormatWide(u"no value is given for the parameter %hs", std::string_view(name ? name : "?")));
    return nullptr;
  }
  for (std::size_t i = 0; i < bound.order.size(); ++i) {
    // bound.order[i] is the place in `parameters` of the value for SQLite's parameter i + 1: with
    // the order {1, 0}, the first parameter gets parameters[1].
    const CDbValue& value = parameters[bound.order[i]].value;
    const int at = static_cast<int>(i) + 1;
    switch (value.GetKind()) {
      case DbValueKind::Boolean:
      case DbValueKind::Integer:
        sqlite3_bind_int(statement, at, value.GetInt());
        break;
      case DbValueKind::Double:
        sqlite3_bind_double(statement, at, value.GetDouble());
        break;
      case DbValueKind::String:
        // A null pointer would bind NULL, so a string without text is bound as an empty one.
        sqlite3_bind_text16(statement, at, value.GetText() ? value.GetText() : u"", value.GetTextLength() * 2,
                            SQLITE_TRANSIENT);
        break;
      case DbValueKind::Time: {
        const std::u16string text = FormatDbTime(value.GetFileTime());
        // `text` ends with this case while the statement is stepped later, so SQLite has to take a
        // copy.
        sqlite3_bind_text16(statement, at, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
        break;
      }
      default:
        sqlite3_bind_null(statement, at);
    }
  }
  const std::int32_t timeout = Config().statementTimeout;
  // One deadline covers all the steps of the statement, not each step anew: with 5 s, a query must
  // deliver its last row within 5 s from here.
  m_deadline = timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout)
                           : std::chrono::steady_clock::time_point{};
  m_timedOut = false;
  return statement;
}

// Without the reset, a query stopped before its last row would keep its read transaction open.
// Clearing the bindings lets go of the copied texts and keeps old values out of the next use.
void SqliteEngine::Release(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

int SqliteEngine::Step(sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  // The reason is taken right here, while the handle still holds it; callers release the statement
  // before they look at the result.
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    if (m_timedOut)
      Fail(FormatWide(u"the statement was stopped by its timeout of %d s", Config().statementTimeout));
    else
      FailWithEngineText({});
  }
  return result;
}

bool SqliteEngine::Execute(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int64_t& rows) {
  rows = 0;
  return Run([&] {
    sqlite3_stmt* statement = Prepare(sql, parameters);
    if (!statement) return false;
    // sqlite3_changes64 keeps the count of the last insert, update or delete: after an insert of 3
    // rows, a SELECT would still read 3. The running total stays the same for such a statement and
    // gives it away.
    const sqlite3_int64 before = sqlite3_total_changes64(m_db);
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) result = Step(statement);
    // A statement that changed nothing (a query, a table definition) has no count of its own.
    rows = result == SQLITE_DONE && sqlite3_total_changes64(m_db) != before ? sqlite3_changes64(m_db) : 0;
    Release(statement);
    return result == SQLITE_DONE;
  });
}

bool SqliteEngine::Query(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
                         DbRowSet& rows) {
  rows.Clear();
  return Run([&] { return QueryOn(sql, parameters, limit, rows); });
}

bool SqliteEngine::QueryOn(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
                           DbRowSet& rows) {
  sqlite3_stmt* statement = Prepare(sql, parameters);
  if (!statement) return false;
  const int count = sqlite3_column_count(statement);
  std::vector<DeclaredKind> declared(static_cast<std::size_t>(count));
  // Names and kinds are filled in even when no row comes, so an empty result still describes its
  // columns.
  rows.columns.resize(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(statement, c));
    rows.columns[static_cast<std::size_t>(c)].name = name ? name : u"";
    declared[static_cast<std::size_t>(c)] = KindOfDeclaredType(sqlite3_column_decltype(statement, c));
  }
  int result = SQLITE_ROW;
  std::size_t held = 0;
  // The limit is tested before the step: with a limit of 2, the third row is never fetched and
  // `result` stays SQLITE_ROW. A limit of 0 or less means all rows.
  while ((limit <= 0 || held < static_cast<std::size_t>(limit)) && (result = Step(statement)) == SQLITE_ROW) {
    for (int c = 0; c < count; ++c) {
      // The first row settles the kind of a column without a declared type; later rows do not
      // change it.
      if (held == 0) {
        DbColumn& column = rows.columns[static_cast<std::size_t>(c)];
        column.kind = ColumnKind(declared[static_cast<std::size_t>(c)], sqlite3_column_type(statement, c));
        column.size = DbKindSize(column.kind);
      }
      ReadValue(statement, c, declared[static_cast<std::size_t>(c)], rows.cells.emplace_back());
    }
    // One refused row drops the whole result, so the caller never takes a part for the whole. The
    // statement is released first because it goes back into use.
    if (!rows.ChargeLastRow()) {
      Release(statement);
      rows.Clear();
      return Fail(u"the query's rows are refused: " + std::u16string(kClientMemoryRefusal));
    }
    ++held;
  }
  if (held == 0)
    for (int c = 0; c < count; ++c) {
      DbColumn& column = rows.columns[static_cast<std::size_t>(c)];
      // No value shows a storage class here, so SQLITE_TEXT takes its place and a column without a
      // declared type becomes String.
      column.kind = ColumnKind(declared[static_cast<std::size_t>(c)], SQLITE_TEXT);
      column.size = DbKindSize(column.kind);
    }
  Release(statement);
  // SQLITE_ROW is a success too: it is what remains when the limit ended the loop. For other
  // results Step has already set the error.
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    rows.Clear();
    return false;
  }
  return true;
}

}  // namespace

// The engine comes back closed; the caller has to call Open before its first statement.
std::unique_ptr<DbEngine> MakeSqliteEngine(DbConnectionConfig config) {
  return std::make_unique<SqliteEngine>(std::move(config));
}

}  // namespace zorvik
