// A connection library of the tests, for the OPC UA client task: its exports and connections
// record every call in order with its arguments, and a test can make them fail or throw. It
// is installed as the module "VantorOpcUa.dll" or handed to a binding of the test's own.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_values.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik::opcua::testing {

// Declared ahead because a connection holds a reference to its library. The members that need the
// library's full definition are therefore defined at the end, after both classes.
class TestUaLibrary;

// Each call is turned into one line of text and added to the library's common list, so the order
// of calls across several connections can be checked as well.
class TestUaConnection final : public UaConnection {
 public:
  explicit TestUaConnection(TestUaLibrary& library) : m_library(library) {}

  std::int32_t LoadConfiguration(const char16_t* path, const char16_t* name, UaConnectionCallback* callback) override;
  std::int32_t AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                        const char16_t* notifierText, std::int32_t readAfterConnect, std::int32_t queueSize) override;
  void RemoveGroup(std::int32_t group) override { Record("RemoveGroup " + std::to_string(group)); }
  void AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText, const char16_t* nameText,
               std::int32_t subscribe) override {
    Record("AddItem " + std::to_string(group) + " " + std::to_string(row) + " [" + Utf16ToUtf8(nodeText) + "] [" +
           Utf16ToUtf8(nameText) + "] " + std::to_string(subscribe));
  }
  // The two arrays are ignored and just the count is recorded, so a test cannot check their
  // contents through the list.
  void SetScreenItems(std::int32_t group, const std::int32_t*, const std::int32_t*, std::int32_t count) override {
    Record("SetScreenItems " + std::to_string(group) + " " + std::to_string(count));
  }
  std::int32_t SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                               std::int32_t samplingRate, std::int32_t further) override {
    Record("SetSubscription " + std::to_string(group) + " " + std::to_string(subscribe) + " " +
           std::to_string(publishRate) + " " + std::to_string(samplingRate) + " " + std::to_string(further));
    // Succeeds whatever the library's settings say; no field makes this call fail.
    return 1;
  }
  std::int32_t EnableGroup(std::int32_t group, std::int32_t enabled) override;
  void ForceRetryFailedItems() override;
  void ReadGroup(std::int32_t group, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode) override {
    Record("ReadGroup " + std::to_string(group) + " " + std::to_string(maxRead) + " " + std::to_string(maxAge) + " " +
           std::to_string(mode));
  }
  // "WriteItems group max mode" and one "row=value" per item, the value as ValueText gives it.
  void WriteItems(std::int32_t group, std::int32_t maxWrite, const std::int32_t* rows, const UaDataValue* values,
                  std::int32_t count, std::int32_t mode) override;
  void RetryAddItems() override;
  void AcknowledgeEvent(std::int32_t reserved, const char16_t* eventId, const char16_t* conditionText,
                        const char16_t* comment) override {
    Record("AcknowledgeEvent " + Utf16ToUtf8(m_name) + " " + std::to_string(reserved) + " [" + Utf16ToUtf8(eventId) +
           "] [" + Utf16ToUtf8(conditionText) + "] [" + Utf16ToUtf8(comment) + "]");
  }

  // Gives a test the callback passed to LoadConfiguration, so it can report to the client as the
  // connection would. It is null until that call.
  UaConnectionCallback* Callback() const { return m_callback; }
  const std::u16string& Name() const { return m_name; }

 private:
  void Record(const std::string& call);

  TestUaLibrary& m_library;
  std::u16string m_name;
  UaConnectionCallback* m_callback = nullptr;
};

// The fields steer the results, the recorded calls are the evidence. Create and Destroy keep the
// set of live connections, and connections left over are deleted with the library.
class TestUaLibrary {
 public:
  // The exports are plain functions without an object, so they find their library through
  // Current(). One library can be current at a time, and the exports may be called only while it
  // lives.
  TestUaLibrary() { Current() = this; }
  // Deletes the connections that the client did not destroy. These deletions are not recorded as
  // DestroyUaConnection.
  ~TestUaLibrary() {
    for (TestUaConnection* connection : m_live) delete connection;
    Current() = nullptr;
  }
  TestUaLibrary(const TestUaLibrary&) = delete;
  TestUaLibrary& operator=(const TestUaLibrary&) = delete;

  // The exports; `leaveOut` names one that the module lacks.
  std::shared_ptr<const ModuleEntries> Entries(const std::string& leaveOut = "") const {
    // The module table holds untyped pointers, so each function must keep exactly the signature
    // that the binding casts it back to.
    ModuleEntries entries = {
        {"OpenUALogFile", reinterpret_cast<void*>(&Open)},
        {"CloseUALogFile", reinterpret_cast<void*>(&Close)},
        {"CreateUaConnection", reinterpret_cast<void*>(&Create)},
        {"DestroyUaConnection", reinterpret_cast<void*>(&Destroy)},
    };
    // A name that is not in the table removes nothing, and the module is then complete.
    entries.erase(leaveOut);
    return std::make_shared<const ModuleEntries>(std::move(entries));
  }
  std::unique_ptr<LoadedModule> Module(const std::string& leaveOut = "") const {
    return std::make_unique<LoadedModule>(std::u16string(kUaConnectionLibraryName), Entries(leaveOut));
  }

  void Record(const std::string& call) {
    std::lock_guard guard(m_lock);
    m_calls.push_back(call);
  }
  // Returns a copy made under the lock, so a test can go through it while further calls are being
  // recorded.
  std::vector<std::string> Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
  }
  // The whole text must match, arguments included: "EnableGroup 1 0" does not find "EnableGroup 1
  // 1".
  bool Called(const std::string& call) const {
    for (const std::string& made : Calls())
      if (made == call) return true;
    return false;
  }
  std::size_t CountOf(const std::string& call) const {
    std::size_t count = 0;
    for (const std::string& made : Calls()) count += made == call ? 1 : 0;
    return count;
  }
  // Clears the list of calls alone; live connections, written values and the result settings stay.
  void ClearCalls() {
    std::lock_guard guard(m_lock);
    m_calls.clear();
  }
  // The connections made and not destroyed.
  std::vector<TestUaConnection*> Live() const {
    // The pointers are copied, not owned: one is no longer valid once its connection is destroyed.
    std::lock_guard guard(m_lock);
    return {m_live.begin(), m_live.end()};
  }

  // The quality and time stamp of each value of the last WriteItems (the VARIANTs are gone).
  std::vector<UaDataValue> Written() const {
    std::lock_guard guard(m_valuesLock);
    return written;
  }

  // The results are read when the call arrives, so a test can change them between two calls to the
  // same connection.
  std::int32_t openResult = 1;
  bool loadResult = true;
  bool createFails = false;
  std::int32_t addGroupResult = 1;
  std::int32_t enableResult = 1;
  // Connections whose AddGroup and EnableGroup give 0 whatever the results above say.
  std::set<std::u16string> refusing;
  // Connections whose configuration does not load whatever loadResult says.
  std::set<std::u16string> unloadable;
  bool throwOnRetry = false;

 private:
  // A static inside a function can be defined in the header without a separate definition in a
  // source file.
  static TestUaLibrary*& Current() {
    static TestUaLibrary* current = nullptr;
    return current;
  }
  static std::int32_t Open(const char16_t* path, std::int32_t level) {
    Current()->Record("OpenUALogFile " + Utf16ToUtf8(path) + " " + std::to_string(level));
    return Current()->openResult;
  }
  static void Close() { Current()->Record("CloseUALogFile"); }
  static UaConnection* Create() {
    TestUaLibrary& library = *Current();
    // Recorded before the failure is decided, so a failed creation shows in the list too.
    library.Record("CreateUaConnection");
    if (library.createFails) return nullptr;
    auto* connection = new TestUaConnection(library);
    // Taken after Record has returned, because Record locks the same mutex, which must not be
    // locked twice by one thread.
    std::lock_guard guard(library.m_lock);
    library.m_live.insert(connection);
    return connection;
  }
  static void Destroy(UaConnection* connection) {
    TestUaLibrary& library = *Current();
    // The cast holds because Create makes no other kind of connection.
    auto* own = static_cast<TestUaConnection*>(connection);
    // The name has to be read while the object exists. It is empty if no configuration was ever
    // loaded.
    library.Record("DestroyUaConnection " + Utf16ToUtf8(own->Name()));
    {
      std::lock_guard guard(library.m_lock);
      // Leaves the set before it is deleted, so Live() cannot hand out a deleted connection and
      // the destructor does not delete it again.
      library.m_live.erase(own);
    }
    delete own;
  }

  // Lets WriteItems reach the stored values and their lock, which are private.
  friend class TestUaConnection;
  mutable std::mutex m_lock;
  // Separate from m_lock, so storing values and recording calls do not wait for each other.
  mutable std::mutex m_valuesLock;
  std::vector<UaDataValue> written;
  std::vector<std::string> m_calls;
  std::set<TestUaConnection*> m_live;
};

inline std::int32_t TestUaConnection::LoadConfiguration(const char16_t* path, const char16_t* name,
                                                        UaConnectionCallback* callback) {
  // Set before the result is formed, because unloadable is searched by this name, as refusing is
  // in later calls. A connection whose load fails keeps its name for the destroy record.
  m_name = name;
  m_callback = callback;
  Record("LoadConfiguration " + Utf16ToUtf8(path) + " " + Utf16ToUtf8(name));
  // Both must agree: a true loadResult does not help a connection listed in unloadable.
  return m_library.loadResult && !m_library.unloadable.contains(m_name) ? 1 : 0;
}

inline std::int32_t TestUaConnection::AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                                               const char16_t* notifierText, std::int32_t readAfterConnect,
                                               std::int32_t queueSize) {
  Record("AddGroup " + std::to_string(group) + " " + std::to_string(itemCount) + " " + std::to_string(findByNode) +
         " [" + Utf16ToUtf8(notifierText) + "] " + std::to_string(readAfterConnect) + " " + std::to_string(queueSize));
  // The refusal comes after the record, so a refused group still counts as a call made.
  return m_library.refusing.contains(m_name) ? 0 : m_library.addGroupResult;
}

inline std::int32_t TestUaConnection::EnableGroup(std::int32_t group, std::int32_t enabled) {
  Record("EnableGroup " + std::to_string(group) + " " + std::to_string(enabled));
  return m_library.refusing.contains(m_name) ? 0 : m_library.enableResult;
}

// Group 2, maximum 100, mode 1 and one item in row 4 whose text is "7" are recorded as "WriteItems
// 2 100 1 4=7". With a count of 0 no pair follows the mode, and the stored values become empty.
inline void TestUaConnection::WriteItems(std::int32_t group, std::int32_t maxWrite, const std::int32_t* rows,
                                         const UaDataValue* values, std::int32_t count, std::int32_t mode) {
  std::string call = "WriteItems " + std::to_string(group) + " " + std::to_string(maxWrite) + " " + std::to_string(mode);
  for (std::int32_t i = 0; i < count; ++i)
    call += " " + std::to_string(rows[i]) + "=" + Utf16ToUtf8(ValueText(values[i].value));
  Record(call);
  std::lock_guard guard(m_library.m_valuesLock);
  // Replaces the values of the write before, from whichever connection it came.
  m_library.written.assign(values, values + count);
  // The copies may still refer to data that belongs to the caller's values. Marking them empty
  // keeps a later reader from following it, while quality and time stamp remain.
  for (UaDataValue& kept : m_library.written) kept.value.vt = VT_EMPTY;
}

inline void TestUaConnection::ForceRetryFailedItems() { Record("ForceRetryFailedItems"); }

inline void TestUaConnection::RetryAddItems() {
  // Recorded before the throw, so a test can see that the retry was tried.
  Record("RetryAddItems");
  if (m_library.throwOnRetry) throw std::runtime_error("the test connection refuses the retry");
}

inline void TestUaConnection::Record(const std::string& call) { m_library.Record(call); }

}  // namespace zorvik::opcua::testing
