// Tasks of every kind the core starts, standing in for the subsystems' classes in the core's own
// tests (the subsystems sit above the core, so its tests cannot link them). Each registers, runs
// an empty cycle and finishes in order; the command tasks remember what they were asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {

template <typename Base>
class StandInTask : public Base {
 public:
  explicit StandInTask(std::u16string_view taskName) { this->m_name = std::u16string(taskName); }

  // With a thread of its own the task registers on that thread, else at once.
  virtual bool StartTask(bool ownThread) {
    if (!this->Start(ownThread, false)) return false;
    if (!ownThread) TraceRegistered();
    return true;
  }
  bool OnThreadStart() override {
    if (!KTTaskExt::OnThreadStart()) return false;
    TraceRegistered();
    return true;
  }
  void Finish() override {
    this->StopThread(true);
    this->FinishTask();
  }
  bool LoadSheets() override { return true; }

 private:
  void TraceRegistered() const {
    CVTrace(FormatWide(u"Task '%s' registered (task id %d)", this->m_name, this->GetTaskId()));
  }
};

// What a command task was asked, in order.
class CommandLog {
 public:
  void Add(std::u16string command) {
    const std::lock_guard lock(m_lock);
    m_commands.push_back(std::move(command));
  }
  std::vector<std::u16string> Commands() const {
    const std::lock_guard lock(m_lock);
    return m_commands;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::u16string> m_commands;
};

class StandInRecipeTask final : public StandInTask<CRecipeCommandTask> {
 public:
  StandInRecipeTask() : StandInTask(u"Recipe") {}
  int ExecuteCommand(int command, const char16_t* sheetName) override {
    commands.Add(FormatWide(u"%d %s", command, std::u16string_view(sheetName)));
    return 0;
  }
  CommandLog commands;
};

class StandInReportTask final : public StandInTask<CReportCommandTask> {
 public:
  StandInReportTask() : StandInTask(u"Report") {}
  int ExecuteCommand(std::uint32_t wParam, char16_t* text) override {
    commands.Add(FormatWide(u"%u %s", wParam, std::u16string_view(text)));
    return 0;
  }
  CommandLog commands;
};

class StandInMathTask final : public StandInTask<CMathTaskBase> {
 public:
  StandInMathTask() : StandInTask(u"Math") {}
  int ExecuteGroup(int group, int mode) override {
    commands.Add(FormatWide(u"%d %d", group, mode));
    return 0;
  }
  CommandLog commands;
};

// The OPC clients count the requests to renew the items of the open screens.
template <typename Base>
class StandInScreenItemsClient final : public StandInTask<Base> {
 public:
  using StandInTask<Base>::StandInTask;
  void RequestScreenItemsUpdate() override { ++m_screenItemsRequests; }
  int ScreenItemsUpdateRequests() const { return m_screenItemsRequests.load(); }

 private:
  std::atomic<int> m_screenItemsRequests{0};
};

class StandInDriverTask final : public StandInTask<CDefaultDriverTask> {
 public:
  using StandInTask::StandInTask;
  std::intptr_t SendDriverCommand(int /*slot*/, char16_t* /*text*/) override { return -1; }
};

// Without a driver behind it, every force write is answered at the end of a cycle as refused.
class StandInLegacyDriverTask final : public StandInTask<CLegacyDriverTaskBase> {
 public:
  using StandInTask::StandInTask;
  void TaskMain() override {
    StandInTask::TaskMain();
    RefuseForceWriteRequest(u"no driver stands behind this task");
  }
};

// Installs the stand-ins as the factories of every kind for the life of the object.
class StandInTaskFactories {
 public:
  StandInTaskFactories() { Install(true); }
  ~StandInTaskFactories() { Install(false); }
  StandInTaskFactories(const StandInTaskFactories&) = delete;
  StandInTaskFactories& operator=(const StandInTaskFactories&) = delete;

 private:
  template <typename Base>
  static std::unique_ptr<Base> Plain(std::u16string_view name) {
    return std::make_unique<StandInTask<Base>>(name);
  }
  static void Install(bool on) {
    SetRecipeTaskFactory(on ? +[] { return std::unique_ptr<CRecipeCommandTask>(new StandInRecipeTask); } : nullptr);
    SetReportTaskFactory(on ? +[] { return std::unique_ptr<CReportCommandTask>(new StandInReportTask); } : nullptr);
    SetMathTaskFactory(on ? +[] { return std::unique_ptr<CMathTaskBase>(new StandInMathTask); } : nullptr);
    SetSchedulerTaskFactory(on ? +[] { return Plain<CSchedulerTaskBase>(u"Sched"); } : nullptr);
    SetScriptTaskFactory(on ? +[] { return Plain<CScriptTaskBase>(u"Script"); } : nullptr);
    SetAlarmTaskFactory(on ? +[] { return Plain<CAlarmTaskBase>(u"Alarm"); } : nullptr);
    SetTrendTaskFactory(on ? +[] { return Plain<CTrendTaskBase>(u"Trend"); } : nullptr);
    SetTcpServerTaskFactory(on ? +[] { return Plain<CTCPServerTaskBase>(u"TCPSERVER"); } : nullptr);
    SetTcpClientTaskFactory(on ? +[] { return Plain<CTCPClientTaskBase>(u"TCPClient"); } : nullptr);
    SetXdbTaskFactory(on ? +[] { return Plain<CXdbTaskBase>(u"XDB"); } : nullptr);
    SetOpcServerTaskFactory(on ? +[] { return Plain<COPCServerTaskBase>(u"OPCSERVER"); } : nullptr);
    SetOpcClientTaskFactory(on ? +[] {
      return std::unique_ptr<COPCClientTaskBase>(new StandInScreenItemsClient<COPCClientTaskBase>(u"OPCClient"));
    } : nullptr);
    SetOpcUaClientTaskFactory(on ? +[] {
      return std::unique_ptr<COpcUaClientTaskBase>(
          new StandInScreenItemsClient<COpcUaClientTaskBase>(u"OPCUACLIENT"));
    } : nullptr);
    SetDriverTaskFactory(on ? +[](std::u16string_view name) {
      return std::unique_ptr<CDefaultDriverTask>(new StandInDriverTask(name));
    } : nullptr);
    SetLegacyDriverTaskFactory(on ? +[](std::u16string_view name, const LoadedModule*) {
      return std::unique_ptr<CLegacyDriverTaskBase>(new StandInLegacyDriverTask(name));
    } : nullptr);
  }
};

}  // namespace zorvik
