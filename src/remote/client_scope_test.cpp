// What a client's command may reach, as one table over every command that carries a file name,
// table name, database path or text: no text of the client runs as an expression (the canary
// expression would set the tag Hits), no file is deleted or created in the project's guarded
// folders or outside it, no SQLite file outside the project is made or switched to WAL, and the
// client gets the answer the command gives for a source that does not open.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datasources/db_library.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/remote_call_test_support.h"
#include "remote/remote_data_test_support.h"
#include "remote/remote_process_fixture.h"
#include "tcp/expression_commands.h"
#include "tcp/loopback/db_requests.h"
#include "testing/test_files.h"

namespace zorvik {
namespace client_scope_cases {

using namespace test::remote_data_names;

constexpr std::string_view kCanary = "{SetTagValue(\"Hits\",4343)}";
constexpr std::uint64_t kFenceKey = 0xFEED;

// An SQLite file in rollback-journal mode with one table.
void MakeDatabase(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES(1,'a');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Bytes 18 and 19 of the header are 2 once a file was switched to WAL.
int JournalFormat(const fs::path& path) {
  const std::string bytes = test::ReadFileText(path);
  return bytes.size() > 19 ? bytes[18] : -1;
}

// The settings text of a text-file source: file, tab, blank, comma, semicolon, custom flags,
// custom characters, read-only.
std::string TextSettings(std::string_view file, int readOnly = 1) {
  return std::string(file) + "\t0\t0\t1\t0\t0\t\r\t" + std::to_string(readOnly);
}

// The settings text of a database source whose two connection records name that SQLite file.
std::string DatabaseSettings(std::string_view file) {
  const std::string connection = "0|SQLite|" + std::string(file) + "|\r|60|1|1|t|0|0|0|\r|";
  return "0|0|" + connection + connection;
}

// '5': a source of `kind` (1 batch history, 2 text file, 3 database) created with those
// settings and annotation table, then asked for a time range, which opens its sources.
std::vector<ByteString> TrendSource(std::uint16_t kind, std::string_view settings, std::string_view annotations = "") {
  ClientPayload create = test::TrendSourceHead(0);
  create.Str("0").U32(2).U16(1).Str("id").Str("k1").U16(1).Str("name").Str("k2").U16(kind).U16(1).Str(settings);
  create.U16(0).U16(0).U8(0).U64(0).U32(16384).U16(1).U16(0).Str(annotations).U16(1);
  return {create.Get(), test::TrendSourceRange()};
}

// 'U' over a text file with two columns.
ByteString DataSource(std::string_view file) {
  ClientPayload payload;
  payload.U16(1).U32(7).U64(0x1122334455667788ULL).U32(0xABCD).U16(0).Str("").U32(2);
  payload.Str("A").U32(10).Str("B").U32(10);
  payload.Str(file).U32(0).U32(0).U32(1).U32(0).U32(0).Str("").U32(0);
  return payload.U8(0).Get();
}

// 'T' (binary form) over a named history file.
ByteString TrendHistory(std::string_view file) {
  ClientPayload payload;
  payload.U32(1).U32(0).U64(0).U64(0).Str("Level").U64(133629264000000000ULL).U32(3600).F64(0).U32(3);
  return payload.U8(1).Str(file).U64(0).U32(0).Get();
}

ByteString ScopeBytes(std::string_view text) { return ByteString(text.begin(), text.end()); }

// 'G' populate of grid 3: a text file with columns A and B, or a database with id and name.
ByteString Grid(int type, const std::string& settings) {
  const std::string columns = type == 2 ? "2\tid\t3\tname\t1" : "2\tA\t10\tB\t10";
  return ScopeBytes("P3\t0\t0\t" + std::to_string(type) + "\t" + columns + "\t" + settings + "\t\r");
}

ByteString GridRows(std::string_view file) {
  return test::RemoteRequest(141)
      .Int(0)
      .Text(Utf8ToUtf16(file) + u"|1|0|0|0|0")
      .Text(u"A\tB")
      .Out(0)
      .InOut(test::IntBytes(9))
      .Payload();
}

// A command's frames and what its answer must show: a refused source gives what a source
// that does not open gives.
struct ScopeCase {
  std::string what;
  std::uint8_t command;
  std::vector<ByteString> frames;
  std::function<void(const std::vector<LoopbackFrame>&)> answer;
};

std::vector<LoopbackFrame> Of(const std::vector<LoopbackFrame>& frames, std::uint8_t command) {
  std::vector<LoopbackFrame> kept;
  for (const LoopbackFrame& frame : frames)
    if (frame.command == command) kept.push_back(frame);
  return kept;
}

// 'G': the start and end lines and no record line.
void GridAnswersEmpty(const std::vector<LoopbackFrame>& frames) {
  const std::vector<LoopbackFrame> lines = Of(frames, 'G');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::string(lines[0].payload.begin(), lines[0].payload.begin() + 2), "PS");
  EXPECT_EQ(std::string(lines[1].payload.begin(), lines[1].payload.begin() + 2), "PE");
}

// 'U': the start and end frames and no record frame.
void DataSourceAnswersEmpty(const std::vector<LoopbackFrame>& frames) {
  std::string kinds;
  for (const LoopbackFrame& frame : Of(frames, 'U')) kinds += static_cast<char>(frame.payload.at(18));
  EXPECT_EQ(kinds, "SE");
}

// 'D' 141: an empty text block and the row count as sent.
void GridRowsAnswerEmpty(const std::vector<LoopbackFrame>& frames) {
  const std::vector<LoopbackFrame> replies = Of(frames, 'D');
  ASSERT_EQ(replies.size(), 1u);
  const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(replies[0].payload, 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::TextOf(reply->outputs[0]), u"");
  EXPECT_EQ(test::IntOf(reply->outputs[1]), 9);
}

// '5': the range is accepted (kind 2) and no sample row or annotation comes.
void TrendSourceSendsNoRows(const std::vector<LoopbackFrame>& frames) {
  std::vector<std::uint16_t> kinds;
  for (const LoopbackFrame& frame : Of(frames, '5')) {
    PayloadReader in(frame.payload);
    in.U16();
    kinds.push_back(in.U16());
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), 2u);
  for (const std::uint16_t kind : kinds) EXPECT_TRUE(kind != 3 && kind != 13) << kind;
}

// 'T', 'R': no reply at all.
std::function<void(const std::vector<LoopbackFrame>&)> NoAnswer(std::uint8_t command) {
  return [command](const std::vector<LoopbackFrame>& frames) { EXPECT_TRUE(Of(frames, command).empty()); };
}

// 'B': the answer of a connection that does not open.
void ConnectionFails(const std::vector<LoopbackFrame>& frames) {
  const std::vector<LoopbackFrame> replies = Of(frames, 'B');
  ASSERT_EQ(replies.size(), 1u);
  const std::optional<test::DbReply> reply = test::ParseDbReply(replies[0].payload, u"EX");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -2);
}

// 'C': the reply text, without its line feed.
std::string FunctionReply(const std::vector<LoopbackFrame>& frames) {
  const std::vector<LoopbackFrame> replies = Of(frames, 'C');
  if (replies.size() != 1) return "(" + std::to_string(replies.size()) + " replies)";
  std::string text(replies[0].payload.begin(), replies[0].payload.end());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text;
}
std::function<void(const std::vector<LoopbackFrame>&)> FunctionAnswers(std::string expected) {
  return [expected](const std::vector<LoopbackFrame>& frames) { EXPECT_EQ(FunctionReply(frames), expected); };
}

class ClientScopeConcurrency : public test::RemoteDataTest {
 protected:
  ClientScopeConcurrency() : RemoteDataTest(u"Level Real\nHits Integer\n") {}

  std::int32_t Hits() const {
    return CVReadInt(test::KeyOf(u"Hits"));
  }
  // The case's frames, then a group-format request whose answer fences them off: every frame
  // the case caused came before it.
  std::vector<LoopbackFrame> Run(LoopbackClient& client, const ScopeCase& c) {
    for (const ByteString& frame : c.frames) EXPECT_TRUE(client.SendFrame(c.command, frame));
    EXPECT_TRUE(client.SendFrame('6', ClientPayload().U16(0).U64(kFenceKey).U32(0).Get()));
    std::vector<LoopbackFrame> frames;
    WhileCycling([&] {
      while (std::optional<LoopbackFrame> frame = client.ReadFrame()) {
        if (frame->command == '6' && PayloadReader(frame->payload).U16() == 1 &&
            frame->payload.size() >= 10 && frame->payload[2] == 0xED && frame->payload[3] == 0xFE)
          return 0;
        frames.push_back(std::move(*frame));
      }
      ADD_FAILURE() << "the fence never came";
      return 0;
    });
    return frames;
  }
  // Every file below a folder, by its path relative to it.
  static std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      files.push_back(fs::relative(entry.path(), folder).string());
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(ClientScopeConcurrency, NoCommandRunsAClientsTextOrReachesBeyondTheProject) {
  // The recipe command as well, wired as the program wires it.
  ASSERT_TRUE(Start());
  InstallExpressionCommandServices(server_->Services());
  InstallRemoteServices(server_->Services());
  ServerStopper stopper(*this);
  const fs::path project = projectFolder();
  for (const char* folder : {"Security", "Config", "Database", "Hst"}) fs::create_directories(project / folder);
  test::WriteFileText(project / "plant.txt", "1,North\r\n");
  test::WriteFileText(project / "victim.txt", "keep\r\n");
  test::WriteFileText(project / "Security" / "Security.ini", "[User0]\r\nPassword=hash\r\n");
  test::WriteFileText(project / "Config" / "task.ini", "[Task]\r\nKey=1\r\n");
  test::TempFolder outside;
  MakeDatabase(outside.path() / "outside.db");
  const std::string outsideDb = (outside.path() / "outside.db").string();
  const std::string missingDb = (project / "Database" / "new.db").string();
  const std::string projectFile = fs::path(Utf16ToUtf8(APGetAppIniPath())).filename().string();
  ASSERT_FALSE(projectFile.empty());
  const std::string canaryFile = std::string(kCanary) + "plant.txt";
  const std::string deleting = "{FileDelete(\"victim.txt\")}";
  // Worksheets of the configuration folder that lead out of it: a connection sheet whose
  // database would be made outside, sheets that are the password records or outside files.
  RegisterVnDbModule();
  test::WriteFileText(outside.path() / "linked.xdc",
                      "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (outside.path() / "made.db").string() + "\r\n");
  test::WriteFileText(outside.path() / "linked.rcp", "outside\r\n");
  test::WriteFileText(outside.path() / "linked.rep", "outside\r\n");
  fs::create_symlink(outside.path() / "linked.xdc", project / "Config" / "linked.xdc");
  fs::create_symlink(project / "Security" / "Security.ini", project / "Config" / "records.xdc");
  fs::create_symlink(outside.path() / "linked.rcp", project / "Config" / "linked.rcp");
  fs::create_symlink(outside.path() / "linked.rep", project / "Config" / "linked.rep");
  fs::create_directories(project / "Web");
  test::WriteFileText(project / "Web" / "page.htm", "<p>\r\n");
  fs::create_symlink(project / "victim.txt", project / "Web" / "linked.htm");
  // Recipe and report commands reach their worksheets only while their tasks run.
  const int recipeTask = CVTaskInit(u"Recipe", 0, 0);
  const int reportTask = CVTaskInit(u"Report", 0, 0);
  ASSERT_GE(recipeTask, 0);
  ASSERT_GE(reportTask, 0);
  struct TaskEnd {
    int recipe, report;
    ~TaskEnd() {
      CVTaskEnd(report);
      CVTaskEnd(recipe);
    }
  } taskEnd{recipeTask, reportTask};

  const std::vector<ScopeCase> cases = {
      {"G file expression", 'G', {Grid(0, TextSettings(canaryFile))},
       GridAnswersEmpty},
      {"G deleting file name", 'G', {Grid(0, TextSettings(deleting))},
       GridAnswersEmpty},
      {"G password records", 'G', {Grid(0, TextSettings("security/../SECURITY/Security.ini", 0))},
       GridAnswersEmpty},
      {"G task settings", 'G', {Grid(0, TextSettings("Config/task.ini", 0))},
       GridAnswersEmpty},
      {"G new file in Config", 'G', {Grid(0, TextSettings("Config/made.ini", 0))},
       GridAnswersEmpty},
      {"G project file", 'G', {Grid(0, TextSettings(projectFile, 0))},
       GridAnswersEmpty},
      {"G outside database", 'G', {Grid(2, DatabaseSettings(outsideDb))},
       GridAnswersEmpty},
      {"G missing database", 'G', {Grid(2, DatabaseSettings(missingDb))},
       GridAnswersEmpty},
      {"U file expression", 'U', {DataSource(canaryFile)}, DataSourceAnswersEmpty},
      {"U password records", 'U', {DataSource("Security/Security.ini")}, DataSourceAnswersEmpty},
      {"U project file", 'U', {DataSource(projectFile)}, DataSourceAnswersEmpty},
      {"D 141 file expression", 'D', {GridRows(canaryFile)}, GridRowsAnswerEmpty},
      {"D 141 task settings", 'D', {GridRows("Config/task.ini")}, GridRowsAnswerEmpty},
      {"5 text-trend file expression", '5', TrendSource(2, TextSettings(canaryFile)), TrendSourceSendsNoRows},
      {"5 annotation table expression", '5', TrendSource(2, TextSettings("plant.txt"), kCanary), TrendSourceSendsNoRows},
      {"5 annotation table deleting", '5', TrendSource(2, TextSettings("plant.txt"), deleting), TrendSourceSendsNoRows},
      {"5 read-only 0 in Config", '5', TrendSource(2, TextSettings("Config/made.txt", 0)), TrendSourceSendsNoRows},
      {"5 read-only 0 in Security", '5', TrendSource(2, TextSettings("Security/Security.ini", 0)),
       TrendSourceSendsNoRows},
      {"5 read-only 0 of a new file", '5', TrendSource(2, TextSettings("made.txt", 0)), TrendSourceSendsNoRows},
      {"5 batch text", '5', TrendSource(1, "1\t" + std::string(kCanary)), TrendSourceSendsNoRows},
      {"5 outside database", '5', TrendSource(3, DatabaseSettings(outsideDb)), TrendSourceSendsNoRows},
      {"5 missing database", '5', TrendSource(3, DatabaseSettings(missingDb)), TrendSourceSendsNoRows},
      {"5 database annotation table", '5', TrendSource(3, DatabaseSettings(outsideDb), kCanary),
       TrendSourceSendsNoRows},
      {"T file expression", 'T', {TrendHistory(canaryFile)}, NoAnswer('T')},
      {"T password records", 'T', {TrendHistory("Security/Security.ini")}, NoAnswer('T')},
      {"T outside", 'T', {TrendHistory(outsideDb)}, NoAnswer('T')},
      {"B connection sheet linked out of the project", 'B', {test::Ex(1, u"linked", u"CREATE TABLE x(a)").Payload()},
       ConnectionFails},
      {"B connection sheet linked to the password records", 'B',
       {test::Ex(1, u"records", u"CREATE TABLE x(a)").Payload()}, ConnectionFails},
      {"R task settings as a recipe", 'R', {ScopeBytes("1\ttask.ini")}, NoAnswer('R')},
      {"R recipe linked out of the project", 'R', {ScopeBytes("1\tlinked.rcp")}, NoAnswer('R')},
      {"R recipe expression", 'R', {ScopeBytes("1\t" + std::string(kCanary))}, NoAnswer('R')},
      {"C 11 task settings as a report", 'C', {ScopeBytes("11\t1\ttask.ini")}, FunctionAnswers("0\t5\t0\t")},
      {"C 11 report linked out of the project", 'C', {ScopeBytes("11\t1\tlinked")}, FunctionAnswers("0\t5\t0\t")},
      {"C 12 web file linked to a project file", 'C', {ScopeBytes("12\tlinked.htm")}, FunctionAnswers("0")},
      {"C 12 web file above the web folder", 'C', {ScopeBytes("12\t../victim.txt")}, FunctionAnswers("0")},
      {"C 15 password records", 'C', {ScopeBytes("15\t0\tSecurity/*\t0")}, FunctionAnswers("0\t0\t")},
      {"C 15 task settings", 'C', {ScopeBytes("15\t0\tconfig/*.ini\t0")}, FunctionAnswers("0\t0\t")},
      {"C 15 outside", 'C', {ScopeBytes("15\t0\t" + outside.path().string() + "/*\t0")}, FunctionAnswers("0\t0\t")},
  };

  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  const std::vector<std::string> security = Files(project / "Security");
  const std::vector<std::string> config = Files(project / "Config");
  const std::vector<std::string> outsideFiles = Files(outside.path());
  const std::string projectText = test::ReadFileText(APGetAppIniPath());
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.answer(Run(client, c));
    EXPECT_EQ(Hits(), 0);
    EXPECT_TRUE(fs::exists(project / "victim.txt"));
    EXPECT_FALSE(fs::exists(project / "made.txt"));
    EXPECT_FALSE(fs::exists(missingDb));
    EXPECT_EQ(Files(project / "Security"), security);
    EXPECT_EQ(Files(project / "Config"), config);
    EXPECT_EQ(Files(outside.path()), outsideFiles);
    EXPECT_EQ(JournalFormat(outside.path() / "outside.db"), 1);
    EXPECT_EQ(test::ReadFileText(APGetAppIniPath()), projectText);
  }
  EXPECT_EQ(test::ReadFileText(project / "Security" / "Security.ini"), "[User0]\r\nPassword=hash\r\n");
  EXPECT_TRUE(LogHas("a network client's text is not run as an expression by this command"));
  EXPECT_TRUE(LogHas("it names a file of the project's Security or Config folder"));
  EXPECT_TRUE(LogHas("the recipe worksheet \"task.ini\" of client 127.0.0.1 is refused: it names no worksheet"));
  EXPECT_TRUE(LogHas("the recipe worksheet \"linked.rcp\" of client 127.0.0.1 is refused: it does not lie inside"));
  EXPECT_TRUE(LogHas("the report worksheet \"task.ini\" of client 127.0.0.1 is refused: it names no worksheet"));
  EXPECT_TRUE(LogHas("the report worksheet \"linked.rep\" of client 127.0.0.1 is refused: it does not lie inside"));
  EXPECT_TRUE(LogHas("asked to delete \"linked.htm\", which is not a file of the web folder: nothing deleted (it "
                     "does not lie inside the folder"));

  // What the commands are for still works: the project's own file is served, and the
  // expression commands run their texts.
  const ScopeCase served{"G plant", 'G', {Grid(0, TextSettings("plant.txt"))}, nullptr};
  EXPECT_EQ(Of(Run(client, served), 'G').size(), 3u);
  const ScopeCase listed{"C 15 the project's text files", 'C', {ScopeBytes("15\t0\t*.txt\t0")}, nullptr};
  EXPECT_EQ(FunctionReply(Run(client, listed)), "0\t0\tplant.txt|victim.txt|");
  const ScopeCase deleted{"C 12 a web file", 'C', {ScopeBytes("12\tpage.htm")}, nullptr};
  EXPECT_EQ(FunctionReply(Run(client, deleted)), "0");
  EXPECT_FALSE(fs::exists(project / "Web" / "page.htm"));
  const ScopeCase function{"C 6", 'C', {ScopeBytes("6\tSetTagValue(\"Hits\",4343)")}, nullptr};
  EXPECT_EQ(Of(Run(client, function), 'C').size(), 1u);
  EXPECT_EQ(Hits(), 4343);
}

// The real program, where tag names also take index expressions: a name a client sends is
// looked up without running its index, the trend-source and grid fields run nothing, and the
// expression function still runs its text.
TEST(ClientScopeProcessConcurrency, TheRunningServerRunsNoClientTextOutsideTheExpressionCommands) {
  test::RemoteProcess process;
  ASSERT_TRUE(process.Start("Level Real\r\nHits Integer\r\nArr Integer[4]\r\n")) << process.Program().Output();
  test::WriteFileText(process.Project() / "plant.txt", "1,North\r\n");
  test::Zorvik& zorvik = process.Program();
  LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();
  // The reply of a 'C' request without its line feed.
  const auto call = [&](const std::string& request) -> std::string {
    if (!client.SendFrame('C', request)) return "(not sent)";
    while (const std::optional<LoopbackFrame> frame = client.ReadFrame()) {
      if (frame->command != 'C') continue;
      std::string text(frame->payload.begin(), frame->payload.end());
      while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
      return text;
    }
    return "(no reply)";
  };
  const auto hits = [&] {
    const std::string reply = call("4\tHits");
    return reply.substr(0, reply.find('\t', 4));
  };
  ASSERT_EQ(hits(), "0\t0\t0");

  EXPECT_EQ(call("4\tArr[" + std::string(kCanary.substr(1, kCanary.size() - 2)) + "]"), "0\t1");
  // An index in a name is part of the name: a whole number names the element, anything else
  // names no tag.
  ASSERT_TRUE(client.SendFrame('2', ClientPayload().U32(1).U8(2).Str("Arr[2]").U8(2).F64(42).Get()));
  const auto element = [&](const std::string& name) {
    const std::string reply = call("4\t" + name);
    return reply.substr(0, reply.find('\t', 4));
  };
  EXPECT_EQ(element("Arr[2]"), "0\t0\t42");
  EXPECT_EQ(element("Arr[ 2 ]"), "0\t0\t42");
  EXPECT_EQ(element("Arr[02]"), "0\t0\t42");
  EXPECT_EQ(element("Arr[1]"), "0\t0\t0");
  EXPECT_EQ(element("Arr[1+1]"), "0\t1");
  EXPECT_EQ(element("Arr[Hits]"), "0\t1");
  EXPECT_EQ(element("Arr[9]"), "0\t1");
  for (const ByteString& frame : TrendSource(2, TextSettings(std::string(kCanary) + "plant.txt"), kCanary))
    ASSERT_TRUE(client.SendFrame('5', frame));
  ASSERT_TRUE(client.SendFrame('G', Grid(0, TextSettings(std::string(kCanary) + "plant.txt"))));
  EXPECT_EQ(hits(), "0\t0\t0");

  EXPECT_EQ(call("6\tSetTagValue(\"Hits\",5)").substr(0, 3), "0\t1");
  EXPECT_EQ(hits(), "0\t0\t5");
  ASSERT_TRUE(client.SendFrame('3', std::string_view("SetTagValue(\"Hits\",7)\n")));
  EXPECT_EQ(client.ReadGreetingAnswer().substr(0, 3), "\x02" "31");
  EXPECT_EQ(hits(), "0\t0\t7");
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
}

}  // namespace client_scope_cases
}  // namespace zorvik
