// The run-time started inside the test on the demo project: its OPC DA client task serves the
// worksheet group from the run-time's own OPC DA server, and a client of the test, in its own
// apartment, creates that server by ProgID, browses the tag tree, turns a listed name into an
// item ID and reads it through a group of its own beside the task's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comserver/opc_server_task.h"
#include "core/main_frame.h"
#include "core/zorvik_app.h"
#include "opc/da/opc_client_task.h"
#include "platform/com/com_runtime.h"
#include "platform/com/opc_da.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "platform/win/window.h"
#include "testing/client_apartment.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::ClientApartment;

constexpr int kGiveUpMs = 60000;

class OpcDemoRunTimeConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(ZORVIK_DEMO_DIR, project(), fs::copy_options::recursive);
    // Without the scheduler and the math, nothing but the test moves the levels.
    for (const auto& entry : fs::directory_iterator(project() / "Config")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("sched") || name.starts_with("math")) fs::remove(entry.path());
    }
    test::WriteFileText(temp_.path() / "bin" / "Corvane32.ini", "[OEM]\r\nSplashWndTime=0\r\n");
    fs::create_directories(temp_.path() / "run");
    fs::permissions(temp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("ZORVIK_RUNTIME_DIR", (temp_.path() / "run").c_str(), 1);
    SetCoreFolders({Utf8ToUtf16((temp_.path() / "bin").string()),
                    Utf8ToUtf16((temp_.path() / "bin" / "Corvane32.ini").string())});
    InstallOpcServerTask();
    InstallOpcClientTask();
  }
  void TearDown() override {
    ResetCoreFolders();
    ::unsetenv("ZORVIK_RUNTIME_DIR");
  }
  fs::path project() const { return temp_.path() / "project"; }

  // The run-time on its own UI thread, as the program runs it: the OPC DA client first, the
  // server started afterwards, as the terminal would.
  void StartRunTime() {
    std::promise<std::uintptr_t> started;
    std::future<std::uintptr_t> window = started.get_future();
    ui_ = std::thread([this, &started] {
      CZorvikApp app;
      app.SetArguments({u"zorvik", u"/start:OPCCLIENT"});
      app.SetProjectFile(Utf8ToUtf16((project() / "Demo.app").string()));
      if (app.InitInstance() && app.StartTask(u"OPCSERVER", true)) {
        started.set_value(app.MainFrame()->Handle());
        RunMessageLoop();
      } else {
        started.set_value(0);
      }
      exitCode_ = app.ExitInstance();
    });
    mainWindow_ = window.get();
  }
  void CloseRunTime() {
    if (const std::shared_ptr<Window> window = Window::FromHandle(mainWindow_)) window->Post(WM_CLOSE);
    ui_.join();
  }

  // Polls `tag` until its text is `value`; false after the bound.
  static bool TagBecomes(const char16_t* tag, const std::u16string& value) {
    TagAddressKey key;
    if (DBGetVar(key, tag) == 0) return false;
    for (int waited = 0; waited < kGiveUpMs; waited += 20) {
      char16_t text[256] = {};
      CVReadString(key, text, 256);
      if (value == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::TempFolder temp_;
  std::thread ui_;
  std::uintptr_t mainWindow_ = 0;
  int exitCode_ = -1;
};

TEST_F(OpcDemoRunTimeConcurrency, AClientBrowsesTheDemoAndReadsAListedTagBesideTheTasksGroup) {
  StartRunTime();
  ASSERT_NE(mainWindow_, 0u);
  TagAddressKey level;
  ASSERT_NE(DBGetVar(level, u"Level[1]"), 0);
  CVWriteDouble(level, 64.5, -1);
  // The task's worksheet group is served by the run-time's own server.
  EXPECT_TRUE(TagBecomes(u"OpcLevel[1]", u"64.5"));

  ClientApartment client;
  std::u16string itemId;
  HRESULT added = kEFail;
  std::u16string read;
  client.Get()->Run([&] {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"Vantor.Scada.OPC", &clsid), kSOk);
    IOPCServer* server = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, kClsctxLocalServer, InterfaceId<IOPCServer>::value,
                               reinterpret_cast<void**>(&server)),
              kSOk);
    if (server == nullptr) return kEFail;
    IOPCBrowseServerAddressSpace* browse = nullptr;
    EXPECT_EQ(server->QueryInterface(InterfaceId<IOPCBrowseServerAddressSpace>::value,
                                     reinterpret_cast<void**>(&browse)),
              kSOk);
    // The branch that lists the tank levels, and the item ID of the second element.
    std::vector<std::u16string> branches;
    IEnumString* names = nullptr;
    EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, &names), kSOk);
    char16_t* name = nullptr;
    std::uint32_t fetched = 0;
    while (names != nullptr && names->Next(1, &name, &fetched) == kSOk && fetched == 1) {
      branches.emplace_back(name);
      CoTaskMemFree(name);
    }
    if (names != nullptr) names->Release();
    for (const std::u16string& branch : branches) {
      if (!itemId.empty() || browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, branch.c_str()) != kSOk) continue;
      IEnumString* leaves = nullptr;
      if (browse->BrowseOPCItemIDs(OPC_LEAF, u"Level*", VT_EMPTY, 0, &leaves) == kSOk) {
        while (leaves->Next(1, &name, &fetched) == kSOk && fetched == 1) {
          const std::u16string listed = name;
          CoTaskMemFree(name);
          char16_t* id = nullptr;
          if (listed != u"Level[1]" || browse->GetItemID(const_cast<char16_t*>(listed.c_str()), &id) != kSOk)
            continue;
          itemId = id;
          CoTaskMemFree(id);
        }
      }
      if (leaves != nullptr) leaves->Release();
      browse->ChangeBrowsePosition(OPC_BROWSE_UP, u"");
    }
    browse->Release();

    IUnknown* group = nullptr;
    OPCHANDLE groupHandle = 0;
    EXPECT_EQ(server->AddGroup(u"Browsed", 1, 1000, 5, nullptr, nullptr, 1033, &groupHandle, nullptr,
                               InterfaceId<IOPCItemMgt>::value, &group),
              kSOk);
    if (group != nullptr) {
      auto* items = reinterpret_cast<IOPCItemMgt*>(group);
      OPCITEMDEF definition;
      definition.szItemID = itemId.data();
      definition.bActive = 1;
      definition.hClient = 1;
      OPCITEMRESULT* results = nullptr;
      HRESULT* errors = nullptr;
      added = items->AddItems(1, &definition, &results, &errors);
      IOPCSyncIO* io = nullptr;
      if (added == kSOk && Succeeded(items->QueryInterface(InterfaceId<IOPCSyncIO>::value,
                                                           reinterpret_cast<void**>(&io)))) {
        OPCHANDLE handle = results[0].hServer;
        OPCITEMSTATE* states = nullptr;
        HRESULT* readErrors = nullptr;
        if (io->Read(OPC_DS_DEVICE, 1, &handle, &states, &readErrors) == kSOk) {
          VARIANT text;
          VariantInit(&text);
          VariantChangeType(&text, &states[0].vDataValue, 0, VT_BSTR);
          read = BstrView(text.bstrVal);
          VariantClear(&text);
          VariantClear(&states[0].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(readErrors);
        io->Release();
      }
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
      group->Release();
      server->RemoveGroup(groupHandle, 0);
    }
    server->Release();
    return kSOk;
  });
  EXPECT_TRUE(itemId.ends_with(u".Level[1]")) << Utf16ToUtf8(itemId);
  EXPECT_EQ(added, kSOk);
  EXPECT_EQ(read, u"64.5");
  // The task's group goes on beside the client's.
  CVWriteDouble(level, 12.5, -1);
  EXPECT_TRUE(TagBecomes(u"OpcLevel[1]", u"12.5"));

  CloseRunTime();
  EXPECT_EQ(exitCode_, CZorvikApp::kExitOk);
}

}  // namespace
}  // namespace zorvik
