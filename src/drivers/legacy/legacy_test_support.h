// For the legacy driver task's tests: a driver library made of this process's own functions
// (a built-in module holding the families a test names), steered and observed through one
// journal, and a fixture that runs a task's set-up on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/driver_task_test_support.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "platform/win/module_loader.h"
#include "testing/eventually.h"
#include "util/wide_text.h"

namespace zorvik::test {

// What the built-in test driver answers, and what it was asked.
struct LegacyTestDriver {
  // Note and Count hold this around the journal, and Reset holds it for all fields. It is not
  // recursive, so code that holds it must not call Note or Count.
  std::mutex lock;
  // One entry per noted call, the function's name first and then any arguments, which is what lets
  // Count select by prefix.
  std::vector<std::string> journal;
  std::u16string info = u"Legacy test driver";
  std::int32_t loadStatus = 0;
  // The open result is what the function returns, while openStatus goes out through the status
  // pointer, so a test can set the two independently.
  std::int32_t openResult = 1;
  std::int32_t openStatus = 0;
  // Appended to every item address the driver gives (a driver giving longer texts).
  std::u16string itemSuffix;
  // Grows with each QDrvSetGroupHeaders call; only Reset empties it.
  std::vector<std::u16string> groupHeaders;
  // CompareAddress counts here and leaves no journal entry.
  int compareCalls = 0;
  // Reads: the start's statuses in turn (then 0), finishes that answer "busy" first, the
  // values a finish gives and its statuses in turn (then 0).
  std::vector<std::int32_t> readStartStatuses;
  int readBusy = 0;
  // Not used up by a finish: each one that is not busy gives the same values again until the test
  // changes them. Unsolicited reads take their values from here too.
  std::vector<LegacyDrvValue> readValues;
  std::vector<std::int32_t> readFinishStatuses;
  // Item and group writes: the start's statuses in turn (then 0); what was written.
  std::vector<std::int32_t> writeStartStatuses;
  // Item writes appear as "station/address=type:value", group writes as "group=value" and
  // unsolicited writes as "unsolicited address=type:value".
  std::vector<std::string> writes;
  // Item write finishes: "busy" first, then these statuses in turn (then 0); finishes that
  // throw before anything else.
  int writeBusy = 0;
  std::vector<std::int32_t> writeFinishStatuses;
  int writeFinishThrows = 0;
  // QDrvAddGroup's answer; unsolicited calls: their answer and status.
  std::int32_t addGroupResult = 1;
  // Shared by unsolicited reads and writes, as is the status below.
  std::int32_t unsolicitedResult = 1;
  std::int32_t unsolicitedStatus = 0;

  // Takes the first status off the script. With {5, 7} three calls give 5, 7 and 0, so a script
  // only needs to list the calls up to its last nonzero status.
  static std::int32_t Next(std::vector<std::int32_t>& statuses) {
    if (statuses.empty()) return 0;
    const std::int32_t status = statuses.front();
    statuses.erase(statuses.begin());
    return status;
  }

  void Note(const std::string& entry) {
    std::lock_guard guard(lock);
    journal.push_back(entry);
  }
  // Matches at the start of an entry only. The prefix "QDrvReadGroupStart" also counts
  // "QDrvReadGroupStartEx2 1" entries; a trailing space in the prefix keeps them apart.
  int Count(const std::string& prefix) {
    std::lock_guard guard(lock);
    return static_cast<int>(std::count_if(journal.begin(), journal.end(),
                                          [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  // The driver's entries are plain functions without a context argument, so they reach their
  // script through this one instance per process. Its state outlives a test, which is why the
  // fixture resets it.
  static LegacyTestDriver& Get() {
    static LegacyTestDriver driver;
    return driver;
  }
  // Repeats the initial values of the members. A new field needs a line here as well, or its value
  // leaks into the next test.
  void Reset() {
    std::lock_guard guard(lock);
    journal.clear();
    info = u"Legacy test driver";
    loadStatus = 0;
    openResult = 1;
    openStatus = 0;
    itemSuffix.clear();
    groupHeaders.clear();
    compareCalls = 0;
    readStartStatuses.clear();
    readBusy = 0;
    readValues.clear();
    readFinishStatuses.clear();
    writeStartStatuses.clear();
    writes.clear();
    writeBusy = 0;
    writeFinishStatuses.clear();
    writeFinishThrows = 0;
    addGroupResult = 1;
    unsolicitedResult = 1;
    unsolicitedStatus = 0;
  }
};

// A driver value record holding a number of the type.
template <typename Record>
Record DriverNumber(std::int32_t type, double number) {
  // Any type but real goes into the integer member, cut toward zero: 2.7 becomes 2. The record
  // starts zeroed, so the remaining fields are defined.
  Record value{};
  value.type = type;
  if (type == kDrvTypeReal)
    value.value.real = number;
  else
    value.value.integer = static_cast<std::int32_t>(number);
  return value;
}

namespace legacy_driver {
inline LegacyTestDriver& D() { return LegacyTestDriver::Get(); }
// Copies the terminating zero too, so the receiver needs room for size() + 1 characters. The
// length is not checked here.
inline void Put(char16_t* out, const std::u16string& text) {
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}
// The return value is fixed at 1; a test makes the loading fail through loadStatus.
inline std::int32_t LoadParams(const char16_t*, std::int32_t* status) {
  D().Note("QDrvLoadCommunicationParameters");
  *status = D().loadStatus;
  return 1;
}
// Same script as Open below, but with the parameters in another order. The journal entry tells
// which of the two ways of opening was taken.
inline std::int32_t PortOpen(DrvCommParameters*, char16_t* info, std::int32_t* status, QDrvWindow) {
  D().Note("QDrvPortOpen");
  Put(info, D().info);
  *status = D().openStatus;
  return D().openResult;
}
inline std::int32_t Open(QDrvWindow, DrvCommParameters*, char16_t* info, std::int32_t* status) {
  D().Note("QDrvOpen");
  Put(info, D().info);
  *status = D().openStatus;
  return D().openResult;
}
inline void Close() { D().Note("QDrvClose"); }
inline void SetGroupHeaders(const char16_t* const* headers, std::int32_t count) {
  D().Note("QDrvSetGroupHeaders");
  for (std::int32_t i = 0; i < count; ++i) D().groupHeaders.emplace_back(headers[i]);
}
// A null pointer gives an empty string. Each character is cut to one byte, so only ASCII text
// comes through unchanged.
inline std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != 0; ++text) narrow += static_cast<char>(*text);
  return narrow;
}
// Notes the station and just the first address of the group, as in "QDrvReadGroupStart A:i:REG:1".
// With a count of zero nothing follows the colon, and the address array is not touched.
inline void ReadStart(const char16_t* station, const char16_t*, const char16_t* const* addresses, std::int32_t count,
                      std::int32_t* status) {
  D().Note("QDrvReadGroupStart " + Narrow(station) + ":" + (count > 0 ? Narrow(addresses[0]) : std::string()));
  *status = LegacyTestDriver::Next(D().readStartStatuses);
}
inline void ReadStartEx(const char16_t*, const char16_t*, const char16_t* const*, std::int32_t, std::int32_t*,
                        std::int32_t) {}
// A busy answer returns 0 and leaves values and status untouched. With readBusy at 2, the first
// two calls return 0 and the third delivers the values and takes the next finish status.
inline std::int32_t ReadFinish(LegacyDrvValue* values, std::int32_t count, std::int32_t* status) {
  D().Note("QDrvReadGroupFinish");
  if (D().readBusy > 0) {
    --D().readBusy;
    return 0;
  }
  // Bounded by both sizes: with a count of 3 and two configured values, the third value stays as
  // the caller passed it.
  for (std::int32_t i = 0; i < count && static_cast<std::size_t>(i) < D().readValues.size(); ++i)
    values[i] = D().readValues[static_cast<std::size_t>(i)];
  *status = LegacyTestDriver::Next(D().readFinishStatuses);
  return 1;
}
inline std::int32_t ReadFinishExt(CDrvValue*, const char16_t* const*, std::int32_t, std::int32_t*) { return 1; }
// Reals come out with six decimals, so 1.5 reads "1.500000" in expected texts. Booleans and values
// without a type print their integer member.
inline std::string ValueText(const LegacyDrvValue& value) {
  switch (value.type) {
    case kDrvTypeReal: return std::to_string(value.value.real);
    case kDrvTypeString: return Narrow(value.value.text);
    default: return std::to_string(value.value.integer);
  }
}
// The value is recorded at the start of the write, so an entry in writes does not mean that the
// write finished or succeeded.
inline void WriteItemStart(const char16_t* station, const char16_t*, const char16_t* address, LegacyDrvValue* value,
                           std::int32_t* status) {
  D().Note("QDrvWriteItemStart");
  D().writes.push_back(Narrow(station) + "/" + Narrow(address) + "=" + std::to_string(value->type) + ":" +
                       ValueText(*value));
  *status = LegacyTestDriver::Next(D().writeStartStatuses);
}
inline void WriteItemStartExt(const char16_t*, const char16_t*, const char16_t*, CDrvValue*, std::int32_t*) {}
// The scripts apply in a fixed order: throws first, then busy answers, then statuses. A throwing
// or busy call uses up no finish status.
inline std::int32_t WriteItemFinish(std::int32_t* status) {
  D().Note("QDrvWriteItemFinish");
  if (D().writeFinishThrows > 0) {
    --D().writeFinishThrows;
    throw std::runtime_error("the test driver fails");
  }
  if (D().writeBusy > 0) {
    --D().writeBusy;
    return 0;
  }
  *status = LegacyTestDriver::Next(D().writeFinishStatuses);
  return 1;
}
// Adds one entry per value, without station or address; the start status comes from the same
// script as for item writes.
inline void WriteGroupStart(const char16_t*, const char16_t*, const char16_t* const*, LegacyDrvValue* values,
                            std::int32_t count, std::int32_t* status) {
  D().Note("QDrvWriteGroupStart");
  for (std::int32_t i = 0; i < count; ++i) D().writes.push_back("group=" + ValueText(values[i]));
  *status = LegacyTestDriver::Next(D().writeStartStatuses);
}
// Finishes at once and does not set the status, so a group write can only be made to fail through
// its start status.
inline std::int32_t WriteGroupFinish(std::int32_t*) {
  D().Note("QDrvWriteGroupFinish");
  return 1;
}
// "I..." integer, "R..." real, "S..." text, "B..." Boolean, "N..." no type.
inline std::int32_t GetType(const char16_t*, const char16_t* address) {
  // Only the first character counts, so an address such as "REG:1" is a real, and "X1" falls to
  // the default and is an integer.
  switch (address[0]) {
    case u'R': return kDrvTypeReal;
    case u'S': return kDrvTypeString;
    case u'B': return kDrvTypeBoolean;
    case u'N': return kDrvTypeNone;
    default: return kDrvTypeInteger;
  }
}
// Rows of one station share a request under the header "H<station>"; the item address is
// "i:" + the address (and the configured suffix).
inline std::int32_t GetHeaderAddress(const char16_t* stationA, const char16_t*, const char16_t* stationB,
                                     const char16_t* addressB, char16_t* header, char16_t* item) {
  // The header is made from the second station, the one of the row being asked about, so the rows
  // of station A give "HA".
  Put(header, u"H" + std::u16string(stationB));
  // The cut to 1025 characters includes the "i:" prefix. Put adds the terminator, so at most 1026
  // characters are written however long the suffix is.
  Put(item, (u"i:" + std::u16string(addressB) + D().itemSuffix).substr(0, 1025));
  // The answer depends on the stations alone: 1 when both are the same, whatever the addresses
  // are.
  return std::u16string(stationA) == std::u16string(stationB) ? 1 : 0;
}
inline std::int32_t CompareAddress(const char16_t*, const char16_t* addressA, const char16_t*,
                                   const char16_t* addressB) {
  // Compares addresses by character code and ignores the stations, so "REG:10" sorts before
  // "REG:2".
  ++D().compareCalls;
  return std::u16string(addressA).compare(addressB);
}
inline void RemoveGroup(std::int32_t group) { D().Note("QDrvRemoveGroup " + std::to_string(group)); }
// The entry holds the group number, the station, the first address and the count: two addresses in
// group 3 give "QDrvAddGroup 3 A:i:REG:1+2".
inline std::int32_t AddGroup(std::int32_t group, const char16_t* station, const char16_t*,
                             const char16_t* const* addresses, std::int32_t count) {
  D().Note("QDrvAddGroup " + std::to_string(group) + " " + Narrow(station) + ":" +
           (count > 0 ? Narrow(addresses[0]) : std::string()) + "+" + std::to_string(count));
  return D().addGroupResult;
}
// Takes its status from the same script as ReadStart, so a test sets readStartStatuses whichever
// way of starting a read is used.
inline void ReadStartEx2(std::int32_t group, std::int32_t* status) {
  D().Note("QDrvReadGroupStartEx2 " + std::to_string(group));
  *status = LegacyTestDriver::Next(D().readStartStatuses);
}
// Answers the message number plus one, so message 5 gives 6 and a test can see that the result
// came from the driver.
inline std::intptr_t ExecuteMessage(std::uint32_t message, std::uintptr_t, std::intptr_t) {
  D().Note("QDrvExecuteMessage " + std::to_string(message));
  return static_cast<std::intptr_t>(message) + 1;
}
// Keeps a null station apart from an empty one in the journal.
inline std::string StationText(const char16_t* station) { return station == nullptr ? "(none)" : Narrow(station); }
// Unsolicited reads give the configured read values; writes note what they were given.
inline std::int32_t UnsolicitedRead(std::intptr_t parameter, const char16_t* header, const char16_t* station,
                                    const char16_t* const*, LegacyDrvValue* values, std::int32_t count,
                                    std::int32_t* status) {
  // The entry reads "UnsolicitedRead parameter header/station+count", with "(none)" for a null
  // station.
  D().Note("UnsolicitedRead " + std::to_string(parameter) + " " + Narrow(header) + "/" + StationText(station) + "+" +
           std::to_string(count));
  for (std::int32_t i = 0; i < count && static_cast<std::size_t>(i) < D().readValues.size(); ++i)
    values[i] = D().readValues[static_cast<std::size_t>(i)];
  *status = D().unsolicitedStatus;
  return D().unsolicitedResult;
}
inline std::int32_t UnsolicitedWrite(std::intptr_t parameter, const char16_t* header, const char16_t* station,
                                     const char16_t* const* addresses, LegacyDrvValue* values, std::int32_t count,
                                     std::int32_t* status) {
  // The journal gets one entry per call, while writes gets one per value, with its address and
  // type.
  D().Note("UnsolicitedWrite " + std::to_string(parameter) + " " + Narrow(header) + "/" + StationText(station) +
           "+" + std::to_string(count));
  for (std::int32_t i = 0; i < count; ++i)
    D().writes.push_back("unsolicited " + Narrow(addresses[i]) + "=" + std::to_string(values[i].type) + ":" +
                         ValueText(values[i]));
  *status = D().unsolicitedStatus;
  return D().unsolicitedResult;
}
}  // namespace legacy_driver

// The entries of the test driver by name.
inline const ModuleEntries& AllLegacyTestEntries() {
  using namespace legacy_driver;
  // The casts drop the signatures, so the compiler cannot check them against the types the caller
  // uses. A changed entry type must be changed in the function above by hand.
  static const ModuleEntries entries = {
      {"QDrvLoadCommunicationParameters", reinterpret_cast<void*>(&LoadParams)},
      {"QDrvPortOpen", reinterpret_cast<void*>(&PortOpen)},
      {"QDrvOpen", reinterpret_cast<void*>(&Open)},
      {"QDrvClose", reinterpret_cast<void*>(&Close)},
      {"QDrvSetGroupHeaders", reinterpret_cast<void*>(&SetGroupHeaders)},
      {"QDrvReadGroupStart", reinterpret_cast<void*>(&ReadStart)},
      {"QDrvReadGroupStartEx", reinterpret_cast<void*>(&ReadStartEx)},
      {"QDrvReadGroupFinish", reinterpret_cast<void*>(&ReadFinish)},
      {"QDrvReadGroupFinishExt", reinterpret_cast<void*>(&ReadFinishExt)},
      {"QDrvWriteItemStart", reinterpret_cast<void*>(&WriteItemStart)},
      {"QDrvWriteItemStartExt", reinterpret_cast<void*>(&WriteItemStartExt)},
      {"QDrvWriteItemFinish", reinterpret_cast<void*>(&WriteItemFinish)},
      {"QDrvWriteGroupStart", reinterpret_cast<void*>(&WriteGroupStart)},
      {"QDrvWriteGroupFinish", reinterpret_cast<void*>(&WriteGroupFinish)},
      {"QDrvGetHeaderAddress", reinterpret_cast<void*>(&GetHeaderAddress)},
      {"QDrvGetType", reinterpret_cast<void*>(&GetType)},
      {"QDrvCompareAddress", reinterpret_cast<void*>(&CompareAddress)},
      {"QDrvRemoveGroup", reinterpret_cast<void*>(&RemoveGroup)},
      {"QDrvAddGroup", reinterpret_cast<void*>(&AddGroup)},
      {"QDrvReadGroupStartEx2", reinterpret_cast<void*>(&ReadStartEx2)},
      {"QDrvExecuteMessage", reinterpret_cast<void*>(&ExecuteMessage)},
      {"QDrvProcessUnsolicitedReadMessage", reinterpret_cast<void*>(&UnsolicitedRead)},
      {"QDrvProcessUnsolicitedWriteMessage", reinterpret_cast<void*>(&UnsolicitedWrite)},
  };
  return entries;
}

// Library always starts from these names; a test that needs one of them absent passes it in
// `without`.
inline const std::vector<std::string> kLegacyBasicEntries = {"QDrvOpen",           "QDrvClose",
                                                             "QDrvReadGroupStart", "QDrvReadGroupFinish",
                                                             "QDrvWriteItemStart", "QDrvWriteItemFinish"};

// Communication settings whose lines are all empty but the port, `retries` on line 19 and
// `kind` on line 22.
inline std::string Tfc(int retries = 0, int kind = 0) {
  std::string text = "COM1\r\n";
  for (int line = 2; line <= 37; ++line)
    text += (line == 19 ? std::to_string(retries) : line == 22 ? std::to_string(kind) : std::string()) + "\r\n";
  return text;
}

// A legacy worksheet header: read trigger, write trigger; Read Completed Done, Read Status
// Status, Write Completed R3, Write Status Count; write on tag change as given.
inline std::vector<std::string> LegacyHeader(const std::string& readTrigger, const std::string& writeOnChange = "1") {
  // Fourteen fields whose order matters. The bare "T" in fifth place is the write trigger without
  // a tag; LegacyHeader("R1") starts with "TR1".
  return {"T" + readTrigger, "V0", "TDone", "TStatus", "T", "V" + writeOnChange, "TR3", "TCount", "SA", "Shead",
          "I0", "I0", "F0", "F0"};
}

// Tests call Library first, then Make or SetUpHere, and drive the task's cycles themselves on the
// test thread.
class LegacyTaskTest : public DriverTaskTest {
 protected:
  // The Motor class comes before the base list and the Pump tag that uses it comes last.
  std::string TagList() const override {
    return "class Motor\r\nMotor.Speed Real\r\nMotor.On Boolean\r\n" + DriverTaskTest::TagList() + "Pump Motor\r\n";
  }
  void SetUp() override {
    DriverTaskTest::SetUp();
    // The driver instance is shared by the whole process, so scripts left by an earlier test are
    // dropped before this one sets its own.
    LegacyTestDriver::Get().Reset();
    InstallLegacyDriverTasks();
  }
  void TearDown() override {
    // The task ends before its module is unregistered and before the base fixture is taken down. A
    // test may have called End itself, and the pointer is null then.
    if (task_ != nullptr) End();
    UnregisterBuiltinModule(u"LEG.DLL");
    SetLegacyDriverTaskFactory(nullptr);
    DriverTaskTest::TearDown();
  }
  // The test driver "LEG" with the basic families and `more`.
  void Library(const std::vector<std::string>& more = {"QDrvGetHeaderAddress", "QDrvCompareAddress",
                                                      "QDrvSetGroupHeaders", "QDrvRemoveGroup"},
               const std::vector<std::string>& without = {}) {
    ModuleEntries entries;
    // emplace keeps an existing entry, so a name in both lists does no harm. A name the test
    // driver does not know makes at() throw.
    for (const auto& names : {kLegacyBasicEntries, more})
      for (const std::string& name : names) entries.emplace(name, AllLegacyTestEntries().at(name));
    // Removal comes last, so `without` also takes out basic entries.
    for (const std::string& name : without) entries.erase(name);
    RegisterBuiltinModule(u"LEG.DLL", entries);
    module_ = LoadModule(u"LEG.DLL");
    ASSERT_NE(module_, nullptr);
  }
  // A registered task (its set-up not run yet).
  CLegacyDriverTask& Make(std::u16string_view name = u"LEG") {
    // The task gets a raw pointer to the module, so Library must have run before and module_ must
    // stay in place while the task lives.
    task_ = std::make_unique<CLegacyDriverTask>(name, module_.get());
    EXPECT_TRUE(task_->StartTask(false));
    return *task_;
  }
  // The set-up on this thread, which plays the task thread.
  bool SetUpHere(std::u16string_view name = u"LEG") { return Make(name).OnThreadStart(); }
  // Needs a task. It runs the thread's end on the test thread and then Finish, before the object
  // is destroyed; the reset lets TearDown see that nothing is left to end.
  void End() {
    task_->OnThreadEnd();
    task_->Finish();
    task_.reset();
  }
  // Counts occurrences that do not overlap. The text must not be empty, because the search moves
  // on by its length.
  int CountInLog(const std::string& text) const {
    const std::string log = RunLog();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  // Empties the task's queue, so the messages returned here are no longer there for a later
  // TaskMain.
  std::vector<TaskMessage> TakeMessages() {
    std::vector<TaskMessage> messages;
    TaskMessage message;
    while (CVGetMessage(message, task_->GetTaskId()) != 0) messages.push_back(message);
    return messages;
  }
  void Sheet(int number, const std::vector<std::string>& header, const std::vector<std::string>& rows) {
    char name[16];
    // The number is padded to three digits: sheet 1 becomes "LEG001.drv".
    std::snprintf(name, sizeof name, "LEG%03d.drv", number);
    WriteFileText(config() / name, DriverSheet("LEG", header, rows));
  }
  void SheetData(const std::string& text) { WriteFileText(config() / "LEG.QXM", text); }
  void Post(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam) {
    TaskMessage message;
    CVMakeMessage(message, task_->GetTaskId(), id, wParam, lParam, 999, 0);
    CVGenerateMessage(message, -1);
  }
  // Cycles until the task is idle with nothing queued.
  void Settle() {
    // An idle state alone is not enough: a message may still be queued or a failed read or write
    // may be waiting for its retry. Each poll runs one cycle, so the condition is checked on fresh
    // state.
    if (!Eventually([&] {
          task_->TaskMain();
          return task_->CycleState() == kCycleIdle && CVGetNumMessages(task_->GetTaskId()) == 0 &&
                 task_->Retries(CLegacyDriverTask::kReadRetries) == 0 &&
                 task_->Retries(CLegacyDriverTask::kItemWriteRetries) == 0 &&
                 task_->Retries(CLegacyDriverTask::kGroupWriteRetries) == 0;
        }))
      ADD_FAILURE() << "the task does not settle";
  }

  // Declared before task_, so the task is destroyed first and the module it points to outlives it.
  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<CLegacyDriverTask> task_;
};

}  // namespace zorvik::test
