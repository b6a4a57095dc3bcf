// The server task on the test's thread, its cycle run by the test, against loopback clients:
// the worker pool runs on threads of its own, so these are concurrency tests.
#include "tcp/tcp_server_task.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "core/main_frame.h"
#include "datasources/gateway_bindings.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/tag_list.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/runtime_log.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/waiter.h"
#include "tcp/client_slots.h"
#include "tcp/client_socket.h"
#include "tcp/connect_answer.h"
#include "tcp/listen_socket.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_fixture.h"
#include "testing/loopback_listener.h"
#include "testing/peer_process.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::LoopbackClient;
using test::LoopbackFrame;
using test::TcpServerTest;

using TcpServerConcurrency = TcpServerTest;

// Runs the handshake by hand, and the order carries it: the client changes its own mode only after
// the frame that asks for the change has gone out. The 'P' frame leaves in the initial form, the
// '*' frame is the first under protocol 3, and the 'V' frame is the first scrambled one. Setting a
// mode a line earlier would send the request in a form the server does not yet expect.
TEST_F(TcpServerConcurrency, GreetsAndNegotiatesALoopbackClient) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Connect(client);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->PlatformAddress(), u"127.0.0.1");
  ASSERT_TRUE(client.SendGreeting('1'));
  ASSERT_TRUE(AwaitReadable(client));
  EXPECT_EQ(client.ReadGreetingAnswer(), BuildConnectAnswer(ClientKind::Tcp, false, server_->Settings().wire));
  ASSERT_TRUE(client.SendFrame('P', "3"));
  client.Modes().protocolVersion = 3;
  ASSERT_TRUE(client.SendFrame('*'));
  client.Modes().scrambled = true;
  ASSERT_TRUE(client.SendFrame('V', "03"));
  ASSERT_TRUE(AwaitReadable(client));
  const std::optional<LoopbackFrame> answer = client.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->command, 'V');
  EXPECT_EQ(answer->payload, (test::ByteString{'2', '5'}));
  EXPECT_EQ(socket->Kind(), ClientKind::Tcp);
  EXPECT_EQ(socket->ClientVersion(), 3);
  EXPECT_TRUE(socket->Wire().Modes().scrambled);
  EXPECT_GE(socket->Slot(), 1);
  EXPECT_TRUE(LogHas("TCPServer: Connected to client 127.0.0.1"));
}

// One row of the silence test: the greeting digit and protocol that make up the client, and
// whether silence past the keep-alive closes it. The name becomes the test's suffix, so it must
// keep to letters and digits.
struct SilenceCase {
  const char* name;
  char digit;
  const char* protocol;
  bool closed;
};

class TcpServerSilenceConcurrency : public TcpServerTest, public ::testing::WithParamInterface<SilenceCase> {};

// Calls ResumeReading directly instead of running cycles, so the one thing that moves between the
// two checks is the test clock. With a keep-alive of 5000 and a last receive at tick T, T + 5000
// must leave every kind open, and T + 5001 closes the kinds whose row says so.
TEST_P(TcpServerSilenceConcurrency, ClosesOneMsPastTheKeepAliveOrNever) {
  const SilenceCase& test = GetParam();
  Set(u"KeepAliveTimeServer", u"5000");
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, test.digit);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(SendProtocol(client, socket, test.protocol));
  // Rules out a close that came before the silence began, which would let the later checks pass or
  // fail for the wrong reason.
  ASSERT_FALSE(socket->ReadLockedFlag(ClientFlag::CloseNotified));
  clock_.Set(socket->LastReceiveTick() + 5000);
  socket->ResumeReading();
  EXPECT_FALSE(socket->ReadLockedFlag(ClientFlag::CloseNotified));
  clock_.Advance(1);
  socket->ResumeReading();
  EXPECT_EQ(socket->ReadLockedFlag(ClientFlag::CloseNotified), test.closed);
  // The notification merely lists the client for closing. It takes cycles of the server to retire
  // it and for the peer to see the connection end.
  if (test.closed) {
    EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
    EXPECT_TRUE(client.WaitClosedByServer());
  }
}

// Digits '1' and '2' are closed under protocol 2, while the same digit '1' under protocol 1 stays
// open, as do digits '3' to '5'. A new client kind needs its own row here.
INSTANTIATE_TEST_SUITE_P(Kinds, TcpServerSilenceConcurrency,
                         ::testing::Values(SilenceCase{"TcpClientProtocol2", '1', "2", true},
                                           SilenceCase{"TcpClientProtocol1", '1', "1", false},
                                           SilenceCase{"WebClientProtocol2", '2', "2", true},
                                           SilenceCase{"ViewerClient", '3', "2", false},
                                           SilenceCase{"RpcClient", '4', "2", false},
                                           SilenceCase{"LocalThinClient", '5', "2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames the server wrote at once come in one read: the second waits in the client's buffer,
// where a poll of the socket alone would not see it.
TEST_F(TcpServerConcurrency, TheSecondFrameOfOneReadIsStillReadable) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = ReadyTcpClient(client);
  ASSERT_NE(socket, nullptr);
  const test::ByteString first = {'1'};
  const test::ByteString second = {'2'};
  // Both frames are queued before the single flush, so they leave together. The different payloads
  // show below that they are also read back in the order they were queued.
  ASSERT_GT(socket->Wire().QueueData('A', first), 0);
  ASSERT_GT(socket->Wire().QueueData('A', second), 0);
  ASSERT_GE(socket->Wire().FlushQueue(), 0);
  ASSERT_TRUE(AwaitReadable(client));
  std::optional<LoopbackFrame> frame = client.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, first);
  ASSERT_TRUE(Readable(client));
  frame = client.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, second);
  EXPECT_FALSE(Readable(client));
}

// Follows a socket through its two lists: the peer's close moves it from the client list to the
// dead sockets, and there it stays as long as its Busy flag is set. The flag is set by hand here,
// so the test decides when the supposed job ends.
TEST_F(TcpServerConcurrency, APeerCloseRetiresTheSocketOnceItsJobEnds) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  socket->SetLockedFlag(ClientFlag::Busy, true);  // a job of the client runs
  // These bytes and the thread number come back in the trace expected below: 'S' is 0x53, so the
  // command prints as 5301AB, and 0x1A2B prints as the last thread.
  const test::ByteString command = {'S', 0x01, 0xAB};
  socket->RecordCommand(command, 0x1A2B);
  client.Close();
  // The next read finds the end: the close notification lists the socket.
  ASSERT_TRUE(CycleUntil([&] { return socket->ReadLockedFlag(ClientFlag::CloseNotified); }));
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
  EXPECT_EQ(server_->DeadSocketCount(), 1u);
  EXPECT_TRUE(socket->ReadLockedFlag(ClientFlag::Closing));
  // One ms past the trace delay counted from the teardown, so that this purge reports the socket.
  // The second purge runs at the same tick and must add nothing to the log.
  clock_.Set(socket->TeardownTick() + kDeadSocketTraceMs + 1);
  server_->ListenSocket()->PurgeDeadSockets();
  EXPECT_TRUE(LogHas("TCPSERVER: Dead Socket Error \\n Last Thread: 0x1A2B, Last Message: 5301AB"));
  const std::string log = RunLog();
  server_->ListenSocket()->PurgeDeadSockets();
  EXPECT_EQ(RunLog(), log);  // renewed: not again before another 300000 ms
  EXPECT_EQ(server_->DeadSocketCount(), 1u);
  // With the flag cleared, a single cycle has to delete the socket. The pointer must not be used
  // after that.
  socket->SetLockedFlag(ClientFlag::Busy, false);
  Cycle();
  EXPECT_EQ(server_->DeadSocketCount(), 0u);
}

// Only the first frame greets: a later frame with command byte 0x02 and a greeting's bytes
// changes neither the client's kind nor the counts of admitted clients.
TEST_F(TcpServerConcurrency, AGreetingFrameAfterTheGreetingChangesNothing) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '2');
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(socket->Kind(), ClientKind::Web);
  ASSERT_EQ(server_->Counts().WebConnections(), 1);
  // Digit '2' repeats the client's own kind, while '5' and '1' would turn it into another. If a
  // late greeting were obeyed, either the kind or the web count checked below would move.
  for (const char digit : {'2', '5', '1'}) {
    const test::ByteString greeting = test::GreetingBytes(digit, "other");
    // The greeting's first byte is passed as the command and its last byte is left out, hence the
    // size less 2: SendFrame puts its own framing around what lies between.
    ASSERT_TRUE(client.SendFrame(greeting[0], {greeting.data() + 1, greeting.size() - 2}));
  }
  ASSERT_TRUE(CycleUntil([&] { return ReadByServer(client, *socket); }));
  // Having been read does not mean having been handled: the extra cycles give the queued frames
  // time to reach a worker before the state is checked.
  for (int i = 0; i < 200; ++i) Cycle();
  EXPECT_EQ(socket->Kind(), ClientKind::Web);
  EXPECT_EQ(socket->PeerAddress(), u"127.0.0.1");
  EXPECT_EQ(server_->Counts().WebConnections(), 1);
  client.Close();
  // Waits for the dead list to empty as well as the client list, so the count is checked once the
  // socket is really gone.
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
  EXPECT_EQ(server_->Counts().WebConnections(), 0);
}

// With binary control on, a client that skips the negotiation gets no table command run: a
// protocol-1 client in the clear is closed at its first one; a negotiated one is served.
TEST_F(TcpServerConcurrency, BinaryControlRefusesTableCommandsOfAClientInTheClear) {
  Set(u"EnableBinaryControl", u"1");
  std::atomic<int> served{0};
  ASSERT_TRUE(StartServer());
  // Declared after the counter and so destroyed before it: the server stops while the handler's
  // reference is still valid, even when an assertion leaves the test early.
  ServerStopper stopper(*this);
  server_->Services().Set(TcpService::UnsubscribeTag, [&served](const ServiceCall&) { ++served; });
  LoopbackClient clear;
  CClientSocket* socket = Greeted(clear, '1');
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(clear.SendFrame('1', std::string_view("Level\n")));
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
  EXPECT_TRUE(clear.WaitClosedByServer());
  EXPECT_TRUE(LogHas("TCPServer: Remote client '127.0.0.1' not compatible. It will be disconnected."));
  EXPECT_EQ(served.load(), 0);

  LoopbackClient negotiated;
  // The first client's socket has been retired by now, so the pointer is taken over for the second
  // client and the old value is not used again.
  socket = Greeted(negotiated, '1');
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(SendProtocol(negotiated, socket, "3"));
  negotiated.Modes().protocolVersion = 3;
  ASSERT_TRUE(negotiated.SendFrame('*'));
  negotiated.Modes().scrambled = true;
  ASSERT_TRUE(negotiated.SendFrame('1', std::string_view("Level\n")));
  // Waiting for exactly one call also shows that the refused client's command never reached the
  // handler, since the count was still 0 before this client connected.
  ASSERT_TRUE(CycleUntil([&] { return served.load() == 1; }));
  EXPECT_EQ(server_->ClientCount(), 1u);
}

TEST_F(TcpServerConcurrency, ClosingWaitsForARunningJobAndSaysSoEveryMinute) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  socket->SetLockedFlag(ClientFlag::Busy, true);
  constexpr char kWaiting[] = "TCPSERVER: Server closing with dead sockets, sockets are taking too long to respond";
  // OnThreadEnd blocks the test's thread until the client's job is over, so the Busy flag has to
  // be cleared from another thread. That thread waits for the warning first, which proves that the
  // stop really was waiting.
  std::thread job([&] {
    while (!LogHas(kWaiting)) std::this_thread::yield();
    socket->SetLockedFlag(ClientFlag::Busy, false);  // the job ends
  });
  server_->OnThreadEnd();  // the listening socket closes every client
  // The thread end has just been run by hand, so the fixture's record of a running server is taken
  // back.
  started_ = false;
  job.join();
  EXPECT_EQ(ClientSlots().InUse(), 0);
  EXPECT_TRUE(client.WaitClosedByServer());
}

// Fills the dead list to its limit with sockets whose Busy flag keeps them from being deleted,
// then shows that a new connection is held back, not lost: it is accepted as soon as the count
// falls from 32 to 31.
TEST_F(TcpServerConcurrency, ThirtyTwoDeadSocketsHoldNewConnectionsBackUntilAPurge) {
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  std::vector<CClientSocket*> sockets;
  for (int i = 0; i < kMaxDeadSockets; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    CClientSocket* socket = Connect(*clients.back());
    ASSERT_NE(socket, nullptr);
    socket->SetLockedFlag(ClientFlag::Busy, true);
    sockets.push_back(socket);
  }
  for (auto& client : clients) client->Close();
  ASSERT_TRUE(CycleUntil([&] { return server_->DeadSocketCount() == static_cast<std::size_t>(kMaxDeadSockets); }));
  LoopbackClient late;
  // Connecting succeeds although the server accepts nothing at this point, because the system
  // completes the connection in the listening socket's backlog. The client count below is what
  // shows whether the server took it.
  ASSERT_TRUE(late.Connect(port_));
  for (int i = 0; i < 50; ++i) Cycle();
  server_->TaskProc(0, UM_TCP_ACCEPT, 0, 0, 0);  // the once-a-second call waits as well
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_TRUE(LogHas("TCPSERVER: Connection rejected, too many dead sockets are waiting in the list"));
  sockets.front()->SetLockedFlag(ClientFlag::Busy, false);
  EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 1; }));
  // Starts at 1 because the first socket was released above and may already be deleted, so
  // touching it again would be a use after free.
  for (std::size_t i = 1; i < sockets.size(); ++i) sockets[i]->SetLockedFlag(ClientFlag::Busy, false);
  EXPECT_TRUE(CycleUntil([&] { return server_->DeadSocketCount() == 0; }));
}

// Of 40 frames, one is held in the handler and 16 wait in the client's receive job, which leaves
// 23 that the server must not queue yet. After the release all 40 must arrive, in the order they
// were sent.
TEST_F(TcpServerConcurrency, TheSeventeenthFrameWaitsUntilTheQueueDrains) {
  ASSERT_TRUE(StartServer());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex lock;
  std::vector<std::uint8_t> seen;
  // The server stops before the handler's locals go, and the stop waits for the held job: so
  // the hold is bounded, whichever way the test ends.
  ServerStopper stopper(*this);
  server_->Services().Set(TcpService::ChangeScreen, [&](const ServiceCall& call) {
    released.wait_for(std::chrono::seconds(30));
    // The handler runs on a worker while the test's thread polls the size of the same vector, so
    // both sides take this lock.
    std::lock_guard guard(lock);
    seen.push_back(call.frame->GetData()[1]);
  });
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  // Each frame carries its own letter, from 'A' for frame 0 on, so a lost, doubled or swapped
  // frame shows up. The handler finds the letter at index 1, after the command byte.
  for (char i = 0; i < 40; ++i) ASSERT_TRUE(client.SendFrame('S', std::string(1, static_cast<char>('A' + i))));
  // One frame runs (held), sixteen wait; the rest stays unread.
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedFrames(*socket) == 16; }));
  // Reaching 16 once is not enough: further cycles try to resume the reading, and the bound has to
  // hold through them while the worker is still held.
  for (int i = 0; i < 200; ++i) {
    Cycle();
    ASSERT_LE(server_->QueuedFrames(*socket), 16);
  }
  EXPECT_EQ(socket->Wire().Reader().ReceivedCounter(), 0);  // protocol 1 frames carry none
  release.set_value();
  ASSERT_TRUE(CycleUntil([&] {
    std::lock_guard guard(lock);
    return seen.size() == 40;
  }));
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(seen[i], 'A' + i);
}

TEST_F(TcpServerConcurrency, ADisabledServerDropsRemoteClientsAtTheNextCycle) {
  ASSERT_TRUE(StartServer());
  LoopbackClient local;
  LoopbackClient remote;
  CClientSocket* localSocket = Greeted(local, '1');
  CClientSocket* remoteSocket = Greeted(remote, '1');
  ASSERT_NE(localSocket, nullptr);
  ASSERT_NE(remoteSocket, nullptr);
  // Both clients really connect over the loopback. Overwriting the address is what makes the
  // second one count as remote, so the drop can tell them apart.
  remoteSocket->SetPlatformAddress(u"10.20.30.40:5000");
  CVSetTCPServer(0);
  Cycle();
  ASSERT_EQ(server_->ClientCount(), 1u);
  EXPECT_EQ(Clients().front(), localSocket);
  EXPECT_TRUE(remote.WaitClosedByServer());
}

// A server that listens beyond this machine while clients there may write says so once, as a
// warning at start-up; kept to the loopback, closed to other machines, or with writes kept to
// this machine, it says nothing.
TEST_F(TcpServerConcurrency, ListeningBeyondThisMachineWithWritesOpenIsOneWarning) {
  const struct {
    const char* name;
    const char16_t* bind;
    const char16_t* allowRemote;
    std::optional<bool> othersMayWrite;  // none: no write check installed, everyone may
    bool warned;
  } cases[] = {
      {"every interface without a write check", u"", u"1", std::nullopt, true},
      {"every interface, others may write", u"", u"1", true, true},
      {"an address of this machine, others may write", u"0.0.0.0", u"1", true, true},
      {"every interface, writes kept to this machine", u"", u"1", false, false},
      {"every interface, closed to other machines", u"", u"0", true, false},
      {"the loopback only", u"127.0.0.1", u"1", true, false},
  };
  // Counts over the whole log, which keeps growing from case to case. A case is therefore judged
  // by the difference between two counts, not by the count itself.
  const auto warnings = [this] {
    const std::string log = RunLog();
    int count = 0;
    for (std::size_t at = log.find("clients of other machines may write tags"); at != std::string::npos;
         at = log.find("clients of other machines may write tags", at + 1))
      ++count;
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(u"BindAddress", c.bind);
    APSetStr(u"StartupTasks", u"AllowTCPServerRemote", c.allowRemote);
    const int before = warnings();
    // A new server for each case, built after the settings are written, because the constructor
    // reads them.
    server_ = std::make_unique<CTCPServerTask>();
    server_->SetManageTaskRequest([](std::uintptr_t, std::u16string_view) {});
    // Without a value no check is installed and the server keeps its table as built, which is a
    // case of its own and differs from a check that answers true. Of the two callbacks the second
    // carries the case's answer about other machines, the first always allows.
    if (c.othersMayWrite)
      server_->Services().SetWriteCheck([](CClientSocket&, char16_t) { return true; },
                                        [others = *c.othersMayWrite] { return others; });
    ASSERT_TRUE(server_->StartTask(false));
    started_ = server_->OnThreadStart();
    ASSERT_TRUE(started_) << RunLog();
    Cycle();
    StopServer();
    EXPECT_EQ(warnings() - before, c.warned ? 1 : 0) << RunLog();
  }
}

// Holds the port with a listener of its own, so that creating the server's socket must fail. The
// failure has to ask for the task's stop once, and the cycles run afterwards must not ask again.
TEST_F(TcpServerConcurrency, APortInUseStopsTheTaskWithoutRetry) {
  const int busy = test::ListenOnLoopbackPort(port_);
  ASSERT_GE(busy, 0);
  EXPECT_FALSE(StartServer());
  ::close(busy);
  EXPECT_TRUE(LogHas("TCPServer: Couldn't create socket (Port: " + std::to_string(port_) +
                     ") - Error: 10048. Check if this port is already in use by other server."));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].first, kManageTaskStop);
  EXPECT_EQ(requests_[0].second, u"TCPSERVER");
  for (int i = 0; i < 5; ++i) Cycle();
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(TcpServerConcurrency, FinishEmptiesTheQueuesAndEndsTheRegistration) {
  ASSERT_TRUE(StartServer());
  LoopbackClient viewer;
  CClientSocket* socket = Greeted(viewer, '3');
  ASSERT_NE(socket, nullptr);
  // A listed client's tags-added message queues once; an unlisted pointer is never used.
  TaskMessage message;
  // The client is named twice and an arbitrary number once. The repeat must not queue a second
  // update and 0x1234 must not be dereferenced, so three messages leave one queued update.
  for (std::intptr_t lParam : {reinterpret_cast<std::intptr_t>(socket), reinterpret_cast<std::intptr_t>(socket),
                               std::intptr_t{0x1234}}) {
    CVMakeMessage(message, server_->GetTaskId(), UM_TCP_TAGS_ADDED, 0, lParam, 999, 0);
    ASSERT_NE(CVGenerateMessage(message, -1), 0);
  }
  // The full refresh waits while the client's update job runs.
  socket->SetLockedFlag(ClientFlag::TagUpdateJob, true);
  Cycle();
  EXPECT_EQ(server_->QueuedUpdateCount(), 1u);
  EXPECT_TRUE(socket->ReadLockedFlag(ClientFlag::TagsAdded));
  // Kept because Finish sets the task's number to -1, and the check that no messages remain needs
  // the old number.
  const int taskId = server_->GetTaskId();
  server_->OnThreadEnd();
  started_ = false;
  server_->Finish();
  EXPECT_EQ(server_->QueuedUpdateCount(), 0u);
  EXPECT_EQ(server_->GetTaskId(), -1);
  EXPECT_EQ(CVGetNumMessages(taskId), 0);
  EXPECT_EQ(ClientSlots().InUse(), 0);
  const std::string log = RunLog();
  // The second search starts where the first text was found, so the log must hold the two lines in
  // this order.
  const std::size_t finishing = log.find("TCPServer is finishing...");
  ASSERT_NE(finishing, std::string::npos);
  EXPECT_NE(log.find("TCPServer has finished successfully!", finishing), std::string::npos);
  EXPECT_TRUE(viewer.WaitClosedByServer());
}

// Checks both sides of the threshold: 9999 waiting messages keep the normal budget of 200 ms, and
// at least 10000 raise it to 500 ms. The id 2000 lies outside the server's own messages, 1024 to
// 1030, so the messages count without starting any of its work.
TEST_F(TcpServerConcurrency, TenThousandWaitingMessagesGetTheLongerBudget) {
  ASSERT_TRUE(StartServer());
  TaskMessage message;
  CVMakeMessage(message, server_->GetTaskId(), 2000, 0, 0, 999, 0);
  for (int i = 0; i < kBusyMessageCount - 1; ++i) ASSERT_NE(CVGenerateMessage(message, -1), 0);
  Cycle();
  EXPECT_EQ(server_->CycleMessageBudget(), 200u);
  for (int i = 0; i < kBusyMessageCount; ++i) ASSERT_NE(CVGenerateMessage(message, -1), 0);
  Cycle();
  EXPECT_EQ(server_->CycleMessageBudget(), kBusyMessageBudgetMs);
}

// The alarm and event databases' update tags reach the alarm-control lists of the clients
// that asked for alarms; a client's lists go with it.
TEST_F(TcpServerConcurrency, DatabaseUpdatesFlagTheAlarmControlListsOfAlarmClients) {
  library_.LoadTagList(ParseTagList(u"Events Integer\n"));
  TagAddressKey events;
  ASSERT_NE(DBGetVar(events, u"Events"), 0);
  AddEventUpdateTag(events);
  // The registered update tags outlast the test unless they are cleared, and a destructor does it
  // even when an assertion returns early.
  struct Reset {
    ~Reset() { ResetUpdateTags(); }
  } reset;
  ASSERT_TRUE(StartServer());
  // Stands in for a client's remote state and writes what happens to it into the test's variables:
  // the bits it is given, and its own deletion. Those variables are declared before the server's
  // stopper, so they still exist when a client that is left takes its state down.
  struct Lists : ClientRemoteState {
    std::vector<std::uint32_t>& bits;
    bool& deleted;
    Lists(std::vector<std::uint32_t>& b, bool& d) : bits(b), deleted(d) {}
    ~Lists() override { deleted = true; }
    void FlagAlarmControlLists(std::uint32_t bit) override { bits.push_back(bit); }
  };
  std::vector<std::uint32_t> bits[2];
  bool deleted[2] = {false, false};
  LoopbackClient clients[2];
  ServerStopper stopper(*this);
  for (int i = 0; i < 2; ++i) {
    CClientSocket* socket = Greeted(clients[i], '3');
    ASSERT_NE(socket, nullptr);
    socket->SetRemoteState(std::make_unique<Lists>(bits[i], deleted[i]));
    socket->SetAlarmFlag(i == 0);
  }
  TagAddressKey alarms;
  ASSERT_NE(DBGetVar(alarms, u"AlarmLastMessage"), 0);
  CVWriteString(alarms, u"a new alarm", -1);
  // Waiting here before the event tag is written fixes the order. The alarm's bit 2 has arrived
  // before the event's bit 1 can, so the expected list is 2, 1.
  ASSERT_TRUE(CycleUntil([&] { return bits[0].size() == 1; }));
  CVWriteInt(events, 1, -1);
  ASSERT_TRUE(CycleUntil([&] { return bits[0].size() == 2; }));
  EXPECT_EQ(bits[0], (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(bits[1].empty());
  clients[0].Close();
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 1 && server_->DeadSocketCount() == 0; }));
  EXPECT_TRUE(deleted[0]);
  EXPECT_FALSE(deleted[1]);
}

class TcpServerPriorityConcurrency : public TcpServerTest, public ::testing::WithParamInterface<int> {};

// The idle viewer connects first and so comes first in the scan. With the setting at 1 the scan
// ends there, the second viewer's frame stays unread and the poll returns false with 0 frames
// queued. With 0 the scan goes on, queues that 1 frame and returns true.
TEST_P(TcpServerPriorityConcurrency, TheScanStopsAtTheFirstIdleViewerOnlyWhenPrioritised) {
  APSetStr(u"Options", u"PrioritizeFirstViewer", Utf8ToUtf16(std::to_string(GetParam())).c_str());
  ASSERT_TRUE(StartServer());
  LoopbackClient idle;
  LoopbackClient busy;
  ASSERT_NE(Greeted(idle, '3'), nullptr);
  CClientSocket* busySocket = Greeted(busy, '3');
  ASSERT_NE(busySocket, nullptr);
  ASSERT_TRUE(SendProtocol(busy, busySocket, "2"));
  busy.Modes().protocolVersion = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is captured by value, so the handler keeps its own hold on the shared state and
  // does not depend on this test's locals.
  server_->Services().Set(TcpService::ChangeScreen, [released](const ServiceCall&) { released.wait(); });
  busySocket->SetLockedFlag(ClientFlag::Busy, true);  // its frames wait in its receive job
  ASSERT_TRUE(busy.SendFrame('S', "x"));
  // Waits until the frame's bytes have reached the server's end of the connection. The scan is
  // called just once, so a frame still on its way would look like one that was skipped.
  pollfd waiting{busySocket->Handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1);
  EXPECT_EQ(server_->PollScreenClients(), GetParam() == 0);
  EXPECT_EQ(server_->QueuedFrames(*busySocket), GetParam() == 0 ? 1 : 0);
  busySocket->SetLockedFlag(ClientFlag::Busy, false);
  release.set_value();
}

INSTANTIATE_TEST_SUITE_P(Settings, TcpServerPriorityConcurrency, ::testing::Values(1, 0));

// The task on its own thread, on the system clock: clients churn from several threads while
// workers close clients (as a failed send does) and the task thread retires and accepts.
class TcpServerThreadConcurrency : public CoreTaskTest {
 protected:
  // The server listens on a free loopback port, the one returned, and waits `period` ms a cycle.
  static std::uint16_t ServeOnLoopback(const char16_t* period) {
    const std::uint16_t port = test::FreeLoopbackPort();
    APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
    APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
    APCorvaneSetStr(u"Period", u"TCPServer", period);
    return port;
  }
};

// Mixes three ways for a connection to end with new ones arriving all the time. The proof is at
// the end: after Finish no client slot may still be in use, whichever way its client went.
TEST_F(TcpServerThreadConcurrency, WorkersCloseClientsWhileTheTaskThreadRetiresAndAccepts) {
  const std::uint16_t port = ServeOnLoopback(u"2");
  APSetStr(u"TCP", u"ThreadPoolSize", u"4");
  CTCPServerTask server;
  std::atomic<int> handled{0};
  server.Services().Set(TcpService::ChangeScreen, [&handled](const ServiceCall& call) {
    ++handled;
    // Called on a worker, where OnClose merely lists the client. The socket is retired and deleted
    // later on the task thread, which is the hand-over this test puts under load.
    if (call.frameLength > 1 && call.frame->GetData()[1] == 'c') call.client.OnClose(10054);
  });
  ASSERT_TRUE(server.StartTask(true));
  server.ResumeAndWait();
  ASSERT_TRUE(server.HasStarted());
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<int> greeted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        LoopbackClient client;
        client.SetTimeoutMs(30000);
        if (!client.Connect(port)) continue;
        if (!client.SendGreeting('1') || client.ReadGreetingAnswer().empty()) continue;
        ++greeted;
        if (!client.Negotiate(2, (round & 1) != 0, false, 25)) continue;
        client.SendFrame('S', "a");
        // Thread and round together choose the ending, so the threads are out of step. For thread
        // 0, rounds 0 and 3 are closed by the worker, rounds 2 and 4 are reset by the client, and
        // rounds 1 and 5 break off in the middle of a frame.
        const bool closedByWorker = (round + t) % 3 == 0;
        client.SendFrame('S', closedByWorker ? "c" : "b");
        if (closedByWorker) {
          client.WaitClosedByServer();
        } else if (round % 2 == 0) {
          client.Reset();
        } else {
          const test::ByteString frame = client.BuildFrame('S', std::span<const std::uint8_t>());
          client.SendRaw(std::span(frame).first(frame.size() / 2));  // gone mid-frame
          client.Close();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A round that fails to connect or greet is skipped, not reported, so this guards against a run
  // that tested next to nothing: more than 75 of the 150 rounds must have been greeted.
  EXPECT_GT(greeted.load(), kThreads * kRounds / 2);
  EXPECT_GT(handled.load(), 0);
  server.Finish();
  EXPECT_EQ(ClientSlots().InUse(), 0);
}

// Ends the server's cycles, one after the other, for as long as it lives: what waits for a
// cycle's end (an accept, a greeting, a stop) then comes about at once.
class CycleEnder {
 public:
  explicit CycleEnder(CTCPServerTask& server)
      : m_thread([this, &server] {
          // The server is used by reference until the destructor has joined the thread, so it must
          // outlive this object.
          while (!m_done.load()) {
            server.SetWorkPending();
            std::this_thread::yield();
          }
        }) {}
  ~CycleEnder() {
    m_done = true;
    m_thread.join();
  }
  CycleEnder(const CycleEnder&) = delete;
  CycleEnder& operator=(const CycleEnder&) = delete;

 private:
  // Declared before the thread, because members are built in that order and the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// A wait phase far longer than the test: the frames of a screen client are read and answered
// as they come, without the cycle ending, also each time its reading paused behind a busy job
// (at one waiting frame) and went on once that frame went to a worker.
TEST_F(TcpServerThreadConcurrency, FramesAreAnsweredAsTheyComeWithinALongWaitPhase) {
  // The wait phase lasts 600000 ms while the client gives up on a read after 20000 ms. An answer
  // that had to wait for the cycle's end would therefore come too late and fail the test.
  const std::uint16_t port = ServeOnLoopback(u"600000");
  APSetStr(u"TCP", u"MaxReceivedMessageProcessing", u"1");
  CTCPServerTask server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  server.Services().Set(TcpService::ChangeScreen, [&](const ServiceCall& call) {
    // The increment returns the old value, so only the first call waits. The frames behind it pile
    // up against the limit of one waiting frame, and the reading pauses.
    if (handled++ == 0) released.wait();
    call.client.Wire().SendData('S', {});
  });
  ASSERT_TRUE(server.StartTask(true));
  server.ResumeAndWait();
  ASSERT_TRUE(server.HasStarted());
  LoopbackClient client;
  client.SetTimeoutMs(20000);
  bool joined = false;
  {
    // Kept to this block so that nothing ends the cycles while the frames are exchanged. Left
    // running, it would hide a server that answers only between cycles.
    CycleEnder ender(server);
    joined = client.Connect(port) && client.SendGreeting('3') && !client.ReadGreetingAnswer().empty() &&
             client.Negotiate(2, false, false, 25);
  }
  constexpr int kFrames = 20;
  int answers = 0;
  if (joined) {
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(client.SendFrame('S', "x"));
    release.set_value();
    for (; answers < kFrames; ++answers) {
      const std::optional<test::LoopbackFrame> answer = client.ReadFrame();
      if (!answer || answer->command != 'S') break;
    }
  } else {
    // Released on this path too: the stop waits for every job handed to a worker, so a held
    // handler would block Finish.
    release.set_value();
  }
  {
    // Without the cycles being ended, Finish could have to wait out the rest of the long wait
    // phase.
    CycleEnder ender(server);
    server.Finish();
  }
  // Checked only after Finish, since a fatal assertion returns at once and would leave the
  // server's thread running.
  ASSERT_TRUE(joined);
  EXPECT_EQ(answers, kFrames);
  EXPECT_EQ(handled.load(), kFrames);
}

// The gateway's bindings are process-wide, so the start is watched in a process of its own:
// the library is there at the start and gone afterwards, and the keep-open export still
// answers, because the start bound it.
std::atomic<int> g_keepOpenCalls{0};
// Adds its argument instead of counting calls, so the single call with 1 below gives a total of 1.
void CountKeepOpenCalls(std::int32_t keep) { g_keepOpenCalls += keep; }

using TcpServerGatewayPeer = TcpServerTest;

TEST_F(TcpServerGatewayPeer, StartBindsTheGateway) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  ModuleEntries entries = GatewayModuleEntries(nullptr);
  entries["VnADOKeepGatewayOpen"] = reinterpret_cast<void*>(&CountKeepOpenCalls);
  RegisterBuiltinModule(u"VantorADO.dll", entries);
  server_ = std::make_unique<CTCPServerTask>();
  ASSERT_TRUE(server_->StartTask(false));
  // Taking the library away before the call leaves a binding made during StartTask as the one way
  // for the call to be answered. A lookup made at the time of the call would find nothing and
  // leave the counter at 0.
  UnregisterBuiltinModule(u"VantorADO.dll");
  EXPECT_EQ(g_keepOpenCalls.load(), 0);
  KeepGatewayOpen(1, 0);
  EXPECT_EQ(g_keepOpenCalls.load(), 1);
}

// Runs the test above as a separate process and expects its exit code to be 0, so the bindings it
// makes never reach the other tests of this process.
TEST_F(TcpServerThreadConcurrency, StartBindsTheGateway) {
  EXPECT_EQ(test::RunPeer("TcpServerGatewayPeer.StartBindsTheGateway", {}), 0);
}

}  // namespace
}  // namespace zorvik
