// What the client tests share: a listener that records what the client reports and lets a
// test wait for it, and the settings of a client of a test server.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opc/ua/ua_client.h"
#include "testing/eventually.h"

namespace zorvik::opcua::testing {

class RecordingListener : public UaClientListener {
 public:
  void OnConnectionStatus(bool up, StatusCode status) override {
    std::lock_guard lock(m_lock);
    statuses.emplace_back(up, status);
    m_changed.notify_all();
  }
  void OnDataChange(std::uint32_t, std::uint32_t clientHandle, const DataValue& value) override {
    std::lock_guard lock(m_lock);
    changes[clientHandle].push_back(value);
    m_changed.notify_all();
  }
  void OnEvent(std::uint32_t, std::uint32_t clientHandle, const std::vector<Variant>& fields) override {
    std::lock_guard lock(m_lock);
    events[clientHandle].push_back(fields);
    m_changed.notify_all();
  }

  // Waits (at most a generous minute) until `condition` holds under the listener's lock.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(60), condition);
  }
  template <typename Action>
  auto Locked(Action action) {
    std::lock_guard lock(m_lock);
    return action();
  }
  std::size_t ChangeCount(std::uint32_t clientHandle) {
    return Locked([&] { return changes[clientHandle].size(); });
  }

  std::vector<std::pair<bool, StatusCode>> statuses;
  std::map<std::uint32_t, std::vector<DataValue>> changes;
  std::map<std::uint32_t, std::vector<std::vector<Variant>>> events;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// For states that no callback announces.
using ::zorvik::test::Eventually;

inline UaClientSettings TestSettings(std::string url) {
  UaClientSettings settings;
  settings.endpointUrl = std::move(url);
  settings.callTimeout = std::chrono::seconds(20);
  settings.minReconnectInterval = std::chrono::milliseconds(0);
  return settings;
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's shadow of every heap page a process touches is resident too, four
// times the page's size.
constexpr std::int64_t kResidentPerHeapByte = 5;
#else
constexpr std::int64_t kResidentPerHeapByte = 1;
#endif

// The resident peak of a process, in bytes, since it was last reset; -1 when unknown.
inline std::int64_t ResidentPeakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Starts the resident peak of a process again from what it holds now; false when the system
// does not let it.
inline bool ResetResidentPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5" << std::flush;
  return clear.good();
}

inline ReadValueId ValueOfNode(const NodeId& node) {
  ReadValueId read;
  read.nodeId = node;
  return read;
}

}  // namespace zorvik::opcua::testing
