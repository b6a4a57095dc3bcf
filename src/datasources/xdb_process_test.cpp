// The database gateway of the real zorvik program on the demo project: its worksheets write a
// row into the demo's SQLite file on each change of Second and count the rows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datasources/db_library.h"
#include "platform/db/vndb_module.h"
#include "testing/child_process.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::WriteFileText;
using test::Zorvik;

class XdbProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(ZORVIK_DEMO_PROJECT, project(), fs::copy_options::recursive);
    // A database left by a run of the demo is not this test's.
    for (const auto& entry : fs::directory_iterator(project() / "Database"))
      if (entry.path().filename().string().starts_with("demo.sqlite")) fs::remove(entry.path());
    WriteFileText(temp_ / "bin" / "Corvane32.ini", "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory12=1\r\n");
  }

  fs::path project() const { return temp_ / "project"; }
  std::unique_ptr<Zorvik> Run(const std::vector<std::string>& arguments) const {
    return std::make_unique<Zorvik>(arguments, test::PrivateFolders(temp_.path()));
  }

  TempFolder temp_;
};

// Opens a database file through a connection sheet written into `folder`, as a worksheet would.
bool OpenDatabaseFile(const fs::path& folder, const fs::path& file, CDbConnection& connection) {
  RegisterVnDbModule();
  const fs::path sheet = folder / "open.xdc";
  WriteFileText(sheet, "[Connection]\nDatabase=" + file.string() + "\n");
  CDbConnectionSettings settings;
  return CDbConnection::ConfigLoad(&settings, Utf8ToUtf16(sheet.string()).c_str(), nullptr, 0) &&
         connection.Open(settings);
}

TEST_F(XdbProcessConcurrency, TheDemoWritesSamplesIntoItsDatabase) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:XDB"});
  ASSERT_TRUE(instance->WaitFor("XDB: DB001 insert -> 0")) << instance->Output();
  ASSERT_TRUE(instance->WaitFor("XDB: DB002 select -> 0")) << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  EXPECT_NE(instance->Output().find("Task 'xdb' was finished sucessfully!"), std::string::npos);

  // The rows are in the file, each with the date, the second and the level.
  CDbConnection connection;
  ASSERT_TRUE(OpenDatabaseFile(temp_.path(), project() / "Database" / "demo.sqlite", connection));
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection,
                             u"SELECT COUNT(*), MIN(length(Date)), MIN(Second >= 0 AND Second < 60), "
                             u"MIN(typeof(Level)) FROM Samples",
                             0));
  CDbValue values[4];
  ASSERT_TRUE(cursor.GetRow(values, 4));
  EXPECT_GE(values[0].GetInt(), 1);
  EXPECT_EQ(values[1].GetInt(), 10) << "MM/DD/YYYY";
  EXPECT_EQ(values[2].GetInt(), 1);
  EXPECT_EQ(values[3].GetTextView(), u"real");
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The rows of the demo's table in a database file, -1 when it cannot be read.
std::int64_t SampleCount(const fs::path& folder, const fs::path& file) {
  CDbConnection connection;
  CDbCursor cursor;
  CDbValue count;
  if (!OpenDatabaseFile(folder, file, connection) || !cursor.OpenSQL(&connection, u"SELECT COUNT(*) FROM Samples", 0) ||
      !cursor.GetRow(&count, 1))
    return -1;
  return count.GetInt();
}

// The demo writes through one connection and reads through another, both on its file. Renamed
// while the run-time writes, its log left at the path: the rows written before went with the
// file, every row after goes into a new file at the path, made with its table.
TEST_F(XdbProcessConcurrency, TheDemoDatabaseRenamedWhileOpenIsMadeAnewAndNoRowIsLost) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:XDB"});
  const std::string inserted = "XDB: DB001 insert -> 0";
  ASSERT_TRUE(instance->WaitUntil([&](const std::string& output) { return Occurrences(output, inserted) >= 2; }))
      << instance->Output();
  const fs::path file = project() / "Database" / "demo.sqlite";
  const fs::path moved = project() / "Database" / "moved.sqlite";
  fs::rename(file, moved);
  const std::string renamed = "demo.sqlite' was removed or renamed";
  // The inserts logged after the run-time saw the change.
  const auto insertedAfter = [&](const std::string& output) {
    const std::size_t seen = output.find(renamed);
    return seen == std::string::npos ? 0 : Occurrences(output.substr(seen), inserted);
  };
  ASSERT_TRUE(instance->WaitUntil([&](const std::string& output) { return insertedAfter(output) >= 3; }))
      << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  EXPECT_EQ(Occurrences(instance->Output(), "XDB: DB001 insert -> -"), 0U) << instance->Output();
  EXPECT_EQ(Occurrences(instance->Output(), renamed), 1U) << instance->Output();
  const std::size_t total = Occurrences(instance->Output(), inserted);
  const std::int64_t atThePath = SampleCount(temp_.path(), file);
  const std::int64_t withTheFile = SampleCount(temp_.path(), moved);
  EXPECT_EQ(static_cast<std::size_t>(atThePath + withTheFile), total) << "no row reported written is lost";
  EXPECT_GE(static_cast<std::size_t>(atThePath), insertedAfter(instance->Output()));
  EXPECT_GE(withTheFile, 2);
}

// Leaves the demo's database with `transactions` committed rows in a log of more than 100 KB,
// as a writer that died under a file-size limit left it; false when it could not.
bool LeaveAFullLog(const fs::path& file, int transactions) {
  return test::RunInChild([&] {
           sqlite3* db = nullptr;
           if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
               sqlite3_exec(db,
                            "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE Samples (Date TEXT, "
                            "Second INTEGER, Level REAL, Operator TEXT)",
                            nullptr, nullptr, nullptr) != SQLITE_OK)
             return 2;
           // Each commit adds a page of 4 KB and its frame header to the log.
           for (int i = 0; i < transactions; ++i)
             if (sqlite3_exec(db, "INSERT INTO Samples VALUES ('12/18/2026', 1, 1.5, 'before')", nullptr, nullptr,
                              nullptr) != SQLITE_OK)
               return 3;
           return 0;  // no close: the log stays as it is
         }) == 0 &&
         fs::file_size(file.string() + "-wal") > 100 * 1024;
}

// Under a file-size limit the demo's database log reaches it within seconds, or stands at it
// from the start: the run-time says so once, stays up and keeps every row reported written,
// also those of the log it found; once the limit is lifted its writes go through.
TEST_F(XdbProcessConcurrency, AFileSizeLimitIsAFullDiskThatTheRunTimeSurvivesReportsOnceAndWritesPastOnceLifted) {
  const struct {
    const char* what;
    int rowsBefore;  // committed into a full log before the start
  } cases[] = {{"the log fills while it runs", 0}, {"the log is full when it starts", 30}};
  rlimit unlimited{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const fs::path file = project() / "Database" / "demo.sqlite";
  const std::string full = "demo.sqlite': no room to write (File too large)";
  const std::string attempt = "XDB: DB001 insert -> ";
  const std::string written = "XDB: DB001 insert -> 0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    if (c.rowsBefore > 0) {
      ASSERT_TRUE(LeaveAFullLog(file, c.rowsBefore));
    }
    // As `ulimit -f 100` does, for the program only: the limit is inherited when it starts.
    rlimit limited = unlimited;
    limited.rlim_cur = 100 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:XDB"});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ASSERT_TRUE(instance->WaitFor(full)) << instance->Output();
    // The inserts go on (each fails or succeeds as room allows); the full disk is not said again.
    const std::size_t attemptsBefore = Occurrences(instance->Output(), attempt);
    ASSERT_TRUE(instance->WaitUntil(
        [&](const std::string& output) { return Occurrences(output, attempt) >= attemptsBefore + 5; }))
        << instance->Output();
    // Lifted, as a disk that has room again: writes go through.
    ASSERT_EQ(prlimit(instance->Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    const std::size_t seen = instance->Output().size();
    ASSERT_TRUE(instance->WaitUntil(
        [&](const std::string& output) { return Occurrences(output.substr(seen), written) >= 3; }))
        << instance->Output();
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
    EXPECT_EQ(instance->EndingSignal(), 0);
    EXPECT_NE(instance->Output().find("Task 'xdb' was finished sucessfully!"), std::string::npos);
    EXPECT_EQ(Occurrences(instance->Output(), full), 1U) << instance->Output();
    // Every insert that reported success is in the file, beside the rows it found.
    EXPECT_EQ(SampleCount(temp_.path(), file),
              c.rowsBefore + static_cast<std::int64_t>(Occurrences(instance->Output(), written)));
  }
}

}  // namespace
}  // namespace zorvik
