/*
 * Journals the calls made through the modem module's entries. Each entry builds a CorcommCall and
 * hands it to Record, which appends it to one process-wide queue under g_lock. CorcommCalls and
 * ClearCorcommCalls take the same lock to copy or empty that queue.
 */
#include "platform/win/corcomm_module.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "platform/win/module_loader.h"

namespace zorvik {
namespace {

constexpr std::size_t kJournalSize = 256;
constexpr std::size_t kTaskIdOffset = 5172;

std::mutex g_lock;
std::deque<CorcommCall> g_calls;

void Record(CorcommCall call) {
  std::lock_guard guard(g_lock);
  // The oldest call goes before the new one is added, so the queue never exceeds 256.
  if (g_calls.size() == kJournalSize) g_calls.pop_front();
  g_calls.push_back(std::move(call));
}

std::int32_t SCDialOut(std::int32_t line) {
  Record({"SCDialOut", line});
  return 1;
}
std::int32_t SCHangUp(std::int32_t line) {
  Record({"SCHangUp", line});
  return 1;
}
std::int32_t SCReconnect(std::int32_t line) {
  Record({"SCReconnect", line});
  return 1;
}
std::int32_t SCSetConnInfo(std::int32_t line, const void* settings) {
  CorcommCall call{"SCSetConnInfo", line};
  // Without a block, both fields keep their zero defaults. A block that is given must have at
  // least 5176 readable bytes, 5172 plus the four of the task id.
  if (settings) {
    std::memcpy(&call.connectionKind, settings, sizeof call.connectionKind);
    std::memcpy(&call.taskId, static_cast<const unsigned char*>(settings) + kTaskIdOffset, sizeof call.taskId);
  }
  Record(std::move(call));
  return 1;
}
void SCCleanUp() { Record({"SCCleanUp"}); }

}  // namespace

void RegisterCorcommModule() {
  // The casts drop the signatures, so a caller must ask for each entry with exactly its own
  // function type.
  RegisterBuiltinModule(u"Corcomm.dll", {
                                            {"SCDialOut", reinterpret_cast<void*>(&SCDialOut)},
                                            {"SCHangUp", reinterpret_cast<void*>(&SCHangUp)},
                                            {"SCReconnect", reinterpret_cast<void*>(&SCReconnect)},
                                            {"SCSetConnInfo", reinterpret_cast<void*>(&SCSetConnInfo)},
                                            {"SCCleanUp", reinterpret_cast<void*>(&SCCleanUp)},
                                        });
}

std::vector<CorcommCall> CorcommCalls() {
  std::lock_guard guard(g_lock);
  return {g_calls.begin(), g_calls.end()};
}

void ClearCorcommCalls() {
  std::lock_guard guard(g_lock);
  g_calls.clear();
}

}  // namespace zorvik
