// What the process keeps of its OPC DA server beside the task: the start time that GetStatus
// reports, the class factory and its registration, the counts of server objects and locks,
// and the task's Period that new groups take as their rate. Written by the OPC server task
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
};

inline OpcServerFields& OpcServer() {
  static OpcServerFields fields;
  return fields;
}

}  // namespace zorvik
