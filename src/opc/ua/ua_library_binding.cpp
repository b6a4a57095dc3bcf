/*
 * Forwards each call through Resolve, which at the first use of an export finds its module through
 * Module and stores the function pointer. Later calls reuse that pointer, null included.
 */
#include "opc/ua/ua_library_binding.h"

#include <utility>

#include "opc/da/opc_libraries.h"
#include "platform/win/module_loader.h"

namespace zorvik::opcua {

UaLibraryBinding::UaLibraryBinding(ModuleSource source) : m_source(std::move(source)) {}

LoadedModule* UaLibraryBinding::Module() {
  std::call_once(m_loaded, [this] { m_module = m_source(); });
  return m_module;
}

template <typename Function>
Function* UaLibraryBinding::Resolve(Export<Function>& entry) {
  // Two once flags nest here: the entry's own outside, the module's inside Module. As they are
  // separate, threads resolving different exports can wait for the same load without blocking each
  // other for good.
  std::call_once(entry.resolved, [&] {
    if (LoadedModule* module = Module()) entry.function = module->GetEntryAs<Function>(entry.name);
  });
  return entry.function;
}

std::int32_t UaLibraryBinding::OpenUALogFile(const char16_t* path, std::int32_t level) {
  auto* open = Resolve(m_open);
  return open != nullptr ? open(path, level) : 0;
}

void UaLibraryBinding::CloseUALogFile() {
  if (auto* close = Resolve(m_close)) close();
}

UaConnection* UaLibraryBinding::CreateUaConnection() {
  auto* create = Resolve(m_create);
  return create != nullptr ? create() : nullptr;
}

void UaLibraryBinding::DestroyUaConnection(UaConnection* connection) {
  if (auto* destroy = Resolve(m_destroy)) destroy(connection);
}

UaLibraryBinding& ProcessUaLibrary() {
  static UaLibraryBinding binding(&ProcessOpcUaModule);
  return binding;
}

}  // namespace zorvik::opcua
