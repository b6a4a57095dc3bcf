// What the process keeps of its OPC DA server beside the task: the start time that GetStatus
// reports, the class factory and its registration, the counts of server objects and locks,
// the task's Period that new groups take as their rate, and the settings of the data paths. Written by the OPC server task
// and its factory on the task's thread; read there and by tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/file_time.h"

namespace zorvik {

class COPCServerClassFactory;

struct OpcServerFields {
  std::atomic<std::uint64_t> startTime{0};  // FILETIME ticks (UTC) of the task thread's start
  std::uint32_t cookie = 0;                 // of the class registration
  COPCServerClassFactory* factory = nullptr;
  bool registered = false;
  std::atomic<int> serverObjectCount{0};
  std::atomic<int> serverLockCount{0};
  std::atomic<int> period{200};  // ms; the OPC server task's [Period] OPCServer
  std::atomic<int> taskId{-1};   // the task's core-library id, the target of the items' messages
  // [OPC] QuarantineTime: after a failed data-change callback a server object sends none for
  // this long (ms).
  std::atomic<std::uint32_t> quarantineTime{120000};
  // [OPC] CallbackTimeout: the longest wait (ms) for a call into a client's sink.
  std::atomic<std::uint32_t> callbackTimeout{10000};
  // [OPC] MaxPendingRequests: the most asynchronous requests one group holds at a time.
  std::atomic<std::uint32_t> maxPendingRequests{1000};
};

inline OpcServerFields& OpcServer() {
  static OpcServerFields fields;
  return fields;
}

}  // namespace zorvik
