// What the server keeps for its clients stays under [TCP] MaxClientMegabytes per connection
// and MaxAllClientsMegabytes for all: database cursors' rows, trend pens and a frame still
// arriving, each refused past the bounds with the answer its command gives for a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "datasources/db_library.h"
#include "remote/client_data_objects.h"
#include "remote/remote_data_test_support.h"
#include "tcp/loopback/db_requests.h"
#include "testing/test_files.h"
#include "util/client_memory.h"

namespace zorvik {
namespace memory_bound_cases {

using test::Cc;
using test::Co;
using test::DbReply;
using test::Ex;
using test::LoopbackClient;

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

class ClientMemoryBoundConcurrency : public test::RemoteDataTest {
 protected:
  void SetUp() override {
    RemoteDataTest::SetUp();
    RegisterVnDbModule();
    test::WriteFileText(configFolder() / "plant.xdc",
                        "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (projectFolder() / "bound.db").string() + "\r\n");
    Set(u"MaxClientMegabytes", u"1");
    Set(u"MaxAllClientsMegabytes", u"2");
    Set(u"MaxFrameSize", u"4000000");
  }
  std::optional<DbReply> Ask(LoopbackClient& client, const test::DbRequest& request) {
    if (!client.SendFrame('B', request.Payload())) return std::nullopt;
    std::optional<test::LoopbackFrame> frame = Next(client);
    while (frame && frame->command != 'B') frame = Next(client);
    if (!frame) return std::nullopt;
    return test::ParseDbReply(frame->payload, request.Code());
  }
  // `rows` rows of a 200-character text: about 0.45 MB held per 1000 rows.
  void FillTable(LoopbackClient& client, int rows) {
    ASSERT_EQ(Ask(client, Ex(1, u"plant", u"CREATE TABLE big (id INTEGER, s TEXT)"))->result, 0);
    const std::u16string insert =
        u"INSERT INTO big(id, s) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
        Utf8ToUtf16(std::to_string(rows)) + u") SELECT i, printf('%0200d', i) FROM c";
    ASSERT_EQ(Ask(client, Ex(1, u"plant", insert))->result, rows);
  }
  // What all clients hold once the frames of `socket` have run: a frame holds its bytes until
  // its command is done, a little after its answer went out.
  std::size_t Settled(CClientSocket* socket) {
    EXPECT_TRUE(CycleUntil([&] { return !server_->HasReceivedFrames(*socket); }));
    return ClientMemoryTotalHeld();
  }
  std::optional<DbReply> OpenRows(LoopbackClient& client, int rows) {
    return Ask(client, Co(u"plant", {}, 1, u"SELECT * FROM big WHERE id <= " + Utf8ToUtf16(std::to_string(rows))));
  }
};

// Cursors of one client stop at its bound, cursors of all clients at theirs; the refused one
// answers -1 with the reason, and what was refused is not held.
TEST_F(ClientMemoryBoundConcurrency, CursorsStopAtTheBoundOfTheClientAndOfAllClients) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient first;
  CClientSocket* firstSocket = JoinAs(first, false);
  ASSERT_NE(firstSocket, nullptr);
  FillTable(first, 4000);
  const std::size_t before = Settled(firstSocket);

  const std::optional<DbReply> tooMany = OpenRows(first, 4000);
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->result, -1);
  EXPECT_NE(tooMany->message.find(u"MaxClientMegabytes"), std::u16string::npos) << Utf16ToUtf8(tooMany->message);
  EXPECT_EQ(Settled(firstSocket), before);

  // 1500 rows fit one client; a second cursor of them does not.
  const std::optional<DbReply> kept = OpenRows(first, 1500);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->result, 0) << Utf16ToUtf8(kept->message);
  EXPECT_LE(ClientMemoryTotalHeld(), before + kMegabyte);
  EXPECT_EQ(OpenRows(first, 1500)->result, -1);

  // Two more clients: the second reaches the bound of all.
  LoopbackClient second;
  LoopbackClient third;
  ASSERT_NE(JoinAs(second, false), nullptr);
  ASSERT_NE(JoinAs(third, false), nullptr);
  EXPECT_EQ(OpenRows(second, 1500)->result, 0);
  const std::optional<DbReply> pastAll = OpenRows(third, 1500);
  ASSERT_TRUE(pastAll);
  EXPECT_EQ(pastAll->result, -1);
  EXPECT_LE(ClientMemoryTotalHeld(), 2 * kMegabyte);

  // A closed cursor, and a client gone, give back what they held.
  EXPECT_EQ(Ask(first, Cc(kept->connection, kept->cursor))->result, 0);
  EXPECT_EQ(OpenRows(third, 1500)->result, 0);
  second.Close();
  third.Close();
  EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 1 && ClientMemoryTotalHeld() == before; }));
}

// A trend source whose pens pass the bound keeps none of them (the frame itself fits).
TEST_F(ClientMemoryBoundConcurrency, TrendPensPastTheBoundAreRefused) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinAs(client, false);
  ASSERT_NE(socket, nullptr);
  const std::string name(40, 'p');
  test::ClientPayload create;
  create.U16(6).U16(0).U64(42).U64(7).Str("0").U32(11000);
  for (int i = 0; i < 11000; ++i) create.U16(1).Str(name).Str(name);
  create.U16(2).U16(1).Str("plant.txt\t0\t0\t1\t0\t0\t\r\t1");
  create.U16(0).U16(0).U8(0).U64(0).U32(16384).U16(1).U16(0).Str("").U16(1);
  ASSERT_TRUE(Command(client, socket, '5', create.Get()));
  EXPECT_TRUE(LogHas("TCPServer: trend pens of client 127.0.0.1 refused"));
  Settled(socket);
  std::lock_guard guard(socket->SecondLock());
  const auto* objects = static_cast<const ClientDataObjects*>(socket->DataObjects());
  ASSERT_NE(objects, nullptr);
  ASSERT_EQ(objects->trendSources.size(), 1u);
  // The source itself is held, its pens are not.
  EXPECT_EQ(socket->Memory().Held(), objects->trendSources[0]->m_memory.Bytes());
  EXPECT_LE(ClientMemoryTotalHeld(), 2 * kMegabyte);
}

// A frame that stays short of its end cannot hold more than the bound: the connection closes.
TEST_F(ClientMemoryBoundConcurrency, AFrameStillArrivingPastTheBoundClosesItsConnection) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  const test::ByteString frame = client.BuildFrame('G', test::ByteString(1536 * 1024, 'x'));
  ASSERT_TRUE(client.SendRaw({frame.data(), frame.size() - 1}));
  EXPECT_TRUE(WhileCycling([&] { return client.WaitClosedByServer(); }));
  EXPECT_TRUE(LogHas("a frame still arriving"));
  EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
  EXPECT_LE(ClientMemoryTotalHeld(), 2 * kMegabyte);
}

// Frames that arrived whole but wait for their turn count as well: a client whose frames arrive
// faster than they run is closed at its bound, and what its frames held is given back.
TEST_F(ClientMemoryBoundConcurrency, CompleteFramesWaitingToRunCountAgainstTheBound) {
  ASSERT_TRUE(StartRemote());
  // The client's first frame holds its worker until the gate opens, so the next ones wait.
  std::promise<void> gate;
  const std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> holding{false};
  server_->Services().Set(TcpService::ChangeScreen, [opened, &holding](const ServiceCall&) {
    holding = true;
    opened.wait();
  });
  ServerStopper stopper(*this);
  struct Opener {
    std::promise<void>& gate;
    bool open = false;
    void Open() {
      if (!std::exchange(open, true)) gate.set_value();
    }
    ~Opener() { Open(); }
  } opener{gate};
  LoopbackClient client;
  CClientSocket* socket = JoinAs(client, false);
  ASSERT_NE(socket, nullptr);
  const std::size_t before = Settled(socket);
  ASSERT_TRUE(client.SendFrame('S', test::ByteString(4, 0)));
  ASSERT_TRUE(CycleUntil([&] { return holding.load(); }));
  // Eight frames of 300 KB: about 2.4 MB against the client's 1 MB.
  const test::ByteString payload(300 * 1024, 'x');
  std::size_t most = 0;
  EXPECT_TRUE(WhileCycling([&] {
    for (int i = 0; i < 8 && client.SendFrame('G', payload); ++i) most = std::max(most, ClientMemoryTotalHeld());
    return client.WaitClosedByServer();
  }));
  EXPECT_TRUE(LogHas("is refused: it passes what the server keeps for one network client"));
  EXPECT_LE(most, before + kMegabyte);
  EXPECT_LE(ClientMemoryTotalHeld(), before + kMegabyte);
  // The frames that waited are dropped with the connection, and their bytes given back.
  opener.Open();
  EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && ClientMemoryTotalHeld() == before; }));
}

}  // namespace memory_bound_cases
}  // namespace zorvik
