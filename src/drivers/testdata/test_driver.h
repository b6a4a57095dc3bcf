// The driver libraries the host tests build: one source, compiled once per set of TD_* flags
// (each flag exports one family of entry points), with calls to steer and observe it.
#pragma once

#include <cstdint>

struct TestDriverConfig {
  std::int32_t loadStatus = 0;      // status stored by QDrvLoadCommunicationParameters(A)
  std::int32_t portOpenResult = 1;  // result of QDrvPortOpen(A)
  std::int32_t openResult = 1;      // result of QDrvOpen(A)
  bool throwInOpen = false;         // the open forms throw
  bool throwInRead = false;         // the read start throws
  bool hangInRead = false;          // the read starts block until TestDriverLetGo
  bool hangInWrite = false;         // the write item and group starts block until TestDriverLetGo
  bool callBackInWrite = false;     // the write item start reads item 0 of group 0 through the task's interface
  bool crashInRead = false;         // the read starts write through a null pointer
  bool hangInOpen = false;          // QDrvOpen blocks until TestDriverLetGo
  bool crashInOpen = false;         // QDrvOpen writes through a null pointer
  bool crashInClose = false;        // QDrvClose writes through a null pointer
};

// A driver loaded by a zorvik process takes its faults from the environment at load:
// ZORVIK_TEST_DRIVER_FAULT=crash-in-read, hang-in-read, hang-in-open, crash-in-open or
// crash-in-close (and "none" for none).
extern "C" {
void TestDriverConfigure(const TestDriverConfig* config);
// The entry points called so far, each followed by ';' (a write item start with its station and
// address: "QDrvWriteItemStart A/REG:1;", a call back with its answer: "ReadItemValue 1;");
// valid until the next call.
const char* TestDriverJournal();
void TestDriverClearJournal();
// Ends a hang of the read start.
void TestDriverLetGo();
}
