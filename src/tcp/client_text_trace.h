// Log lines that carry text a client sent (its traces, its expressions, its labels). A client
// must not be able to forge log lines or flood the log, so each connection writes them through
// one of these.
//
// Contract:
// - Control characters (below 0x20, and 0x7F) become '?', and a line is cut at
//   kClientTextTraceChars characters.
// - At most kClientTextTraceLines lines are written per second of the process clock; the rest
//   are counted, and the count is written in one line before the next line that is written,
//   or when the trace is destroyed with the connection.
// - Thread-safe: the client's job and its teardown may both write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvik {

inline constexpr std::size_t kClientTextTraceChars = 1024;
inline constexpr int kClientTextTraceLines = 20;
inline constexpr std::uint32_t kClientTextTraceWindowMs = 1000;

// Where a line goes: the plain trace (category below 0) or a category of the extended trace.
struct ClientTraceCategory {
  int category = -1;
  int level = 0;
  int severity = 0;
};

class ClientTextTrace {
 public:
  ClientTextTrace() = default;
  ClientTextTrace(const ClientTextTrace&) = delete;
  ClientTextTrace& operator=(const ClientTextTrace&) = delete;
  ~ClientTextTrace();

  // `client` names the connection in the line that counts dropped lines.
  void Write(std::u16string_view text, std::u16string_view client, ClientTraceCategory where = {});

  std::uint64_t Dropped() const;

  // The text as it is written: control characters replaced, cut.
  static std::u16string Sanitized(std::u16string_view text);

 private:
  void WriteDroppedCount();

  mutable std::mutex m_lock;
  bool m_started = false;
  std::uint32_t m_windowStart = 0;
  int m_linesInWindow = 0;
  std::uint64_t m_droppedInBurst = 0;
  std::uint64_t m_dropped = 0;
  std::u16string m_client;
};

}  // namespace zorvik
