// An ".opc" worksheet comes with a project made elsewhere: any file must become a group (or be
// refused with a log line), its rows items, and a cycle must run over it without harm.
#include "opc/da/opc_client_task.h"
#include "platform/com/com_runtime.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

struct OpcProject : zorvik::fuzz::ScratchProject {
  OpcProject()
      : ScratchProject("opc", "[Options]\r\nCorvaneVersion=1\r\n[OPC]\r\nTimePolling=1\r\nTimeRetryConnect=1\r\n",
                       "Value1 Integer\r\nValue2 Real\r\nNode String\r\nStatus Integer\r\n") {
    zorvik::RegisterOle32Module();
    zorvik::LoadOle32Functions();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const OpcProject project;
  zorvik::fuzz::WriteFile(project.config() / "OpcCl001.opc", zorvik::fuzz::Bytes(data, size));
  zorvik::COPCClientTask task;
  if (task.StartTask(false)) {
    if (task.OnThreadStart()) {
      task.TaskMain();
      task.OnThreadEnd();
    }
    task.Finish();
  }
  return 0;
}
