// Tests of the OPC DA client task: a project with a few tags and ".opc" worksheets written by
// the tests, the COM layer bound into the ole32 table, and a task whose later operations a
// test may watch (RecordingTask).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "platform/win/clock.h"
#include "platform/win/waiter.h"
#include "opc/da/opc_client_task.h"
#include "opc/da/opc_cmd_target.h"
#include "platform/com/com_runtime.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {

// An apartment that cannot be had, so that the task falls back to the multithreaded one.
inline HRESULT RefuseTheApartment(void* reserved, std::uint32_t model) {
  return model == kCoinitApartmentThreaded ? kEFail : CoInitializeEx(reserved, model);
}

inline constexpr char kOpcTestTags[] =
    "class Motor\r\nMotor.Speed Real\r\nMotor.Run Boolean\r\n"
    "Level Real\r\nRate Integer\r\nBand Real\r\nStatus Integer\r\nNode String\r\nSuffix String\r\n"
    "Value1 Integer\r\nValue2 Real\r\nValue3 String\r\nFlag Boolean\r\n"
    "Levels Real[2]\r\nPump Motor\r\nPumps Motor[1]\r\n";

// One ".opc" worksheet, written line by line as the worksheet reader reads it.
struct OpcSheetSpec {
  std::string progId = "Zorvik.FakeDA.1";
  std::string disable = "0";
  std::string updateRate = "500";
  std::string deadband = "0";
  std::string statusTag = "Status";
  std::string node;
  std::string readAfterWrite = "0";
  std::string itemNames = "1";
  std::string readBeforeWrite = "0";
  // The marker line comes after this many header fields (27: all of them).
  int fieldsBeforeMarker = 27;
  std::string prefix = "OpcCl";
  std::string version = "0";
  // Each row: tag, item ID, on screen only, factor, offset.
  std::vector<std::vector<std::string>> rows = {{"Value1", "Dev.Value1", "0", "0", "0"},
                                                {"Value2", "Dev.Value2", "1", "10", "5"}};
  std::string columnLetters = "TSRFF";

  std::string Text() const {
    std::string text = "OPC test\r\n" + prefix + "\r\n" + version + "\r\n" + std::to_string(rows.size()) + "\r\n";
    std::vector<std::string> fields = {"S" + progId, "V" + disable,        "V" + updateRate,     "V" + deadband,
                                       "T" + statusTag, "S" + node,        "R" + readAfterWrite};
    for (int unused = 8; unused <= 25; ++unused) fields.push_back("S");
    fields.push_back("I" + itemNames);
    fields.push_back("R" + readBeforeWrite);
    for (int field = 0; field < fieldsBeforeMarker; ++field) text += fields[static_cast<std::size_t>(field)] + "\r\n";
    text += "\f";
    if (rows.empty()) text += "\r\n";
    for (const auto& row : rows) {
      for (std::size_t column = 0; column < row.size(); ++column)
        text += (column > 0 ? "\t" : "") + std::string(1, columnLetters[column]) + row[column];
      text += "\r\n";
    }
    return text;
  }
};

// The task with its later operations watched, and virtual groups on request.
class RecordingTask : public COPCClientTask {
 public:
  using COPCClientTask::COPCClientTask;

  struct Message {
    std::uint32_t id;
    std::uint16_t wParam;
    friend bool operator==(const Message&, const Message&) = default;
  };

  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    handled.push_back({messageId, wParam});
    if (onMessage) onMessage(messageId, wParam);
    return COPCClientTask::TaskProc(window, messageId, wParam, lParam);
  }
  void InitSheet(int n) override {
    initSheets.push_back(n);
    COPCClientTask::InitSheet(n);
  }
  void ExitSheet(int n) override {
    exitSheets.push_back(n);
    if (realConnections) COPCClientTask::ExitSheet(n);
  }
  void ConnectGroup(int n) override {
    if (realConnections) return COPCClientTask::ConnectGroup(n);
    // As a failed connection leaves it.
    if (failConnections) MutableGroup(n).serverProgId.reset();
  }
  void ScanCommUrlTags() override {
    COPCClientTask::ScanCommUrlTags();
    for (int g = 0; g < virtualGroups; ++g) m_virtualGroups[u"group" + Utf8ToUtf16(std::to_string(g))] = {u"Value3"};
  }
  // Without virtual groups on request, the tags' URLs make them.
  void BuildVirtualGroup(int g) override {
    builtVirtualGroups.push_back(g);
    if (virtualGroups == 0) return COPCClientTask::BuildVirtualGroup(g);
    MutableGroupItems(g).resize(1);
  }
  void UpdateItemStates() override {
    ++itemStateUpdates;
    if (realItemStates) COPCClientTask::UpdateItemStates();
  }
  void RetryFailedItems() override {
    ++retries;
    if (onRetry) onRetry();
    if (realItemStates) COPCClientTask::RetryFailedItems();
  }

  using COPCClientTask::AddRetryItem;
  using COPCClientTask::RemoveRetryItem;
  using COPCClientTask::ReloadRowItems;
  using COPCClientTask::CountSheetItems;
  using COPCClientTask::ExpandRow;
  using COPCClientTask::MutableGroup;
  using COPCClientTask::MutableGroupItems;
  using COPCClientTask::MutableItemCount;
  using COPCClientTask::MutableWriteStates;
  using COPCClientTask::Servers;

  int virtualGroups = 0;
  bool failConnections = false;
  bool realConnections = false;  // set up and tear down on the servers
  bool realItemStates = false;   // the screens and the retry change the server groups
  std::function<void(std::uint32_t, std::uint16_t)> onMessage;
  std::function<void()> onRetry;
  std::vector<Message> handled;
  std::vector<int> initSheets;
  std::vector<int> exitSheets;
  std::vector<int> builtVirtualGroups;
  int itemStateUpdates = 0;
  int retries = 0;
};

class OpcClientTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    RegisterOle32Module();
    LoadOle32Functions();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kOpcTestTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  void TearDown() override {
    if (task_ != nullptr && threadStarted_) task_->OnThreadEnd();
    if (task_ != nullptr) task_->Finish();
    task_.reset();
    CoreTaskTest::TearDown();
  }

  void Sheet(int number, const OpcSheetSpec& spec) const { SheetText(number, spec.Text()); }
  void SheetText(int number, const std::string& text) const {
    char name[32];
    std::snprintf(name, sizeof name, "OpcCl%03d.opc", number);
    WriteFileText(configFolder() / name, text);
  }
  static void Setting(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_NE(APSetStr(section, key, value), 0);
  }

  // Starts the task on the test's thread; with `thread` its set-up runs too, on this thread.
  RecordingTask& Start(bool threadStart = true, int virtualGroups = 0,
                       const Ole32Functions& ole32 = Ole32()) {
    task_ = std::make_unique<RecordingTask>(ole32);
    task_->virtualGroups = virtualGroups;
    EXPECT_TRUE(task_->StartTask(false));
    if (threadStart) {
      EXPECT_TRUE(task_->OnThreadStart());
      threadStarted_ = true;
    }
    return *task_;
  }

  // The messages waiting in the task's queue (taken out).
  std::vector<RecordingTask::Message> Queued() const {
    std::vector<RecordingTask::Message> queued;
    TaskMessage message;
    while (CVGetMessage(message, task_->GetTaskId()) != 0) queued.push_back({message.messageId, message.wParam});
    return queued;
  }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static int Int(std::u16string_view name) { return CVReadInt(Key(name)); }
  static void SetInt(std::u16string_view name, int value) { CVWriteInt(Key(name), value, -1); }
  static void SetText(std::u16string_view name, std::u16string_view value) { CVWriteString(Key(name), value, -1); }

  std::unique_ptr<RecordingTask> task_;
  bool threadStarted_ = false;
};

// A clock that moves when told to, and by the whole time-out of every timed sleep at once, so
// that a wait in steps on the clock runs its steps without anyone advancing it.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint32_t tick) : tick_(tick) {}
  std::uint32_t TickCount() const override { return tick_.load(); }
  std::chrono::system_clock::time_point WallTime() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(tick_.load()));
  }
  void AddSleeper(Waiter* waiter) override {
    tick_ += step_;
    waiter->Wake();
  }
  void Advance(std::uint32_t ms) { tick_ += ms; }
  // What a sleep moves the clock by: the step of the waits under test.
  void SetStep(std::uint32_t ms) { step_ = ms; }

 private:
  std::atomic<std::uint32_t> tick_;
  std::atomic<std::uint32_t> step_{50};
};

// The task held by an application object, as the servers' calls find it, with a connection
// object whose sink a test calls.
class OpcClientSinkTest : public OpcClientTaskTest {
 protected:
  void TearDown() override {
    if (app_->m_opcClientTask != nullptr)
      task_.reset(static_cast<RecordingTask*>(app_->m_opcClientTask.release()));
    if (connection_ != nullptr) connection_->ReleaseObject();
    OpcClientTaskTest::TearDown();
    app_.reset();
  }
  // Items 0 to 3: an Integer, a Real, a String and a Boolean tag ("Dev.<tag>").
  static OpcSheetSpec OneItemPerType() {
    OpcSheetSpec spec;
    spec.rows.clear();
    for (const char* tag : {"Value1", "Value2", "Value3", "Flag"})
      spec.rows.push_back({tag, std::string("Dev.") + tag, "0", "0", "0"});
    return spec;
  }
  // Hands the started task to the application object; its items become valid unless a server
  // said which are.
  RecordingTask& Attach(bool itemsValid = true) {
    for (int g = 0; itemsValid && g < task_->TotalGroupCount(); ++g)
      for (OpcClientItem& item : task_->MutableGroupItems(g)) item.valid = true;
    RecordingTask* task = task_.get();
    app_->m_opcClientTask.reset(task_.release());
    OpcCallbackTarget::Open(task);
    return *task;
  }
  RecordingTask& Task() const { return *static_cast<RecordingTask*>(app_->m_opcClientTask.get()); }

 public:  // for the lambdas of the tests' tables
  COPCCmdTarget& Connection() {
    if (connection_ == nullptr) {
      connection_ = new COPCCmdTarget(u"Zorvik.FakeDA.1", u"");
      connection_->AddRefObject();
    }
    return *connection_;
  }

  // One OPC DA 2.0 data change through the sink.
  struct Value {
    OPCHANDLE handle;
    VARIANT value;
    std::uint16_t quality = OPC_QUALITY_GOOD;
    HRESULT error = kSOk;
    FileTime time{0x01DA000000000000ull};
  };
  HRESULT DataChange(std::vector<Value> values, std::uint32_t transactionId = 0, OPCHANDLE group = 0) {
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> variants;
    std::vector<std::uint16_t> qualities;
    std::vector<FileTime> times;
    std::vector<HRESULT> errors;
    for (const Value& v : values) {
      handles.push_back(v.handle);
      variants.push_back(v.value);
      qualities.push_back(v.quality);
      times.push_back(v.time);
      errors.push_back(v.error);
    }
    const HRESULT result = Connection().m_xOPCDataCallback.OnDataChange(
        transactionId, group, kSOk, kSOk, static_cast<std::uint32_t>(values.size()), handles.data(),
        variants.data(), qualities.data(), times.data(), errors.data());
    for (VARIANT& v : variants) VariantClear(&v);
    return result;
  }

  static VARIANT Number(VARTYPE vt, double number) {
    VARIANT value;
    value.vt = VT_R8;
    value.dblVal = number;
    VariantChangeType(&value, &value, 0, vt);
    return value;
  }
  static VARIANT Text(std::u16string_view text) {
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text);
    return value;
  }
  static std::u16string TagText(std::u16string_view name) {
    char16_t text[2048] = {};
    CVReadString(Key(name), text, 2048);
    return text;
  }
  static std::uint16_t TagQuality(std::u16string_view name) {
    char16_t text[8];
    std::uint16_t quality = 0;
    FileTime time;
    CVReadStringExt(Key(name), text, 8, quality, time);
    return quality;
  }

  std::unique_ptr<CZorvikApp> app_ = std::make_unique<CZorvikApp>();
  COPCCmdTarget* connection_ = nullptr;
};

}  // namespace zorvik
