/*
 * Keeps two tables behind one mutex: texts that the registry owns until a receiver takes them, and
 * addresses that stay their lender's. An lParam is looked up as a plain number, so a stray value
 * costs a failed lookup and is never followed.
 */
#include "core/message_parameters.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/main_frame.h"
#include "core/process_commands.h"
#include "platform/corelib/math_value.h"
#include "platform/win/window_messages.h"

namespace zorvik {
namespace {

struct Registry {
  std::mutex lock;
  // The key is the address of the text its own entry owns, so it cannot repeat while the entry
  // stands.
  std::unordered_map<std::intptr_t, std::unique_ptr<std::u16string>> handed;
  std::unordered_multimap<std::intptr_t, std::size_t> lent;  // address, room
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::intptr_t HandOverText(std::u16string_view text) {
  auto copy = std::make_unique<std::u16string>(text);
  const auto lParam = reinterpret_cast<std::intptr_t>(copy.get());
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  // Moving the unique_ptr leaves the string where it is, so lParam stays its address.
  registry.handed.emplace(lParam, std::move(copy));
  return lParam;
}

std::optional<std::u16string> TakeHandedText(std::intptr_t lParam) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.handed.find(lParam);
  if (found == registry.handed.end()) return std::nullopt;
  std::u16string text = std::move(*found->second);
  registry.handed.erase(found);
  return text;
}

LentParameter::LentParameter(const void* address, std::size_t bytes) : m_address(address) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.lent.emplace(lParam(), bytes);
}

LentParameter::~LentParameter() {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  // Erasing by iterator removes one entry; erasing by key would also drop other lenders of the
  // same address.
  registry.lent.erase(registry.lent.find(lParam()));
}

bool IsLentParameter(std::intptr_t lParam) {
  if (lParam == 0) return false;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  return registry.lent.contains(lParam);
}

std::size_t LentParameterBytes(std::intptr_t lParam) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  std::size_t room = 0;
  const auto [first, last] = registry.lent.equal_range(lParam);
  // An address can be lent more than once at a time; the largest room counts, so 0 and 16 give 16.
  for (auto entry = first; entry != last; ++entry) room = std::max(room, entry->second);
  return room;
}

bool IsPlainValueMessage(std::uint32_t messageId) {
  // An id whose lParam is an address must stand in this list, because an unlisted id counts as
  // plain.
  constexpr std::uint32_t kCarryAddresses[] = {WM_COPYDATA,          UM_MAIN_SHOW_MESSAGE, UM_MAIN_RECIPE_COMMAND,
                                               UM_MAIN_REPORT_COMMAND, UM_DRIVER_COMMAND,  UM_MAIN_TERMINAL_COMMAND,
                                               kWriteStateMessage};
  return std::find(std::begin(kCarryAddresses), std::end(kCarryAddresses), messageId) == std::end(kCarryAddresses);
}

}  // namespace zorvik
