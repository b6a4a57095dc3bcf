// Command 'B' as the real program serves it: the database library and the remote services are
// installed at start-up.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tcp/loopback/db_requests.h"
#include "remote/remote_process_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Co;
using test::DbReply;
using test::Ex;

TEST(RemoteDbProcessConcurrency, TheRunningServerRunsStatementsAndCursors) {
  test::RemoteProcess process;
  test::WriteFileText(process.Project() / "Config" / "plant.xdc", "[Connection]\r\nProvider=SQLite\r\nDatabase=plant.db\r\n");
  ASSERT_TRUE(process.Start("Level Real \"Tank level\"\r\n")) << process.Program().Output();
  test::Zorvik& zorvik = process.Program();
  test::LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  std::optional<DbReply> reply = test::AskDb(client, Ex(1, u"plant", u"CREATE TABLE T (a INTEGER, b TEXT)"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, 0) << Utf16ToUtf8(reply->message);
  // The values travel as SQL literals, so the text carries its own quotes; the result is the
  // number of rows the statement changed, here 1.
  reply = test::AskDb(client, Ex(3, u"plant", {}, u"T", {}, {u"a", u"b"}, {u"1", u"'x'"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1);
  reply = test::AskDb(client, Co(u"plant", u"T", 10));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result, 0);
  EXPECT_EQ(reply->rowCount, 1);
  // The row comes back typed: the integer 1 under kind 1, and the text under kind 3 without the
  // quotes it was sent with.
  EXPECT_EQ(reply->values, (std::vector<test::WireDbValue>{{1, 1, 0, u""}, {3, 0, 0, u"x"}}));
  // The pair from the open reply names the cursor to close; it is read before the new reply
  // overwrites it.
  reply = test::AskDb(client, test::Cc(reply->connection, reply->cursor));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 0);
  EXPECT_TRUE(std::filesystem::exists(process.Project() / "Database" / "plant.db"));

  // Wait comes before the last look at the output, so that a clean exit code is required and
  // messages printed during shutdown are searched too.
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
