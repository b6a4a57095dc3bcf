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
  if (EVIsEnabledEventLogger() == 0 || EVIsEnabledEventType(record.EventType) == 0) return 1;
  CoreLibrary* library = RunningCoreLibrary(u"EVGenerateEvent");
  return library != nullptr && library->History().SaveEvent(record) ? 1 : 0;
}

}  // namespace zorvik
