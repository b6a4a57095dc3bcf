// A driver library for the driver task's tests: the required entry points, and
// QDrvSetGroupHeaders, which keeps what it was given for the test to read.
#include <cstdint>
#include <mutex>
#include <string>

#include "drivers/drv_interface.h"

#define GH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_lock;
std::u16string g_headers;  // each header followed by '|'
std::int32_t g_calls = 0;
}  // namespace

GH_EXPORT std::int32_t QDrvOpen(QDrvWindow, DrvCommParameters*, char16_t* info, std::int32_t* status) {
  info[0] = u'\0';
  *status = 0;
  return 1;
}
GH_EXPORT void QDrvClose() {}
GH_EXPORT void QDrvReadGroupStart(const char16_t*, const char16_t*, const char16_t* const*, std::int32_t,
                                  std::int32_t* status) {
  *status = 0;
}
GH_EXPORT std::int32_t QDrvReadGroupFinish(LegacyDrvValue*, std::int32_t, std::int32_t*) { return 1; }
GH_EXPORT void QDrvWriteItemStart(const char16_t*, const char16_t*, const char16_t*, LegacyDrvValue*,
                                  std::int32_t* status) {
  *status = 0;
}
GH_EXPORT std::int32_t QDrvWriteItemFinish(std::int32_t*) { return 1; }

GH_EXPORT void QDrvSetGroupHeaders(const char16_t* const* headers, std::int32_t count) {
  std::lock_guard guard(g_lock);
  ++g_calls;
  g_headers.clear();
  for (std::int32_t i = 0; i < count; ++i) g_headers += std::u16string(headers[i]) + u"|";
}

// The headers of the last call and the number of calls.
GH_EXPORT std::int32_t GroupHeaderDriverCalls(char16_t* text, std::int32_t size) {
  std::lock_guard guard(g_lock);
  const std::u16string copy = g_headers.substr(0, static_cast<std::size_t>(size - 1));
  copy.copy(text, copy.size());
  text[copy.size()] = u'\0';
  return g_calls;
}
