/*
 * Keeps the process-wide table of expression functions and finds them by index, by name, or by
 * index confirmed with a name hash. One Registry, built on first use, fills itself with the
 * built-in functions, and the free functions below pass straight to it. Add writes an entry and
 * its name under the lock and then raises the count, which is what Count and At go by. Find takes
 * the lock, because the name map can rearrange itself while it grows.
 */
#include "platform/expr/expression_functions.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/expr/builtin_functions.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Entries are written once, before the count that publishes them; readers only look below
// the count, so they need no lock. A fixed table keeps every entry where it was written.
constexpr int kMaxFunctions = 1024;

class Registry {
  struct Entry {
    ExprFunctionSpec spec;
    std::uint32_t hash = 0;
  };

 public:
  Registry() {
    for (const ExprFunctionSpec& spec : BuiltinExpressionFunctions()) Add(spec);
  }

  int Add(const ExprFunctionSpec& spec) {
    std::lock_guard guard(m_lock);
    const int count = m_count.load(std::memory_order_relaxed);
    std::u16string key = ToLowerWide(spec.name);
    // The key is already lower-cased, so a name that differs from a registered one only in case is
    // refused as taken.
    if (spec.function == nullptr || key.empty() || spec.minArgs < 0 || spec.maxArgs < spec.minArgs ||
        spec.maxArgs > kAnyArgCount || count == kMaxFunctions || m_byName.contains(key)) {
      LogLine(LogLevel::Error,
              FormatWide(u"Expression functions: cannot register '%s' (taken, invalid or no room)", spec.name));
      return -1;
    }
    m_entries[static_cast<std::size_t>(count)] = Entry{spec, FunctionNameHash(spec.name)};
    m_byName.emplace(std::move(key), count);
    // Release pairs with the acquire in Count: a thread that sees a count of 5 also sees entry 4
    // complete. Stored any earlier, the count would expose a half-written entry.
    m_count.store(count + 1, std::memory_order_release);
    return count;
  }

  int Find(std::u16string_view name) const {
    std::lock_guard guard(m_lock);
    auto found = m_byName.find(ToLowerWide(name));
    return found == m_byName.end() ? -1 : found->second;
  }

  int Count() const { return m_count.load(std::memory_order_acquire); }

  const ExprFunctionSpec* At(int index) const {
    return index >= 0 && index < Count() ? &m_entries[static_cast<std::size_t>(index)].spec : nullptr;
  }

  const ExprFunctionSpec* Resolve(int index, std::uint32_t hash, std::u16string_view name) const {
    if (index >= 0 && index < Count() && m_entries[static_cast<std::size_t>(index)].hash == hash)
      return &m_entries[static_cast<std::size_t>(index)].spec;
    // A bad index or another hash falls back to the name; Find's -1 for an unknown name becomes
    // null in At.
    return At(Find(name));
  }

 private:
  mutable std::mutex m_lock;
  std::array<Entry, kMaxFunctions> m_entries{};
  std::unordered_map<std::u16string, int> m_byName;
  std::atomic<int> m_count{0};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::uint32_t FunctionNameHash(std::u16string_view name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char16_t ch : name) {
    // Lowering each character makes "Max" and "MAX" hash alike, in step with how Find matches
    // them.
    hash ^= ToLowerWide(ch);
    hash *= 16777619u;
  }
  return hash;
}

int RegisterExpressionFunction(const ExprFunctionSpec& spec) { return TheRegistry().Add(spec); }
int FindExpressionFunction(std::u16string_view name) { return TheRegistry().Find(name); }
int ExpressionFunctionCount() { return TheRegistry().Count(); }
const ExprFunctionSpec* ExpressionFunctionAt(int index) { return TheRegistry().At(index); }
const ExprFunctionSpec* ResolveExpressionFunction(int index, std::uint32_t hash, std::u16string_view name) {
  return TheRegistry().Resolve(index, hash, name);
}

}  // namespace zorvik
