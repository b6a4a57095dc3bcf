#include "platform/corelib/alarm_event_engine.h"

#include <mutex>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::mutex g_engineLock;
std::shared_ptr<AlarmEventEngine> g_engine;

std::shared_ptr<AlarmEventEngine> Engine() {
  std::lock_guard guard(g_engineLock);
  return g_engine;
}

}  // namespace

std::shared_ptr<AlarmEventEngine> SetAlarmEventEngine(std::shared_ptr<AlarmEventEngine> engine) {
  std::lock_guard guard(g_engineLock);
  g_engine.swap(engine);
  return engine;
}

int ALEnqueueExternalAlarm(const CAlarmRecord& record) {
  if (const auto engine = Engine()) {
    engine->EnqueueExternalAlarm(record);
    return 1;
  }
  CoreLibrary* library = RunningCoreLibrary(u"ALEnqueueExternalAlarm");
  return library != nullptr && library->Alarms().External().Push(record) ? 1 : 0;
}

int EVGenerateEvent(const CEventRecord& record) {
  if (const auto engine = Engine()) {
    engine->GenerateEvent(record);
    return 1;
  }
  std::u16string line = u"Event:";
  for (const auto text : kEventRecordTexts) {
    if ((record.*text).GetLength() == 0) continue;
    line += u' ';
    line += (record.*text).view();
  }
  CVTrace(line);
  return 1;
}

}  // namespace zorvik
