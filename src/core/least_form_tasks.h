// The tasks of the subsystems that are not built yet, each under its real class name and task
// name, in its least form: it registers with the core library, runs its cycle (its queued
// messages get the default handling), finishes in order, and says once in the run-time log
// that its subsystem is not built yet. No worksheet is read: only the subsystem can
// interpret its sheets. Each later subsystem replaces its classes here by the real tasks.
#pragma once

#include <string_view>

#include "core/task_base.h"

namespace zorvik {

// The common least form. `subsystem` names what is missing in the log line.
class CLeastFormTask : public KTTaskExt {
 public:
  CLeastFormTask(std::u16string_view taskName, std::u16string_view subsystem);

  // The class's own start operation: with a thread of its own (1) the task registers on that
  // thread, else (0) at once on the calling thread. Nonzero when started.
  virtual bool StartTask(bool ownThread);
  void Finish() override;
  bool LoadSheets() override { return true; }
  bool OnThreadStart() override;

 protected:
  void TraceNotBuilt() const;

 private:
  std::u16string_view m_subsystem;
};

// Logic tasks.
class CRecipeTask final : public CLeastFormTask {
 public:
  CRecipeTask();
};
class CReportTask final : public CLeastFormTask {
 public:
  CReportTask();
};
class CSchedulerTask final : public CLeastFormTask {
 public:
  CSchedulerTask();
};
class CMathTask final : public CLeastFormTask {
 public:
  CMathTask();
};
class CScriptTask final : public CLeastFormTask {
 public:
  CScriptTask();
};

// Alarms and trend history. The alarm task is started with the base Start (thread and window).
class CAlarmTask final : public CLeastFormTask {
 public:
  CAlarmTask();
};
class CTrendTask final : public CLeastFormTask {
 public:
  CTrendTask();
};

// TCP server and client. The server would ask for the viewer once it listens; its least form
// never listens, so the viewer is not asked for (logged at start).
class CTCPServerTask final : public CLeastFormTask {
 public:
  CTCPServerTask();
  bool StartTask(bool ownThread) override;
};
class CTCPClientTask final : public CLeastFormTask {
 public:
  CTCPClientTask();
};

// OPC clients and server, database gateway.
class COpcUaClientTask final : public CLeastFormTask {
 public:
  COpcUaClientTask();
};
class COPCClientTask final : public CLeastFormTask {
 public:
  COPCClientTask();
};
class COPCServerTask final : public CLeastFormTask {
 public:
  COPCServerTask();
};
class CXdbTask final : public CLeastFormTask {
 public:
  CXdbTask();
};

// Communication drivers: one task per configured driver, named after it.
class CDriverTask final : public CLeastFormTask {
 public:
  explicit CDriverTask(std::u16string_view driverName);
};
class CLegacyDriverTask final : public CLeastFormTask {
 public:
  explicit CLegacyDriverTask(std::u16string_view driverName);
};

// The OPC support libraries: their stand-ins are not built yet, so there is nothing to load;
// the least form succeeds (logged) so that the OPC UA client task can start.
bool InitOpcLibraries();
void ExitOpcLibraries();

// The database gateway's keep-open call at the end of start-up (logged: not built yet).
void KeepGatewayOpen(int keepOpen, int bindOnly);

}  // namespace zorvik
