/*
 * Routes alarm and event records to a plugged-in engine or, without one, to the running library's
 * queue and history, and passes acknowledgement requests to a handler. Engine and handler are each
 * copied under their own lock and called after it is released, so either can be replaced during a
 * call.
 */
#include "platform/corelib/alarm_event_engine.h"

#include <mutex>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::mutex g_engineLock;
std::shared_ptr<AlarmEventEngine> g_engine;

std::mutex g_ackLock;
AlarmAckHandler g_ackHandler;

// The returned copy keeps the engine alive until the caller is done, even if it is replaced
// meanwhile.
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
  // A switched-off event counts as handled, hence 1; 0 is left for no running library or a failed
  // save. A plugged-in engine gets the event without this check.
  if (EVIsEnabledEventLogger() == 0 || EVIsEnabledEventType(record.EventType) == 0) return 1;
  CoreLibrary* library = RunningCoreLibrary(u"EVGenerateEvent");
  return library != nullptr && library->History().SaveEvent(record) ? 1 : 0;
}

AlarmAckHandler SetAlarmAckHandler(AlarmAckHandler handler) {
  std::lock_guard guard(g_ackLock);
  g_ackHandler.swap(handler);
  return handler;
}

int ALAckAlarms(std::u16string_view keys, std::u16string_view types, std::u16string_view comment,
                std::u16string_view user, std::u16string_view station) {
  AlarmAckHandler handler;
  {
    std::lock_guard guard(g_ackLock);
    handler = g_ackHandler;
  }
  if (!handler) return 0;
  // A TAB inside a text would shift the columns of the request.
  std::u16string request;
  // An empty request cannot stand for "first": with empty keys the leading TAB would go missing
  // and the types would move into the keys column.
  bool first = true;
  for (const std::u16string_view text : {keys, types, comment, user, station}) {
    if (!first) request.push_back(u'\t');
    first = false;
    for (const char16_t ch : text) request.push_back(ch == u'\t' ? u' ' : ch);
  }
  return handler(request) != 0 ? 1 : 0;
}

}  // namespace zorvik
