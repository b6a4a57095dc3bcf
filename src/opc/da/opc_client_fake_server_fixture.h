// Tests of the OPC DA client task against the fake OPC DA server, which runs in its own
// apartment on its own thread: the task's groups are set up for real, on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "opc/da/opc_client_test_fixture.h"
#include "opc/da/testing/fake_da_server.h"
#include "platform/com/task_memory.h"
#include "platform/win/registry.h"
#include "platform/win/window.h"
#include "testing/test_files.h"

namespace zorvik {

using test::FakeDaScript;
using test::FakeDaServer;

class OpcClientFakeServerTest : public OpcClientSinkTest {
 protected:
  void SetUp() override {
    OpcClientSinkTest::SetUp();
    if (app_ == nullptr) app_ = std::make_unique<CZorvikApp>();
    SetClassesRegistry(&registry_);
    ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
    Setting(u"OPC", u"ConnectTimeout", u"1000");
    blocks_ = TaskMemoryLiveBlocks();
  }
  void TearDown() override {
    if (app_->m_opcClientTask != nullptr) task_.reset(static_cast<RecordingTask*>(app_->m_opcClientTask.release()));
    if (task_ != nullptr && threadStarted_) {
      task_->OnThreadEnd();
      threadStarted_ = false;
    }
    // The references given back reach the server's thread as its messages.
    if (fake_ != nullptr) {
      EXPECT_TRUE(PumpUntil([this] { return fake_->LiveObjects() == 0; }));
    }
    fake_.reset();
    OpcClientSinkTest::TearDown();
    SetClassesRegistry(nullptr);
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_);
  }
  // The server's items are "Dev.<tag>" of OneItemPerType() unless a test gives its own.
  FakeDaServer& Fake(FakeDaScript script = {}, std::vector<test::FakeDaItem> items = {
                                                   {u"Dev.Value1", VT_I4, u"41"},
                                                   {u"Dev.Value2", VT_R8, u"2.5"},
                                                   {u"Dev.Value3", VT_BSTR, u"B-17"},
                                                   {u"Dev.Flag", VT_BOOL, u"True"}}) {
    fake_ = std::make_unique<FakeDaServer>(registry_, std::move(items), std::move(script));
    EXPECT_TRUE(fake_->Start());
    return *fake_;
  }
  // The fake answering as a DA 2.0 server (callbacks) or as a 1.0 one (data streams).
  FakeDaServer& FakeOfVersion(bool version2) {
    FakeDaScript script;
    script.version2 = version2;
    return Fake(script);
  }
  // Starts the task with real connections; its groups are set up on this thread. `ole32`
  // outlives the task.
  RecordingTask& StartConnected(const Ole32Functions& ole32 = Ole32()) {
    task_ = std::make_unique<RecordingTask>(ole32);
    task_->realConnections = true;
    EXPECT_TRUE(task_->StartTask(false));
    EXPECT_TRUE(task_->OnThreadStart());
    threadStarted_ = true;
    return Attach(false);
  }
  std::vector<std::string> Calls(std::string_view prefix) const {
    std::vector<std::string> calls;
    for (const std::string& call : fake_->CallLog())
      if (call.starts_with(prefix)) calls.push_back(call);
    return calls;
  }
  // Pumps this thread (the task's apartment) until `done`, as the cycle would; gives up after
  // a generous while of real time (the clock of the test moves only when told to).
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      if (!PumpOneMessage()) std::this_thread::yield();
    }
    return done();
  }

  SteppingClock clock_{0x10000};
  ScopedClock scoped_{clock_};
  TempFolder folder_;
  RegistryStore registry_{folder_ / "registry.ini"};
  std::unique_ptr<FakeDaServer> fake_;
  std::size_t blocks_ = 0;
};

}  // namespace zorvik
