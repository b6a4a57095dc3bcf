// The recipe and expression commands through loopback clients of a running server: the '3'
// reply and what a client keeps, '4', the byte rule of the reply, 'R' to the main window, and
// a connection that closes while its expressions are used and their tags change.
#include "tcp/expression_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_frame.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "tcp/client_socket.h"
#include "tcp/tag_service_fixture.h"
#include "testing/test_files.h"
#include "testing/window_thread.h"

namespace zorvik {
namespace {

using namespace std::string_literals;
using test::ClientPayload;
using test::KeyOf;
using test::LoopbackClient;

class ExpressionCommandConcurrency : public test::TagServiceTest {
 protected:
  ExpressionCommandConcurrency() : TagServiceTest(u"Level Real\nCount Integer\nLabel String\nMany Integer[69]\n") {}
  bool Start() {
    if (!TagServiceTest::Start()) return false;
    InstallExpressionCommandServices(server_->Services());
    return true;
  }
  bool Send(LoopbackClient& client, CClientSocket* socket, std::uint8_t command, const std::string& text) {
    return Command(client, socket, command, test::ByteString(text.begin(), text.end()));
  }
  // The unframed reply of a '3'.
  std::string Evaluate(LoopbackClient& client, const std::string& lines) {
    if (!client.SendFrame('3', lines)) return {};
    return WhileCycling([&] { return client.ReadGreetingAnswer(); });
  }
};

TEST_F(ExpressionCommandConcurrency, LinesAnswerInOrderAndAreKeptCompiledOnce) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  CVWriteDouble(KeyOf(u"Level"), 2.5, -1);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(Evaluate(tcp, "Level*2\nLevel+\n"), "\x02" "3" "1Level*2\t5\n" "0Level+\n" "\x03");
  EXPECT_TRUE(LogHas("TCPServer: Couldn't compile expression Level+."));
  ASSERT_EQ(socket->Expressions().Count(), 1u);
  const CClientExpression* kept = socket->Expressions().Find(u"Level*2");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->tagCount, 1);
  // The same text again runs the kept code: nothing new is kept or armed.
  CVWriteDouble(KeyOf(u"Level"), 4, -1);
  EXPECT_EQ(Evaluate(tcp, "Level*2"), "\x02" "3" "1Level*2\t8\n" "\x03");
  EXPECT_EQ(socket->Expressions().Find(u"Level*2"), kept);
  // A change of its tag lists it with the server, once.
  ASSERT_TRUE(CycleUntil([&] { return server_->IsChangedExpression(kept); }));
  // Empty lines are skipped; a payload without lines gets an empty reply.
  EXPECT_EQ(Evaluate(tcp, "\n\n"), "\x02" "3" "\x03");
}

TEST_F(ExpressionCommandConcurrency, AnExpressionOfManyTagsWatchesTheFirstSixtyFour) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  std::string sum;
  for (int i = 0; i < 70; ++i) sum += (i == 0 ? "" : "+") + "Many["s + std::to_string(i) + "]";
  for (int i = 0; i < 70; ++i) CVWriteInt(KeyOf(Utf8ToUtf16("Many[" + std::to_string(i) + "]")), 1, -1);
  EXPECT_EQ(Evaluate(tcp, sum), "\x02" "31" + sum + "\t70\n\x03");
  const CClientExpression* kept = socket->Expressions().Find(Utf8ToUtf16(sum));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->tagCount, kMaxExpressionTags);
}

TEST_F(ExpressionCommandConcurrency, DeletesForgetTheirTextsAndUnknownOnesOnlyTrace) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(Evaluate(tcp, "Level\nCount\nLevel+Count\n").substr(0, 2), "\x02" "3");
  ASSERT_EQ(socket->Expressions().Count(), 3u);
  const CClientExpression* level = socket->Expressions().Find(u"Level");
  CVWriteDouble(KeyOf(u"Level"), 7, -1);
  ASSERT_TRUE(CycleUntil([&] { return server_->IsChangedExpression(level); }));
  ASSERT_TRUE(Send(tcp, socket, '4', "Level\nCount\nNoSuch\nLevel+Count"s));
  EXPECT_EQ(socket->Expressions().Count(), 0u);
  EXPECT_FALSE(server_->IsChangedExpression(level));
  EXPECT_TRUE(LogHas("TCPServer: Couldn't find expression NoSuch"));
  // Disarmed: a later change lists nothing and no message for the freed entry waits.
  CVWriteDouble(KeyOf(u"Level"), 8, -1);
  for (int i = 0; i < 50; ++i) Cycle();
  EXPECT_FALSE(server_->IsChangedExpression(level));
}

TEST_F(ExpressionCommandConcurrency, AWideClientsPayloadIsReadAsBytes) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(tcp.SendFrame('W'));
  tcp.Modes().wide = true;
  ASSERT_TRUE(CycleUntil([&] { return socket->Wire().Modes().wide; }));
  // "7+1" in UTF-16: the text ends at the high byte of its first character.
  EXPECT_EQ(Evaluate(tcp, "7\0+\0" "1\0"s), "\x02" "3" "17\t7\n" "\x03");
}

TEST_F(ExpressionCommandConcurrency, AClientKeepsAtMostTheConfiguredNumberOfTexts) {
  Set(u"MaxClientExpressions", u"2");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(Evaluate(tcp, "1\n2\n3\n1\n"), "\x02" "3" "11\t1\n" "12\t2\n" "03\n" "11\t1\n" "\x03");
  EXPECT_EQ(socket->Expressions().Count(), 2u);
  EXPECT_TRUE(LogHas("keeps 2 expressions, the most [TCP] MaxClientExpressions allows"));
  ASSERT_TRUE(Send(tcp, socket, '4', "2"s));
  EXPECT_EQ(Evaluate(tcp, "3"), "\x02" "3" "13\t3\n" "\x03");
}

TEST(ExpressionReplyBytes, EachUnitBecomesItsLowByteUnlessThatStandsForAnotherCharacter) {
  struct Case {
    char16_t unit;
    char byte;
  };
  const Case cases[] = {
      {u'A', 'A'},       {u'\t', '\t'},     {u'\n', '\n'},     {u'\x02', '\x02'},
      {u'\u00E9', '?'},  {u'\u20AC', '?'},  {u'\u0109', '?'},  {u'\u0100', '?'},
      {u'\u0141', 'A'},  {u'\u007F', '\x7F'},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpressionReplyBytes(std::u16string(1, c.unit)), std::string(1, c.byte)) << int(c.unit);
}

// The main window of this test: records each recipe command with the text lent with it.
struct RecipeWindow {
  struct Command {
    std::uintptr_t command;
    std::u16string fileName;
    bool operator==(const Command&) const = default;
  };
  std::vector<Command> Commands() {
    std::lock_guard guard(lock);
    return received;
  }
  WindowProcedure Procedure() {
    return [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
      if (message == UM_MAIN_RECIPE_COMMAND) {
        std::lock_guard guard(lock);
        received.push_back({wParam, reinterpret_cast<const char16_t*>(lParam)});
      }
      return std::intptr_t{0};
    };
  }
  std::mutex lock;
  std::vector<Command> received;
};

TEST_F(ExpressionCommandConcurrency, RecipeCommandsReachTheMainWindowOnlyWithATabAndARecipeTask) {
  RecipeWindow main;
  test::WindowThread owner(u"ZorvikRecipeCommandTest", main.Procedure());
  ASSERT_EQ(CVExeInit(u"ZORVIK", owner.Handle(), owner.ThreadId(), 2), 1);
  struct Unregister {
    ~Unregister() { CVExeEnd(u"ZORVIK"); }
  } unregister;
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  // No recipe task: traced, nothing sent.
  ASSERT_TRUE(Send(tcp, socket, 'R', "1\tBatch.rcp"s));
  EXPECT_TRUE(LogHas("TCPServer: Error processing recipe from 127.0.0.1, because 'Background Task' is not running!"));
  const int recipe = CVTaskInit(u"Recipe", 0, 0);
  ASSERT_GE(recipe, 0);
  // A client names only worksheets that exist.
  for (const std::u16string_view sheet : {u"Batch.rcp", u"Mix\u00E9.rcp"}) {
    const std::filesystem::path path(Utf16ToUtf8(APAppConfigPath(sheet)));
    std::filesystem::create_directories(path.parent_path());
    test::WriteFileText(path, "sheet\r\n");
  }
  ASSERT_TRUE(Send(tcp, socket, 'R', "1\tBatch.rcp\nrest"s));
  ASSERT_TRUE(Send(tcp, socket, 'R', "2 Batch.rcp"s));
  EXPECT_TRUE(LogHas("TCPServer: Error processing recipe from 127.0.0.1\n"));
  // The wide form: UTF-16, cut at the line feed after the tab.
  ASSERT_TRUE(tcp.SendFrame('W'));
  tcp.Modes().wide = true;
  ASSERT_TRUE(CycleUntil([&] { return socket->Wire().Modes().wide; }));
  const std::u16string wide = u"3\tMix\u00E9.rcp\nrest";
  ASSERT_TRUE(Send(tcp, socket, 'R', std::string(reinterpret_cast<const char*>(wide.data()), 2 * wide.size())));
  CVTaskEnd(recipe);
  owner.Stop();
  EXPECT_EQ(main.Commands(), (std::vector<RecipeWindow::Command>{{1, u"Batch.rcp"}, {3, u"Mix\u00E9.rcp"}}));
}

// Clients evaluate and delete while a writer changes their tags and the connections close:
// no message may name an entry after it was freed (ASan), no lock order may invert (TSan).
TEST_F(ExpressionCommandConcurrency, KeptExpressionsSurviveChangesAndClosingConnections) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  {
    test::TagChurn churn(u"Level", u"Count");
    for (int round = 0; round < 4; ++round) {
      LoopbackClient tcp;
      CClientSocket* socket = Join(tcp, '1', 20);
      ASSERT_NE(socket, nullptr);
      ASSERT_TRUE(tcp.SendFrame('3', "Level+Count\nCount*2\nLevel"s));
      ASSERT_TRUE(tcp.SendFrame('4', "Count*2"s));
      ASSERT_TRUE(tcp.SendFrame('3', "Count*2\nLevel-1"s));
      for (int i = 0; i < 20; ++i) Cycle();
      tcp.Close();
      ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
    }
  }
  for (int i = 0; i < 20; ++i) Cycle();
}

}  // namespace
}  // namespace zorvik
