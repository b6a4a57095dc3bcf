/*
 * Runs the InitOpc and ExitOpc entries of two optional modules through one lazily filled record
 * per library. Load fills in the module, Use hides it once its exit entry has run, and InitEntry
 * and Exit go through Use, so an absent library and a finished one look the same to them. The
 * public methods take the lock; the private ones rely on it being held.
 */
#include "opc/da/opc_libraries.h"

#include <utility>

#include "core/task_factories.h"

namespace zorvik {
namespace {

OpcSupportLibraries& ProcessLibraries() {
  static OpcSupportLibraries libraries;
  return libraries;
}

}  // namespace

OpcSupportLibraries::OpcSupportLibraries(Loader loader) : m_loader(std::move(loader)) {}

LoadedModule* OpcSupportLibraries::Load(Library& library) {
  // The attempt is noted before the loader runs, so a null module is final too and is not tried
  // again.
  if (!library.loadAttempted) {
    library.loadAttempted = true;
    library.module = m_loader(library.name);
  }
  return library.module.get();
}

LoadedModule* OpcSupportLibraries::Use(Library& library) {
  LoadedModule* module = Load(library);
  return library.forgotten ? nullptr : module;
}

LoadedModule* OpcSupportLibraries::UaModule() {
  const std::lock_guard guard(m_lock);
  return Load(m_ua);
}

OpcSupportLibraries::InitOpcFunction* OpcSupportLibraries::InitEntry(Library& library) {
  LoadedModule* module = Use(library);
  if (module == nullptr) return nullptr;
  if (!library.initLookedUp) {
    library.initLookedUp = true;
    library.initOpc = reinterpret_cast<InitOpcFunction*>(module->FindEntry("InitOpc"));
  }
  return library.initOpc;
}

bool OpcSupportLibraries::InitOpcLibraries() {
  const std::lock_guard guard(m_lock);
  // Both entries are looked up before either is called, so both libraries get loaded even when the
  // DA one then fails.
  InitOpcFunction* const daInit = InitEntry(m_da);
  InitOpcFunction* const uaInit = InitEntry(m_ua);
  if (daInit != nullptr && daInit() == 0) return false;
  if (uaInit != nullptr) return uaInit() != 0;
  return daInit != nullptr;
}

void OpcSupportLibraries::Exit(Library& library) {
  LoadedModule* module = Use(library);
  if (module == nullptr) return;
  if (!library.exitLookedUp) {
    library.exitLookedUp = true;
    library.exitOpc = reinterpret_cast<ExitOpcFunction*>(module->FindEntry("ExitOpc"));
  }
  // Returning here leaves the library unforgotten, so a later Init can still reach its InitOpc.
  if (library.exitOpc == nullptr) return;
  library.exitOpc();
  library.forgotten = true;
}

void OpcSupportLibraries::ExitOpcLibraries() {
  const std::lock_guard guard(m_lock);
  Exit(m_da);
  Exit(m_ua);
}

LoadedModule* ProcessOpcUaModule() { return ProcessLibraries().UaModule(); }

void InstallOpcLibraries() {
  SetOpcLibraryLoader({[] { return ProcessLibraries().InitOpcLibraries(); },
                       [] { ProcessLibraries().ExitOpcLibraries(); }});
}

}  // namespace zorvik
