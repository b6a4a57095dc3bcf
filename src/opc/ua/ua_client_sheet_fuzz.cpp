// A ".ua" worksheet comes with a project made elsewhere: any file must become a group (or be
// refused with a log line), its fields settings with their fallbacks, its rows items whose
// texts expand and whose values scale, and the group must start and stop without harm.
#include "opc/ua/ua_client_task.h"
#include "opc/ua/ua_test_library.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

struct UaProject : zorvik::fuzz::ScratchProject {
  UaProject()
      : ScratchProject("ua", "[Options]\r\nCorvaneVersion=1\r\n",
                       "Value1 Integer\r\nValue2 Real\r\nFlag Boolean\r\nText String\r\nArr Integer[3]\r\n") {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik;
  using namespace zorvik::opcua;
  fuzz::SilenceLog();
  static const UaProject project;
  fuzz::WriteFile(project.config() / "UaCl001.ua", fuzz::Bytes(data, size));
  testing::TestUaLibrary library;
  std::unique_ptr<LoadedModule> module = library.Module();
  UaLibraryBinding binding([&] { return module.get(); });
  COpcUaClientTask task(binding);
  if (task.StartTask(false)) {
    if (task.OnThreadStart()) {
      for (int row = 0; row < task.GetItemCount(0); ++row) {
        task.EvaluateGroupText(0, kUaNodeColumn, row);
        task.EvaluateGroupText(0, kUaNameColumn, row);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_R8;
        value.dblVal = 12.5;
        task.ApplyItemScaling(&value, 0, row, row % 2 == 0);
        VariantClear(&value);
      }
      task.TaskMain();
      task.OnThreadEnd();
    }
    task.Finish();
  }
  return 0;
}
