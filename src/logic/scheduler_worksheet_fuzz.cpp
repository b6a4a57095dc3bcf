// A scheduler worksheet comes with a project made elsewhere: any file must be set up (times,
// dates, triggers and expressions read, events armed), run for a few cycles and torn down, or
// be refused with a log line, never harm.
#include <chrono>

#include "testing/fuzz_project.h"
#include "logic/scheduler_task.h"
#include "platform/win/clock.h"
#include "testing/fuzz_support.h"

namespace {

// The project with a clock moved by hand: past the counter's wrap and past midnight.
struct SchedulerProject {
  zorvik::fuzz::ScratchProject project{"sched",
                                     "[Options]\r\nCorvaneVersion=1\r\n[Calendar]\r\nExecuteTimePast=TRUE\r\n",
                                     "Count Integer\r\nTrigger Integer\r\nLabel String\r\nLevels Real[4]\r\n"};
  zorvik::ManualClock clock{0xFFFFF000u, std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50))};
  zorvik::ScopedClock installed{clock};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static SchedulerProject scheduler;
  zorvik::fuzz::WriteFile(scheduler.project.config() / "sched001.sch", zorvik::fuzz::Bytes(data, size));
  zorvik::CSchedulerTask task;
  if (!task.StartTask(false)) return 0;
  zorvik::TagAddressKey trigger;
  zorvik::DBGetVar(trigger, u"Trigger");
  for (int cycle = 0; cycle < 4; ++cycle) {
    zorvik::CVWriteInt(trigger, cycle, -1);
    scheduler.clock.Advance(40000000);
    task.TaskMain();
  }
  task.Finish();
  return 0;
}
