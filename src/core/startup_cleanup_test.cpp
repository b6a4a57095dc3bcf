/*
 * Runs the start-up clean-up, the application information file and a failed start-up on real files
 * in the fixture's project folder. A test writes the project with Project, places its files, calls
 * the app and looks at what is on disk afterwards. The clean-up compares the project's AppID with
 * the one in the record file Hst/AppID.txt, so the tests steer it through these two. The last test
 * changes process-wide state, an environment variable and a window class, and has to put both
 * back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/registry.h"
#include "platform/win/window.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Dropping the zero bytes lets narrow strings be searched for whether the file holds one or two
// bytes a character; this works for ASCII text.
std::string IniText(const fs::path& path) {
  std::string text = ReadFileText(path);
  std::erase(text, '\0');
  return text;
}

class StartupCleanupTest : public CoreTaskTest {
 protected:
  // The text goes on inside [Options], so keys given before the next section header, such as
  // XHApp, belong to it. The read-back proves that the settings calls see the new file; a failed
  // ASSERT here leaves this helper, not the test.
  void Project(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
    ASSERT_EQ(APGetStr(u"Options", u"CorvaneVersion"), u"1");
  }
  fs::path OldFile(const std::string& name) {
    const fs::path path = projectFolder() / name;
    WriteFileText(path, "x");
    // Set after the write, which would make the file new again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
    return path;
  }
  fs::path Record() const { return projectFolder() / "Hst" / "AppID.txt"; }

  CZorvikApp app_;
};

TEST_F(StartupCleanupTest, RunsOncePerApplicationIdChange) {
  Project("XHApp=1\r\n[Info]\r\nAppID=PLANT-2\r\n");
  WriteFileText(Record(), "[Info]\r\nAppID=PLANT-1\r\n");
  const fs::path history = OldFile("Hst/day.hst");
  const fs::path alarms = OldFile("Alarm/day.alh");
  const fs::path events = OldFile("Alarm/day.evt");
  const fs::path settings = OldFile("TrendSettings.dat");
  const fs::path recipe = OldFile("Recipe.xsl");
  const fs::path kept = OldFile("Hst/notes.txt");
  app_.RunStartupCleanup();
  for (const fs::path& path : {history, alarms, events, settings, recipe}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_NE(IniText(Record()).find("AppID=PLANT-2"), std::string::npos);

  // The next start-up of the same application deletes nothing.
  const fs::path again = OldFile("Hst/next.hst");
  // The first run stored PLANT-2 in the record, so both ids now agree and even a 48 hour old
  // history file stays.
  app_.RunStartupCleanup();
  EXPECT_TRUE(fs::exists(again));
}

// Every file the list names goes, and nothing else: the old files of the day-file patterns in
// the project and the system folder, and the settings files whatever their age; "\temp\" lies
// outside what the expressions may touch.
TEST_F(StartupCleanupTest, DeletesExactlyTheOlderFilesOfItsList) {
  Project("XHApp=1\r\n[Info]\r\nAppID=PLANT-2\r\n");
  const fs::path state = temp_.path() / "State";
  const auto file = [](const fs::path& path, std::chrono::hours age) {
    WriteFileText(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  constexpr std::chrono::hours kOld{48};
  // Subtracted from now, -72 hours gives a time three days ahead, newer than a cut-off taken from
  // the clock during the run.
  constexpr std::chrono::hours kFuture{-72};
  for (const char* name : {"Hst/old.hst", "Hst/keep.txt", "Alarm/old.alh", "Alarm/old.evt"})
    file(projectFolder() / name, kOld);
  for (const char* name : {"Hst/new.hst", "Alarm/new.alh"}) file(projectFolder() / name, kFuture);
  // State/temp/old.smtp is below the system folder and goes; the file of the same name in the temp
  // folder beside State stays.
  for (const char* name : {"old.smtp", "keep.txt", "temp/old.smtp"}) file(state / name, kOld);
  file(state / "new.smtp", kFuture);
  file(temp_.path() / "temp" / "old.smtp", kOld);
  for (const char* name : {"TrendFilter.dat", "TrendSettings.dat", "retentiv.xml", "AlarmSettings.dat", "Recipe.xsl",
                           "Other.dat"})
    file(projectFolder() / name, kFuture);

  test::CapturedLog log;
  app_.RunStartupCleanup();
  EXPECT_TRUE(log.Contains(uR"x(DeleteOlderFiles: '\temp\' lies outside the project and system folders)x"));
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    const std::string name = fs::relative(entry.path(), temp_.path()).generic_string();
    if (entry.is_regular_file() && !name.starts_with("project/Log/")) left.insert(name);
  }
  // Comparing the whole set catches a file wrongly kept as well as one wrongly deleted. AppID.txt
  // is in it although this test never wrote it: the run made the record.
  EXPECT_EQ(left, (std::set<std::string>{"State/keep.txt", "State/new.smtp", "project/Alarm/new.alh",
                                         "project/Hst/AppID.txt", "project/Hst/keep.txt", "project/Hst/new.hst",
                                         "project/Other.dat", "project/demo.app", "temp/old.smtp"}));
}

TEST_F(StartupCleanupTest, NothingWithoutXHAppOrWithTheSameId) {
  const struct {
    const char* name;
    std::string sections;
    const char* record;  // null: no record file
  } cases[] = {
      {"XHApp off", "XHApp=0\r\n[Info]\r\nAppID=NEW\r\n", nullptr},
      {"same id", "XHApp=1\r\n[Info]\r\nAppID=SAME\r\n", "[Info]\r\nAppID=SAME\r\n"},
      {"empty id, no record", "XHApp=1\r\n", nullptr},
  };
  for (const auto& test : cases) {
    Project(test.sections);
    // The case before may have left a record; without this the third case would find AppID=SAME
    // from the second.
    fs::remove(Record());
    if (test.record != nullptr) WriteFileText(Record(), test.record);
    const fs::path history = OldFile("Hst/day.hst");
    app_.RunStartupCleanup();
    EXPECT_TRUE(fs::exists(history)) << test.name;
    // A run that does nothing must not write the record either, or switching XHApp on later would
    // find the ids equal and clean nothing.
    EXPECT_EQ(fs::exists(Record()), test.record != nullptr) << test.name;
  }
}

TEST_F(StartupCleanupTest, ApplicationInformationKeysAndStartedText) {
  Project("[Info]\r\nAuthor=Berg\r\nRevision=7\r\nNotes=Line 2\r\n");
  ManualClock clock(0, LocalInstant(2024, 2, 3, 9, 5, 7, 250));
  ScopedClock scoped(clock);
  app_.WriteAppInfo(nullptr);
  const fs::path info = projectFolder() / "Web" / "Dump" / "appinfo.ini";
  const std::string text = IniText(info);
  // Each search begins at the line found before, so the keys must also stand in this order.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{"[Info]", "ExecutionMode=Runtime", "Application=" + projectFile().string(), "App-Author=Berg",
        "App-Revision=7", "App-Notes=Line 2", "Started=02/03/2024 - 09:05:07"}) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  app_.WriteAppInfo(u"Class Registration Failed");
  EXPECT_NE(IniText(info).find("Started=Fail: Class Registration Failed"), std::string::npos);
  app_.WriteAppInfo(std::uint32_t{621});
  EXPECT_NE(IniText(info).find("Started=Fail: The run-time cannot start because your application file is invalid."),
            std::string::npos);
}

// Dumps enabled, but start-up ends (the window class is taken) before the error-reporting
// values were saved: the exit leaves the device's values as they were.
TEST_F(StartupCleanupTest, EarlyFailedStartupLeavesTheErrorReportingValues) {
  const fs::path run = projectFolder() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("ZORVIK_RUNTIME_DIR", run.c_str(), 1);
  Project("[Dump]\r\nEnableExceptionDumpFile=1\r\n");
  const fs::path registryFile = run / "Registry.txt";
  constexpr char16_t kKey[] = u"HKEY_LOCAL_MACHINE\\System\\ErrorReporting\\DumpSettings";
  // A value to recognise afterwards: an exit that put back values it had never saved could
  // overwrite it.
  ASSERT_TRUE(RegistryStore(registryFile).SetDword(kKey, u"DumpEnabled", 5));
  // Another test in the process may have registered the class already. It is taken either way, and
  // is unregistered at the end just when this test registered it.
  const bool registeredBefore = WindowClass::IsRegistered(kMainWindowClass);
  if (!registeredBefore) {
    ASSERT_TRUE(WindowClass::Register(kMainWindowClass));
  }

  CZorvikApp app;
  app.SetProjectFile(Wide(projectFile()));
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.ExitInstance(), CZorvikApp::kExitStartupFailed);
  EXPECT_NE(IniText(projectFolder() / "Web" / "Dump" / "appinfo.ini").find("Started=Fail: Class Registration Failed"),
            std::string::npos);
  EXPECT_EQ(RegistryStore(registryFile).GetDword(kKey, u"DumpEnabled"), 5u);

  if (!registeredBefore) WindowClass::Unregister(kMainWindowClass);
  ::unsetenv("ZORVIK_RUNTIME_DIR");
  ASSERT_TRUE(OpenProject(Wide(projectFile())));  // the fixture's project again
}

}  // namespace
}  // namespace zorvik
