// Tests of the OPC UA client task: a project with a few tags and ".ua" worksheets written by
// the tests, the test connection library behind a binding of the test's own, and a task whose
// later operations a test may watch.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "opc/ua/ua_client_task.h"
#include "opc/ua/ua_test_library.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::opcua {

inline constexpr char kUaTestTags[] =
    "Count1 Integer\r\nCount2 Integer\r\nValue1 Integer\r\nValue2 Real\r\nDisable Integer\r\n";

// One ".ua" worksheet: header fields 1 to 29 by number (as written after their letter), and
// rows of tag, node, on screen only, Div, Add and name.
struct UaSheetSpec {
  std::map<int, std::string> fields = {{1, "Plant"}, {15, "1"}};
  std::vector<std::vector<std::string>> rows = {{"Value1", "ns=2;s=V1", "0", "0", "0", ""}};

  std::string Text() const {
    const std::string header = "SSTTEESEVTTTTTVEVTTTTTRTIRRERE";
    const std::string body = "TSRFFS";
    std::string text = "UA test\r\nUaCl\r\n0\r\n" + std::to_string(rows.size()) + "\r\n";
    for (int field = 1; field < static_cast<int>(header.size()); ++field) {
      const auto value = fields.find(field);
      text += header[static_cast<std::size_t>(field)] + (value != fields.end() ? value->second : "") + "\r\n";
    }
    text += "\f";
    if (rows.empty()) text += "\r\n";
    for (const auto& row : rows) {
      for (std::size_t column = 0; column < row.size(); ++column)
        text += (column > 0 ? "\t" : "") + std::string(1, body[column]) + row[column];
      text += "\r\n";
    }
    return text;
  }
};

// The task with the later parts of its cycle watched.
class RecordingUaTask : public COpcUaClientTask {
 public:
  using COpcUaClientTask::COpcUaClientTask;
  using COpcUaClientTask::ArmGroupEvents;
  using COpcUaClientTask::Group;
  using COpcUaClientTask::TaskProc;
  using COpcUaClientTask::m_mapRedundancyGroups;
  using COpcUaClientTask::m_mapRedundancyMembers;

  struct Handled {
    std::intptr_t sender;
    std::uint32_t id;
    friend bool operator==(const Handled&, const Handled&) = default;
  };
  std::intptr_t TaskProc(std::intptr_t sender, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    handled.push_back({sender, messageId});
    return handleMessages ? COpcUaClientTask::TaskProc(sender, messageId, wParam, lParam) : 1;
  }
  void CheckRedundancyGroups() override {
    cycleWork.push_back("CheckRedundancyGroups");
    if (checkRedundancy) COpcUaClientTask::CheckRedundancyGroups();
  }
  void PerformWriteItems() override {
    cycleWork.push_back("PerformWriteItems");
    if (throwInCycle) throw std::runtime_error("the test's cycle fails");
    if (sendWrites) COpcUaClientTask::PerformWriteItems();
  }
  void ProcessAlarmAcknowledgements() override {
    cycleWork.push_back("ProcessAlarmAcknowledgements");
    if (sendAcknowledgements) COpcUaClientTask::ProcessAlarmAcknowledgements();
  }
  void CheckTimedRequests() override {
    cycleWork.push_back("CheckTimedRequests");
    COpcUaClientTask::CheckTimedRequests();
  }

  std::vector<Handled> handled;
  std::vector<std::string> cycleWork;
  bool throwInCycle = false;
  // True: the redundancy check runs as the task does, after the record.
  bool checkRedundancy = false;
  // False: the queued writes stay in their queues for the test to look at.
  bool sendWrites = true;
  // True: the messages and the acknowledgements are handled as the task does, after the record.
  bool handleMessages = false;
  bool sendAcknowledgements = false;
};

// The alarms and events handed to the core library, kept in order of arrival.
class RecordingAlarmEventEngine final : public AlarmEventEngine {
 public:
  void EnqueueExternalAlarm(const CAlarmRecord& record) override {
    const std::lock_guard lock(m_lock);
    alarms.push_back(record);
  }
  void GenerateEvent(const CEventRecord& record) override {
    const std::lock_guard lock(m_lock);
    events.push_back(record);
  }
  // Copies, for a test polling while the library's threads add more.
  std::vector<CAlarmRecord> Alarms() {
    const std::lock_guard lock(m_lock);
    return alarms;
  }
  std::vector<CEventRecord> Events() {
    const std::lock_guard lock(m_lock);
    return events;
  }

  std::mutex m_lock;
  std::vector<CAlarmRecord> alarms;
  std::vector<CEventRecord> events;
};

class UaClientTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", TagList());
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category12", u"3"), 1);
  }
  void TearDown() override {
    if (task_ != nullptr && threadStarted_) task_->OnThreadEnd();
    if (task_ != nullptr) task_->Finish();
    task_.reset();
    CoreTaskTest::TearDown();
  }
  virtual std::string TagList() const { return kUaTestTags; }

  void Sheet(int number, const UaSheetSpec& spec) const {
    char name[32];
    std::snprintf(name, sizeof name, "UaCl%03d.ua", number);
    WriteFileText(configFolder() / name, spec.Text());
  }
  static void Setting(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_NE(APSetStr(section, key, value), 0);
  }

  // Starts the task on the test's thread; with `threadStart` its thread's start runs too, here.
  RecordingUaTask& Start(bool threadStart = true) {
    task_ = std::make_unique<RecordingUaTask>(binding_);
    EXPECT_TRUE(task_->StartTask(false));
    if (threadStart) {
      EXPECT_TRUE(task_->OnThreadStart());
      threadStarted_ = true;
    }
    return *task_;
  }

  // Ends what Start began, so that a table's next case starts afresh.
  void Stop() {
    task_->OnThreadEnd();
    threadStarted_ = false;
    task_->Finish();
    task_.reset();
  }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }

  // Takes every message waiting for the task; the records of 1434 messages are freed.
  std::vector<TaskMessage> TakeMessages() const {
    std::vector<TaskMessage> taken;
    TaskMessage message;
    while (CVGetMessage(message, task_->GetTaskId()) != 0) {
      FreeWriteRecord(message);
      taken.push_back(message);
    }
    return taken;
  }
  static int Quality(std::u16string_view name) {
    TagAddressKey key = Key(name);
    key.field = kFieldQuality;
    return CVReadInt(key);
  }
  // How many times the run-time log holds `text`.
  std::size_t LogCount(const std::string& text) const {
    const std::string log = RunLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  // The calls the test library saw, without the retry timers' calls.
  std::vector<std::string> GroupCalls() const {
    std::vector<std::string> calls;
    for (const std::string& call : uaLibrary_.Calls())
      if (call != "RetryAddItems" && call != "ForceRetryFailedItems") calls.push_back(call);
    return calls;
  }

  testing::TestUaLibrary uaLibrary_;
  std::unique_ptr<LoadedModule> module_ = uaLibrary_.Module();
  UaLibraryBinding binding_{[this] { return module_.get(); }};
  std::unique_ptr<RecordingUaTask> task_;
  bool threadStarted_ = false;
};

}  // namespace zorvik::opcua
