// Remote grid data through loopback clients against the real server task: 'G' grids over
// text files and an SQLite table, and one-frame 'U' queries.
#include "remote/client_grid_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "datasources/gateway_test_table.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "remote/client_data_objects.h"
#include "remote/remote_call_test_support.h"
#include "remote/remote_data_test_support.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using namespace test::remote_data_names;

// The settings tokens of a text-file source: file, tab, blank, comma, semicolon, custom flags,
// custom characters, read-only.
std::u16string TextFileSettings(std::u16string_view file, bool comma = false) {
  // Tokens after the file name go in the order listed above, so the comma flag is the third 0 or
  // 1. The lone "\r" keeps the place of the custom characters as an empty text, and the last 0
  // asks for a writable source.
  return std::u16string(file) + (comma ? u"\t0\t0\t1\t0\t0\t\r\t0" : u"\t0\t0\t0\t0\t0\t\r\t0");
}

// "P" with two columns (A 10, B 10).
std::u16string Populate(int grid, int type, std::u16string_view settings, std::u16string_view filter = u"\r") {
  // The two integers 5 and 6 come between the grid id and the source type; the 2 after the type is
  // the column count, so exactly two name and width pairs must follow before the settings. A
  // filter of "\r" is the empty filter.
  return u"P" + Utf8ToUtf16(std::to_string(grid)) + u"\t5\t6\t" + Utf8ToUtf16(std::to_string(type)) +
         u"\t2\tA\t10\tB\t10\t" + std::u16string(settings) + u"\t" + std::u16string(filter);
}

// One exchange taken apart. batchCounts holds the count each "PL" frame claims and records the
// lines really found in them, so a test can compare the two.
struct GridReply {
  std::u16string start;
  std::vector<int> batchCounts;
  std::vector<std::u16string> records;
  std::u16string end;
};

// Grid data is checked from both ends: replies as the client receives them, and the files, log and
// grid list the server leaves behind. Edits and refused requests send no reply, so the tests
// follow them with a request that is answered, or poll the server, before looking at the result.
class RemoteGridConcurrency : public test::RemoteDataTest {
 protected:
  fs::path File(const char* name) const { return projectFolder() / name; }
  // The last line gets its line end too, and an empty string becomes a blank line, which the
  // server counts as a record of its own.
  void WriteLines(const char* name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    test::WriteFileText(File(name), text);
  }
  // Use this only for a request that ends in a "PE" line. One that is refused or sends nothing
  // goes out through SendText, as there would be no end to wait for here.
  GridReply Grid(LoopbackClient& client, std::u16string_view request) {
    EXPECT_TRUE(SendText(client, 'G', request));
    GridReply reply;
    // The frame that meets the condition is among those returned, so the loop below sees the "PE"
    // line as well.
    for (const LoopbackFrame& frame :
         ReadUntil(client, 'G', [&](const LoopbackFrame& f) { return TextOf(client, f).starts_with(u"PE"); })) {
      const std::u16string text = TextOf(client, frame);
      if (text.starts_with(u"PS")) {
        reply.start = text;
      } else if (text.starts_with(u"PE")) {
        reply.end = text;
      } else {
        EXPECT_TRUE(text.starts_with(u"PL")) << Utf16ToUtf8(text);
        // For "PL7\t3\t1,North\n..." the first tab is at 3, so countAt is 4, where the count 3
        // stands; the next tab is at 5, so rowsAt is 6, the start of the first record.
        const std::size_t countAt = text.find(u'\t') + 1;
        const std::size_t rowsAt = text.find(u'\t', countAt) + 1;
        // The text passed on still holds the rows; the number ends at the tab behind it.
        reply.batchCounts.push_back(WideAtol(text.substr(countAt)));
        std::u16string_view rows = std::u16string_view(text).substr(rowsAt);
        for (std::size_t line = rows.find(u'\n'); line != std::u16string_view::npos; line = rows.find(u'\n')) {
          // Copied into a string of its own, because rows only views text, which ends with this
          // pass of the loop.
          reply.records.emplace_back(rows.substr(0, line));
          rows.remove_prefix(line + 1);
        }
        // Each record carries its own line feed, the last one too, so anything left over is a
        // record that was cut or not ended.
        EXPECT_TRUE(rows.empty());
      }
    }
    return reply;
  }
  std::size_t GridCount(CClientSocket* socket) {
    // The server's worker changes the grid list under this same lock while the test reads it from
    // its own thread.
    std::lock_guard guard(socket->SecondLock());
    const auto* objects = static_cast<const ClientDataObjects*>(socket->DataObjects());
    // A client without data objects counts as one with no grids.
    return objects != nullptr ? objects->grids.size() : 0;
  }
};

// Populating an id twice must keep one list entry but take over everything else anew: the
// separators, the check texts and the source.
TEST_F(RemoteGridConcurrency, PopulateCreatesThenReusesAGridAndEndsWithTheCheckTexts) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North", "", "3,South"});
  LoopbackClient client;
  CClientSocket* socket = JoinAs(client, false);
  ASSERT_NE(socket, nullptr);

  const GridReply first = Grid(client, Populate(7, 0, TextFileSettings(u"plant.txt", true)));
  // The start line names the separators in force, here the comma alone; with none set it carries
  // "\r", as the second reply shows.
  EXPECT_EQ(first.start, u"PS7\t,\n");
  // All three lines fit into one batch, and the blank one is counted.
  EXPECT_EQ(first.batchCounts, (std::vector<int>{3}));
  // Cells joined by 0xFF for an 8-bit client; an empty record travels as "\r".
  EXPECT_EQ(first.records, (std::vector<std::u16string>{u"1\u00FFNorth", u"\r", u"3\u00FFSouth"}));
  // Behind the id stand the text for true, the text for false and the read-only flag.
  EXPECT_EQ(first.end, u"PE7\t1\t0\t0\n");
  EXPECT_EQ(GridCount(socket), 1u);

  // The same id again: the entry is reused, its check texts read again, its source replaced.
  APSetStr(u"Objects", u"GridCheckTRUE", u"Yes");
  APSetStr(u"Objects", u"GridCheckFALSE", u"No");
  const GridReply second = Grid(client, Populate(7, 0, TextFileSettings(u"plant.txt")));
  EXPECT_EQ(second.start, u"PS7\t\r\n");
  // With no separator flag set, a line stays one cell and its comma is plain text.
  EXPECT_EQ(second.records, (std::vector<std::u16string>{u"1,North", u"\r", u"3,South"}));
  EXPECT_EQ(second.end, u"PE7\tYes\tNo\t0\n");
  EXPECT_EQ(GridCount(socket), 1u);
  ASSERT_TRUE(SendText(client, 'G', u"R7"));
  // Removing a grid sends no reply, so the list itself is polled until the worker has taken the
  // entry out.
  ASSERT_TRUE(CycleUntil([&] { return GridCount(socket) == 0; }));
}

TEST_F(RemoteGridConcurrency, WideClientsGetCellsJoinedBy0xFFFF) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1;North"});
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, true), nullptr);
  // One column with an empty name and width 10, then the file with only the semicolon flag set.
  // The separator in the file and the joiner on the wire are independent: ";" goes in and 0xFFFF
  // comes out.
  const GridReply reply = Grid(client, u"P1\t0\t0\t0\t1\t\r\t10\tplant.txt\t0\t0\t0\t1\t0\t\r\t0\t\r");
  EXPECT_EQ(reply.start, u"PS1\t;\n");
  EXPECT_EQ(reply.records, (std::vector<std::u16string>{u"1\uFFFFNorth"}));
}

// A source that cannot be opened is not reported as an error: the client gets the same start and
// end as for an empty one. Only the last field of the end line differs, for the read-only source.
TEST_F(RemoteGridConcurrency, OtherSourceTypesAndSourcesThatDoNotOpenSendOnlyStartAndEnd) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  // The vibration source reads only.
  const struct {
    int type;
    const char16_t* settings;
    const char16_t* end;
  } cases[] = {{1, u"\r", u"PE3\t1\t0\t0\n"},
               {3, u"\r", u"PE3\t1\t0\t1\n"},
               {9, u"\r", u"PE3\t1\t0\t0\n"},
               {0, u"missing.txt\t0\t0\t0\t0\t0\t\r\t0", u"PE3\t1\t0\t0\n"},
               {0, u"../outside.txt\t0\t0\t0\t0\t0\t\r\t0", u"PE3\t1\t0\t0\n"}};
  // Each case populates grid 3 again, so this also replaces a source by one of another type under
  // the same id.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.type);
    const GridReply reply = Grid(client, Populate(3, entry.type, entry.settings));
    EXPECT_TRUE(reply.start.starts_with(u"PS3\t"));
    EXPECT_TRUE(reply.records.empty());
    EXPECT_EQ(reply.end, entry.end);
  }
}

// The limit per batch is 16384 / 2 - 2048 = 6144 characters, and a record with its line feed takes
// 767 + 1 = 768, so 6144 / 768 = 8 records fill a batch to the last character.
TEST_F(RemoteGridConcurrency, BatchesCutAtHalfTheBufferSizeLess2048AndNoExtraFrameAtAnExactEnd) {
  Set(u"BufferSize", u"16384");  // batches of 6144 characters: 8 records of 767 and their line feeds
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  // Eight lines fill one batch exactly and must not be followed by an empty one; the ninth opens a
  // second batch. Sixteen fill two, and seven go out as a part-filled batch at the end.
  const struct {
    int lines;
    std::vector<int> batches;
  } cases[] = {{8, {8}}, {9, {8, 1}}, {16, {8, 8}}, {7, {7}}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.lines);
    // The lines hold no separator and no flag is set, so each travels as one cell of 767
    // characters and the sum stays exact.
    WriteLines("long.txt", std::vector<std::string>(static_cast<std::size_t>(entry.lines), std::string(767, 'x')));
    const GridReply reply = Grid(client, Populate(1, 0, TextFileSettings(u"long.txt")));
    ASSERT_EQ(reply.records.size(), static_cast<std::size_t>(entry.lines));
    EXPECT_EQ(reply.records[0].size(), 767u);
    EXPECT_EQ(reply.batchCounts, entry.batches);
  }
}

// Edits send nothing back, so the populate after them serves as the barrier: a client's commands
// run one at a time, and once its end line is here the edits before it are done.
TEST_F(RemoteGridConcurrency, EditsChangeTheFileAndUnknownGridsChangeNothing) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North", "2,East", "3,South"});
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true)));
  // Taken after the grid was opened, so the comparison below covers the edits alone.
  const std::string before = test::ReadFileText(File("plant.txt"));
  // Unknown ids: nothing changes and nothing is sent; the next request's frames come first.
  for (const char16_t* edit : {u"I9\t5\u00FFWest", u"D9\t1", u"U9\t1\t9\u00FFNowhere", u"Q4\t1", u"R9"})
    ASSERT_TRUE(SendText(client, 'G', edit));
  EXPECT_EQ(Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true))).records.size(), 3u);
  EXPECT_EQ(test::ReadFileText(File("plant.txt")), before);

  // Record numbers start at 1 and refer to the file as the edits before have left it. The insert
  // appends 4, the delete of record 1 takes out "1,North", so record 2 is then "3,South" and
  // becomes "3,South-East".
  ASSERT_TRUE(SendText(client, 'G', u"I4\t4\u00FFWest"));
  ASSERT_TRUE(SendText(client, 'G', u"D4\t1"));
  ASSERT_TRUE(SendText(client, 'G', u"U4\t2\t3\u00FFSouth-East"));
  ASSERT_TRUE(SendText(client, 'G', u"D4\t99"));  // a record it cannot move to
  // Populating again opens the file afresh, so the records show what was written to disk. The 0xFF
  // joiners of the edits have become commas there, or the cells would not split again.
  const GridReply after = Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true)));
  EXPECT_EQ(after.records, (std::vector<std::u16string>{u"2\u00FFEast", u"3\u00FFSouth-East", u"4\u00FFWest"}));
}

TEST_F(RemoteGridConcurrency, EditsFromPeersWithoutTheWriteRightAreRefused) {
  Set(u"RemoteWrite", u"1");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North"});
  LoopbackClient client;
  // The client joins from a second loopback address, which has no Write right under this setting.
  // Reading still works for it; only the edit is refused.
  ASSERT_NE(JoinAs(client, false, "127.0.0.2"), nullptr);
  EXPECT_EQ(Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true))).records.size(), 1u);
  ASSERT_TRUE(SendText(client, 'G', u"I4\t2\u00FFEast"));
  EXPECT_EQ(Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true))).records.size(), 1u);
  EXPECT_TRUE(LogHas("Remote write request refused: peer 127.0.0.2, command 'G', id 4"));
}

TEST_F(RemoteGridConcurrency, GridsPerClientStopAtMaxClientObjects) {
  Set(u"MaxClientObjects", u"2");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinAs(client, false);
  ASSERT_NE(socket, nullptr);
  Grid(client, Populate(1, 1, u"\r"));
  Grid(client, Populate(2, 1, u"\r"));
  // Sent without waiting, since a grid over the limit gets no end line.
  ASSERT_TRUE(SendText(client, 'G', Populate(3, 1, u"\r")));
  // The refused grid sends nothing: the next reply is grid 1's.
  EXPECT_EQ(Grid(client, Populate(1, 1, u"\r")).start, u"PS1\t\r\n");
  // Grid 1 was populated again with the list already full: an id that exists adds no entry, so the
  // limit does not stop it.
  EXPECT_EQ(GridCount(socket), 2u);
  EXPECT_TRUE(LogHas("grid 3 of client 127.0.0.1 refused"));
}

// The database source over an SQLite table: records, then an insert, an update and a delete.
TEST_F(RemoteGridConcurrency, EditsReachAnSqliteTable) {
  ASSERT_TRUE(test::g_gatewayInstalled);
  GatewayConnectionRecord record;
  test::GatewayTestTable table;
  // The folder has to exist before the table's file is made in it, and a grid may only name
  // database files inside it.
  fs::create_directories(projectFolder() / "Database");
  ASSERT_EQ(table.Make(DbProvider::Sqlite, projectFolder() / "Database", record, u"id INTEGER, name TEXT"),
            test::GatewayTestTable::Outcome::Made);
  table.Run(u"INSERT INTO " + table.name() + u" (id, name) VALUES (1, 'North'), (2, 'East')");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  // Version 0, writable; both connection records name the table.
  const std::u16string connection = u"0|SQLite|" + std::u16string(record.text2.view()) + u"|\r|60|1|1|" +
                                    table.name() + u"|0|0|0|\r|";
  // The first 2 after the two zeros is the source type, the second the column count. The
  // connection record stands in the settings twice and the empty filter closes the request.
  const std::u16string request = u"P2\t0\t0\t2\t2\tid\t3\tname\t1\t0|0|" + connection + connection + u"\t\r";
  const auto names = [&] {
    std::vector<std::u16string> cells;
    for (const std::u16string& text : Grid(client, request).records) cells.push_back(text.substr(0, text.find(u'\u00FF', 2)));
    return cells;
  };
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"1\u00FFNorth", u"2\u00FFEast"}));
  ASSERT_TRUE(SendText(client, 'G', u"I2\t3\u00FFSouth\u00FF"));
  ASSERT_TRUE(SendText(client, 'G', u"U2\t1\t1\u00FFNorth-West\u00FF"));
  // Record 2 is East, as the insert went in behind it and the update changed record 1 in place.
  // North-West and the new South remain.
  ASSERT_TRUE(SendText(client, 'G', u"D2\t2"));
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"1\u00FFNorth-West", u"3\u00FFSouth"}));
}

// A grid names only what the project lets a client reach: no expression in a file name, no
// password records or settings of the project, no database file outside its Database folder
// nor one that does not exist yet. Each refused grid answers empty and touches nothing.
TEST_F(RemoteGridConcurrency, GridsOfGuardedOrOutsideFilesAreRefused) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North"});
  fs::create_directories(projectFolder() / "Security");
  fs::create_directories(projectFolder() / "Config");
  fs::create_directories(projectFolder() / "Database");
  // The guarded files really exist and hold lines, so an empty reply comes from the refusal and
  // not from a missing file.
  test::WriteFileText(projectFolder() / "Security" / "Security.ini", "[User0]\r\nPassword=hash\r\n");
  test::WriteFileText(projectFolder() / "Config" / "task.ini", "[Task]\r\nKey=1\r\n");
  const std::string projectFile = fs::path(Utf16ToUtf8(APGetAppIniPath())).filename().string();
  ASSERT_FALSE(projectFile.empty());
  test::TempFolder outside;
  const std::u16string outsideDb = Utf8ToUtf16((outside.path() / "outside.db").string());
  const std::u16string missingDb = Utf8ToUtf16((projectFolder() / "Database" / "new.db").string());
  const auto database = [](const std::u16string& file) {
    const std::u16string connection = u"0|SQLite|" + file + u"|\r|60|1|1|t|0|0|0|\r|";
    return u"P3\t0\t0\t2\t2\tid\t3\tname\t1\t0|0|" + connection + connection + u"\t\r";
  };
  // The expression would delete plant.txt if it were run, which is checked below. The third case
  // reaches the same folder through other letter case and a "..", so comparing the plain text of
  // the name would not be enough.
  const std::vector<std::pair<const char*, std::u16string>> refused = {
      {"expression", Populate(3, 0, TextFileSettings(u"{FileDelete(\"plant.txt\")}plant.txt", true))},
      {"password records", Populate(3, 0, TextFileSettings(u"Security/Security.ini", true))},
      {"password records by case", Populate(3, 0, TextFileSettings(u"security/../SECURITY/Security.ini", true))},
      {"task settings", Populate(3, 0, TextFileSettings(u"Config/task.ini", true))},
      {"project file", Populate(3, 0, TextFileSettings(Utf8ToUtf16(projectFile), true))},
      {"database outside", database(outsideDb)},
      {"database not there", database(missingDb)},
  };
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  const std::string security = test::ReadFileText(projectFolder() / "Security" / "Security.ini");
  // All cases use grid 3, so the insert sent after the loop meets the last one, the database that
  // is not there.
  for (const auto& [what, request] : refused) {
    SCOPED_TRACE(what);
    const GridReply reply = Grid(client, request);
    EXPECT_TRUE(reply.records.empty());
    EXPECT_EQ(reply.end, u"PE3\t1\t0\t0\n");
  }
  // Edits of a refused grid reach nothing either.
  ASSERT_TRUE(SendText(client, 'G', u"I3\t2\u00FFEast"));
  EXPECT_TRUE(fs::exists(File("plant.txt")));
  EXPECT_EQ(test::ReadFileText(projectFolder() / "Security" / "Security.ini"), security);
  // SQLite creates a missing file when it opens one for writing, so the absence of both files
  // shows that neither was opened that way.
  EXPECT_FALSE(fs::exists(outside.path() / "outside.db"));
  EXPECT_FALSE(fs::exists(projectFolder() / "Database" / "new.db"));
  EXPECT_TRUE(LogHas("a network client's text is not run as an expression by this command"));
  EXPECT_TRUE(LogHas("is refused: it names a file of the project's Security or Config folder"));
  // What the project lets clients read is still served.
  EXPECT_EQ(Grid(client, Populate(4, 0, TextFileSettings(u"plant.txt", true))).records.size(), 1u);
}

// Without the write right a text file opens read only: a grid of a new name creates no file.
TEST_F(RemoteGridConcurrency, AReaderCreatesNoFile) {
  Set(u"RemoteWrite", u"1");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false, "127.0.0.2"), nullptr);
  // The settings ask for a writable source; the missing right overrides that.
  EXPECT_TRUE(Grid(client, Populate(5, 0, TextFileSettings(u"created.txt", true))).records.empty());
  EXPECT_FALSE(fs::exists(File("created.txt")));
}

// A long transfer keeps the client's tag values flowing.
TEST_F(RemoteGridConcurrency, TagUpdatesArriveDuringAHundredThousandRecordGrid) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ",Line\r\n";
  test::WriteFileText(File("long.txt"), text);
  LoopbackClient client;
  CClientSocket* socket = JoinAs(client, false);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(client.SendFrame('0', ClientPayload().U32(1).U8(2).Str("Level").Str("").Get()));
  // The reply is awaited so that the tag is registered before the writer starts to change it.
  ReadUntil(client, '0', [](const LoopbackFrame&) { return true; });

  std::atomic<bool> done{false};
  const TagAddressKey level = test::KeyOf(u"Level");
  std::thread writer([&] {
    for (int i = 1; !done; ++i) {
      // A new value each time, so there is always a change to send while the grid is under way.
      CVWriteDouble(level, i, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(SendText(client, 'G', Populate(1, 0, TextFileSettings(u"long.txt", true))));
  std::size_t records = 0;
  int updatesBeforeEnd = 0;
  // Frames are read one by one here, not through Grid, because the tag frames '1' that arrive
  // between the grid's own have to be counted.
  WhileCycling([&] {
    while (std::optional<LoopbackFrame> frame = client.ReadFrame()) {
      if (frame->command == '1') ++updatesBeforeEnd;
      if (frame->command != 'G') continue;
      const std::u16string line = TextOf(client, *frame);
      // Sums the counts the frames claim without splitting the rows.
      if (line.starts_with(u"PL")) records += static_cast<std::size_t>(WideAtol(line.substr(line.find(u'\t') + 1)));
      if (line.starts_with(u"PE")) break;
    }
    return 0;
  });
  done = true;
  writer.join();
  EXPECT_EQ(records, 100000u);
  // Reading stops at the end line, so each update counted arrived before the transfer was over.
  EXPECT_GT(updatesBeforeEnd, 0);
}

// --- 'U' ----------------------------------------------------------------------------------------

ByteString DataSourceRequest(std::uint32_t word1, std::uint16_t type, std::string_view file, bool comma,
                             std::uint8_t noReply, std::uint32_t columns = 2) {
  ClientPayload payload;
  payload.U16(1).U32(word1).U64(0x1122334455667788ULL).U32(0xABCD).U16(type).Str("").U32(columns);
  // At most two pairs are written whatever the count says. A count such as 0xFFFFFFFF thus gives a
  // request that promises more columns than it holds.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(columns, 2); ++i) payload.Str(i == 0 ? "A" : "B").U32(10);
  // The text-file source's own settings; the base class has none.
  if (type == 0) payload.Str(file).U32(0).U32(0).U32(comma ? 1 : 0).U32(0).U32(0).Str("").U32(0);
  // The no-reply flag is the last byte, so a request shortened by one byte lacks exactly this
  // flag.
  return payload.U8(noReply).Get();
}

struct SourceReply {
  std::u16string separators;
  std::vector<std::uint32_t> batchCounts;
  std::vector<std::u16string> records;
  // Starts at a value that is neither 0 nor 1, so a reply without an end frame fails the check.
  std::uint32_t readOnly = 99;
};

TEST_F(RemoteGridConcurrency, DataSourceRequestsEchoTheirHeadAndSendStartRecordsEnd) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North", "", "3,South"});
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  const auto ask = [&](std::uint32_t word1, std::uint16_t type, std::string_view file) {
    EXPECT_TRUE(client.SendFrame('U', DataSourceRequest(word1, type, file, true, 0)));
    SourceReply reply;
    // The kind byte follows a head of 2 + 4 + 8 + 4 = 18 bytes, so it is at index 18. The size is
    // tested first to keep the index inside short frames.
    for (const LoopbackFrame& frame : ReadUntil(client, 'U', [](const LoopbackFrame& f) {
           return f.payload.size() > 18 && f.payload[18] == 'E';
         })) {
      PayloadReader in(frame.payload);
      EXPECT_EQ(in.U16(), 0);
      EXPECT_EQ(in.U32(), word1);
      EXPECT_EQ(in.U64(), 0x1122334455667788ULL);
      EXPECT_EQ(in.U32(), 0xABCDu);
      const char kind = static_cast<char>(in.U8());
      if (kind == 'S') {
        reply.separators = in.Str();
      } else if (kind == 'L') {
        reply.batchCounts.push_back(in.U32());
        // Each record is a string with its own length, so an empty one arrives as "" and needs no
        // "\r" in its place as in the text form.
        for (std::uint32_t i = 0; i < reply.batchCounts.back(); ++i) reply.records.push_back(in.Str());
      } else {
        reply.readOnly = in.U32();
      }
      EXPECT_TRUE(in.AtEnd());
    }
    return reply;
  };
  const SourceReply text = ask(41, 0, "plant.txt");
  // The start goes out before the source opens: its separators are not set yet.
  EXPECT_EQ(text.separators, u"");
  EXPECT_EQ(text.batchCounts, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(text.records, (std::vector<std::u16string>{u"1\u00FFNorth", u"", u"3\u00FFSouth"}));
  EXPECT_EQ(text.readOnly, 0u);
  // Type 3 answers like the base class here, writable and empty, while a 'G' grid of that type
  // reports read only: the vibration source is not offered to 'U'.
  for (const std::uint16_t type : {1, 3}) {
    const SourceReply other = ask(42, type, "plant.txt");
    EXPECT_TRUE(other.records.empty());
    EXPECT_EQ(other.readOnly, 0u);
  }
}

// Three requests that must stay silent go first: one with the no-reply flag, one with a false
// column count and one cut short. Only the fourth may answer.
TEST_F(RemoteGridConcurrency, NoReplyFlagsAndBadCountsSendNothing) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North"});
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  ASSERT_TRUE(client.SendFrame('U', DataSourceRequest(1, 0, "plant.txt", true, 1)));
  ASSERT_TRUE(client.SendFrame('U', DataSourceRequest(2, 0, "plant.txt", true, 0, 0xFFFFFFFF)));
  ByteString cut = DataSourceRequest(3, 0, "plant.txt", true, 0);
  cut.pop_back();
  ASSERT_TRUE(client.SendFrame('U', cut));
  ASSERT_TRUE(client.SendFrame('U', DataSourceRequest(4, 0, "plant.txt", true, 0)));
  const std::vector<LoopbackFrame> frames =
      ReadUntil(client, 'U', [](const LoopbackFrame& f) { return f.payload.size() > 18 && f.payload[18] == 'E'; });
  // Start, records and end of the one request that is answered. A reply to an earlier one would
  // come first and end the reading with its own end frame.
  ASSERT_EQ(frames.size(), 3u);
  // Index 2 is the lowest byte of request word 1, right behind the two-byte field that opens the
  // head.
  for (const LoopbackFrame& frame : frames) EXPECT_EQ(frame.payload[2], 4) << "request word 1 of the last request";
  EXPECT_TRUE(LogHas("counts more columns than it holds"));
}

// A one-frame query 'U' and the grid rows call (id 141) reach what a grid reaches: the
// project's plain files are served; no expression in a file name runs and no password records
// or project file are read.
TEST_F(RemoteGridConcurrency, DataSourceQueriesAndGridRowsCallsReachWhatAGridReaches) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  WriteLines("plant.txt", {"1,North"});
  fs::create_directories(projectFolder() / "Security");
  test::WriteFileText(projectFolder() / "Security" / "Security.ini", "[User0]\r\nPassword=hash\r\n");
  const fs::path projectPath(Utf16ToUtf8(APGetAppIniPath()));
  const std::string projectFile = projectPath.filename().string();
  ASSERT_FALSE(projectFile.empty());
  // Kept to show at the end that naming the project file changed nothing in it.
  const std::string project = test::ReadFileText(projectPath);
  struct Case {
    std::string file;
    bool served;
  } cases[] = {{"plant.txt", true},
               {"{FileDelete(\"plant.txt\")}plant.txt", false},
               {"Security/Security.ini", false},
               {projectFile, false}};
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(client.SendFrame('U', DataSourceRequest(7, 0, c.file, true, 0)));
    std::size_t recordFrames = 0;
    for (const LoopbackFrame& frame : ReadUntil(client, 'U', [](const LoopbackFrame& f) {
           return f.payload.size() > 18 && f.payload[18] == 'E';
         }))
      if (frame.payload[18] == 'L') ++recordFrames;
    EXPECT_EQ(recordFrames, c.served ? 1u : 0u);

    // The last argument goes in as 9, a number that cannot be mistaken for the single row. A
    // served call overwrites it with 1; a refused one leaves the 9 and an empty text.
    const test::RemoteRequest rows = test::RemoteRequest(141)
                                         .Int(0)
                                         .Text(Utf8ToUtf16(c.file) + u"|1|0|0|0|0")
                                         .Text(u"A\tB")
                                         .Out(0)
                                         .InOut(test::IntBytes(9));
    ASSERT_TRUE(client.SendFrame('D', rows.Payload()));
    const std::vector<LoopbackFrame> frames = ReadUntil(client, 'D', [](const LoopbackFrame&) { return true; });
    ASSERT_EQ(frames.size(), 1u);
    const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(frames[0].payload, 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::TextOf(reply->outputs[0]), c.served ? u"1,North\t" : u"");
    EXPECT_EQ(test::IntOf(reply->outputs[1]), c.served ? 1 : 9);
  }
  // Still there only if the expression in the second case was never run.
  EXPECT_TRUE(fs::exists(File("plant.txt")));
  EXPECT_EQ(test::ReadFileText(projectFolder() / "Security" / "Security.ini"), "[User0]\r\nPassword=hash\r\n");
  EXPECT_EQ(test::ReadFileText(projectPath), project);
  EXPECT_TRUE(LogHas("a network client's text is not run as an expression by this command"));
  EXPECT_TRUE(LogHas("is refused: it names the project file"));
}

}  // namespace
}  // namespace zorvik
