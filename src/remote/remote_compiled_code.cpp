/*
 * Keeps copies of compiled code blocks in one process-wide set, with a queue of pointers to them
 * in order of arrival. Remembering a block adds to both and, past the limit, drops the front of
 * the queue from both. Lookups use the set alone, under the same lock.
 */
#include "remote/remote_compiled_code.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zorvik {
namespace {

// Looked up by view, so that a check copies nothing.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view code) const { return std::hash<std::string_view>{}(code); }
};

struct CompiledCodes {
  std::mutex lock;
  std::unordered_set<std::string, ViewHash, std::equal_to<>> codes;
  // Points at the strings inside the set, which stay where they are when the set rehashes.
  std::deque<const std::string*> order;  // oldest first
};

CompiledCodes& Codes() {
  static CompiledCodes codes;
  return codes;
}

std::string_view AsText(std::span<const std::uint8_t> code) {
  return {reinterpret_cast<const char*>(code.data()), code.size()};
}

}  // namespace

void RememberCompiledCode(std::span<const std::uint8_t> code) {
  CompiledCodes& codes = Codes();
  std::lock_guard guard(codes.lock);
  const auto [at, added] = codes.codes.emplace(AsText(code));
  // A block already known keeps its old place in the queue, so compiling it again does not delay
  // its removal.
  if (!added) return;
  codes.order.push_back(&*at);
  if (codes.order.size() <= kMaxCompiledCodes) return;
  codes.codes.erase(*codes.order.front());
  codes.order.pop_front();
}

bool IsCompiledCode(std::span<const std::uint8_t> code) {
  CompiledCodeQuery query{code};
  FindCompiledCodes({&query, 1});
  return query.compiled;
}

void FindCompiledCodes(std::span<CompiledCodeQuery> queries) {
  CompiledCodes& codes = Codes();
  std::lock_guard guard(codes.lock);
  for (CompiledCodeQuery& query : queries) query.compiled = codes.codes.contains(AsText(query.code));
}

}  // namespace zorvik
