// The "Execution Tasks" dialog: the tasks of the configured list ([RuntimeTasks] of the core
// settings) with their state, and Start and Stop for the selected one. There is no screen:
// this is the dialog's logic, which the main window runs and `zorvik tasks` prints as a table.
// Starting, stopping and the state go through a TaskControl: the application object in the
// run-time, the running instance's task commands in the terminal command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

class CZorvikApp;

class TaskControl {
 public:
  virtual ~TaskControl() = default;
  virtual bool StartTask(std::u16string_view taskName) = 0;
  virtual void StopTask(std::u16string_view taskName) = 0;
  virtual bool IsTaskRunning(std::u16string_view taskName) = 0;
  // Nonzero when the current user may do the action (14 start, 8 stop).
  virtual int IsActionAllowed(int action) = 0;
};

// The tasks of this process (the application object's task manager and rights).
class AppTaskControl final : public TaskControl {
 public:
  explicit AppTaskControl(CZorvikApp& app) : m_app(app) {}
  bool StartTask(std::u16string_view taskName) override;
  void StopTask(std::u16string_view taskName) override;
  bool IsTaskRunning(std::u16string_view taskName) override;
  int IsActionAllowed(int action) override;

 private:
  CZorvikApp& m_app;
};

class CExecutionTasksDlg {
 public:
  static constexpr int kDialogId = 122;
  static constexpr int kListId = 215;
  static constexpr int kStartId = 216;
  static constexpr int kStopId = 217;
  static constexpr int kCloseId = 1;
  static constexpr int kTimerId = 20;
  static constexpr std::uint32_t kTimerPeriodMs = 1000;
  static constexpr int kNoIcon = -1;

  struct Item {
    std::u16string text;      // column 0: the display text
    std::u16string status;    // column 1: "Started" or empty
    int icon = kNoIcon;       // icon resource id
    std::u16string taskName;  // the item's data
  };

  CExecutionTasksDlg(TaskControl& tasks, bool hideTaskBar);

  // Initialisation: the columns, the list, the refresh timer, and the dialog brought forward
  // (topmost when the task bar is hidden).
  void OnInitDialog();
  void FillTaskList();
  void UpdateButtons();
  void OnStart();
  void OnStop();
  // The list's click, item change and key down.
  void OnListEvent() { UpdateButtons(); }
  // A double click: the command posted to the dialog (Start or Stop), none without selection.
  std::optional<int> OnListDoubleClick();
  void OnTimer(int timerId);
  void OnDestroy();

  // Selects the item at `index` (-1: none); false for an index out of range.
  bool Select(int index);
  // Selects the item of that task name (case ignored); false when it is not listed.
  bool SelectTask(std::u16string_view taskName);

  const std::vector<Item>& Items() const { return m_items; }
  const std::vector<std::u16string>& Columns() const { return m_columns; }
  int Selected() const { return m_selected; }
  bool StartEnabled() const { return m_startEnabled; }
  bool StopEnabled() const { return m_stopEnabled; }
  int Focus() const { return m_focus; }
  bool TimerRunning() const { return m_timerRunning; }
  bool Topmost() const { return m_topmost; }

  // The list as a text table: the column titles, then one line per item.
  std::u16string RenderTable() const;

  // The icon of a task name (case ignored), kNoIcon for a name without one.
  static int IconOfTask(std::u16string_view taskName);
  // The TCP server serves this list's clients: the list never stops it.
  static bool MayNotBeStopped(std::u16string_view taskName);

 private:
  void RefreshStatus();

  TaskControl& m_tasks;
  bool m_hideTaskBar;
  std::vector<std::u16string> m_columns;
  std::vector<Item> m_items;  // kept sorted by display text
  int m_selected = -1;
  bool m_startEnabled = false;
  bool m_stopEnabled = false;
  int m_focus = 0;
  bool m_timerRunning = false;
  bool m_topmost = false;
};

}  // namespace zorvik
