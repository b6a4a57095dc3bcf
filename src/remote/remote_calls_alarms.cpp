// Ids 900, 1100-1106 and 1300: the byte transform of the security library, the active-alarm
// list, acknowledgements and the connection's alarm watchers, and the byte echo.
#include <algorithm>

#include "platform/records/alarm_record_image.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_watchers.h"
#include "platform/corelib/corelib_log.h"
#include "platform/security/remote_calls.h"
#include "remote/remote_call_blocks.h"
#include "remote/remote_call_families.h"
#include "remote/remote_call_session.h"
#include "remote/remote_records.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace remote_args;

// Answers the remote calls about alarms. Handlers take their arguments by index from the
// RemoteCallContext, call the core or security library, and put outputs and result back into the
// same context. AlarmFamilyRows binds each id to an access level, an argument layout and a
// handler, so the indexes in a handler must match the order in its row. Watcher handles are shared
// state kept in the connection's session: RegisterWatcher adds them, and OwnWatcher must accept a
// handle before UnregisterWatcher or DequeueAlarm uses it.
void Transform(RemoteCallContext& call) {
  CByteBuffer input;
  input.Write(call.Bytes(0), call.Size(0));
  CByteBuffer output;
  const int result = VcoreTransform(input, output, call.Int(2));
  if (result != 0) call.SetBlockOut(1, {output.GetData(), output.GetLength()});
  call.SetResult32(result);
}

void AlarmCount(RemoteCallContext& call) { call.SetResult32(ALGetListAlarmSize()); }

// A copy taken under the list's lock: the alarm task may remove the item at any time.
void AlarmItem(RemoteCallContext& call) {
  CAlarmRecord alarm;
  if (ALGetAlarmItemSafe(call.Int(0), alarm) == 0) {
    // No such item: the block goes back with size 0 beside result 0.
    call.SetSize(1, 0);
    call.SetResult32(0);
    return;
  }
  CByteBuffer record;
  WriteAlarmItemRecord(&alarm, record);
  call.SetBlockOut(1, {record.GetData(), record.GetLength()});
  call.SetResult32(1);
}

void TypeName(RemoteCallContext& call) {
  ALGetTypeName(call.Int(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
}

void AckAlarms(RemoteCallContext& call) {
  call.SetResult32(ALAckAlarms(call.Text(0), call.Text(1), call.Text(2), call.Text(3), call.Text(4)));
}

// Argument 0 is output only here: the handle sent by the client is not read.
void RegisterWatcher(RemoteCallContext& call) {
  RemoteCallSession* session = call.Caller().session;
  std::int32_t handle = 0;
  int result = 0;
  if (session == nullptr) {
    RefuseCall(call, u"the connection keeps no watchers");
  } else if (ALWatcherRegister(handle, call.Int(1), call.Int(2)) != 0) {
    result = session->AddWatcher(handle) ? 1 : 0;
  }
  // The handle goes out only together with result 1. After a refusal or failure argument 0 is
  // overwritten with 0.
  call.SetPassInt(0, result != 0 ? handle : 0);
  call.SetResult32(result);
}

// Makes the refusal itself, so a caller only has to skip the library call and leave its result at
// 0.
bool OwnWatcher(RemoteCallContext& call, std::int32_t handle) {
  RemoteCallSession* session = call.Caller().session;
  if (session != nullptr && session->OwnsWatcher(handle)) return true;
  RefuseCall(call, FormatWide(u"watcher %d is not one the connection registered", handle));
  return false;
}

void UnregisterWatcher(RemoteCallContext& call) {
  const std::int32_t handle = call.PassInt(0);
  int result = 0;
  if (OwnWatcher(call, handle)) {
    // The session cannot be null here, because OwnWatcher returns false without one.
    call.Caller().session->RemoveWatcher(handle);
    result = ALWatcherUnregister(handle);
  }
  call.SetResult32(result);
}

// The image comes from the record codec: texts inline, never an address of this process.
void DequeueAlarm(RemoteCallContext& call) {
  const std::int32_t handle = call.PassInt(0);
  CAlarmRecord alarm;
  int result = 0;
  if (OwnWatcher(call, handle)) result = ALWatcherDequeueAlarm(handle, alarm);
  // Runs after a refusal too: the fixed-size argument then holds the image of a default record,
  // and result 0 tells the client to ignore it.
  EncodeAlarmRecordImage(alarm, std::span<std::uint8_t, kAlarmRecordImageSize>(call.Bytes(1), kAlarmRecordImageSize));
  call.SetResult32(result);
}

void EchoBytes(RemoteCallContext& call) {
  // A negative count becomes 0. Cast directly, -1 would turn into a size of 4294967295.
  call.SetSize(7, static_cast<std::uint32_t>(std::max(call.Int(6), 0)));
  call.SetResult32(0);
}

}  // namespace

const std::vector<RemoteCallRow>& AlarmFamilyRows() {
  constexpr auto R = RemoteAccess::Read;
  constexpr auto W = RemoteAccess::Write;
  constexpr auto C = RemoteAccess::Control;
  static const std::vector<RemoteCallRow> rows = {
      {900, C, {Pass(0), kBlockOut, kInt}, Transform},
      {1100, R, {}, AlarmCount},
      {1101, R, {kInt, kBlockOut}, AlarmItem},
      {1102, R, {kInt, TextOutCount(2, false), kInt}, TypeName},
      {1103, W, {kText, kText, kText, kText, kText}, AckAlarms},
      {1104, R, {kPassInt, kInt, kInt}, RegisterWatcher},
      {1105, R, {kPassInt}, UnregisterWatcher},
      {1106, R, {kPassInt, Pass(kAlarmRecordImageSize)}, DequeueAlarm},
      {1300, R, {kUnused, kUnused, kUnused, kUnused, kUnused, kUnused, kInt, kUnused}, EchoBytes},
  };
  return rows;
}

}  // namespace zorvik
