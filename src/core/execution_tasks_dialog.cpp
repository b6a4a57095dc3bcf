/*
 * Turns the numbered task entries of the settings into sorted rows, and works out which command
 * the selected row may offer. OnInitDialog fills the rows; after that, OnTimer refreshes their
 * status texts, and list events and commands recompute the buttons. The selection is an index into
 * the sorted rows, so whatever rebuilds or clears them must also drop it. Running state and rights
 * are asked of the TaskControl at every decision; just the status text is kept, and it can lag
 * until the next tick.
 */
#include "core/execution_tasks_dialog.h"

#include <algorithm>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Holds two kinds of entry: Task0, Task1 and so on give the task names, and an entry whose key is
// a task name gives its display text.
constexpr std::u16string_view kSection = u"RuntimeTasks";
constexpr int kValueChars = 256;  // 255 characters and the terminator

struct TaskIcon {
  std::u16string_view name;
  int icon;
};
// Compared as whole names, so TCPSERVER does not match TCPSERVERFLAG. The first match wins.
constexpr TaskIcon kIcons[] = {{u"VIEWER", 279},    {u"BGTASK", 280},        {u"DRIVER", 281},
                               {u"OPCCLIENT", 282}, {u"OPCUACLIENT", 282},   {u"OPCSERVER", 283},
                               {u"TCPCLIENT", 284}, {u"TCPSERVERFLAG", 285}, {u"XDB", 292},
                               {u"TCPSERVER", 293}};

std::u16string RuntimeTaskSetting(std::u16string_view key, std::u16string_view defaultValue) {
  // The copies supply the terminating null that a string_view does not promise and c_str() needs.
  const std::u16string sectionText(kSection), keyText(key), defaultText(defaultValue);
  char16_t value[kValueChars] = {};
  CVGetPrivateProfileString(sectionText.c_str(), keyText.c_str(), defaultText.c_str(), value, kValueChars,
                            APCorvane32INI().c_str());
  return value;
}

}  // namespace

bool AppTaskControl::StartTask(std::u16string_view taskName) { return m_app.StartTask(taskName, true); }
void AppTaskControl::StopTask(std::u16string_view taskName) { m_app.StopTask(taskName); }
bool AppTaskControl::IsTaskRunning(std::u16string_view taskName) { return m_app.IsTaskRunning(taskName); }
int AppTaskControl::IsActionAllowed(int action) { return m_app.IsActionAllowed(action, 0, 0); }

CExecutionTasksDlg::CExecutionTasksDlg(TaskControl& tasks, bool hideTaskBar)
    : m_tasks(tasks), m_hideTaskBar(hideTaskBar) {}

bool CExecutionTasksDlg::MayNotBeStopped(std::u16string_view taskName) {
  return EqualsNoCase(taskName, u"TCPSERVER") || EqualsNoCase(taskName, u"TCPSERVERFLAG");
}

int CExecutionTasksDlg::IconOfTask(std::u16string_view taskName) {
  for (const TaskIcon& entry : kIcons)
    if (EqualsNoCase(entry.name, taskName)) return entry.icon;
  return kNoIcon;
}

void CExecutionTasksDlg::OnInitDialog() {
  m_columns = {LoadResourceString(545), LoadResourceString(546)};
  FillTaskList();
  m_timerRunning = true;
  m_topmost = m_hideTaskBar;
}

// Counts up from Task0 and stops at the first missing or empty entry. With Task0=XDB, Task1=DRIVER
// and no Task2 the list has two rows, and a Task3 is not reached.
void CExecutionTasksDlg::FillTaskList() {
  m_items.clear();
  // The old index could point at another task once the rows are rebuilt.
  m_selected = -1;
  const std::u16string started = LoadResourceString(547);
  for (int n = 0;; ++n) {
    const std::u16string name = RuntimeTaskSetting(FormatWide(u"Task%d", n), u"");
    if (name.empty()) break;
    // The task name doubles as a key: TCPSERVER=Server shows "Server", and without such an entry
    // the default, the name itself, is shown. The name is kept beside the text because start, stop
    // and state queries need it.
    Item item{RuntimeTaskSetting(name, name), m_tasks.IsTaskRunning(name) ? started : u"", IconOfTask(name), name};
    // The list keeps its items sorted ascending by display text, case ignored.
    const auto at = std::upper_bound(m_items.begin(), m_items.end(), item, [](const Item& a, const Item& b) {
      return CompareNoCase(a.text, b.text) < 0;
    });
    m_items.insert(at, std::move(item));
  }
  UpdateButtons();
}

// Changes the index alone. The button states stay those of the previous selection until
// UpdateButtons runs, for instance through OnListEvent.
bool CExecutionTasksDlg::Select(int index) {
  if (index < -1 || index >= static_cast<int>(m_items.size())) return false;
  m_selected = index;
  return true;
}

bool CExecutionTasksDlg::SelectTask(std::u16string_view taskName) {
  // If a name is listed twice, the row that comes first in display order is selected.
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (EqualsNoCase(m_items[i].taskName, taskName)) return Select(static_cast<int>(i));
  return false;
}

void CExecutionTasksDlg::UpdateButtons() {
  if (m_selected < 0) {
    m_startEnabled = m_stopEnabled = false;
    return;
  }
  // Needs no range check: Select refuses indexes past the end, and filling or destroying the list
  // resets the selection to -1.
  const std::u16string& name = m_items[static_cast<std::size_t>(m_selected)].taskName;
  const bool running = m_tasks.IsTaskRunning(name);
  // The two states need opposite values of `running`, so at most one button is enabled; both are
  // off when the right for the applicable action is refused.
  m_startEnabled = !running && m_tasks.IsActionAllowed(kActionRunOrStartTask) != 0;
  m_stopEnabled = running && m_tasks.IsActionAllowed(kActionCloseOrStopTask) != 0 && !MayNotBeStopped(name);
}

void CExecutionTasksDlg::OnStart() {
  // The right is asked again here because the command can arrive without the button having been
  // enabled.
  if (m_tasks.IsActionAllowed(kActionRunOrStartTask) == 0) return;
  if (m_selected >= 0) {
    Item& item = m_items[static_cast<std::size_t>(m_selected)];
    m_tasks.StartTask(item.taskName);
    item.status.clear();  // the next refresh sets it
  }
  UpdateButtons();
  if (m_tasks.IsActionAllowed(kActionCloseOrStopTask) != 0) m_focus = kStopId;
}

void CExecutionTasksDlg::OnStop() {
  if (m_tasks.IsActionAllowed(kActionCloseOrStopTask) == 0) return;
  if (m_selected >= 0) {
    Item& item = m_items[static_cast<std::size_t>(m_selected)];
    if (!EqualsNoCase(item.taskName, u"TCPSERVER")) {
      m_tasks.StopTask(item.taskName);
      item.status.clear();
    }
  }
  UpdateButtons();
  if (m_tasks.IsActionAllowed(kActionRunOrStartTask) != 0) m_focus = kStartId;
}

// Names the command but does not run it. The answer depends on the running state alone; OnStart
// and OnStop check the rights themselves.
std::optional<int> CExecutionTasksDlg::OnListDoubleClick() {
  UpdateButtons();
  if (m_selected < 0) return std::nullopt;
  return m_tasks.IsTaskRunning(m_items[static_cast<std::size_t>(m_selected)].taskName) ? kStopId : kStartId;
}

void CExecutionTasksDlg::OnTimer(int timerId) {
  // The flag also drops a tick that arrives after OnDestroy.
  if (timerId != kTimerId || !m_timerRunning) return;
  RefreshStatus();
  UpdateButtons();
}

void CExecutionTasksDlg::RefreshStatus() {
  const std::u16string started = LoadResourceString(547);
  // Changes the status in place. Rows are sorted by display text, so neither their order nor the
  // selection is disturbed.
  for (Item& item : m_items) item.status = m_tasks.IsTaskRunning(item.taskName) ? started : u"";
}

void CExecutionTasksDlg::OnDestroy() {
  m_items.clear();
  m_selected = -1;
  m_timerRunning = false;
}

// Measures both padded columns over the header and all rows first, then writes the lines with
// those widths. Widths count UTF-16 units.
std::u16string CExecutionTasksDlg::RenderTable() const {
  // The terminal's table leads with the name that start and stop take.
  constexpr std::u16string_view kNameHeader = u"Name";
  std::size_t nameWidth = kNameHeader.size();
  std::size_t width = m_columns.empty() ? 0 : m_columns[0].size();
  for (const Item& item : m_items) {
    nameWidth = std::max(nameWidth, item.taskName.size());
    width = std::max(width, item.text.size());
  }
  const auto line = [nameWidth, width](std::u16string_view name, std::u16string_view first,
                                       std::u16string_view second) {
    std::u16string text(name);
    // The width is the largest size measured, so the subtraction cannot wrap below zero. With a
    // name width of 9, "Driver" gets 9 - 6 + 2 = 5 spaces.
    text.append(nameWidth - name.size() + 2, u' ');
    text += first;
    text.append(width - first.size() + 2, u' ');
    text += second;
    while (!text.empty() && text.back() == u' ') text.pop_back();
    return text + u'\n';
  };
  // Before OnInitDialog there are no column titles, so they are printed as empty texts instead of
  // being indexed.
  std::u16string table =
      line(kNameHeader, m_columns.size() > 0 ? m_columns[0] : u"", m_columns.size() > 1 ? m_columns[1] : u"");
  for (const Item& item : m_items) table += line(item.taskName, item.text, item.status);
  return table;
}

}  // namespace zorvik
