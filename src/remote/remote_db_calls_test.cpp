// Command 'B' through the loopback test client against the real server task, on SQLite and
// on PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "datasources/db_library.h"
#include "platform/db/db_engine.h"
#include "remote/remote_db_request.h"
#include "tcp/loopback/db_requests.h"
#include "remote/remote_services.h"
#include "tcp/tcp_server_fixture.h"
#include "testing/pg_test_cluster.h"

namespace zorvik {
namespace {

using test::Cc;
using test::Cf;
using test::Co;
using test::DbReply;
using test::DbRequest;
using test::Ex;
using test::LoopbackClient;
using test::WireDbValue;

// A table name of this process alone: the PostgreSQL server is shared by parallel tests.
std::u16string UniqueTable(const char* stem) {
  // The process id keeps parallel processes apart and the counter keeps tests within one process
  // apart: with stem "zr" and process 4711 the first name is "zr_4711_0".
  static std::atomic<int> counter{0};
  return Utf8ToUtf16(std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
}

// Kind 1 is an integer; the tests pass kind 0 for a BOOLEAN column, so `Int(1, 0)` is a true flag.
WireDbValue Int(std::int64_t n, std::uint8_t kind = 1) { return {kind, n, 0, u""}; }
WireDbValue Real(double d) { return {2, 0, d, u""}; }
WireDbValue Text(std::u16string text) { return {3, 0, 0, std::move(text)}; }
const WireDbValue kNull{};

// One statement that fills `table` with the ids 1 to `rows`, each with the text "row <id>".
std::u16string InsertSeries(const std::u16string& table, std::int32_t rows) {
  // The recursion starts at 1 and adds i + 1 while i is below `rows`: for 3 it yields 1, 2, 3. The
  // first row does not depend on the condition, so `rows` must be at least 1. Both engines accept
  // this form, and the statement's result is the number of rows inserted.
  return u"INSERT INTO " + table + u"(id, s) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         Utf8ToUtf16(std::to_string(rows)) + u") SELECT i, 'row ' || i FROM c";
}

// Runs each test once per engine. SetUp writes the connection sheet that requests name as `plant`,
// a test starts the server itself, and the helpers send 'B' requests while driving the server's
// cycle on the test's thread. Except in the test with client threads, server and clients therefore
// take turns on one thread.
class RemoteDbCallsConcurrency : public test::TcpServerTest, public ::testing::WithParamInterface<DbProvider> {
 protected:
  void SetUp() override {
    TcpServerTest::SetUp();
    RegisterVnDbModule();
    // The SQLite database is a file in the test's own temporary folder, so its tables need no
    // dropping. The PostgreSQL branch replaces this sheet with one for the shared server.
    std::string sheet = "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (temp_.path() / "remote.db").string() + "\r\n";
    if (GetParam() == DbProvider::Postgres) {
      test::PgTestCluster::Outcome outcome;
      const test::PgTestCluster* pg = test::PgTestCluster::Shared(outcome);
      // A machine without PostgreSQL skips the test, while a server that is installed but does not
      // start fails it. Both leave SetUp early, and TearDown still runs, which is why it checks
      // `server_` first.
      if (outcome == test::PgTestCluster::Outcome::NotInstalled) GTEST_SKIP() << test::kPgNotInstalled;
      ASSERT_NE(pg, nullptr) << "the PostgreSQL test server did not start";
      sheet = "[Connection]\nProvider=PostgreSQL\nDatabase=postgres\nHost=" + pg->folder() + "\nUser=zorvik\n";
    }
    WriteFileText(configFolder() / "plant.xdc", sheet);
    table_ = UniqueTable("zr");
  }
  // Drops the tables while the server can still answer, so this has to come before the base class
  // tears it down. A fresh client is used because the test may have closed its own. IF EXISTS
  // covers a test that stopped before creating its table and the second table, with the suffix
  // `e`, that a single test creates.
  void TearDown() override {
    if (GetParam() == DbProvider::Postgres && server_) {
      LoopbackClient client;
      if (ReadyTcpClient(client)) Ask(client, Ex(1, u"plant", u"DROP TABLE IF EXISTS " + table_ + u", " + table_ + u"e"));
    }
    TcpServerTest::TearDown();
  }

  // Returns false when the server does not start. The services go into the table of the server
  // just started, so this must run before a client sends a 'B' frame.
  bool Start() {
    if (!StartServer()) return false;
    InstallRemoteServices(server_->Services());
    return true;
  }
  // Gives the raw reply payload, or nothing when the send fails, no data arrives within ten waits,
  // or the next frame has another command. It does not search past other frames, so none may be
  // pending on the client.
  std::optional<std::vector<std::uint8_t>> AskBytes(LoopbackClient& client, const std::vector<std::uint8_t>& payload) {
    if (!client.SendFrame('B', payload)) return std::nullopt;
    // A page of a big table on a loaded machine can take longer than one round of cycles.
    bool readable = false;
    for (int round = 0; round < 10 && !readable; ++round) readable = AwaitReadable(client);
    if (!readable) return std::nullopt;
    std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame || frame->command != 'B') return std::nullopt;
    return std::move(frame->payload);
  }
  // The request's code is handed to the parser along with the bytes, because the fields of a reply
  // depend on which request it answers.
  std::optional<DbReply> Ask(LoopbackClient& client, const DbRequest& request) {
    const std::optional<std::vector<std::uint8_t>> reply = AskBytes(client, request.Payload());
    return reply ? test::ParseDbReply(*reply, request.Code()) : std::nullopt;
  }
  // The result of a request, with its message when it is not the one expected.
  std::int32_t Result(LoopbackClient& client, const DbRequest& request) {
    const std::optional<DbReply> reply = Ask(client, request);
    EXPECT_TRUE(reply);
    // INT32_MIN stands for no reply and equals none of the result codes the tests expect. `last_`
    // then still holds the reply before it.
    if (!reply) return INT32_MIN;
    last_ = *reply;
    return reply->result;
  }
  // The column order matters: inserts that name no columns give their values in this order. The
  // table is created through a statement of SQL text, so the client must be one that may send such
  // text.
  void CreateTable(LoopbackClient& client, const std::u16string& table) {
    ASSERT_EQ(Result(client, Ex(1, u"plant",
                                u"CREATE TABLE " + table +
                                    u" (id INTEGER, flag BOOLEAN, n INTEGER, x DOUBLE PRECISION, s TEXT, ts TIMESTAMP)")),
              0)
        << Utf16ToUtf8(last_.message);
  }
  // Starts the server, connects `client` and fills the test table with `rows` rows.
  void StartWithRows(LoopbackClient& client, std::int32_t rows) {
    // A failed assertion here leaves just this helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_TRUE(Start());
    ASSERT_NE(ReadyTcpClient(client), nullptr);
    CreateTable(client, table_);
    ASSERT_EQ(Result(client, Ex(1, u"plant", InsertSeries(table_, rows))), rows) << Utf16ToUtf8(last_.message);
  }
  // The values of every row, ordered by id.
  std::vector<WireDbValue> Rows(LoopbackClient& client, std::u16string_view columns = u"*") {
    // Reads a single page of up to 1000 rows and does not fetch further, which suits the small
    // tables it is used on. The values come back as one flat list, row after row.
    const std::optional<DbReply> reply =
        Ask(client, Co(u"plant", {}, 1000, u"SELECT " + std::u16string(columns) + u" FROM " + table_ + u" ORDER BY id"));
    EXPECT_TRUE(reply);
    // An empty table answers -3, so it gives an empty list just as a failed request does. A test
    // that must tell the two apart has to look at the result code itself.
    if (!reply || reply->result != 0) return {};
    // Closing the cursor keeps it from counting against the client's share of open objects.
    Ask(client, Cc(reply->connection, reply->cursor));
    return reply->values;
  }
  // A cursor's library handles still work.
  static bool LibraryCursorIsOpen(std::uint32_t connection, std::uint32_t cursor) {
    // Asks the database library directly, which works because the server runs in the test's own
    // process. This shows whether the server really let go of a handle, not just whether it
    // refuses to use it. A function that cannot be found reads as not open.
    auto* isOpen = reinterpret_cast<VnDBCursor_HandleFn*>(GetDbLibraryProc("VnDBCursor_IsOpen"));
    return isOpen && isOpen(connection, cursor) != 0;
  }
  static bool LibraryConnectionIsOpen(std::uint32_t connection) {
    auto* isOpen = reinterpret_cast<VnDBConnection_HandleFn*>(GetDbLibraryProc("VnDBConnection_IsOpen"));
    return isOpen && isOpen(connection) != 0;
  }

  std::u16string table_;
  // The latest reply seen by `Result`, kept so that a test can look at its message or take the
  // cursor's handles from it.
  DbReply last_;
};

// Sends statements of each kind, well formed and malformed, and checks the result code with its
// message. The rows left at the end show that the refused ones changed nothing.
TEST_P(RemoteDbCallsConcurrency, StatementsAnswerTheirResultCodesAndMessages) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  ASSERT_NE(ReadyTcpClient(client), nullptr);
  CreateTable(client, table_);
  DbRequest cutText(u"EX");
  cutText.Int(3);
  std::vector<std::uint8_t> cut = cutText.Text(u"plant").Payload();
  // Takes the last byte off the connection name, so the text's length says more than the frame
  // holds.
  cut.pop_back();
  struct Case {
    const char* name;
    DbRequest request;
    std::int32_t result;
    std::u16string message;  // a part of it; empty: the message is empty
  } cases[] = {
      {"a lower-case code is unknown", DbRequest(u"ex"), -200, u""},
      {"kind 2 is refused", Ex(2, u"plant", u"DELETE FROM " + table_), -9, u""},
      {"an insert with columns", Ex(3, u"plant", {}, table_, {}, {u"id", u"s"}, {u"1", u"'x'"}), 1, u""},
      {"an insert without columns",
       Ex(3, u"plant", {}, table_, {}, {}, {u"2", u"NULL", u"-3", u"0.125", u"''", u"NULL"}), 1, u""},
      {"the value is stored as text", Ex(3, u"plant", {}, table_, {}, {u"id", u"s"}, {u"3", u"'1); DROP TABLE T; --'"}),
       1, u""},
      {"two names and one value set the first", Ex(4, u"plant", {}, table_, u"id = 1", {u"n", u"x"}, {u"5"}), 1, u""},
      {"a blank condition means every row", Ex(4, u"plant", {}, table_, u" \t ", {u"flag"}, {u"1"}), 3, u""},
      {"a delete with a condition", Ex(5, u"plant", {}, table_, u"id = 9"), 0, u""},
      {"a name that is no name", Ex(3, u"plant", {}, u"T\"; DROP", {}, {}, {u"1"}), -1, u"T\"; DROP"},
      {"a column that is no name", Ex(4, u"plant", {}, table_, {}, {u"n;"}, {u"1"}), -1, u"n;"},
      {"a missing sheet", Ex(1, u"none", u"SELECT 1"), -2, u"names no existing file"},
      {"a path is no connection name", Ex(1, u"..\\plant", u"SELECT 1"), -2, u"refused"},
      {"a syntax error", Ex(1, u"plant", u"SELEC 1"), -1, u"SELEC"},
      {"a negative value count", DbRequest(u"EX").Int(3).Text(u"plant").Text({}).Text(table_).Text({}).Int(0).Int(-1),
       -1, u"malformed request"},
      {"a count the frame cannot hold", DbRequest(u"EX").Int(3).Text(u"plant").Text({}).Text(table_).Text({}).Int(99),
       -1, u"malformed request"},
      {"missing fields read as empty", DbRequest(u"EX").Int(3).Text(u"plant"), -1, u"''"},
      // A frame that could hold them all, each an empty text: more than any table has columns.
      {"a million empty names", [&] {
         DbRequest request(u"EX");
         request.Int(3).Text(u"plant").Text({}).Text(table_).Text({}).Int(1000000);
         for (int i = 0; i < 1000000; ++i) request.Text({}, false);
         return request;
       }(), -1, u"malformed request"},
      {"8-bit texts", DbRequest(u"EX").Int(5).Text(u"plant", false).Text({}).Text(table_, false).Text(u"id = 7", false),
       0, u""},
  };
  // The cases build on each other and must keep their order. The three inserts make ids 1 to 3,
  // the blank condition then updates exactly those 3 rows, and the deletes for ids 9 and 7 match
  // none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DbReply> reply = Ask(client, c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, c.result) << Utf16ToUtf8(reply->message);
    // An empty expectation is a check of its own: the reply must then carry no message at all.
    if (c.message.empty())
      EXPECT_EQ(reply->message, u"");
    else
      EXPECT_NE(reply->message.find(c.message), std::u16string::npos) << Utf16ToUtf8(reply->message);
  }
  // A text cut short reads as empty: the connection has no name.
  const std::optional<std::vector<std::uint8_t>> cutReply = AskBytes(client, cut);
  ASSERT_TRUE(cutReply);
  const std::optional<DbReply> parsed = test::ParseDbReply(*cutReply, u"EX");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->result, -2);

  // Row 1 got n = 5 from the update with two names and one value, and its x stayed null. The flag
  // is set in all three rows, also in row 2, which was inserted with a null there. The text
  // holding DROP TABLE is plain data in row 3.
  EXPECT_EQ(Rows(client, u"id, flag, n, x, s"),
            (std::vector<WireDbValue>{Int(1), Int(1, 0), Int(5), kNull, Text(u"x"),                       //
                                      Int(2), Int(1, 0), Int(-3), Real(0.125), Text(u""),                 //
                                      Int(3), Int(1, 0), kNull, kNull, Text(u"1); DROP TABLE T; --")}));  //
}

// Stores one row with a value in each column and one that is mostly null, then checks the values,
// the column descriptions and finally the raw bytes.
TEST_P(RemoteDbCallsConcurrency, EveryValueKindTravelsInItsWireForm) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  ASSERT_NE(ReadyTcpClient(client), nullptr);
  CreateTable(client, table_);
  // Values are written as SQL literals, so text carries its own quotes and a quote inside is
  // doubled: 'it''s' is read back as it's.
  ASSERT_EQ(Result(client, Ex(3, u"plant", {}, table_, {}, {},
                              {u"1", u"1", u"7", u"2.5", u"'it''s'", u"'2024-02-29 13:04:05.5'"})),
            1);
  ASSERT_EQ(Result(client, Ex(3, u"plant", {}, table_, {}, {u"id", u"s"}, {u"2", u"''"})), 1);
  // The client's names take the place of the library's.
  const std::optional<DbReply> reply = Ask(client, Co(u"plant", {}, 10, u"SELECT * FROM " + table_ + u" ORDER BY id",
                                                      {}, {}, {u"Id", u"Flag", u"N", u"X", u"S", u"Ts"}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, 0) << Utf16ToUtf8(reply->message);
  FileTime stamp;
  // The 0 between month and day is the weekday field. The half second of the literal becomes 500
  // milliseconds.
  ASSERT_TRUE(SystemTimeToFileTime(SystemTime{2024, 2, 0, 29, 13, 4, 5, 500}, stamp));
  // Times travel as kind 5 with the file time's tick count in the integer field.
  const WireDbValue time{5, static_cast<std::int64_t>(stamp.ticks), 0, u""};
  EXPECT_EQ(reply->values, (std::vector<WireDbValue>{Int(1), Int(1, 0), Int(7), Real(2.5), Text(u"it's"), time,  //
                                                     Int(2), kNull, kNull, kNull, Text(u""), kNull}));
  ASSERT_EQ(reply->columns.size(), 6u);
  // Column types use the same numbers as the values: flag 0, integers 1, the double 2, text 3 and
  // the timestamp 5.
  const std::int32_t kinds[] = {1, 0, 1, 2, 3, 5};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(reply->columns[i].type, kinds[i]) << i;
  EXPECT_EQ(reply->columns[5].name, u"Ts");
  EXPECT_EQ(reply->columns[5].size, 8);
  EXPECT_EQ(reply->columns[4].size, 256);
  // The bytes of the null and the empty text: kind 6 alone, kind 3 with an empty wide text.
  const std::optional<std::vector<std::uint8_t>> bytes =
      AskBytes(client, Co(u"plant", {}, 1, u"SELECT s, n FROM " + table_ + u" WHERE id = 2").Payload());
  ASSERT_TRUE(bytes);
  // The last ten bytes are a 32-bit 2, the kind byte 3, four bytes for the empty wide text (FF FE
  // FF and length 0), and the kind byte 6: 4 + 1 + 4 + 1.
  const std::vector<std::uint8_t> tail(bytes->end() - 10, bytes->end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{2, 0, 0, 0, 3, 0xFF, 0xFE, 0xFF, 0, 6}));
}

// Follows cursors from opening to closing, with page sizes and row positions at their limits, and
// checks that a cursor belongs to the client that opened it.
TEST_P(RemoteDbCallsConcurrency, CursorsOpenFetchAndCloseWithTheirEdges) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  LoopbackClient other;
  ASSERT_NE(ReadyTcpClient(client), nullptr);
  ASSERT_NE(ReadyTcpClient(other), nullptr);
  CreateTable(client, table_);
  CreateTable(client, table_ + u"e");
  for (int id = 1; id <= 5; ++id)
    ASSERT_EQ(Result(client, Ex(3, u"plant", {}, table_, {}, {u"id"}, {Utf8ToUtf16(std::to_string(id))})), 1);

  // An open that fails has distinct codes: -3 for a table without rows, -2 for a connection sheet
  // that does not exist, and -1 for an unknown table or an order that is not a plain column name.
  EXPECT_EQ(Result(client, Co(u"plant", table_ + u"e", 10)), -3);
  EXPECT_EQ(Result(client, Co(u"plant", u"no such table", 10)), -1);
  EXPECT_NE(last_.message, u"");
  EXPECT_EQ(Result(client, Co(u"missing", table_, 10)), -2);
  EXPECT_EQ(Result(client, Co(u"plant", table_, 1, {}, {}, u"id; DROP")), -1);

  struct Page {
    const char* name;
    std::int32_t pageSize;
    std::int32_t lastRow;
  } pages[] = {{"page size 0 reads one row", 0, 0}, {"a page beyond the count reads all", 99, 4}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    const std::optional<DbReply> opened = Ask(client, Co(u"plant", table_, page.pageSize, {}, {}, u"id DESC", {u"id"}));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->result, 0) << Utf16ToUtf8(opened->message);
    EXPECT_EQ(opened->rowCount, 5);
    EXPECT_EQ(opened->firstRow, 0);
    // Row numbers start at 0, so the page asked with 99 ends at row 4 of 5, and the page asked
    // with 0 both starts and ends at row 0.
    EXPECT_EQ(opened->lastRow, page.lastRow);
    ASSERT_EQ(opened->values.size(), static_cast<std::size_t>(page.lastRow + 1));
    // The order is descending, so the first row holds the highest id.
    EXPECT_EQ(opened->values[0], Int(5));
    EXPECT_EQ(Result(client, Cc(opened->connection, opened->cursor)), 0);
  }

  // Opened with a page of one row; the fetches below still reach the other rows by their number.
  const std::optional<DbReply> opened = Ask(client, Co(u"plant", table_, 1, {}, {}, u"id", {u"id"}));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->result, 0);
  const std::uint32_t connection = opened->connection;
  const std::uint32_t cursor = opened->cursor;
  struct Fetch {
    const char* name;
    DbRequest request;
    std::int32_t result;
    std::int32_t firstRow;
    std::vector<WireDbValue> values;
  } fetches[] = {
      {"first row equal to the count", Cf(connection, cursor, 5, 1), -7, 0, {}},
      {"a negative first row", Cf(connection, cursor, -1, 1), -8, 0, {}},
      {"past the end gives the rows to the end", Cf(connection, cursor, 3, 10), 0, 3, {Int(4), Int(5)}},
      {"no rows", Cf(connection, cursor, 2, 0), 0, 2, {}},
      {"a negative row count", Cf(connection, cursor, 0, -1), -1, 0, {}},
      {"a pair never handed out", Cf(connection + 1, cursor, 0, 1), -6, 0, {}},
      {"an unknown code", DbRequest(u"cf"), -200, 0, {}},
  };
  // All fetches share one cursor. A refused one must leave it open, since later entries and the
  // checks after the loop use it again.
  for (const Fetch& fetch : fetches) {
    SCOPED_TRACE(fetch.name);
    const std::optional<DbReply> reply = Ask(client, fetch.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, fetch.result) << Utf16ToUtf8(reply->message);
    EXPECT_EQ(reply->values, fetch.values);
    if (fetch.result == 0) {
      EXPECT_EQ(reply->firstRow, fetch.firstRow);
      // From row 3, asking for 10 gives ids 4 and 5, so the last row is 3 + 2 - 1 = 4. For a fetch
      // of no rows at row 2 the last row is 1, one before the first, which marks the page as
      // empty.
      EXPECT_EQ(reply->lastRow, fetch.firstRow + static_cast<std::int32_t>(fetch.values.size()) - 1);
    }
  }
  // Another connection does not reach the first one's cursor, nor close it.
  EXPECT_EQ(Result(other, Cf(connection, cursor, 0, 1)), -6);
  EXPECT_EQ(Result(other, Cc(connection, cursor)), -6);
  // The refusals alone would not show that the other client's close had no effect, so the library
  // is asked.
  EXPECT_TRUE(LibraryCursorIsOpen(connection, cursor));
  EXPECT_EQ(Result(client, Cc(connection, cursor)), 0);
  EXPECT_EQ(last_.message, u"");
  EXPECT_FALSE(LibraryCursorIsOpen(connection, cursor));
  // Closing the cursor also closes the database connection opened for it.
  EXPECT_FALSE(LibraryConnectionIsOpen(connection));
  // After the close the pair answers -6, the same code as one that was never handed out; closing
  // it again does so too.
  EXPECT_EQ(Result(client, Cf(connection, cursor, 0, 1)), -6);
  EXPECT_EQ(Result(client, Cc(connection, cursor)), -6);
}

// Compares a local client with one from another address: table and column names with literal
// values are open to both, while anything that is SQL text is refused to the second.
TEST_P(RemoteDbCallsConcurrency, SqlTextRunsOnlyForPeersThatMaySendIt) {
  ASSERT_TRUE(Start());
  LoopbackClient local;
  LoopbackClient other;
  ASSERT_NE(ReadyTcpClient(local), nullptr);
  CClientSocket* otherSocket = ReadyTcpClient(other, "127.0.0.2");
  ASSERT_NE(otherSocket, nullptr);
  ASSERT_EQ(ClassifyPeer(*otherSocket), RemotePeer::Other);
  // Creating the table is itself SQL text, so the local client has to do it.
  CreateTable(local, table_);
  struct Case {
    const char* name;
    DbRequest request;
    std::int32_t result;
  } cases[] = {
      {"a kind-1 statement", Ex(1, u"plant", u"DELETE FROM " + table_), -1},
      {"names and literal values", Ex(3, u"plant", {}, table_, {}, {u"id"}, {u"1"}), 1},
      {"a value that is SQL text", Ex(3, u"plant", {}, table_, {}, {u"id"}, {u"1); DROP TABLE T; --"}), -1},
      {"a condition", Ex(5, u"plant", {}, table_, u"1 = 1"), -1},
      {"a table's rows", Co(u"plant", table_, 1), 0},
      {"a cursor on SQL text", Co(u"plant", {}, 1, u"SELECT * FROM " + table_), -1},
      {"a cursor with a filter", Co(u"plant", table_, 1, {}, u"id > 0"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Result(other, c.request), c.result);
    // Result -1 is also used for other failures, so the message must show that the peer was the
    // reason.
    if (c.result == -1) {
      EXPECT_NE(last_.message.find(u"Remote SQL request refused: peer 127.0.0.2"), std::u16string::npos);
    }
  }
  EXPECT_TRUE(LogHas("Remote SQL request refused: peer 127.0.0.2, command 'B'"));
  // Exactly one row is deleted: the one the other client was allowed to insert. The refused
  // statements added none.
  EXPECT_EQ(Result(local, Ex(5, u"plant", {}, table_, u"1 = 1")), 1);
  // The local client may send SQL text, yet a value that is not a single literal fails for it as
  // well.
  EXPECT_EQ(Result(local, Ex(3, u"plant", {}, table_, {}, {u"id"}, {u"1); DROP TABLE T; --"})), -1);
  EXPECT_EQ(Rows(local), (std::vector<WireDbValue>{}));
  // Result -3 shows that the table exists and is empty; a dropped table would answer -1. `Rows`
  // above returns an empty list in both cases.
  EXPECT_EQ(Result(local, Co(u"plant", {}, 1, u"SELECT * FROM " + table_)), -3);
}

TEST_P(RemoteDbCallsConcurrency, ADisconnectClosesItsCursorsAndAConnectionKeepsItsShare) {
  // With a share of two, the third cursor the client opens is one too many.
  Set(u"MaxClientObjects", u"2");
  ASSERT_TRUE(Start());
  LoopbackClient client;
  ASSERT_NE(ReadyTcpClient(client), nullptr);
  CreateTable(client, table_);
  ASSERT_EQ(Result(client, Ex(3, u"plant", {}, table_, {}, {u"id"}, {u"1"})), 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Result(client, Co(u"plant", table_, 1)), 0);
    pairs.emplace_back(last_.connection, last_.cursor);
  }
  // The refusal must not cost the client what it already has, so both earlier cursors are checked
  // after it.
  EXPECT_EQ(Result(client, Co(u"plant", table_, 1)), -1);
  EXPECT_NE(last_.message.find(u"at most 2"), std::u16string::npos);
  for (const auto& [connection, cursor] : pairs) EXPECT_TRUE(LibraryCursorIsOpen(connection, cursor));
  client.Close();
  // The server notices the closed socket while cycling. Waiting until no dead sockets are left as
  // well makes sure the client's cleanup is over before the handles are checked.
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
  for (const auto& [connection, cursor] : pairs) {
    EXPECT_FALSE(LibraryCursorIsOpen(connection, cursor));
    EXPECT_FALSE(LibraryConnectionIsOpen(connection));
  }
}

TEST_P(RemoteDbCallsConcurrency, APageOfAMillionRowsIsCappedToHalfTheBuffer) {
  // Raises the row bound to the size of the table. With the default of 16000 the cursor would hold
  // fewer rows and the walk below would end early.
  Set(u"MaxCursorRows", u"30000");
  LoopbackClient client;
  constexpr std::int32_t kRows = 30000;
  ASSERT_NO_FATAL_FAILURE(StartWithRows(client, kRows));
  const std::size_t half = kDefaultTcpBufferSize / 2;
  const std::vector<std::uint8_t> request = Co(u"plant", table_, 1000000, {}, {}, u"id", {u"id", u"s"}).Payload();
  const std::optional<std::vector<std::uint8_t>> bytes = AskBytes(client, request);
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), half);
  std::optional<DbReply> page = test::ParseDbReply(*bytes, u"CO");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->result, 0);
  EXPECT_EQ(page->rowCount, kRows);
  // The first page must stop before the last row; otherwise the size limit would not have come
  // into play.
  ASSERT_LT(page->lastRow, kRows - 1);
  std::int32_t expected = 1;
  std::int32_t pages = 0;
  for (;;) {
    // Each row has two values, id and s, so the list is twice the row count and the ids stand at
    // the even places.
    ASSERT_EQ(page->values.size(), static_cast<std::size_t>(2 * (page->lastRow - page->firstRow + 1)));
    for (std::size_t i = 0; i < page->values.size(); i += 2, ++expected)
      ASSERT_EQ(page->values[i], Int(expected)) << "page " << pages;
    if (page->lastRow == kRows - 1) break;
    ++pages;
    // Continues at the row after the last one received. `expected` runs on across pages, so a row
    // skipped or sent twice at a page border fails the id check.
    const std::optional<std::vector<std::uint8_t>> next =
        AskBytes(client, Cf(page->connection, page->cursor, page->lastRow + 1, 1000000).Payload());
    ASSERT_TRUE(next);
    EXPECT_LE(next->size(), half);
    // The parsed fetch reply replaces `page`, so the cursor's handles are set aside and put back
    // for the next fetch.
    const std::uint32_t connection = page->connection;
    const std::uint32_t cursor = page->cursor;
    page = test::ParseDbReply(*next, u"CF");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->result, 0);
    page->connection = connection;
    page->cursor = cursor;
  }
  EXPECT_EQ(expected, kRows + 1);
  // `pages` counts the fetches after the opening page, so 2 means that the rows needed at least
  // three replies.
  EXPECT_GE(pages, 2);
}

// A cursor keeps its rows in memory: whatever the client asks for (0: all), it holds at most
// [TCP] MaxCursorRows of them, 16000 unless set.
TEST_P(RemoteDbCallsConcurrency, ACursorHoldsNoMoreRowsThanTheBound) {
  LoopbackClient client;
  // More rows than the default bound of 16000, so that the cut can be seen.
  constexpr std::int32_t kRows = 20000;
  ASSERT_NO_FATAL_FAILURE(StartWithRows(client, kRows));
  const struct {
    const char* name;
    const char16_t* bound;  // null: not set
    std::int32_t option;
    std::int32_t rows;
  } cases[] = {
      // Unset cases first: the bound, once set, stays for the rest of the test.
      {"all rows asked, the default bound", nullptr, 0, 16000},
      {"more than the default bound", nullptr, 1000000, 16000},
      {"all rows asked, a bound set", u"100", 0, 100},
      {"more than a bound set", u"100", 5000, 100},
      {"fewer than the bound", u"100", 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set while the server is running; the cursors opened next must already follow it.
    if (c.bound != nullptr) Set(u"MaxCursorRows", c.bound);
    // Each case opens a cursor on the table and one on SQL text, since the bound has to hold for
    // both.
    const std::optional<DbReply> table = Ask(client, Co(u"plant", table_, 10, {}, {}, u"id", {u"id"}, c.option));
    ASSERT_TRUE(table);
    ASSERT_EQ(table->result, 0) << Utf16ToUtf8(table->message);
    EXPECT_EQ(table->rowCount, c.rows) << "a table cursor";
    Ask(client, Cc(table->connection, table->cursor));
    const std::optional<DbReply> sql =
        Ask(client, Co(u"plant", {}, 10, u"SELECT id FROM " + table_ + u" ORDER BY id", {}, {}, {}, c.option));
    ASSERT_TRUE(sql);
    ASSERT_EQ(sql->result, 0) << Utf16ToUtf8(sql->message);
    EXPECT_EQ(sql->rowCount, c.rows) << "a cursor on SQL text";
    Ask(client, Cc(sql->connection, sql->cursor));
  }
}

// Six clients on threads of their own each go through 15 rounds of open, fetch and close against
// one server, to show that replies and cursors are not mixed up between them.
TEST_P(RemoteDbCallsConcurrency, ManyClientsOpenFetchAndCloseCursorsAtOnce) {
  ASSERT_TRUE(Start());
  constexpr int kClients = 6;
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  // Joining drives the server's cycle, so it is done here one client after another, before the
  // threads exist.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_NE(ReadyTcpClient(*clients.back()), nullptr);
  }
  CreateTable(*clients[0], table_);
  for (int id = 1; id <= 20; ++id)
    ASSERT_EQ(Result(*clients[0], Ex(3, u"plant", {}, table_, {}, {u"id"}, {Utf8ToUtf16(std::to_string(id))})), 1);
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      LoopbackClient& client = *clients[static_cast<std::size_t>(i)];
      for (int round = 0; round < kRounds; ++round) {
        // The fixture's `Ask` would run the server's cycle from this thread. `AskDb` leaves the
        // cycle to the test's thread.
        const std::optional<DbReply> opened = test::AskDb(client, Co(u"plant", table_, 5, {}, {}, u"id", {u"id"}));
        // Each client fetches from a different row, so an answer meant for another one is noticed.
        // Row 10 + i holds id 11 + i; the last client, i = 5, reads ids 16 to 18, still within the
        // 20 rows.
        const std::optional<DbReply> fetched =
            opened ? test::AskDb(client, Cf(opened->connection, opened->cursor, 10 + i, 3)) : std::nullopt;
        const std::optional<DbReply> closed =
            opened ? test::AskDb(client, Cc(opened->connection, opened->cursor)) : std::nullopt;
        const bool good = opened && opened->result == 0 && opened->lastRow == 4 && fetched && fetched->result == 0 &&
                          fetched->values == std::vector<WireDbValue>{Int(11 + i), Int(12 + i), Int(13 + i)} &&
                          closed && closed->result == 0;
        // Failures are counted and checked after the join. A failed round does not end the thread,
        // so `finished` still reaches the number of clients and the loop below can end.
        if (!good) failures.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  // The server's cycle runs here, on the test's thread, while the clients ask; a client that
  // gets no answer gives up after its read time-out.
  while (finished.load() < kClients) Cycle();
  // Joining comes after the cycling loop: a join before it would stop the cycle while clients
  // still wait for answers.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RemoteDbCallsConcurrency,
                         ::testing::Values(DbProvider::Sqlite, DbProvider::Postgres),
                         [](const ::testing::TestParamInfo<DbProvider>& info) {
                           // These names become the last part of each test's name and may hold
                           // letters, digits and underscores.
                           return std::string(info.param == DbProvider::Sqlite ? "SQLite" : "PostgreSQL");
                         });

}  // namespace
}  // namespace zorvik
