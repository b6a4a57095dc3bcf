/*
 * Checks the dialog's list, buttons, commands and timer against a fake task control held in memory
 * and a settings file that each test writes. Tasks() has to come before Open(), because the list
 * is read once, during initialisation. Timer ticks are made by calling OnTimer directly, so no
 * test waits for real time.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/core_test_support.h"
#include "core/execution_tasks_dialog.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Tasks whose state and rights a test sets.
class FakeTasks final : public TaskControl {
 public:
  bool StartTask(std::u16string_view name) override {
    // Names are stored in upper case so that lookups ignore case. A test that fills `running`
    // directly must therefore use upper-case names.
    running.insert(ToUpperWide(name));
    ++starts;
    return true;
  }
  void StopTask(std::u16string_view name) override {
    running.erase(ToUpperWide(name));
    ++stops;
  }
  bool IsTaskRunning(std::u16string_view name) override { return running.contains(ToUpperWide(name)); }
  int IsActionAllowed(int action) override { return refused.contains(action) ? 0 : 1; }

  std::set<std::u16string> running;
  // Action numbers to refuse; a number not in the set is allowed.
  std::set<int> refused;
  // Counts the calls, whether or not they changed the state.
  int starts = 0;
  int stops = 0;
};

class ExecutionTasksDialogTest : public CoreTaskTest {
 protected:
  void Tasks(const std::string& lines) { WriteFileText(coreSettings(), "[RuntimeTasks]\r\n" + lines); }
  CExecutionTasksDlg& Open() {
    dialog_.OnInitDialog();
    return dialog_;
  }

  // Declared before dialog_, which keeps a reference to it: members are constructed in this order
  // and destroyed in reverse.
  FakeTasks tasks_;
  CExecutionTasksDlg dialog_{tasks_, false};
};

TEST_F(ExecutionTasksDialogTest, ListIsSortedByDisplayTextWithIconsAndStatus) {
  Tasks("Task0=Driver\r\nTask1=TCPSERVER\r\nTask2=Custom\r\nTask3=\r\nTask4=XDB\r\nTCPSERVER=Server\r\n"
        "Driver=Communication\r\n");
  // Set before Open(), since filling the list already asks for each task's state.
  tasks_.running = {u"TCPSERVER"};
  const CExecutionTasksDlg& dialog = Open();
  ASSERT_EQ(dialog.Items().size(), 3u);  // Task4 follows the empty Task3: not read
  EXPECT_EQ(dialog.Columns(), (std::vector<std::u16string>{u"Task", u"Status"}));
  EXPECT_EQ(dialog.Items()[0].text, u"Communication");
  EXPECT_EQ(dialog.Items()[0].icon, 281);  // "Driver" in another case
  EXPECT_EQ(dialog.Items()[1].text, u"Custom");
  EXPECT_EQ(dialog.Items()[1].icon, CExecutionTasksDlg::kNoIcon);
  EXPECT_EQ(dialog.Items()[2].text, u"Server");
  EXPECT_EQ(dialog.Items()[2].status, u"Started");
  EXPECT_EQ(dialog.Items()[2].icon, 293);
  EXPECT_TRUE(dialog.TimerRunning());
  // The name column is 9 wide (TCPSERVER) and the task column 13 (Communication), each followed by
  // two spaces. "Server" is thus padded by 13 - 6 + 2 = 9, and rows without a status end without
  // trailing blanks.
  EXPECT_EQ(dialog.RenderTable(), u"Name       Task           Status\n"
                                  u"Driver     Communication\n"
                                  u"Custom     Custom\n"
                                  u"TCPSERVER  Server         Started\n");
}

TEST_F(ExecutionTasksDialogTest, EmptyFirstTaskGivesAnEmptyListAndNoButtons) {
  Tasks("Task0=\r\nTask1=XDB\r\n");
  CExecutionTasksDlg& dialog = Open();
  EXPECT_TRUE(dialog.Items().empty());
  EXPECT_FALSE(dialog.StartEnabled());
  EXPECT_FALSE(dialog.StopEnabled());
  // With no rows, index 0 is already out of range.
  EXPECT_FALSE(dialog.Select(0));
}

TEST_F(ExecutionTasksDialogTest, ButtonsFollowStateRightsAndTheServerRule) {
  Tasks("Task0=XDB\r\nTask1=TCPSERVER\r\nTask2=TCPSERVERFLAG\r\n");
  tasks_.running = {u"TCPSERVER", u"TCPSERVERFLAG"};
  CExecutionTasksDlg& dialog = Open();
  for (const char16_t* server : {u"TCPSERVER", u"TCPSERVERFLAG"}) {
    ASSERT_TRUE(dialog.SelectTask(server));
    dialog.OnListEvent();
    EXPECT_FALSE(dialog.StartEnabled());
    EXPECT_FALSE(dialog.StopEnabled()) << Utf16ToUtf8(server);
  }
  // The stop of TCPSERVER is never carried out, also when asked for directly.
  ASSERT_TRUE(dialog.SelectTask(u"TCPSERVER"));
  dialog.OnStop();
  EXPECT_EQ(tasks_.stops, 0);

  ASSERT_TRUE(dialog.SelectTask(u"XDB"));
  dialog.OnListEvent();
  EXPECT_TRUE(dialog.StartEnabled());
  // The double click returns the command without running it, so the start count is still 0 until
  // OnStart.
  EXPECT_EQ(dialog.OnListDoubleClick(), CExecutionTasksDlg::kStartId);
  dialog.OnStart();
  EXPECT_EQ(tasks_.starts, 1);
  // OnStart recomputes the buttons itself, so no list event is needed in between.
  EXPECT_TRUE(dialog.StopEnabled());
  EXPECT_EQ(dialog.Focus(), CExecutionTasksDlg::kStopId);
  EXPECT_EQ(dialog.Items()[dialog.Selected()].status, u"");  // until the next refresh
  dialog.OnTimer(CExecutionTasksDlg::kTimerId);
  EXPECT_EQ(dialog.Items()[dialog.Selected()].status, u"Started");
  dialog.OnStop();
  EXPECT_EQ(tasks_.stops, 1);
  EXPECT_EQ(dialog.Focus(), CExecutionTasksDlg::kStartId);

  // A user without the start right never gets Start; the button's command does nothing.
  tasks_.refused = {14};
  // XDB was stopped just above, so the missing right is the one thing that keeps Start disabled.
  dialog.OnListEvent();
  EXPECT_FALSE(dialog.StartEnabled());
  dialog.OnStart();
  EXPECT_EQ(tasks_.starts, 1);

  // A task started elsewhere shows at the next refresh.
  tasks_.running.insert(u"XDB");
  dialog.OnTimer(CExecutionTasksDlg::kTimerId);
  EXPECT_EQ(dialog.Items()[dialog.Selected()].status, u"Started");
  // Comes last because it resets the selection to -1, after which Items()[Selected()] would be out
  // of range.
  dialog.OnDestroy();
  EXPECT_TRUE(dialog.Items().empty());
  EXPECT_FALSE(dialog.TimerRunning());
}

}  // namespace
}  // namespace zorvik
