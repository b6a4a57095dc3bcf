// The tasks of the subsystems that are not built yet, each under its real class name and task
// name, in its least form: it registers with the core library, runs its cycle (its queued
// messages get the default handling), finishes in order, and says once in the run-time log
// that its subsystem is not built yet. No worksheet is read: only the subsystem can
// interpret its sheets. Each later subsystem replaces its classes here by the real tasks.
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
// subsystem installs its class at start-up (SetDriverTaskFactory); without it the least form
// below stands in.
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
// Null puts the least form back.
void SetDriverTaskFactory(DriverTaskFactory factory);
std::unique_ptr<CDefaultDriverTask> MakeDriverTask(std::u16string_view driverName);

// The script task as the task manager sees it. The logic subsystem installs its class at
// start-up (SetScriptTaskFactory); without it the least form below stands in.
class CScriptTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using ScriptTaskFactory = std::unique_ptr<CScriptTaskBase> (*)();
// Null puts the least form back.
void SetScriptTaskFactory(ScriptTaskFactory factory);
std::unique_ptr<CScriptTaskBase> MakeScriptTask();

// The common least form over its base (the task base, or the default driver task's).
// `subsystem` names what is missing in the log line.
template <typename Base>
class CLeastForm : public Base {
 public:
  CLeastForm(std::u16string_view taskName, std::u16string_view subsystem);

  // The class's own start operation: with a thread of its own (1) the task registers on that
  // thread, else (0) at once on the calling thread. Nonzero when started.
  virtual bool StartTask(bool ownThread);
  void Finish() override;
  bool LoadSheets() override { return true; }
  bool OnThreadStart() override;
  // Whether the task has a thread of its own (started and not yet finished).
  bool HasThread() const { return this->m_thread != nullptr; }

 protected:
  void TraceNotBuilt() const;
  // Logs once per call that `operation` cannot be carried out before the subsystem exists.
  void TraceNotBuiltOperation(std::u16string_view operation) const;

 private:
  std::u16string_view m_subsystem;
};
using CLeastFormTask = CLeastForm<KTTaskExt>;

// Logic tasks.
// The result of a recipe or report command that no task carried out.
inline constexpr int kNoCommandTask = 4;

// The recipe task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetRecipeTaskFactory); without it the least form stands in.
class CRecipeCommandTask : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // A recipe command (0 load, 1 save, 2 delete, 3 init) on a worksheet; its result code.
  virtual int ExecuteCommand(int command, const char16_t* sheetName) = 0;
};

using RecipeTaskFactory = std::unique_ptr<CRecipeCommandTask> (*)();
// Null puts the least form back.
void SetRecipeTaskFactory(RecipeTaskFactory factory);
std::unique_ptr<CRecipeCommandTask> MakeRecipeTask();

class CLeastFormRecipeTask final : public CLeastForm<CRecipeCommandTask> {
 public:
  CLeastFormRecipeTask();
  // kNoCommandTask: no recipe is carried out.
  int ExecuteCommand(int command, const char16_t* sheetName) override;
};

// The report task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetReportTaskFactory); without it the least form stands in.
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
// Null puts the least form back.
void SetReportTaskFactory(ReportTaskFactory factory);
std::unique_ptr<CReportCommandTask> MakeReportTask();

class CLeastFormReportTask final : public CLeastForm<CReportCommandTask> {
 public:
  CLeastFormReportTask();
  // kNoCommandTask: no report is made.
  int ExecuteCommand(std::uint32_t wParam, char16_t* text) override;
};

// The scheduler task as the task manager sees it. The logic subsystem installs its class at
// start-up (SetSchedulerTaskFactory); without it the least form stands in.
class CSchedulerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

class CLeastFormSchedulerTask final : public CLeastForm<CSchedulerTaskBase> {
 public:
  CLeastFormSchedulerTask();
};

using SchedulerTaskFactory = std::unique_ptr<CSchedulerTaskBase> (*)();
// Null puts the least form back.
void SetSchedulerTaskFactory(SchedulerTaskFactory factory);
std::unique_ptr<CSchedulerTaskBase> MakeSchedulerTask();

// The result of a math macro that no task ran, and of one that was refused.
inline constexpr int kNoMathTask = 1;
inline constexpr int kMathGroupRefused = 2;

// The math task as the task manager and the main window see it. The logic subsystem installs
// its class at start-up (SetMathTaskFactory); without it the least form stands in.
class CMathTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // Runs math group `group` (from 1) once in `mode`: 0 when run, kMathGroupRefused when not.
  virtual int ExecuteGroup(int group, int mode) = 0;
};

class CLeastFormMathTask final : public CLeastForm<CMathTaskBase> {
 public:
  CLeastFormMathTask();
  // kNoMathTask: nothing runs before the logic subsystem exists.
  int ExecuteGroup(int group, int mode) override;
};

using MathTaskFactory = std::unique_ptr<CMathTaskBase> (*)();
// Null puts the least form back.
void SetMathTaskFactory(MathTaskFactory factory);
std::unique_ptr<CMathTaskBase> MakeMathTask();

// Whether the compiled math file of `group` ("math%03d.mac") is in the configuration folder.
bool MathMacroFileExists(int group);

class CLeastFormScriptTask final : public CLeastForm<CScriptTaskBase> {
 public:
  CLeastFormScriptTask();
};

// Alarms and trend history. The alarm task as the task manager and the main window see it; it
// is started with the base Start (thread and window). The alarms subsystem installs its class
// at start-up (SetAlarmTaskFactory); without it the least form stands in.
class CAlarmTaskBase : public KTTaskExt {};

class CLeastFormAlarmTask final : public CLeastForm<CAlarmTaskBase> {
 public:
  CLeastFormAlarmTask();
};

using AlarmTaskFactory = std::unique_ptr<CAlarmTaskBase> (*)();
// Null puts the least form back.
void SetAlarmTaskFactory(AlarmTaskFactory factory);
std::unique_ptr<CAlarmTaskBase> MakeAlarmTask();

// The trend task as the task manager sees it. The alarms and trend history subsystem installs
// its class at start-up (SetTrendTaskFactory); without it the least form stands in.
class CTrendTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

class CLeastFormTrendTask final : public CLeastForm<CTrendTaskBase> {
 public:
  CLeastFormTrendTask();
};

using TrendTaskFactory = std::unique_ptr<CTrendTaskBase> (*)();
// Null puts the least form back.
void SetTrendTaskFactory(TrendTaskFactory factory);
std::unique_ptr<CTrendTaskBase> MakeTrendTask();

// The TCP server task as the task manager sees it. The TCP subsystem installs its class at
// start-up (SetTcpServerTaskFactory); without it the least form stands in.
class CTCPServerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using TcpServerTaskFactory = std::unique_ptr<CTCPServerTaskBase> (*)();
// Null puts the least form back.
void SetTcpServerTaskFactory(TcpServerTaskFactory factory);
std::unique_ptr<CTCPServerTaskBase> MakeTcpServerTask();

// The server would ask for the viewer once it listens; the least form never listens, so the
// viewer is not asked for (logged at start).
class CLeastFormTcpServerTask final : public CLeastForm<CTCPServerTaskBase> {
 public:
  CLeastFormTcpServerTask();
  bool StartTask(bool ownThread) override;
};

// The TCP client task as the task manager sees it. The TCP subsystem installs its class at
// start-up (SetTcpClientTaskFactory); without it the least form stands in.
class CTCPClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using TcpClientTaskFactory = std::unique_ptr<CTCPClientTaskBase> (*)();
// Null puts the least form back.
void SetTcpClientTaskFactory(TcpClientTaskFactory factory);
std::unique_ptr<CTCPClientTaskBase> MakeTcpClientTask();

class CLeastFormTcpClientTask final : public CLeastForm<CTCPClientTaskBase> {
 public:
  CLeastFormTcpClientTask();
};

// The OPC DA client task as the task manager and the main frame see it. The OPC clients
// subsystem installs its class at start-up (SetOpcClientTaskFactory); without it the least
// form stands in.
class COPCClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // The open screens changed: only queues the request (any thread).
  virtual void RequestScreenItemsUpdate() = 0;
};

using OpcClientTaskFactory = std::unique_ptr<COPCClientTaskBase> (*)();
// Null puts the least form back.
void SetOpcClientTaskFactory(OpcClientTaskFactory factory);
std::unique_ptr<COPCClientTaskBase> MakeOpcClientTask();

// OPC clients and server, database gateway. The least-form clients count the requests to
// renew the items of the open screens, which their subsystem will serve.
template <typename Base>
class CScreenItemsClient : public CLeastForm<Base> {
 public:
  using CLeastForm<Base>::CLeastForm;
  void RequestScreenItemsUpdate();
  int ScreenItemsUpdateRequests() const { return m_screenItemsRequests.load(); }

 private:
  std::atomic<int> m_screenItemsRequests{0};
};
// The OPC UA client task as the task manager and the main frame see it. The OPC clients
// subsystem installs its class at start-up (SetOpcUaClientTaskFactory); without it the least
// form stands in.
class COpcUaClientTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
  // The open screens changed: only queues the request (any thread).
  virtual void RequestScreenItemsUpdate() = 0;
};

using OpcUaClientTaskFactory = std::unique_ptr<COpcUaClientTaskBase> (*)();
// Null puts the least form back.
void SetOpcUaClientTaskFactory(OpcUaClientTaskFactory factory);
std::unique_ptr<COpcUaClientTaskBase> MakeOpcUaClientTask();

class CLeastFormOpcUaClientTask final : public CScreenItemsClient<COpcUaClientTaskBase> {
 public:
  CLeastFormOpcUaClientTask();
};
class CLeastFormOpcClientTask final : public CScreenItemsClient<COPCClientTaskBase> {
 public:
  CLeastFormOpcClientTask();
};

// The OPC DA server task as the task manager sees it. The COM servers subsystem installs its
// class at start-up (SetOpcServerTaskFactory); without it the least form stands in.
class COPCServerTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using OpcServerTaskFactory = std::unique_ptr<COPCServerTaskBase> (*)();
// Null puts the least form back.
void SetOpcServerTaskFactory(OpcServerTaskFactory factory);
std::unique_ptr<COPCServerTaskBase> MakeOpcServerTask();

class CLeastFormOpcServerTask final : public CLeastForm<COPCServerTaskBase> {
 public:
  CLeastFormOpcServerTask();
};

// The database gateway task as the task manager sees it. The data sources subsystem installs
// its class at start-up (SetXdbTaskFactory); without it the least form stands in.
class CXdbTaskBase : public KTTaskExt {
 public:
  // The task's own start operation, called right after construction.
  virtual bool StartTask(bool ownThread) = 0;
};

using XdbTaskFactory = std::unique_ptr<CXdbTaskBase> (*)();
// Null puts the least form back.
void SetXdbTaskFactory(XdbTaskFactory factory);
std::unique_ptr<CXdbTaskBase> MakeXdbTask();

class CLeastFormXdbTask final : public CLeastForm<CXdbTaskBase> {
 public:
  CLeastFormXdbTask();
};

// Communication drivers: one task per configured driver, named after it.
inline constexpr std::uint32_t UM_DRV_SCREEN_CHANGED = 1041;

class CLeastFormDriverTask final : public CLeastForm<CDefaultDriverTask> {
 public:
  explicit CLeastFormDriverTask(std::u16string_view driverName);
  std::intptr_t SendDriverCommand(int slot, char16_t* text) override;
};

// The legacy driver task as the task manager and the main window see it. The drivers
// subsystem installs its class at start-up (SetLegacyDriverTaskFactory); without it the least
// form stands in. It takes a driver command as a force-write request: the caller hands over
// the texts and waits for the answer of that request alone; the task thread takes the request
// at the end of a cycle.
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
// Null puts the least form back.
void SetLegacyDriverTaskFactory(LegacyDriverTaskFactory factory);
std::unique_ptr<CLegacyDriverTaskBase> MakeLegacyDriverTask(std::u16string_view driverName,
                                                            const LoadedModule* module);

class CLeastFormLegacyDriverTask final : public CLeastForm<CLegacyDriverTaskBase> {
 public:
  CLeastFormLegacyDriverTask(std::u16string_view driverName, const LoadedModule* module = nullptr);
  void TaskMain() override;
};

// The loader of the OPC support libraries, which the OPC clients subsystem installs at
// start-up (SetOpcLibraryLoader). Without it there is nothing to load: InitOpcLibraries
// succeeds (logged) so that the OPC UA client task can start.
struct OpcLibraryLoader {
  bool (*init)() = nullptr;
  void (*exit)() = nullptr;
};
// An empty loader puts the least form back.
void SetOpcLibraryLoader(OpcLibraryLoader loader);
bool InitOpcLibraries();
void ExitOpcLibraries();

// The database gateway's keep-open call at the end of start-up, installed by the data
// sources (logged when none is).
using GatewayKeepOpenFn = void(std::int32_t keepOpen, std::int32_t resolveOnly);
void SetGatewayKeepOpen(GatewayKeepOpenFn* keepOpen);
void CallGatewayKeepOpen(std::int32_t keepOpen, std::int32_t resolveOnly);

}  // namespace zorvik
