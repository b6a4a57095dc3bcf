// Tests of the task base and the thread pool: a fresh project and core library per test, and
// the run-time log read back from the project's log folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_test_fixture.h"

namespace zorvik {

class CoreTaskTest : public CoreLibProjectTest {
 protected:
  // Every line the run-time log wrote so far, from all of its day files.
  std::string RunLog() const {
    std::string text;
    const std::filesystem::path folder = projectFolder() / "Log";
    if (!std::filesystem::exists(folder)) return text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) text += ReadFileText(entry.path());
    return text;
  }
  bool LogHas(const std::string& text) const { return RunLog().find(text) != std::string::npos; }
  std::filesystem::path configFolder() const { return projectFolder() / "Config"; }

  CoreLibrary library_;
};

}  // namespace zorvik
