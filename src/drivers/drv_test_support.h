// For the driver tests: a driver task stand-in for the host, a work item that runs a body on
// the worker, the driver libraries the build makes, and a project whose log the tests read.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/driver_library_copies.h"
#include "drivers/drv_dll.h"
#include "drivers/testdata/test_driver.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "testing/eventually.h"
#include "util/wide_text.h"

namespace zorvik::test {

inline std::atomic<int> g_freeStringCalls{0};
inline void CountFreeStrings() { ++g_freeStringCalls; }

class TestHostTask : public IDrvHostTask {
 public:
  TestHostTask() {
    parameters.BaudRate = 9600;
    connection.connectionKind = 1;
    connection.taskId = 7;
  }
  std::u16string DriverName() const override { return name; }
  int TaskId() const override { return 7; }
  std::uintptr_t DriverWindow() const override { return window; }
  CSizeClassAllocator& Allocator() override { return allocator; }
  const DrvCommParameters& CommParameters() const override { return parameters; }
  const DrvConnectionBlock& ConnectionSettings() const override { return connection; }
  bool AllowLongStrings() const override { return longStrings; }
  bool IsStandardDriver() const override { return standardDriver; }
  void (*FreeStringPointers() const)() override { return &CountFreeStrings; }
  IDriverTaskInterface* TaskInterface() override { return nullptr; }
  void SetDriverPriority() override { ++priorityCalls; }

  std::u16string name = u"TEST";
  std::uintptr_t window = 0;
  CSizeClassAllocator allocator;
  DrvCommParameters parameters{};
  DrvConnectionBlock connection{};
  bool longStrings = false;
  bool standardDriver = false;
  std::atomic<int> priorityCalls{0};
};

// Runs a body on the worker; its copies live in a pool the item shares with them.
class CallItem : public CDrvWorkItem {
 public:
  using Body = std::function<std::int32_t(CDrvDLL&)>;
  explicit CallItem(Body body) : body_(std::make_shared<Body>(std::move(body))) {}
  CallItem(const CallItem& other) : CDrvWorkItem(other), body_(other.body_) {}

  CDrvWorkItem* Create() const override {
    copies_.push_back(std::make_unique<CallItem>(*this));
    return copies_.back().get();
  }
  void Execute(int) override { Complete((*body_)(*host)); }
  void Destroy() override {}

 private:
  std::shared_ptr<Body> body_;
  mutable std::vector<std::unique_ptr<CallItem>> copies_;  // the original's pool
};

inline CDrvValue IntegerValue(std::int32_t i) {
  CDrvValue v{};
  v.type = kDrvTypeInteger;
  v.value.integer = i;
  return v;
}
inline CDrvValue RealValue(double d) {
  CDrvValue v{};
  v.type = kDrvTypeReal;
  v.value.real = d;
  return v;
}

inline std::u16string TestDriverPath(std::string_view variant) {
  return Utf8ToUtf16(std::string(ZORVIK_TEST_DRIVERS_DIR) + "/" + std::string(variant) + ".so");
}
inline std::u16string SimPath(std::string_view name) {
  return Utf8ToUtf16(std::string(ZORVIK_DRIVER_FOLDER) + "/" + std::string(name) + ".so");
}

// The test's own handle on a test driver: the same loaded instance the host gets. The journal
// calls are named by `prefix` ("TestDriver", or "FormDriver" for the form libraries).
class TestDriverHandle {
 public:
  explicit TestDriverHandle(std::string_view variant, std::string prefix = "TestDriver")
      : TestDriverHandle(File{Utf16ToUtf8(TestDriverPath(variant))}, std::move(prefix)) {}
  // The instance of a copy of a test driver (a driver task loads the copy in its driver folder).
  struct File {
    std::filesystem::path path;
  };
  TestDriverHandle(const File& file, std::string prefix)
      : handle_(dlopen(file.path.c_str(), RTLD_NOW | RTLD_LOCAL)), prefix_(std::move(prefix)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~TestDriverHandle() {
    if (handle_) dlclose(handle_);
  }
  TestDriverHandle(const TestDriverHandle&) = delete;
  TestDriverHandle& operator=(const TestDriverHandle&) = delete;

  void Configure(const TestDriverConfig& config) { Call<decltype(TestDriverConfigure)>("TestDriverConfigure")(&config); }
  std::string Journal() { return Call<decltype(TestDriverJournal)>((prefix_ + "Journal").c_str())(); }
  void ClearJournal() { Call<decltype(TestDriverClearJournal)>((prefix_ + "ClearJournal").c_str())(); }
  void LetGo() { Call<decltype(TestDriverLetGo)>("TestDriverLetGo")(); }

 private:
  template <typename F>
  F* Call(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }
  void* handle_;
  std::string prefix_;
};

// A worker that a test gave up on may still be inside a test driver as the test ends, and the
// next test loads that library again: the worker must be out first.
inline void WaitForWorkersLeftInLibraries() {
  EXPECT_TRUE(Eventually([] { return !AnyThreadLeftInLibrary(); })) << "a driver worker is still inside its library";
}

// A project whose run-time log the tests read.
class DriverProjectTest : public CoreLibProjectTest {
 protected:
  void TearDown() override {
    WaitForWorkersLeftInLibraries();
    CoreLibProjectTest::TearDown();
  }
  std::string LogText() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(projectFolder() / "Log", error)) {
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      text += content.str();
    }
    return text;
  }
};

}  // namespace zorvik::test
