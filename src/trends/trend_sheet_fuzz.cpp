// Trend worksheets come from projects made elsewhere: any file must load to a group of the
// marked tags (with labels from its rows or none), never to harm.
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"
#include "trends/trend_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static zorvik::fuzz::ScratchProject project(
      "trend-project-", "[Options]\r\nCorvaneVersion=1\r\n[History]\r\nTrendUpdateTag=Reset\r\n",
      "Level Real[2] history.group=1 history.deadband=1\r\nTemp Real history.group=1\r\nTrigger Integer\r\n"
      "BatchNo Integer\r\nReset Integer\r\n");
  zorvik::fuzz::WriteFile(project.config() / "trend001.trd", zorvik::fuzz::Bytes(data, size));
  zorvik::CTrendTask task;
  if (task.StartTask(false)) task.Finish();
  return 0;
}
