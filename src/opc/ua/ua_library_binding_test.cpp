// The task's binding to the connection library, and the callback object that forwards each
// report of a connection to the task.
#include "opc/ua/ua_library_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc/ua/ua_client_connection_callback.h"
#include "opc/ua/ua_client_task.h"
#include "opc/ua/ua_test_library.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// The source counts its own calls, so the test sees loads as well as results. All four exports are
// called, each with its own once flag, yet the count stays 1 because they share the module's flag.
TEST(UaLibraryBinding, WithTheModuleAbsentEveryBindingGivesZeroWithoutCalling) {
  UnregisterBuiltinModule(kUaConnectionLibraryName);
  // The binding keeps a raw pointer, so the module's owner is declared before it and outlives it.
  std::unique_ptr<LoadedModule> module;
  int loads = 0;
  UaLibraryBinding binding([&] {
    ++loads;
    module = LoadModuleIfPresent(kUaConnectionLibraryName);
    return module.get();
  });
  EXPECT_EQ(binding.OpenUALogFile(u"ua.log", 2), 0);
  EXPECT_EQ(binding.CreateUaConnection(), nullptr);
  binding.CloseUALogFile();
  binding.DestroyUaConnection(nullptr);
  EXPECT_EQ(loads, 1) << "a failed load is not retried";
}

// Checks the whole path through a built-in module: arguments and results pass unchanged, the
// library sees the calls in the order they were made, and one load serves them all.
TEST(UaLibraryBinding, AModuleUnderTheLibrarysNameIsCalledInOrderAndEachExportResolvedOnce) {
  testing::TestUaLibrary library;
  RegisterBuiltinModule(kUaConnectionLibraryName, *library.Entries());
  std::unique_ptr<LoadedModule> module;
  int loads = 0;
  UaLibraryBinding binding([&] {
    ++loads;
    module = LoadModule(kUaConnectionLibraryName);
    return module.get();
  });
  EXPECT_EQ(binding.OpenUALogFile(u"ua.log", 3), 1);
  UaConnection* connection = binding.CreateUaConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->LoadConfiguration(u"cfg", u"Plant", nullptr), 1);
  binding.DestroyUaConnection(connection);
  binding.CloseUALogFile();
  // A connection made after the log was closed uses the pointers resolved earlier. It never loads
  // a configuration, so its destroy entry in the expected calls ends with an empty name.
  UaConnection* second = binding.CreateUaConnection();
  EXPECT_EQ(library.Live(), std::vector<testing::TestUaConnection*>{static_cast<testing::TestUaConnection*>(second)});
  binding.DestroyUaConnection(second);
  UnregisterBuiltinModule(kUaConnectionLibraryName);
  EXPECT_EQ(library.Calls(), (Calls{"OpenUALogFile ua.log 3", "CreateUaConnection", "LoadConfiguration cfg Plant",
                                    "DestroyUaConnection Plant", "CloseUALogFile", "CreateUaConnection",
                                    "DestroyUaConnection "}));
  EXPECT_EQ(loads, 1);
}

// The test module lacks one export. Two calls of it both give null but leave a single log line,
// because the lookup runs under the entry's once flag and its null result is kept.
TEST(UaLibraryBinding, AMissingExportGivesZeroAndIsLoggedOnce) {
  testing::TestUaLibrary library;
  const std::unique_ptr<LoadedModule> module = library.Module("CreateUaConnection");
  UaLibraryBinding binding([&] { return module.get(); });
  test::CapturedLog log;
  EXPECT_EQ(binding.CreateUaConnection(), nullptr);
  EXPECT_EQ(binding.CreateUaConnection(), nullptr);
  // A missing export disables itself alone: another export of the same module still resolves and
  // returns the library's 1.
  EXPECT_EQ(binding.OpenUALogFile(u"ua.log", 1), 1);
  EXPECT_EQ(library.Calls(), Calls{"OpenUALogFile ua.log 1"});
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find(u"CreateUaConnection") != std::u16string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1u) << Utf16ToUtf8(log.Text());
}

// The task's slots as the callback object reaches them.
class SlotRecordingTask final : public COpcUaClientTask {
 public:
  explicit SlotRecordingTask(UaLibraryBinding& binding) : COpcUaClientTask(binding) {}
  void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag) override {
    Record("OnDataChange", group, row, value != nullptr ? std::to_string(value->quality) : "", traceFlag);
  }
  void OnConnectionStatus(const std::u16string& connection, std::int32_t group, std::int32_t kind,
                          UaStatus* /*status*/) override {
    Record("OnConnectionStatus " + Utf16ToUtf8(connection), group, kind);
  }
  void OnReadComplete(std::int32_t group) override { Record("OnReadComplete", group); }
  void OnWriteComplete(std::int32_t group) override { Record("OnWriteComplete", group); }
  void OnEvent(std::int32_t group, UaEvent* /*event*/) override { Record("OnEvent", group); }
  void TraceItemRead(std::int32_t group, std::int32_t row, UaStatus* /*status*/, const char16_t* text) override {
    Record("TraceItemRead", group, row, Utf16ToUtf8(text));
  }
  void TraceItemWrite(std::int32_t group, std::int32_t row, UaStatus* /*status*/, const char16_t* text) override {
    Record("TraceItemWrite", group, row, Utf16ToUtf8(text));
  }
  void Trace(std::int32_t level, std::int32_t severity, std::u16string_view text) override {
    Record("Trace " + Utf16ToUtf8(text), level, severity);
  }

  Calls slots;

 private:
  // Writes each call as slot, a, b, text and c with single spaces between. Slots without a second
  // number or text leave 0 and an empty string, so OnReadComplete for group 4 becomes
  // "OnReadComplete 4 0  0", with two spaces around the empty text.
  void Record(const std::string& slot, std::int32_t a, std::int32_t b = 0, const std::string& text = "",
              std::int32_t c = 0) {
    slots.push_back(slot + " " + std::to_string(a) + " " + std::to_string(b) + " " + text + " " + std::to_string(c));
  }
};

// Calls the callback through its base interface, as a connection would, and compares what arrives
// at the task. The binding's source gives null, so no library is needed for this.
TEST(UaClientConnectionCallback, EachSlotReachesItsTaskSlotAndTheStatusNamesTheConnection) {
  UaLibraryBinding binding([] { return nullptr; });
  SlotRecordingTask task(binding);
  UaClientConnectionCallback callback(task, u"Plant");
  UaConnectionCallback& slots = callback;
  UaDataValue value;
  value.quality = kQualityGood;
  slots.OnDataChange(1, 2, &value, 1);
  slots.OnConnectionStatus(3, 2, nullptr);
  // The item count 99 is given here and for the write below, but the task's slots take the group
  // alone, so 99 appears nowhere in the expected calls.
  slots.OnReadComplete(4, 99);
  slots.OnWriteComplete(5, 99);
  slots.OnTrace(2, 1, u"a trace");
  slots.OnEvent(6, nullptr);
  slots.OnReadResult(7, 8, nullptr, u"12.5");
  slots.OnWriteResult(9, 10, nullptr, u"on");
  // The good quality shows as 192 in the first entry. The status entry carries "Plant", which the
  // connection did not pass: the callback object adds the name it was made with.
  EXPECT_EQ(task.slots, (Calls{"OnDataChange 1 2 192 1", "OnConnectionStatus Plant 3 2  0", "OnReadComplete 4 0  0",
                               "OnWriteComplete 5 0  0", "Trace a trace 2 1  0", "OnEvent 6 0  0",
                               "TraceItemRead 7 8 12.5 0", "TraceItemWrite 9 10 on 0"}));
  EXPECT_EQ(callback.ConnectionName(), u"Plant");
}

}  // namespace
}  // namespace zorvik::opcua
