// The loader of the two OPC support libraries, "VantorOpc.dll" (OPC DA) and "VantorOpcUa.dll"
// (OPC UA), which the task manager initialises before it starts the OPC UA client task and
// the application releases at exit.
//
// Contract:
// - Each library is loaded at most once per loader, at its first use by Init or Exit, and
//   never unloaded while the loader lives. "InitOpc" and "ExitOpc" (no arguments; InitOpc
//   gives nonzero for success) are looked up at most once in each library.
// - Init: FALSE when neither library loads or neither has InitOpc. With both: the DA
//   library's first; when it fails the UA library's is not called. Otherwise the result of
//   the one called last.
// - Exit: the DA library's ExitOpc, then the UA library's, each when found; a library whose
//   ExitOpc was called is forgotten, so a second Exit calls nothing.
// - UaModule: the UA library's module for the OPC UA client's bindings, sharing the one load
//   (also a failed one) with Init and Exit; it stays after ExitOpc, as a module is never freed.
// - The process has one loader (InstallOpcLibraries hands it to the task manager, and
//   ProcessOpcUaModule gives its UA module); tests make their own. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/win/module_loader.h"

namespace zorvik {

inline constexpr std::u16string_view kOpcDaLibraryName = u"VantorOpc.dll";
inline constexpr std::u16string_view kOpcUaLibraryName = u"VantorOpcUa.dll";

class OpcSupportLibraries {
 public:
  using Loader = std::function<std::unique_ptr<LoadedModule>(std::u16string_view name)>;
  explicit OpcSupportLibraries(Loader loader = &LoadModuleIfPresent);

  bool InitOpcLibraries();
  void ExitOpcLibraries();
  // Null when the library is absent.
  LoadedModule* UaModule();

 private:
  using InitOpcFunction = int();
  using ExitOpcFunction = void();

  struct Library {
    explicit Library(std::u16string_view fileName) : name(fileName) {}
    std::u16string_view name;
    bool loadAttempted = false;
    std::unique_ptr<LoadedModule> module;
    bool initLookedUp = false;
    InitOpcFunction* initOpc = nullptr;
    bool exitLookedUp = false;
    ExitOpcFunction* exitOpc = nullptr;
    bool forgotten = false;  // its ExitOpc was called
  };

  // The library's module, loaded at its first use; null when absent or forgotten.
  LoadedModule* Use(Library& library);
  InitOpcFunction* InitEntry(Library& library);
  void Exit(Library& library);

  // Loads the library's module once; null when absent.
  LoadedModule* Load(Library& library);

  std::recursive_mutex m_lock;
  Loader m_loader;
  Library m_da{kOpcDaLibraryName};
  Library m_ua{kOpcUaLibraryName};
};

// Makes the task manager's InitOpcLibraries and ExitOpcLibraries use the process's loader.
void InstallOpcLibraries();
// The UA library's module of the process's loader; null when absent.
LoadedModule* ProcessOpcUaModule();

}  // namespace zorvik
