/*
 * Driver library for tests whose exported entry points are chosen by TD_ macros, so that builds
 * with different sets can be made. Apart from QDrvGetHeaderAddress, each driver entry point notes
 * its call in a journal and then answers, throws, hangs or crashes as g_config says. A test in the
 * same process sets g_config with TestDriverConfigure, reads the journal with TestDriverJournal
 * and ends a hang with TestDriverLetGo. Another process is steered by environment variables, which
 * name one fault and a file for the opens and closes.
 */
#include "test_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "drivers/drv_interface.h"

#define TD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeps the lock and both texts in one object, so that one destructor can wait for the lock before
// either text goes. Members are destroyed in reverse order, the mutex last.
struct Journal {
  std::mutex lock;
  std::string text;
  std::string snapshot;
  // Taken before the texts go: a call that never returned wrote them under the lock, and the
  // process may exit with its thread still in the library.
  ~Journal() { std::lock_guard guard(lock); }
};
Journal g_journalState;
std::mutex& g_lock = g_journalState.lock;
std::string& g_journal = g_journalState.text;
std::string& g_snapshot = g_journalState.snapshot;
// Read once, when the library is loaded. It must stand before g_config, whose initializer uses it:
// objects of one source file are initialized in the order of their definitions.
const char* const g_fault = std::getenv("ZORVIK_TEST_DRIVER_FAULT");
// A name sets one flag at most; an unset variable or an unknown name sets none of these five.
TestDriverConfig FromEnvironment() {
  TestDriverConfig config;
  const std::string_view named = g_fault != nullptr ? g_fault : "";
  config.crashInRead = named == "crash-in-read";
  config.hangInRead = named == "hang-in-read";
  config.hangInOpen = named == "hang-in-open";
  config.crashInOpen = named == "crash-in-open";
  config.crashInClose = named == "crash-in-close";
  return config;
}

TestDriverConfig g_config = FromEnvironment();
std::atomic<bool> g_letGo{false};

// In a zorvik process (a fault from the environment) the library behaves as drivers written
// elsewhere do: a second open of an instance that is open, or its static objects destroyed
// while a call is still inside, aborts the process. Every open and close of an instance is
// appended to the file ZORVIK_TEST_DRIVER_JOURNAL names, with the instance's address.
std::atomic<int> g_callsInside{0};
// Its address also tells instances apart in the journal file, since each loaded copy of the
// library has its own.
std::atomic<bool> g_open{false};

void JournalLine(const char* what) {
  const char* path = std::getenv("ZORVIK_TEST_DRIVER_JOURNAL");
  if (path == nullptr) return;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%p %s\n", static_cast<const void*>(&g_open), what);
  // Append mode and one direct write put the line at the end of the file even when several
  // processes use it, and nothing waits in a buffer that an abort or a crash just after would
  // lose.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) static_cast<void>(::write(fd, line, static_cast<std::size_t>(n)));
  ::close(fd);
}

// Its destructor runs when the library's static objects go. It is defined after the journal and
// the counter, so it is destroyed before the journal is.
struct ExitGuard {
  ~ExitGuard() {
    if (g_fault != nullptr && g_callsInside.load() > 0) {
      JournalLine("static objects destroyed under a call");
      std::abort();
    }
  }
} g_exitGuard;

// Counts a call for as long as it runs, and takes it off again when the call leaves by an
// exception.
struct Inside {
  Inside() { ++g_callsInside; }
  ~Inside() { --g_callsInside; }
};

// Holds the calling thread until TestDriverLetGo. Where nobody calls that, the thread stays here
// until the process ends.
void Hang() {
  while (!g_letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A real crash, not a sanitizer's report of one.
[[maybe_unused]] __attribute__((no_sanitize("undefined", "address"))) void Crash() {
  // The pointer itself is volatile, so the compiler must read it and cannot work out beforehand
  // that the write goes to null.
  std::int32_t* volatile nowhere = nullptr;
  *nowhere = 1;
}

[[maybe_unused]] void OpenFaults() {
  // exchange sets the flag and gives the old value in one step, so of two opens at the same time
  // one sees true. Without a fault from the environment the flag is not touched, and repeated
  // opens are accepted.
  if (g_fault != nullptr && g_open.exchange(true)) {
    JournalLine("second open");
    std::abort();
  }
  // Written before the crash or the hang, so that the file shows the open even if it does not
  // return.
  JournalLine("open");
  if (g_config.crashInOpen) Crash();
  if (g_config.hangInOpen) Hang();
}
[[maybe_unused]] std::atomic<IDriverTaskInterface*> g_taskInterface{nullptr};

// The lock is let go on return, before any fault acts, so a test can still read the journal while
// the call hangs.
void Note(const char* name) {
  std::lock_guard guard(g_lock);
  g_journal += name;
  g_journal += ';';
}

// The faults of every read start but the throw.
[[maybe_unused]] void ReadFaults() {
  if (g_config.crashInRead) Crash();
  if (g_config.hangInRead) {
    // Tells a watching process that the thread is now inside the call.
    JournalLine("hangs in a read");
    Hang();
  }
}

// Copies the ending zero too: "H" is 2 units, 4 bytes. The size of the target is not known here,
// so it must have the room.
[[maybe_unused]] void WriteInfo(char16_t* info, const char16_t* text) {
  std::memcpy(info, text, (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
}

}  // namespace

// Entry points read g_config without the lock, so this must be called while none is running.
// Setting g_letGo back makes the next hang hold again.
TD_EXPORT void TestDriverConfigure(const TestDriverConfig* config) {
  std::lock_guard guard(g_lock);
  g_config = *config;
  g_letGo = false;
}
TD_EXPORT const char* TestDriverJournal() {
  std::lock_guard guard(g_lock);
  // The caller gets a copy, which later notes do not change; the pointer is good until the next
  // call of this function.
  g_snapshot = g_journal;
  return g_snapshot.c_str();
}
TD_EXPORT void TestDriverClearJournal() {
  std::lock_guard guard(g_lock);
  g_journal.clear();
}
// Frees all waiting calls, and later ones run through without waiting until the next
// TestDriverConfigure.
TD_EXPORT void TestDriverLetGo() { g_letGo = true; }

#ifdef TD_LOADPARAMS
TD_EXPORT std::int32_t QDrvLoadCommunicationParameters(const char16_t*, std::int32_t* status) {
  Note("QDrvLoadCommunicationParameters");
  *status = g_config.loadStatus;
  return 1;
}
#endif
#ifdef TD_PORTOPEN
TD_EXPORT std::int32_t QDrvPortOpen(DrvCommParameters* parameters, char16_t* info, std::int32_t* status, QDrvWindow) {
  Note("QDrvPortOpen");
  // Comes before the info text and the status are written, so a throw leaves both as the caller
  // had them. Otherwise the status shows whether the parameters arrived: 0 for a baud rate of
  // 9600, 77 for any other.
  if (g_config.throwInOpen) throw std::runtime_error("the port is on fire");
  WriteInfo(info, u"Test driver (port)");
  *status = parameters->BaudRate == 9600 ? 0 : 77;
  return g_config.portOpenResult;
}
#endif
#ifdef TD_OPEN
TD_EXPORT std::int32_t QDrvOpen(QDrvWindow, DrvCommParameters*, char16_t* info, std::int32_t*) {
  // Stands before the faults, so that a call hanging in the open is counted when the process
  // exits.
  const Inside inside;
  Note("QDrvOpen");
  OpenFaults();
  if (g_config.throwInOpen) throw std::runtime_error("the driver is on fire");
  WriteInfo(info, u"Test driver");
  return g_config.openResult;
}
#endif
#ifdef TD_OPENA
TD_EXPORT std::int32_t QDrvPortOpenA(DrvCommParameters*, char* info, std::int32_t*, QDrvWindow) {
  Note("QDrvPortOpenA");
  // The byte E9 lies outside ASCII, so the text comes out right only if the caller converts it by
  // the right code page. The space after it also ends the hex escape.
  std::strcpy(info, "Test driver \xE9 (A)");
  return g_config.portOpenResult;
}
TD_EXPORT std::int32_t QDrvOpenA(QDrvWindow, DrvCommParameters*, char* info, std::int32_t*) {
  Note("QDrvOpenA");
  std::strcpy(info, "Test driver (OpenA)");
  return g_config.openResult;
}
#endif
#ifdef TD_CLOSE
TD_EXPORT void QDrvClose() {
  const Inside inside;
  Note("QDrvClose");
  // A crash here comes before the flag is cleared and the line written, so the file shows an open
  // without its close.
  if (g_config.crashInClose) Crash();
  g_open = false;
  JournalLine("close");
}
#endif
#ifdef TD_READSTART
TD_EXPORT void QDrvReadGroupStart(const char16_t*, const char16_t*, const char16_t* const*, std::int32_t,
                                  std::int32_t* status) {
  const Inside inside;
  Note("QDrvReadGroupStart");
  if (g_config.throwInRead) throw std::runtime_error("bad read");
  ReadFaults();
  *status = 0;
}
#endif
#ifdef TD_READSTARTEX2
TD_EXPORT void QDrvReadGroupStartEx2(std::int32_t, std::int32_t*) {
  const Inside inside;
  Note("QDrvReadGroupStartEx2");
  // Takes the same faults as the other read start, but has no throw and leaves the status alone.
  ReadFaults();
}
#endif
#ifdef TD_READFINISH
TD_EXPORT std::int32_t QDrvReadGroupFinish(LegacyDrvValue*, std::int32_t, std::int32_t*) {
  Note("QDrvReadGroupFinish");
  return 1;
}
#endif
#ifdef TD_WRITEITEMSTART
TD_EXPORT void QDrvWriteItemStart(const char16_t* station, const char16_t*, const char16_t* address, LegacyDrvValue*,
                                  std::int32_t*) {
  // Gives an entry such as "QDrvWriteItemStart S1/REG:3;". A null station or address leaves its
  // place empty.
  std::string entry = "QDrvWriteItemStart ";
  for (const char16_t* c = station; c && *c; ++c) entry += static_cast<char>(*c);
  entry += '/';
  for (const char16_t* c = address; c && *c; ++c) entry += static_cast<char>(*c);
  Note(entry.c_str());
  // Calls back into the task from within the write, and only if an interface was set before. No
  // lock is held at this point, so the task may call the library again; what it answers is noted
  // as "ReadItemValue" and the number.
  if (IDriverTaskInterface* task = g_taskInterface.load(); g_config.callBackInWrite && task) {
    CDrvValue value{};
    Note(("ReadItemValue " + std::to_string(task->table->ReadItemValue(task, 0, 0, &value))).c_str());
  }
  if (g_config.hangInWrite)
    while (!g_letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#endif
#ifdef TD_WRITEITEMFINISH
TD_EXPORT std::int32_t QDrvWriteItemFinish(std::int32_t*) {
  Note("QDrvWriteItemFinish");
  return 1;
}
#endif
#ifdef TD_WRITEGROUPSTARTEXT
TD_EXPORT void QDrvWriteGroupStartExt(const char16_t*, const char16_t*, const char16_t* const*, CDrvValue*,
                                      std::int32_t, std::int32_t*) {
  Note("QDrvWriteGroupStartExt");
  // Waits after the note, so a test can see in the journal that the write has begun before it lets
  // it go.
  if (g_config.hangInWrite)
    while (!g_letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#endif
#ifdef TD_WRITEGROUPFINISH
TD_EXPORT std::int32_t QDrvWriteGroupFinish(std::int32_t*) {
  Note("QDrvWriteGroupFinish");
  return 1;
}
#endif
#ifdef TD_ISCONNECTEDA
TD_EXPORT std::int32_t QDrvIsGroupConnectedA(const char*, const char*) {
  Note("QDrvIsGroupConnectedA");
  return 0;
}
#endif
#ifdef TD_INTERFACES
TD_EXPORT void QDrvSetDriverTaskInterface(IDriverTaskInterface* task) {
  Note("QDrvSetDriverTaskInterface");
  g_taskInterface = task;
}
TD_EXPORT void QDrvSetAlarmEventInterface(IAlarmEventInterface*) { Note("QDrvSetAlarmEventInterface"); }
#endif

#ifdef TD_BLOCKS
// Any two addresses of one station share a request, under the header "H"; the item address
// inside it is "i:" and the address. Groups are noted with their numbers.
TD_EXPORT std::int32_t QDrvGetHeaderAddress(const char16_t* stationA, const char16_t*, const char16_t* stationB,
                                            const char16_t* addressB, char16_t* headerOut, char16_t* itemAddressOut) {
  // Stations are compared exactly, letter case included. For different ones both outputs stay
  // untouched.
  if (std::u16string(stationA) != std::u16string(stationB)) return 0;
  WriteInfo(headerOut, u"H");
  WriteInfo(itemAddressOut, (u"i:" + std::u16string(addressB)).c_str());
  return 1;
}
TD_EXPORT std::int32_t QDrvAddGroup(std::int32_t group, const char16_t*, const char16_t*, const char16_t* const*,
                                    std::int32_t count) {
  // Group 7 with three addresses gives "QDrvAddGroup 7:3;".
  Note(("QDrvAddGroup " + std::to_string(group) + ":" + std::to_string(count)).c_str());
  return 1;
}
TD_EXPORT void QDrvRemoveGroup(std::int32_t group) { Note(("QDrvRemoveGroup " + std::to_string(group)).c_str()); }
#endif

#ifdef TD_EXECUTEMESSAGE
TD_EXPORT std::intptr_t QDrvExecuteMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // The message and both parameters are written as decimal numbers, so 1100, 2 and -3 give
  // "QDrvExecuteMessage 1100 2 -3;".
  Note(("QDrvExecuteMessage " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam))
           .c_str());
  return 1;
}
#endif
