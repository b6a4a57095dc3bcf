// Alarm watchers: a client that cannot hold the alarm list's lock registers a watcher and takes
// copies of the alarms added to the list since, one by one.
//
// Contract:
// - ALWatcherRegister gives a new handle (from 1) in `handle` and 1; a watcher of group g > 0
//   sees only that group's alarms, 0 every group. Its queue holds `capacity` records (clamped
//   to 1..kMaxWatcherQueue): a record that does not fit is dropped, counted, and the first
//   drop of a burst writes one log line. At most kMaxAlarmWatchers live at once (0 beyond).
// - Every record ALAddAlarmItem adds is copied into each matching watcher's queue after the
//   list's lock is released, so a slow watcher never holds up the list.
// - ALWatcherUnregister: 1 when the handle named a watcher, which is gone with its queue.
// - ALWatcherDequeueAlarm: 1 and the oldest record into `record`; 0 when none waits or the
//   handle names no watcher.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/records/alarm_event_records.h"

namespace zorvik {

inline constexpr int kMaxAlarmWatchers = 256;
inline constexpr int kMaxWatcherQueue = 4096;

int ALWatcherRegister(std::int32_t& handle, int group, int capacity);
int ALWatcherUnregister(std::int32_t handle);
int ALWatcherDequeueAlarm(std::int32_t handle, CAlarmRecord& record);
// The list's side: a record was added.
void NotifyAlarmWatchers(const CAlarmRecord& record);

}  // namespace zorvik
