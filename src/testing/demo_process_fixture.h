// Tests of tasks in the real zorvik program on a copy of the demo project, with a
// program folder, core settings and runtime folder of their own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik::test {

// The text of `texts` missing or out of order in `output` (each searched after the previous
// one); empty when all are there in order.
inline std::string MissingInOrder(const std::string& output, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = output.find(text, at);
    if (found == std::string::npos) return text;
    at = found + text.size();
  }
  return "";
}

class DemoProcessTest : public ::testing::Test {
 protected:
  // The demo copied without the configuration files whose names start with `leftOut`, and the
  // core settings file.
  void CopyDemo(std::initializer_list<std::string_view> leftOut, const std::string& coreSettings) {
    namespace fs = std::filesystem;
    fs::copy(ZORVIK_DEMO_DIR, project(), fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(project() / "Config")) {
      const std::string name = entry.path().filename().string();
      for (std::string_view prefix : leftOut)
        if (name.starts_with(prefix)) fs::remove(entry.path());
    }
    WriteFileText(temp_ / "bin" / "Corvane32.ini", coreSettings);
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  // The simulator driver that the build puts beside the program, in the copy's "Drv" folder.
  void InstallSimDriver() const {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(ZORVIK_BINARY).parent_path() / "Drv";
    fs::create_directories(bin() / "Drv");
    for (const char* name : {"SIM.so", "SIM.ini", "SIM.msg"}) fs::copy_file(built / name, bin() / "Drv" / name);
  }

  // The copy's TCP server on a port of its own, so that runs never meet.
  void ListenOnAPortOfItsOwn() const {
    const std::filesystem::path app = project() / "Demo.app";
    std::string settings = ReadFileText(app);
    const std::size_t port = settings.find("Port=1234");
    ASSERT_NE(port, std::string::npos) << settings;
    settings.replace(port, 9, "Port=0");
    WriteFileText(app, settings);
  }

  std::filesystem::path project() const { return temp_ / "project"; }
  // `environment`: more variables of the program's own.
  std::unique_ptr<Zorvik> Run(const std::vector<std::string>& arguments, bool log = true,
                              std::vector<std::string> environment = {}) const {
    environment.insert(environment.end(), {"ZORVIK_HOME=" + (temp_ / "bin").string(),
                                           "ZORVIK_CORE_SETTINGS=" + (temp_ / "bin" / "Corvane32.ini").string(),
                                           "ZORVIK_RUNTIME_DIR=" + (temp_ / "run").string()});
    return std::make_unique<Zorvik>(arguments, environment, log);
  }
  // The folder of the core settings, the drivers' "Drv" folder beside them.
  std::filesystem::path bin() const { return temp_ / "bin"; }
  // A terminal command: its exit code and output.
  std::pair<int, std::string> Terminal(const std::vector<std::string>& arguments) const {
    std::unique_ptr<Zorvik> run = Run(arguments, false);
    const int code = run->Wait();
    return {code, run->Output()};
  }

  TempFolder temp_;
};

}  // namespace zorvik::test
