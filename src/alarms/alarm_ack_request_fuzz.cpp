// Acknowledgement requests come from other parts of the process on behalf of clients: any
// text acknowledges what it names, or nothing, and never harms the list or its counters.
#include <filesystem>
#include <fstream>

#include "alarms/alarm_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

namespace fs = std::filesystem;

// A project of its own in the scratch folder, with two groups and tags that raise alarms.
zorvik::CAlarmTask& Task() {
  static zorvik::CAlarmTask* const task = [] {
    const fs::path root = fs::current_path() / ("alarm-ack-project-" + std::to_string(getpid()));
    fs::create_directories(root / "Config");
    fs::create_directories(root / "Database");
    std::ofstream(root / "Project.app") << "[Options]\r\nCorvaneVersion=1\r\nAlarmsOnStartup=0\r\n[History]\r\nFormat=2\r\n";
    std::ofstream(root / "Database" / "tagl.txt")
        << "Level Real \"\" alarm.hi=80 alarm.hihi=100 alarm.hihi.priority=5\r\n"
           "Press Real \"\" alarm.hi=50 alarm.hi.group=2\r\nCount Integer\r\nUnacked Integer\r\n";
    for (const char* name : {"alarm001.alr", "alarm002.alr"})
      std::ofstream(root / "Config" / name)
          << "G\r\nalarm\r\n0\r\n0\r\nSTanks\r\nR0\r\nR1\r\nR1\r\nR0\r\nR1\r\nR1\r\nTCount\r\nTUnacked\r\nT\r\nT\r\nR1\r\n;\r\n";
    zorvik::SetCoreFolders({zorvik::Utf8ToUtf16(root.string()), zorvik::Utf8ToUtf16((root / "core.ini").string())});
    zorvik::OpenProject(zorvik::Utf8ToUtf16((root / "Project.app").string()));
    zorvik::fuzz::SilenceLog();
    static zorvik::CoreLibrary library;
    library.LoadTagList(root / "Database" / "tagl.txt");
    // Never destroyed: the pools its worksheet cells come from go first at exit.
    auto* alarmTask = new zorvik::CAlarmTask;
    alarmTask->Start(false, false);
    alarmTask->ReadSettings();
    alarmTask->GroupMail().resize(3);
    return alarmTask;
  }();
  return *task;
}

void Evaluate(zorvik::CAlarmTask& task, std::u16string_view name, double value) {
  zorvik::TagAddressKey key;
  zorvik::DBGetVar(key, name);
  zorvik::CVWriteDouble(key, value, -1);
  task.EvaluateTag(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::CAlarmTask& task = Task();
  // Three waiting items, whatever the last input left.
  task.TaskProc(0, zorvik::WM_ALR_ACK_ALL, 0, 0);
  Evaluate(task, u"Level", 0);
  Evaluate(task, u"Press", 0);
  Evaluate(task, u"Level", 101);
  Evaluate(task, u"Press", 60);
  task.AcknowledgeByText(zorvik::fuzz::Utf16(data, size));
  // The counter tags of both groups always equal the list.
  int listed = 0, waiting = 0;
  for (int position = 0; position < zorvik::ALGetListAlarmSize(); ++position) {
    zorvik::CAlarmRecord item;
    if (zorvik::ALGetAlarmItemSafe(position, item) == 0) continue;
    ++listed;
    if (item.Flags.Unacknowledged() != 0) ++waiting;
  }
  zorvik::TagAddressKey count, unacked;
  zorvik::DBGetVar(count, u"Count");
  zorvik::DBGetVar(unacked, u"Unacked");
  if (zorvik::CVReadInt(count) != listed || zorvik::CVReadInt(unacked) != waiting) __builtin_trap();
  return 0;
}
