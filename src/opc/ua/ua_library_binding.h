// The OPC UA client task's binding to the connection library "VantorOpcUa.dll": its four
// exports, called as if they were the task's own functions.
//
// Contract:
// - The module comes from the binding's source at the first call of any export and is asked
//   for once (a failed load is not retried); the process's binding takes the module that the
//   OPC support libraries loaded (opc/da/opc_libraries.h), so the library is loaded once per
//   process and never freed here.
// - Each export is resolved once, at its first call. A missing module or export makes the
//   call do nothing and give 0 (null for CreateUaConnection); the missing export is logged
//   once.
// - Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "opc/ua/ua_connection.h"

namespace zorvik {
class LoadedModule;
}

namespace zorvik::opcua {

class UaLibraryBinding {
 public:
  // Gives the library's module, or null when it is absent; asked once.
  using ModuleSource = std::function<LoadedModule*()>;
  explicit UaLibraryBinding(ModuleSource source);

  std::int32_t OpenUALogFile(const char16_t* path, std::int32_t level);
  void CloseUALogFile();
  UaConnection* CreateUaConnection();
  void DestroyUaConnection(UaConnection* connection);

 private:
  template <typename Function>
  struct Export {
    explicit Export(const char* entryName) : name(entryName) {}
    const char* name;
    std::once_flag resolved;
    Function* function = nullptr;
  };
  template <typename Function>
  Function* Resolve(Export<Function>& entry);
  LoadedModule* Module();

  ModuleSource m_source;
  std::once_flag m_loaded;
  LoadedModule* m_module = nullptr;
  Export<OpenUALogFileFunction> m_open{"OpenUALogFile"};
  Export<CloseUALogFileFunction> m_close{"CloseUALogFile"};
  Export<CreateUaConnectionFunction> m_create{"CreateUaConnection"};
  Export<DestroyUaConnectionFunction> m_destroy{"DestroyUaConnection"};
};

// The binding of the process, over the OPC support libraries' module.
UaLibraryBinding& ProcessUaLibrary();

}  // namespace zorvik::opcua
