// The registry routines of the run-time over the registry stand-in (registry.h): a text of a
// key under HKEY_CLASSES_ROOT, and the 32-bit values under HKEY_LOCAL_MACHINE that start-up
// saves, changes and restores.
//
// Contract:
// - Every write creates its key and the keys above it, and replaces the value it names.
// - A null subkey writes to the key itself; a null value name writes the key's unnamed value.
// - A failed read leaves the caller's result as it was.
#pragma once

#include <cstdint>

namespace zorvik {

class RegistryStore;

// TRUE when `text` was stored as REG_SZ under HKEY_CLASSES_ROOT\key[\subkey]; FALSE for a null
// key or text, or when the store cannot be written.
bool SetClassesRootString(RegistryStore& registry, const char16_t* key, const char16_t* subkey,
                          const char16_t* valueName, const char16_t* text);
// TRUE when `*value` was stored as REG_DWORD under HKEY_LOCAL_MACHINE\keyPath.
bool SetRegistryDword(RegistryStore& registry, const char16_t* keyPath, const char16_t* valueName,
                      const std::uint32_t* value);
// TRUE with `*result` set when the REG_DWORD exists under HKEY_LOCAL_MACHINE\keyPath.
bool QueryRegistryDword(const RegistryStore& registry, const char16_t* keyPath, const char16_t* valueName,
                        std::uint32_t* result);

}  // namespace zorvik
