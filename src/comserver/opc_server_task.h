// The OPC server task "OPCSERVER": it owns the thread on which every COM call of an OPC
// client is served. Its thread enters a single-threaded apartment of the COM layer, writes the
// server's registration, registers the class factory, and in each cycle takes the task's
// queued messages and dispatches the apartment's calls (window messages of the thread): one
// call per message taken, plus one. A call posted to the thread ends its sleep, and while more
// wait the next cycle starts at once: a client never waits a Period for its call.
//
// There is no COM between processes here: only clients of this process (another apartment,
// such as the OPC DA client task) create the server, by ProgID "Vantor.Scada.OPC" or CLSID.
// After the thread ends, the objects of its apartment answer RPC_E_DISCONNECTED.
//
// Thread-start failures (apartment, class factory, registration) are logged as message boxes
// and make the start fail; a failed thread runs no cycle.
#pragma once

#include <atomic>
#include <cstdint>

#include "comserver/server_class_factory.h"
#include "core/task_factories.h"
#include "platform/com/com_interface.h"
#include "platform/com/ole32_functions.h"

namespace zorvik {

// The class object registered for the server's CLSID: each CreateInstance makes a server object.
class COPCServerClassFactory final : public ServerClassFactory {
 public:
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(int lock) override;
};

class COPCServerTask final : public COPCServerTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"OPCSERVER";
  static constexpr int kTraceCategory = 9;
  static constexpr std::uint32_t kDefaultQuarantineMs = 120000;

  // `ole32`: the entry points the thread calls (the process's table unless a test gives one).
  explicit COPCServerTask(const Ole32Functions& ole32 = Ole32());
  ~COPCServerTask() override;

  bool StartTask(bool createThread) override;
  void Finish() override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;

  std::uint32_t QuarantineTime() const { return m_quarantineTime; }

 private:
  const Ole32Functions& m_ole32;
  std::uint32_t m_quarantineTime = 0;
  bool m_busy = false;
  bool m_apartmentEntered = false;
};

// Makes the task manager create this task for "OPCSERVER".
void InstallOpcServerTask();

}  // namespace zorvik
