/*
 * Checks the load, init and exit rules of OpcSupportLibraries with functions of this program in
 * place of real modules. The functions append to one shared call list, which a case clears before
 * each step and then compares, so both the calls and their order count.
 */
#include "opc/da/opc_libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

// What the built-in libraries of a case were asked, in order.
std::vector<std::string> g_calls;
// The init functions take no arguments, so a case sets their results through these globals before
// it calls InitOpcLibraries.
int g_daResult = 1;
int g_uaResult = 1;

int DaInit() {
  g_calls.push_back("DA InitOpc");
  return g_daResult;
}
int UaInit() {
  g_calls.push_back("UA InitOpc");
  return g_uaResult;
}
void DaExit() { g_calls.push_back("DA ExitOpc"); }
void UaExit() { g_calls.push_back("UA ExitOpc"); }

// A null function leaves its name out of the table, which gives a module without that entry.
ModuleEntries Entries(int (*init)(), void (*exit)()) {
  ModuleEntries entries;
  if (init != nullptr) entries["InitOpc"] = reinterpret_cast<void*>(init);
  if (exit != nullptr) entries["ExitOpc"] = reinterpret_cast<void*>(exit);
  return entries;
}

TEST(OpcSupportLibraries, TheResultRuleAndTheCallOrder) {
  struct Case {
    const char* what;
    bool da, ua;
    bool daHasInit;
    int daResult, uaResult;
    bool result;
    std::vector<std::string> initCalls;
  };
  // In the case "both", the DA library gives 1, so the UA library is asked as well and its 0 makes
  // the result false.
  const Case cases[] = {
      {"only the UA library, succeeding", false, true, true, 1, 1, true, {"UA InitOpc"}},
      {"only the UA library, failing", false, true, true, 1, 0, false, {"UA InitOpc"}},
      {"only the DA library", true, false, true, 7, 1, true, {"DA InitOpc"}},
      {"the DA library fails first", true, true, true, 0, 1, false, {"DA InitOpc"}},
      {"both", true, true, true, 1, 0, false, {"DA InitOpc", "UA InitOpc"}},
      {"the DA library without InitOpc", true, true, false, 1, 1, true, {"UA InitOpc"}},
      {"none", false, false, true, 1, 1, false, {}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    g_daResult = c.daResult;
    g_uaResult = c.uaResult;
    std::vector<std::u16string> loads;
    OpcSupportLibraries libraries([&](std::u16string_view name) -> std::unique_ptr<LoadedModule> {
      // The name is noted before the presence check, so attempts that find nothing count as loads
      // too.
      loads.emplace_back(name);
      const bool da = name == kOpcDaLibraryName;
      if (da ? !c.da : !c.ua) return nullptr;
      auto entries = da ? Entries(c.daHasInit ? &DaInit : nullptr, &DaExit) : Entries(&UaInit, &UaExit);
      return std::make_unique<LoadedModule>(std::u16string(name), std::make_shared<const ModuleEntries>(entries));
    });
    EXPECT_EQ(libraries.InitOpcLibraries(), c.result) << c.what;
    EXPECT_EQ(g_calls, c.initCalls) << c.what;

    g_calls.clear();
    libraries.ExitOpcLibraries();
    std::vector<std::string> exits;
    // Exit does not depend on how Init ended: a present library gets its ExitOpc call even after a
    // failed InitOpc.
    if (c.da) exits.push_back("DA ExitOpc");
    if (c.ua) exits.push_back("UA ExitOpc");
    EXPECT_EQ(g_calls, exits) << c.what;
    // A second exit calls nothing, and no library was loaded twice.
    g_calls.clear();
    libraries.ExitOpcLibraries();
    EXPECT_TRUE(g_calls.empty()) << c.what;
    // The OPC UA client's bindings share the UA module, also after its ExitOpc.
    EXPECT_EQ(libraries.UaModule() != nullptr, c.ua) << c.what;
    // Both names appear once in each case, even for absent libraries, because Init tries both
    // loads before it calls anything.
    EXPECT_EQ(loads, (std::vector<std::u16string>{u"VantorOpc.dll", u"VantorOpcUa.dll"})) << c.what;
  }
}

TEST(OpcSupportLibraries, TheProcessLoaderFindsRegisteredModulesByName) {
  g_calls.clear();
  g_uaResult = 1;
  RegisterBuiltinModule(u"VantorOpcUa.dll", Entries(&UaInit, &UaExit));
  OpcSupportLibraries libraries;
  EXPECT_TRUE(libraries.InitOpcLibraries());
  libraries.ExitOpcLibraries();
  // The registration is process-wide, so it is taken back before the test ends.
  UnregisterBuiltinModule(u"VantorOpcUa.dll");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"UA InitOpc", "UA ExitOpc"}));
}

}  // namespace
}  // namespace zorvik
