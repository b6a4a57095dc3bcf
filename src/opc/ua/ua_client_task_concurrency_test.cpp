// The guard between the connection library's threads and the task thread: callbacks reach
// only standing, enabled groups, and a group record is replaced or removed only while no
// callback is inside a group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "opc/ua/ua_client_task_test_fixture.h"

namespace zorvik::opcua {
namespace {

constexpr auto kExpectedTimeout = std::chrono::milliseconds(50);
constexpr auto kGenerous = std::chrono::seconds(30);

// Group 0 counts reads in Count1 and writes in Count2; group 1 is disabled with the same tags.
class UaClientTaskConcurrency : public UaClientTaskTest {
 protected:
  void SetUp() override {
    UaClientTaskTest::SetUp();
    UaSheetSpec counting;
    counting.fields[11] = "Count1";
    counting.fields[19] = "Count2";
    Sheet(1, counting);
    counting.fields[5] = "1";
    Sheet(2, counting);
  }
  static int Int(std::u16string_view name) { return CVReadInt(Key(name)); }
};

TEST_F(UaClientTaskConcurrency, CallbacksOfTheLibraryThreadReachOnlyStandingEnabledGroups) {
  RecordingUaTask& task = Start();
  ASSERT_EQ(uaLibrary_.Live().size(), 1u);
  UaConnectionCallback* callback = uaLibrary_.Live().front()->Callback();
  ASSERT_NE(callback, nullptr);
  std::thread library([&] {
    for (int group : {0, 1, 5, -1}) {
      callback->OnReadComplete(group, 3);
      callback->OnWriteComplete(group, 3);
    }
    callback->OnReadComplete(0, 1);
  });
  library.join();
  EXPECT_EQ(Int(u"Count1"), 2);
  EXPECT_EQ(Int(u"Count2"), 1);
  EXPECT_TRUE(task.EnterGroupCallback(0));
  EXPECT_FALSE(task.EnterGroupCallback(1)) << "disabled";
  EXPECT_FALSE(task.EnterGroupCallback(2)) << "missing";
  task.LeaveGroupCallback();
}

TEST_F(UaClientTaskConcurrency, InitSheetAndExitSheetWaitWhileACallbackIsInsideAGroup) {
  RecordingUaTask& task = Start();
  for (const bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "ExitSheet" : "InitSheet");
    const UaGroup* before = task.Group(0);
    ASSERT_NE(before, nullptr);
    std::promise<void> entered;
    std::promise<void> leave;
    std::thread library([&] {
      ASSERT_TRUE(task.EnterGroupCallback(0));
      // Inside, the group's record stays as it was.
      entered.set_value();
      leave.get_future().wait();
      EXPECT_EQ(before->m_strConnection, u"Plant");
      task.LeaveGroupCallback();
    });
    entered.get_future().wait();
    auto change = std::async(std::launch::async, [&] { exit ? task.ExitSheet(0) : task.InitSheet(0); });
    EXPECT_EQ(change.wait_for(kExpectedTimeout), std::future_status::timeout);
    leave.set_value();
    EXPECT_EQ(change.wait_for(kGenerous), std::future_status::ready);
    library.join();
    EXPECT_EQ(task.Group(0) == nullptr, exit);
    EXPECT_NE(task.Group(0), before);
  }
}

TEST_F(UaClientTaskConcurrency, DataChangesOfTheLibraryThreadMeetBitWritesAndReloadsOfTheTaskThread) {
  UaSheetSpec bits;
  bits.fields = {{1, "Plant"}, {7, "1"}, {11, "Count1"}, {15, "1"}, {26, "1"}};
  bits.rows = {{"Value1", "W.2", "0", "0", "0", ""}, {"Value2", "n1", "0", "0", "0", ""}};
  Sheet(1, bits);
  RecordingUaTask& task = Start();
  UaConnectionCallback* callback = uaLibrary_.Live().front()->Callback();
  // A reload can outlast a burst of changes, so the library keeps sending until the task
  // thread has seen one counted on a standing group.
  constexpr int kChanges = 2000;
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread library([&] {
    for (int i = 1; !stop; i = ++sent + 1) {
      UaDataValue value;
      value.value.vt = VT_I4;
      value.value.lVal = i;
      value.quality = kQualityGood;
      callback->OnDataChange(0, i % 2, &value, 1);
    }
  });
  VARIANT out;
  VariantInit(&out);
  for (int i = 0; i < 200; ++i) {
    task.SetBitInLastValue(0, 0, i % 2 == 0, out);
    task.TaskMain();
    if (i % 50 == 0) {
      task.ExitSheet(0);
      task.InitSheet(0);
    }
  }
  const auto giveUp = std::chrono::steady_clock::now() + kGenerous;
  while ((sent < kChanges || Int(u"Count1") == 0) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  stop = true;
  library.join();
  UaDataValue last;
  last.value.vt = VT_I4;
  last.value.lVal = 4;
  last.quality = kQualityGood;
  callback->OnDataChange(0, 0, &last, 0);
  EXPECT_EQ(Int(u"Value1"), 1) << "bit 2 of 4";
  EXPECT_GT(Int(u"Count1"), 0);
}

}  // namespace
}  // namespace zorvik::opcua
