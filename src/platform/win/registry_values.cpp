/*
 * Turns nullable C strings and pointers into RegistryStore calls: each function refuses a null it
 * cannot work with, puts the root in front of the path and passes on the store's answer.
 */
#include "platform/win/registry_values.h"

#include <optional>
#include <string>

#include "platform/win/registry.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kClassesRoot = u"HKEY_CLASSES_ROOT\\";
constexpr std::u16string_view kLocalMachine = u"HKEY_LOCAL_MACHINE\\";

// Building a string_view from a null pointer is undefined, so null becomes the empty name here.
std::u16string_view NameOrDefault(const char16_t* valueName) {
  return valueName != nullptr ? std::u16string_view(valueName) : std::u16string_view();
}

}  // namespace

bool SetClassesRootString(RegistryStore& registry, const char16_t* key, const char16_t* subkey,
                          const char16_t* valueName, const char16_t* text) {
  if (key == nullptr || text == nullptr) return false;
  std::u16string path = std::u16string(kClassesRoot) + key;
  // The subkey may hold several components, such as "Sub\Deeper". An empty one only adds a
  // trailing '\', which the store ignores.
  if (subkey != nullptr) path += u"\\" + std::u16string(subkey);
  return registry.SetString(path, NameOrDefault(valueName), text);
}

bool SetRegistryDword(RegistryStore& registry, const char16_t* keyPath, const char16_t* valueName,
                      const std::uint32_t* value) {
  if (keyPath == nullptr || value == nullptr) return false;
  return registry.SetDword(std::u16string(kLocalMachine) + keyPath, NameOrDefault(valueName), *value);
}

bool QueryRegistryDword(const RegistryStore& registry, const char16_t* keyPath, const char16_t* valueName,
                        std::uint32_t* result) {
  if (keyPath == nullptr || result == nullptr) return false;
  const std::optional<std::uint32_t> value =
      registry.GetDword(std::u16string(kLocalMachine) + keyPath, NameOrDefault(valueName));
  // A missing key, a missing value and a REG_SZ value all arrive here as an empty optional.
  if (!value) return false;
  *result = *value;
  return true;
}

}  // namespace zorvik
