#include "remote/remote_compiled_code.h"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zorvik {
namespace {

struct CompiledCodes {
  std::mutex lock;
  std::unordered_set<std::string> codes;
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
  if (!added) return;
  codes.order.push_back(&*at);
  if (codes.order.size() <= kMaxCompiledCodes) return;
  codes.codes.erase(*codes.order.front());
  codes.order.pop_front();
}

bool IsCompiledCode(std::span<const std::uint8_t> code) {
  CompiledCodes& codes = Codes();
  std::lock_guard guard(codes.lock);
  return codes.codes.contains(std::string(AsText(code)));
}

}  // namespace zorvik
