// For the driver task's tests: a project with tags and the SIM driver in its driver folder,
// and driver worksheet files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/driver_task.h"
#include "drivers/drv_test_support.h"
#include "testing/eventually.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/palvex_module.h"
#include "util/wide_text.h"

namespace zorvik::test {

namespace fs = std::filesystem;

class DriverTaskTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    InstallDriverTasks();
    fs::create_directories(config());
    fs::create_directories(drv());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", TagList());
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    for (const char* name : {"SIM.so", "SIM.ini", "SIM.msg", "SIMP.so"})
      fs::copy_file(fs::path(ZORVIK_DRIVER_FOLDER) / name, drv() / name);
  }
  // The project's tags; a fixture may add its own.
  virtual std::string TagList() const {
    return "Level Real\r\nCount Integer\r\nDone Boolean\r\nStatus Integer\r\nR1 Real\r\nR2 Real\r\nR3 Real\r\n";
  }
  void TearDown() override {
    WaitForWorkersLeftInLibraries();
    SetDriverTaskFactory(nullptr);
    RegisterPalvexModule();
    CoreLibProjectTest::TearDown();
  }
  fs::path config() const { return projectFolder() / "Config"; }
  fs::path drv() const { return bin() / "Drv"; }
  void Options(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  std::string RunLog() const {
    std::string text;
    if (!fs::exists(projectFolder() / "Log")) return text;
    for (const auto& entry : fs::directory_iterator(projectFolder() / "Log")) text += ReadFileText(entry.path());
    return text;
  }
  bool LogHas(const std::string& text) const { return RunLog().find(text) != std::string::npos; }
  // Uses a copy of a test driver as the driver "TDRV"; the handle reaches the instance the
  // task's first host gets.
  std::unique_ptr<TestDriverHandle> UseTestDriver(const std::string& variant, const TestDriverConfig& config = {}) {
    fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / (variant + ".so"), drv() / "TDRV.so");
    WriteFileText(drv() / "TDRV.ini", "[Info]\r\nDriverType=1\r\n");
    auto handle = std::make_unique<TestDriverHandle>(TestDriverHandle::File{drv() / "TDRV.so"}, "TestDriver");
    handle->Configure(config);
    return handle;
  }
  // Waits until the test driver's journal holds `part`.
  static bool JournalGets(TestDriverHandle& driver, const std::string& part) {
    return Eventually([&] { return driver.Journal().find(part) != std::string::npos; });
  }

  CoreLibrary library_;
};

// The worksheet file of a driver sheet: the header fields 1 to 14 and body rows.
inline std::string DriverSheet(const std::string& prefix, const std::vector<std::string>& header,
                        const std::vector<std::string>& rows) {
  std::string text = "A sheet\r\n" + prefix + "\r\n0\r\n" + std::to_string(rows.size()) + "\r\n";
  for (const std::string& field : header) text += field + "\r\n";
  text += "\f";
  for (const std::string& row : rows) text += row + "\r\n";
  return text;
}

inline std::vector<std::string> Header(const std::string& station, const std::string& header) {
  return {"TBlinkSlow", "V0", "TDone", "TStatus", "T", "V0", "T", "T", "S" + station, "S" + header, "I0", "I0",
          "F0", "F0"};
}

inline TagAddressKey TagKey(std::u16string_view name) {
  TagAddressKey key;
  EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
  return key;
}
inline void WriteTag(std::u16string_view name, double value) { CVWriteDouble(TagKey(name), value, -1); }
inline double ReadTag(std::u16string_view name) {
  double value = -1;
  CVReadDouble(TagKey(name), value);
  return value;
}

// Registers the task (its thread stays parked) and initialises it on the calling thread, which
// then plays the task thread.
inline void StartHere(CDriverTask& task) {
  ASSERT_TRUE(task.StartTask(false));
  ASSERT_TRUE(task.OnThreadStart());
  ASSERT_TRUE(task.IsReady());
}
inline void EndHere(CDriverTask& task) {
  task.OnThreadEnd();
  task.Finish();
}
inline void WaitHostsIdle(const CDriverTask& task) {
  if (!Eventually([&] {
        return std::none_of(task.Hosts().begin(), task.Hosts().end(), [](const CDrvDLL::Ptr& h) { return h->IsBusy(); });
      }))
    ADD_FAILURE() << "a host stays busy";
}

// Runs cycles until `done` (checked before each) holds, every cycle followed by a wait for the
// hosts; a loaded machine may end a cycle's time slice before it came to everything.
template <typename Done>
bool CyclesUntil(CDriverTask& task, Done done) {
  return Eventually([&] {
    if (done()) return true;
    task.TaskMain();
    WaitHostsIdle(task);
    return done();
  });
}

// Runs a cycle, then cycles until nothing waits and every host is idle.
inline void Settle(CDriverTask& task) {
  task.TaskMain();
  WaitHostsIdle(task);
  if (!CyclesUntil(task, [&] { return task.ToDoList().GetCount() == 0 && CVGetNumMessages(task.GetTaskId()) == 0; }))
    ADD_FAILURE() << "the task does not settle";
}

// A ".QXM" main sheet without disable expression, status tags or scaling, with these lines.
inline std::string MainSheetText(const std::vector<std::string>& lines) {
  std::string text = "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n" + std::to_string(lines.size()) + "\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace zorvik::test
