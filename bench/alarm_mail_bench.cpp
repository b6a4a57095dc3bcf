// Alarm e-mail queueing: a burst of 50,000 events into one group (limit 32000, separate
// messages off) whose subject names one of 20,000 areas, next to its floor: the same events
// appended to a plain std::vector. Both loops write the area tag that the subject expands, so
// the ratio is the queue's own cost (goal: within 10x). The queue is checked afterwards,
// untimed: 20,000 messages holding 50,000 lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "bench_project.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kEvents = 50000;
constexpr int kAreas = 20000;

struct MailProject {
  MailProject() : project(u"Tank Real \"\" alarm.hihi=100 alarm.hihi.group=1 alarm.hihi.message=Overflow\r\n"
                          u"Area String\r\n") {
    std::filesystem::create_directories(project.root / "project" / "Config");
    std::ofstream(project.root / "project" / "Config" / "alarm001.alr")
        << "Bench\r\nalarm\r\n0\r\n0\r\nSTanks\r\nR0\r\nR0\r\nR1\r\n;\r\n";
    task.Start(false, false);
    task.GroupMail().resize(2);
    CAlarmGroupDef& definition = task.GroupMail()[1].Definition;
    definition.Enabled = 1;
    definition.Recipients = u"ops@plant.test";
    definition.SubjectMode = 1;
    definition.Subject = u"Alarms in {Area}";
    definition.MaximumMessages = u"32000";
    DBGetVar(area, u"Area");
    record.Flags.SetTypeBit(kAlarmHiHi);
    record.Group = 1;
    DBGetVar(record.Key, u"Tank");
    record.Message = u"Overflow";
    record.ActivationTime = FileTime{134'000'000'000'000'000};
    for (int i = 0; i < kAreas; ++i) areas.push_back(FormatWide(u"area %d", i));
  }
  ~MailProject() { task.Finish(); }

  bench::BenchProject project;
  CAlarmTask task;
  TagAddressKey area;
  CAlarmRecord record;
  std::vector<std::u16string> areas;
};

MailProject& Shared() {
  static MailProject project;
  return project;
}

void BM_QueueAlarmMail(benchmark::State& state) {
  MailProject& project = Shared();
  CAlarmGroupMail& mail = project.task.GroupMail()[1];
  for (auto _ : state) {
    state.PauseTiming();
    mail.ClearQueue();
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      CVWriteString(project.area, project.areas[static_cast<std::size_t>(i % kAreas)], -1);
      project.task.QueueAlarmMail(kAlarmActivation, project.record);
    }
  }
  std::size_t lines = 0;
  for (int i = 0; i < mail.Count; ++i)
    lines += 1 + static_cast<std::size_t>(std::count(mail.Queue[static_cast<std::size_t>(i)].Body.begin(),
                                                     mail.Queue[static_cast<std::size_t>(i)].Body.end(), u'\n'));
  if (mail.Count != kAreas || lines != kEvents) state.SkipWithError("the queue does not hold every event");
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_QueueAlarmMail)->Unit(benchmark::kMillisecond);

// The floor: the same events, each with its tag write, appended to a vector.
void BM_AppendToVectorFloor(benchmark::State& state) {
  MailProject& project = Shared();
  std::vector<CAlarmRecord> events;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    events.shrink_to_fit();
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      CVWriteString(project.area, project.areas[static_cast<std::size_t>(i % kAreas)], -1);
      events.push_back(project.record);
    }
    benchmark::DoNotOptimize(events.data());
  }
  if (events.size() != kEvents) state.SkipWithError("an event is missing");
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AppendToVectorFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
