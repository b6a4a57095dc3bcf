// The server's jobs against loopback clients: their order in the pending list, one waiting
// job per kind and client, what happens to waiting jobs of a client that goes, the periodic
// checks, and the order of one client's frames while many clients run at once.
#include "tcp/server_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_log.h"
#include "tcp/client_slots.h"
#include "testing/captured_log.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tcp_server_fixture.h"
#include "testing/loopback_listener.h"
#include "util/time_zone_info.h"

namespace zorvik {
namespace {

using test::LoopbackClient;
using test::LoopbackFrame;
using test::TcpServerTest;

class ServerJobsConcurrency : public TcpServerTest {
 protected:
  void Record(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // A client at protocol 2 whose jobs have all run: from here the test decides what runs.
  CClientSocket* Idle(LoopbackClient& client, char digit) {
    CClientSocket* socket = Greeted(client, digit);
    if (socket == nullptr || !SendProtocol(client, socket, "2")) return nullptr;
    client.Modes().protocolVersion = 2;
    if (!CycleUntil([&] { return Settled(socket); })) return nullptr;
    return socket;
  }
  // No job of the client runs or waits.
  bool Settled(CClientSocket* socket) {
    return !socket->ReadLockedFlag(ClientFlag::Busy) && server_->PendingJobKinds(socket).empty();
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
  // Counted by handlers on the workers, which may still run while the test ends.
  std::atomic<int> checks_{0};
  std::atomic<int> controlChecks_{0};
};

TEST_F(ServerJobsConcurrency, TheAcknowledgementJobGoesRightBeforeTheWaitingTagUpdateJob) {
  ASSERT_TRUE(StartServer());
  server_->Services().Set(TcpService::SendWriteAcks, [this](const ServiceCall& call) {
    std::string line = "ack";
    for (const CWriteAckEntry* entry = static_cast<CWriteAckJob*>(call.job)->m_entries.Front(); entry != nullptr;
         entry = entry->next)
      line += " " + std::to_string(entry->counter);
    Record(line + (call.client.ReadLockedFlag(ClientFlag::TagUpdateJob) ? " as update" : ""));
  });
  server_->Services().Set(TcpService::SendTagUpdates, [this](const ServiceCall& call) {
    Record(std::string("updates") + (call.client.ReadLockedFlag(ClientFlag::TagUpdateJob) ? " as update" : ""));
  });
  server_->Services().Set(TcpService::ChangeScreen, [this](const ServiceCall&) { Record("frame"); });
  LoopbackClient client;
  CClientSocket* socket = Idle(client, '1');
  ASSERT_NE(socket, nullptr);
  socket->SetLockedFlag(ClientFlag::Busy, true);  // a job of the client runs
  ASSERT_TRUE(server_->QueueTagUpdateJob(*socket));
  ASSERT_TRUE(client.SendFrame('S', "a"));
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedFrames(*socket) == 1; }));
  server_->QueueWriteAcknowledgement(*socket, 7);
  ASSERT_TRUE(server_->QueueTagUpdateJob(*socket));  // one waits already
  server_->QueueWriteAcknowledgement(*socket, 8);
  EXPECT_EQ(server_->PendingJobKinds(socket),
            (std::vector<JobKind>{JobKind::WriteAck, JobKind::TagUpdate, JobKind::Receive}));
  socket->SetLockedFlag(ClientFlag::Busy, false);
  ASSERT_TRUE(CycleUntil([&] { return Lines().size() == 3; }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ack 7 8", "updates as update", "frame"}));
}

// A client that goes gets nothing sent any more, but the frames it sent before it went still
// run (a screen change runs while closing).
TEST_F(ServerJobsConcurrency, WaitingSendsOfAClientThatGoesAreReleasedUnrunItsFramesRun) {
  ASSERT_TRUE(StartServer());
  for (TcpService service : {TcpService::SendWriteAcks, TcpService::SendTagUpdates, TcpService::ChangeScreen})
    server_->Services().Set(service, [this, service](const ServiceCall&) {
      Record(Utf16ToUtf8(TcpServiceTable::Name(service)));
    });
  LoopbackClient staying;
  LoopbackClient going;
  CClientSocket* stayingSocket = Idle(staying, '1');
  CClientSocket* goingSocket = Idle(going, '1');
  ASSERT_NE(stayingSocket, nullptr);
  ASSERT_NE(goingSocket, nullptr);

  // A job of the staying client runs: cancelling its waiting jobs leaves that job's flag.
  stayingSocket->SetLockedFlag(ClientFlag::Busy, true);
  server_->QueueTagUpdateJob(*stayingSocket);
  server_->QueueWriteAcknowledgement(*stayingSocket, 1);
  server_->CancelClientJobs(stayingSocket);
  EXPECT_TRUE(server_->PendingJobKinds(stayingSocket).empty());
  EXPECT_TRUE(stayingSocket->ReadLockedFlag(ClientFlag::Busy));
  stayingSocket->SetLockedFlag(ClientFlag::Busy, false);

  // The going client closes while its job runs; its waiting updates and acknowledgements
  // never run, its frame does: the client stays until then.
  goingSocket->SetLockedFlag(ClientFlag::Busy, true);
  server_->QueueTagUpdateJob(*goingSocket);
  server_->QueueWriteAcknowledgement(*goingSocket, 2);
  ASSERT_TRUE(going.SendFrame('S', "b"));
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedFrames(*goingSocket) == 1; }));
  going.Close();
  ASSERT_TRUE(CycleUntil([&] {
    return server_->PendingJobKinds(nullptr) == std::vector<JobKind>{JobKind::Receive};
  }));
  EXPECT_EQ(server_->ClientCount(), 2u);
  goingSocket->SetLockedFlag(ClientFlag::Busy, false);  // its job ends: the frame runs, the socket goes
  // No dead socket is also the state before the worker has run the frame: wait for the client to go.
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 1 && server_->DeadSocketCount() == 0; }));
  for (int i = 0; i < 100; ++i) Cycle();  // room for a wrongly kept update or acknowledgement to run
  EXPECT_TRUE(server_->PendingJobKinds(nullptr).empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Screen change"}));
  EXPECT_EQ(server_->ClientCount(), 1u);
}

// Closed clients still have jobs waiting when their running job ends, and the purge races
// another thread that hands waiting jobs to the workers, as a worker whose job ended does: one
// client freed and purged at a time, so each purge meets the dispatch. A job may still run for
// a closed client, but only while it is busy, and never for a deleted one (the sanitizers see
// that).
TEST_F(ServerJobsConcurrency, AClosedClientIsDeletedOnlyWhenNoJobOfItWaitsOrRuns) {
  constexpr int kRounds = 4;
  constexpr int kClients = 24;
  ASSERT_TRUE(StartServer());
  std::atomic<int>& idleRuns = checks_;
  for (TcpService service : {TcpService::SendWriteAcks, TcpService::SendTagUpdates, TcpService::ChangeScreen})
    server_->Services().Set(service, [this](const ServiceCall& call) {
      if (!call.client.ReadLockedFlag(ClientFlag::Busy)) ++checks_;
    });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::vector<CClientSocket*> sockets;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      CClientSocket* socket = Idle(*clients.back(), '1');
      ASSERT_NE(socket, nullptr);
      socket->SetLockedFlag(ClientFlag::Busy, true);  // a job of the client runs, others wait
      server_->QueueTagUpdateJob(*socket);
      server_->QueueWriteAcknowledgement(*socket, 1);
      ASSERT_TRUE(clients.back()->SendFrame('S', "a"));
      ASSERT_TRUE(CycleUntil([&] { return server_->QueuedFrames(*socket) == 1; }));
      sockets.push_back(socket);
    }
    // Retired by the server (a peer's own close would first let their frames run).
    for (CClientSocket* socket : sockets) server_->ListenSocket()->CloseClient(socket, true);
    for (const auto& client : clients) client->Reset();
    ASSERT_TRUE(CycleUntil([&] {
      return server_->ClientCount() == 0 && server_->DeadSocketCount() == static_cast<std::size_t>(kClients);
    }));
    std::atomic<int> purges{0};
    std::atomic<int> dispatches{0};
    std::thread dispatcher([&] {
      for (int turn = 1; turn <= kClients; ++turn) {
        while (purges.load() < turn) {
        }
        server_->DispatchJobs();
        dispatches = turn;
      }
    });
    for (CClientSocket* socket : sockets) {
      socket->SetLockedFlag(ClientFlag::Busy, false);  // its running job ends
      ++purges;
      server_->ListenSocket()->PurgeDeadSockets();
      while (dispatches.load() < purges.load()) std::this_thread::yield();
    }
    dispatcher.join();
    ASSERT_TRUE(CycleUntil([&] { return server_->DeadSocketCount() == 0; }));
  }
  EXPECT_EQ(idleRuns.load(), 0);
  EXPECT_TRUE(server_->PendingJobKinds(nullptr).empty());
  EXPECT_EQ(ClientSlots().InUse(), 0);
}

TEST_F(ServerJobsConcurrency, ATagUpdateJobFreesItsClientWhicheverWorkerRunsIt) {
  ASSERT_TRUE(StartServer());
  InstallTagSubscriptionServices(server_->Services());
  LoopbackClient client;
  CClientSocket* socket = Idle(client, '1');
  ASSERT_NE(socket, nullptr);
  // The pool passes its worker's number to DoWork.
  for (const std::int32_t worker : {0, 1, 2, 7}) {
    CTagUpdateJob* job = server_->JobPools().updateJobs.Get();
    job->Init(server_.get(), socket);
    ASSERT_TRUE(socket->MarkBusyFor(JobKind::TagUpdate));
    job->DoWork(worker);
    EXPECT_FALSE(socket->ReadLockedFlag(ClientFlag::TagUpdateJob)) << "worker " << worker;
    EXPECT_FALSE(socket->ReadLockedFlag(ClientFlag::Busy)) << "worker " << worker;
  }
}

TEST_F(ServerJobsConcurrency, AJobHandedToThePoolAndReleasedFreesItsClient) {
  ASSERT_TRUE(StartServer());
  std::atomic<int>& ran = checks_;
  server_->Services().Set(TcpService::ChangeScreen, [this](const ServiceCall&) { ++checks_; });
  LoopbackClient client;
  CClientSocket* socket = Idle(client, '1');
  ASSERT_NE(socket, nullptr);
  for (const bool dispatched : {false, true}) {
    CReceiveJob* job = server_->JobPools().receiveJobs.Get();
    job->Init(server_.get(), socket);
    CReceivedMessage* message = server_->JobPools().messages.Get();
    message->frame.WriteInt8('S');
    job->m_messages.PushBack(message);
    if (dispatched) job->MarkDispatched();
    socket->SetLockedFlag(ClientFlag::Busy, true);
    job->Release();  // as the worker pool's Destroy does with what it still holds
    EXPECT_EQ(socket->ReadLockedFlag(ClientFlag::Busy), !dispatched) << dispatched;
  }
  EXPECT_EQ(ran.load(), 0);
  socket->SetLockedFlag(ClientFlag::Busy, false);
}

// The pool gives up on a worker still in a job after its time-out (at once on this clock,
// whose sleeps pass at once); the job still uses the server to its end, after its client is
// free again (its next frames are dispatched then), so the stop waits for it however long it
// takes. The handler frees its client itself and holds the job in that last stretch.
TEST_F(ServerJobsConcurrency, TheStopWaitsForAJobThatThePoolGaveUpOn) {
  // Shared with the handler, which may outlive the test's locals when an assertion fails.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool ended = false;
    bool Await(bool Gate::*flag) {
      std::unique_lock guard(lock);
      return changed.wait_for(guard, std::chrono::seconds(30), [&] { return this->*flag; });
    }
    void Set(bool Gate::*flag) {
      std::lock_guard guard(lock);
      this->*flag = true;
      changed.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  const test::CapturedLog log;
  ASSERT_TRUE(StartServer());
  server_->Services().Set(TcpService::ChangeScreen, [gate](const ServiceCall& call) {
    call.client.SetLockedFlag(ClientFlag::Busy, false);
    gate->Set(&Gate::entered);
    gate->Await(&Gate::open);
    gate->Set(&Gate::ended);
  });
  LoopbackClient client;
  CClientSocket* socket = Idle(client, '1');
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(client.SendFrame('S', "a"));
  ASSERT_TRUE(CycleUntil([&] {
    std::lock_guard guard(gate->lock);
    return gate->entered;
  }));
  std::future<bool> stop = std::async(std::launch::async, [this, gate] {
    StopServer();
    std::lock_guard guard(gate->lock);
    return gate->ended;
  });
  // Opened before the stop's future goes, whichever way the test ends.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Set(&Gate::open); }
  } opener{gate};
  const auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!log.Contains(u"is still in a job") && std::chrono::steady_clock::now() < waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(log.Contains(u"is still in a job")) << Utf16ToUtf8(log.Text());
  // The server is still there: a stop that went on would free it under the job.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate->Set(&Gate::open);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(log.Contains(u"the stop waits for 1 job(s) still running")) << Utf16ToUtf8(log.Text());
}

TEST_F(ServerJobsConcurrency, EveryScreenClientHasOnePeriodicJobASecondAndNeverTwoWaiting) {
  ASSERT_TRUE(StartServer());
  std::atomic<int>& checks = checks_;
  std::atomic<int>& controlChecks = controlChecks_;
  server_->Services().Set(TcpService::CheckAlarmLists, [this](const ServiceCall&) { ++checks_; });
  server_->Services().Set(TcpService::CheckAlarmControl, [this](const ServiceCall&) {
    if (controlChecks_.load() < checks_.load()) ++controlChecks_;  // after the first check
  });
  LoopbackClient viewer;
  LoopbackClient tcpClient;
  CClientSocket* viewerSocket = Idle(viewer, '3');
  CClientSocket* tcpSocket = Idle(tcpClient, '1');
  ASSERT_NE(viewerSocket, nullptr);
  ASSERT_NE(tcpSocket, nullptr);
  ASSERT_TRUE(CycleUntil([&] { return !viewerSocket->ReadLockedFlag(ClientFlag::Busy) &&
                                      server_->PendingJobKinds(viewerSocket).empty(); }));
  viewerSocket->SetLockedFlag(ClientFlag::Busy, true);
  const int before = checks.load();
  for (int second = 0; second < 3; ++second) {
    clock_.Advance(1001);
    Cycle();
    EXPECT_EQ(server_->PendingJobKinds(viewerSocket), std::vector<JobKind>{JobKind::Periodic});
  }
  const std::uint32_t lastPass = clock_.TickCount();
  EXPECT_TRUE(server_->PendingJobKinds(tcpSocket).empty());
  viewerSocket->SetLockedFlag(ClientFlag::Busy, false);
  ASSERT_TRUE(CycleUntil([&] { return checks.load() == before + 1 && controlChecks.load() == before + 1; }));
  // Less than a second later nothing more is queued. Every thread's sleep moves this clock, so
  // the cycles stop well before a second has passed on it.
  for (int i = 0; i < 100 && clock_.TickCount() - lastPass < 900; ++i) Cycle();
  if (clock_.TickCount() - lastPass < 1000) {
    EXPECT_EQ(checks.load(), before + 1);
  }
  clock_.Advance(1001);
  EXPECT_TRUE(CycleUntil([&] { return checks.load() == before + 2; }));
}

TEST_F(ServerJobsConcurrency, EnvironmentFlagsGoOnlyToLocalThinClientsWithTagsAndOnlyOnAChange) {
  ASSERT_TRUE(StartServer());
  std::atomic<int>& checks = checks_;
  server_->Services().Set(TcpService::CheckAlarmLists, [this](const ServiceCall&) { ++checks_; });
  LoopbackClient thin;
  LoopbackClient viewer;
  CClientSocket* thinSocket = Idle(thin, '5');
  CClientSocket* viewerSocket = Idle(viewer, '3');
  ASSERT_NE(thinSocket, nullptr);
  ASSERT_NE(viewerSocket, nullptr);
  ASSERT_TRUE(thinSocket->IsLocal());
  // A periodic job counts its check before it sends the flags: both clients' jobs of one
  // period have run only once the count moved by two and neither client has a job left.
  const auto settled = [&] { return CycleUntil([&] { return Settled(thinSocket) && Settled(viewerSocket); }); };
  const auto runPeriod = [&] {
    ASSERT_TRUE(settled());
    const int seen = checks.load();
    clock_.Advance(1001);
    ASSERT_TRUE(CycleUntil([&] { return checks.load() >= seen + 2; }));
    ASSERT_TRUE(settled());
  };
  // Without tags added nothing is sent.
  runPeriod();
  EXPECT_FALSE(Readable(thin));
  thinSocket->SetLockedFlag(ClientFlag::TagsAdded, true);
  viewerSocket->SetLockedFlag(ClientFlag::TagsAdded, true);
  const auto expectFlag = [&](char which, bool on) {
    ASSERT_TRUE(AwaitReadable(thin));
    const std::optional<LoopbackFrame> frame = thin.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->command, 'Y');
    EXPECT_EQ(frame->payload, (test::ByteString{static_cast<std::uint8_t>(which), static_cast<std::uint8_t>(on ? '1' : '0')}));
  };
  const bool logOn = CVGetLogDebug(4) != 0;
  clock_.Advance(1001);
  expectFlag('S', logOn);
  expectFlag('E', EVIsEnabledEventLogger() != 0 && EVIsEnabledEventType(2) != 0);
  runPeriod();
  EXPECT_FALSE(Readable(thin));  // nothing changed
  APCorvaneSetStr(u"LogDebug", u"Category4", logOn ? u"0" : u"1");
  ReloadRuntimeLogSettings();
  clock_.Advance(1001);
  expectFlag('S', !logOn);
  runPeriod();
  EXPECT_FALSE(Readable(thin));
  EXPECT_FALSE(Readable(viewer));
}

TEST_F(ServerJobsConcurrency, TheTimeZoneBiasIsSentOnlyWhenItChanges) {
  std::optional<std::string> savedZone;
  if (const char* zone = std::getenv("TZ")) savedZone = zone;
  const auto useZone = [](const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  };
  useZone("UTC0");
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Idle(client, '1');  // a TCP client: no periodic job runs beside the test
  ASSERT_NE(socket, nullptr);
  socket->SendTimeZoneBiasIfChanged();
  EXPECT_FALSE(Readable(client));
  useZone("IST-5:30");
  socket->SendTimeZoneBiasIfChanged();
  ASSERT_TRUE(AwaitReadable(client));
  const std::optional<LoopbackFrame> frame = client.ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->command, '9');
  EXPECT_EQ(frame->payload, (test::ByteString{0xB6, 0xFE, 0xFF, 0xFF}));  // -330 minutes
  socket->SendTimeZoneBiasIfChanged();
  EXPECT_FALSE(Readable(client));
  if (savedZone) {
    setenv("TZ", savedZone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Many clients send random commands at once, the task on its own thread: one client's frames
// run one at a time and in order, every frame once, and clients run side by side.
class ServerJobsThreadConcurrency : public CoreTaskTest {};

TEST_F(ServerJobsThreadConcurrency, EachClientsFramesRunOnceInOrderWhileClientsRunInParallel) {
  constexpr int kClients = 8;
  constexpr int kFrames = 150;
  const std::uint16_t port = test::FreeLoopbackPort();
  APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
  APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
  APSetStr(u"TCP", u"ThreadPoolSize", u"4");
  APCorvaneSetStr(u"Period", u"TCPServer", u"2");
  struct ClientState {
    std::atomic<bool> running{false};
    int next = 0;
  };
  std::vector<ClientState> states(kClients);
  std::atomic<int> overlaps{0};
  std::atomic<int> disorders{0};
  std::mutex doneLock;
  std::condition_variable doneChanged;
  int done = 0;
  std::promise<void> secondStarted;
  std::shared_future<void> secondRunning = secondStarted.get_future().share();
  std::atomic<bool> waitedSideBySide{false};
  const auto handler = [&](const ServiceCall& call) {
    const std::uint8_t* payload = call.frame->GetData() + 1;
    ClientState& state = states[payload[0]];
    if (state.running.exchange(true)) ++overlaps;
    const int sequence = payload[1] | (payload[2] << 8);
    if (sequence != state.next) ++disorders;
    state.next = sequence + 1;
    if (sequence == 0 && payload[0] == 1) secondStarted.set_value();
    // The first client's first frame holds its worker until the second client's runs.
    if (sequence == 0 && payload[0] == 0)
      waitedSideBySide = secondRunning.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    state.running = false;
    std::lock_guard guard(doneLock);
    ++done;
    doneChanged.notify_all();
  };
  const std::vector<std::pair<std::uint8_t, TcpService>> commands = {
      {'S', TcpService::ChangeScreen}, {'B', TcpService::DatabaseCall}, {'F', TcpService::AddFields},
      {'5', TcpService::TrendSource},  {'6', TcpService::TrendGroupFormat}, {'D', TcpService::RemoteCall},
      {'U', TcpService::DataSource},   {'2', TcpService::WriteTags},       {'X', TcpService::Disconnect}};
  CTCPServerTask server;
  for (const auto& [command, service] : commands) server.Services().Set(service, handler);
  ASSERT_TRUE(server.StartTask(true));
  server.ResumeAndWait();
  ASSERT_TRUE(server.HasStarted());
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
    ASSERT_TRUE(clients.back()->SendGreeting('1'));
    ASSERT_FALSE(clients.back()->ReadGreetingAnswer().empty());
    ASSERT_TRUE(clients.back()->Negotiate(2, false, false, 25));
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i) + 1);
      for (int sequence = 0; sequence < kFrames; ++sequence) {
        const std::uint8_t command = commands[random() % commands.size()].first;
        const std::uint8_t payload[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(sequence),
                                         static_cast<std::uint8_t>(sequence >> 8)};
        if (!clients[static_cast<std::size_t>(i)]->SendFrame(command, payload)) return;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  {
    std::unique_lock guard(doneLock);
    EXPECT_TRUE(doneChanged.wait_for(guard, std::chrono::seconds(120), [&] { return done == kClients * kFrames; }))
        << done;
  }
  server.Finish();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(disorders.load(), 0);
  EXPECT_TRUE(waitedSideBySide.load());
  for (const ClientState& state : states) EXPECT_EQ(state.next, kFrames);
  EXPECT_EQ(ClientSlots().InUse(), 0);
}

}  // namespace
}  // namespace zorvik
