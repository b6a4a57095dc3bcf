/*
 * Frees an event record's text arrays, alone or together with the record.
 */
#include "platform/corelib/opc_alarm_events.h"

namespace zorvik {

void FreeOpcAlarmEventTexts(OpcAlarmEventRecord& event) {
  for (char16_t* OpcAlarmEventRecord::*text : kOpcAlarmEventTexts) {
    delete[] (event.*text);
    // Clearing makes a repeated call harmless, as delete[] ignores null.
    event.*text = nullptr;
  }
}

void ALFreeMemoryOPCAlarmEvent(OpcAlarmEventRecord** event) {
  if (event == nullptr || *event == nullptr) return;
  FreeOpcAlarmEventTexts(**event);
  delete *event;
  *event = nullptr;
}

}  // namespace zorvik
