// The task kinds as the task manager and the main window see them, and the factories through
// which each subsystem installs its class at start-up. The core cannot name the subsystems'
// classes (they sit above it); a kind whose factory is not installed makes no task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_base.h"
#include "platform/win/event.h"

namespace zorvik {

// The default driver task as the task manager and the main window see it. The drivers
// subsystem installs its class at start-up (SetDriverTaskFactory).
class CDefaultDriverTask : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // A driver command of the main window (slot, the caller's text); -1 when not carried out.
  virtual std::intptr_t SendDriverCommand(int slot, char16_t* text) = 0;
  // The open screens changed: the task is told through its own queue.
  virtual void OnScreenChanged();
  bool HasThread() const { return m_thread != nullptr; }
};

using DriverTaskFactory = std::unique_ptr<CDefaultDriverTask> (*)(std::u16string_view driverName);
void SetDriverTaskFactory(DriverTaskFactory factory);
std::unique_ptr<CDefaultDriverTask> MakeDriverTask(std::u16string_view driverName);

// The script task as the task manager sees it. The logic subsystem installs its class at
// start-up (SetScriptTaskFactory).
class CScriptTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using ScriptTaskFactory = std::unique_ptr<CScriptTaskBase> (*)();
void SetScriptTaskFactory(ScriptTaskFactory factory);
std::unique_ptr<CScriptTaskBase> MakeScriptTask();

// Logic tasks.
// The result of a recipe or report command that no task carried out.
inline constexpr int kNoCommandTask = 4;

// The recipe task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetRecipeTaskFactory).
class CRecipeCommandTask : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // A recipe command (0 load, 1 save, 2 delete, 3 init) on a worksheet; its result code.
  virtual int ExecuteCommand(int command, const char16_t* sheetName) = 0;
};

using RecipeTaskFactory = std::unique_ptr<CRecipeCommandTask> (*)();
void SetRecipeTaskFactory(RecipeTaskFactory factory);
std::unique_ptr<CRecipeCommandTask> MakeRecipeTask();

// The report task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetReportTaskFactory).
inline constexpr std::uint32_t kReportWebFlag = 0x8000;
// The room of a report command's text, terminator included: commands with the web flag write
// their answer into it.
inline constexpr std::size_t kReportCommandChars = 1024;
class CReportCommandTask : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // wParam: bit 15 the web flag, bits 0-14 the command (0 print, 1 disk). `text` holds the
  // report name and options in a buffer of kReportCommandChars characters.
  virtual int ExecuteCommand(std::uint32_t wParam, char16_t* text) = 0;
};

using ReportTaskFactory = std::unique_ptr<CReportCommandTask> (*)();
void SetReportTaskFactory(ReportTaskFactory factory);
std::unique_ptr<CReportCommandTask> MakeReportTask();

// The scheduler task as the task manager sees it. The logic subsystem installs its class at
// start-up (SetSchedulerTaskFactory).
class CSchedulerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using SchedulerTaskFactory = std::unique_ptr<CSchedulerTaskBase> (*)();
void SetSchedulerTaskFactory(SchedulerTaskFactory factory);
std::unique_ptr<CSchedulerTaskBase> MakeSchedulerTask();

// The result of a math macro that no task ran, and of one that was refused.
inline constexpr int kNoMathTask = 1;
inline constexpr int kMathGroupRefused = 2;

// The math task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetMathTaskFactory).
class CMathTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // Runs math group `group` (from 1) once in `mode`: 0 when run, kMathGroupRefused when not.
  virtual int ExecuteGroup(int group, int mode) = 0;
};

using MathTaskFactory = std::unique_ptr<CMathTaskBase> (*)();
void SetMathTaskFactory(MathTaskFactory factory);
std::unique_ptr<CMathTaskBase> MakeMathTask();

// Whether the compiled math file of `group` ("math%03d.mac") is in the configuration folder.
bool MathMacroFileExists(int group);

// Alarms and trend history. The alarm task as the task manager and the main window see it; it
// is started with the base Start (thread and window). The alarms subsystem installs its class
// at start-up (SetAlarmTaskFactory).
class CAlarmTaskBase : public KTTaskExt {};

using AlarmTaskFactory = std::unique_ptr<CAlarmTaskBase> (*)();
void SetAlarmTaskFactory(AlarmTaskFactory factory);
std::unique_ptr<CAlarmTaskBase> MakeAlarmTask();

// The trend task as the task manager sees it. The alarms and trend history subsystem installs
// its class at start-up (SetTrendTaskFactory).
class CTrendTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using TrendTaskFactory = std::unique_ptr<CTrendTaskBase> (*)();
void SetTrendTaskFactory(TrendTaskFactory factory);
std::unique_ptr<CTrendTaskBase> MakeTrendTask();

// The TCP server task as the task manager sees it. The TCP subsystem installs its class at
// start-up (SetTcpServerTaskFactory).
class CTCPServerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using TcpServerTaskFactory = std::unique_ptr<CTCPServerTaskBase> (*)();
void SetTcpServerTaskFactory(TcpServerTaskFactory factory);
std::unique_ptr<CTCPServerTaskBase> MakeTcpServerTask();

// The TCP client task as the task manager sees it. The TCP subsystem installs its class at
// start-up (SetTcpClientTaskFactory).
class CTCPClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using TcpClientTaskFactory = std::unique_ptr<CTCPClientTaskBase> (*)();
void SetTcpClientTaskFactory(TcpClientTaskFactory factory);
std::unique_ptr<CTCPClientTaskBase> MakeTcpClientTask();

// The OPC DA client task as the task manager and the main frame see it. The OPC clients
// subsystem installs its class at start-up (SetOpcClientTaskFactory).
class COPCClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // The open screens changed: only queues the request (any thread).
  virtual void RequestScreenItemsUpdate() = 0;
};

using OpcClientTaskFactory = std::unique_ptr<COPCClientTaskBase> (*)();
void SetOpcClientTaskFactory(OpcClientTaskFactory factory);
std::unique_ptr<COPCClientTaskBase> MakeOpcClientTask();

// The OPC UA client task as the task manager and the main frame see it. The OPC clients
// subsystem installs its class at start-up (SetOpcUaClientTaskFactory).
class COpcUaClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // The open screens changed: only queues the request (any thread).
  virtual void RequestScreenItemsUpdate() = 0;
};

using OpcUaClientTaskFactory = std::unique_ptr<COpcUaClientTaskBase> (*)();
void SetOpcUaClientTaskFactory(OpcUaClientTaskFactory factory);
std::unique_ptr<COpcUaClientTaskBase> MakeOpcUaClientTask();

// The OPC DA server task as the task manager sees it. The COM servers subsystem installs its
// class at start-up (SetOpcServerTaskFactory).
class COPCServerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using OpcServerTaskFactory = std::unique_ptr<COPCServerTaskBase> (*)();
void SetOpcServerTaskFactory(OpcServerTaskFactory factory);
std::unique_ptr<COPCServerTaskBase> MakeOpcServerTask();

// The database gateway task as the task manager sees it. The data sources subsystem installs
// its class at start-up (SetXdbTaskFactory).
class CXdbTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using XdbTaskFactory = std::unique_ptr<CXdbTaskBase> (*)();
void SetXdbTaskFactory(XdbTaskFactory factory);
std::unique_ptr<CXdbTaskBase> MakeXdbTask();

// Communication drivers: one task per configured driver, named after it.
inline constexpr std::uint32_t UM_DRV_SCREEN_CHANGED = 1041;

// The legacy driver task as the task manager and the main window see it. The drivers
// subsystem installs its class at start-up (SetLegacyDriverTaskFactory). It takes a driver
// command as a force-write request: the caller hands over the texts and waits for the answer of
// that request alone; the task thread takes the request at the end of a cycle.
class CLegacyDriverTaskBase : public KTTaskExt {
 public:
  static constexpr int kForceWriteTexts = 5;
  // Station, header, address, value and result tag.
  using ForceWriteTexts = std::array<std::u16string, kForceWriteTexts>;

  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool createThread) = 0;
  // The open screens changed: the task is told through its own queue.
  virtual void OnScreenChanged();
  bool HasThread() const { return m_thread != nullptr; }

  // Any thread: hands a force write to the task and waits up to `waitMs` for its result;
  // empty when the task did not answer in time (the request is then withdrawn, and an answer
  // that comes later is dropped). Callers take turns: one request is handed over at a time.
  std::optional<std::int32_t> RequestForceWrite(const ForceWriteTexts& texts, std::uint32_t waitMs);

 protected:
  struct ForceWriteRequest {
    explicit ForceWriteRequest(const ForceWriteTexts& given) : texts(given) {}
    const ForceWriteTexts texts;
    std::atomic<std::int32_t> result{-1};
    Event answered{Event::ResetKind::Manual, false};
  };
  // Task thread: the waiting request, taken from the hand-over (null when none waits).
  std::shared_ptr<ForceWriteRequest> TakeForceWriteRequest();
  static void AnswerForceWriteRequest(ForceWriteRequest& request, std::int32_t result);
  // A waiting request is answered -1 at once, with `reason` in the log.
  void RefuseForceWriteRequest(std::u16string_view reason);

 private:
  std::mutex m_forceWriteCallers;
  std::mutex m_forceWriteLock;
  std::shared_ptr<ForceWriteRequest> m_forceWriteRequest;
};

class LoadedModule;
// `module` is the driver library the task manager loaded for the task.
using LegacyDriverTaskFactory = std::unique_ptr<CLegacyDriverTaskBase> (*)(std::u16string_view driverName,
                                                                          const LoadedModule* module);
void SetLegacyDriverTaskFactory(LegacyDriverTaskFactory factory);
std::unique_ptr<CLegacyDriverTaskBase> MakeLegacyDriverTask(std::u16string_view driverName,
                                                            const LoadedModule* module);

// The loader of the OPC support libraries, which the OPC clients subsystem installs at
// start-up (SetOpcLibraryLoader). Without it there is nothing to load: InitOpcLibraries
// succeeds (logged) so that the OPC UA client task can start.
struct OpcLibraryLoader {
  bool (*init)() = nullptr;
  void (*exit)() = nullptr;
};
// An incomplete loader counts as none.
void SetOpcLibraryLoader(OpcLibraryLoader loader);
bool InitOpcLibraries();
void ExitOpcLibraries();

// The database gateway's keep-open call at the end of start-up, installed by the data
// sources (logged when none is).
using GatewayKeepOpenFn = void(std::int32_t keepOpen, std::int32_t resolveOnly);
void SetGatewayKeepOpen(GatewayKeepOpenFn* keepOpen);
void CallGatewayKeepOpen(std::int32_t keepOpen, std::int32_t resolveOnly);

}  // namespace zorvik
