// What the server keeps per client for its tags: the field list that follows every value, the
// subscriptions by name, the screen marks, the queue of changes to send and how far the
// client fell behind.
//
// Contract:
// - The field list and the subscriptions and screen marks each have their own lock: the
//   client's commands change them on a worker while the task thread reads the field list
//   (a change of field 72) and tears the subscriptions down.
// - The update queue belongs to the fan-out's lock (tag_update_fan_out.h).
// - The counters are read and written from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tcp/client_tag_item.h"
#include "tcp/tag_address_map.h"

namespace zorvik {

inline constexpr std::size_t kMaxFieldCodes = 79;
inline constexpr int kFieldCodeQuality = 24;
inline constexpr int kFieldCodeTimeStamp = 25;
inline constexpr int kFieldCodeHistory = 72;

// The codes in the order the client named them.
struct FieldCodes {
  std::array<std::int32_t, kMaxFieldCodes> codes{};
  std::size_t count = 0;
  bool Holds(int code) const;
  std::span<const std::int32_t> List() const { return {codes.data(), count}; }
};

class FieldList {
 public:
  void Set(const FieldCodes& codes);
  FieldCodes Get() const;
  bool Holds(int code) const;

 private:
  mutable std::mutex m_lock;
  FieldCodes m_codes;
};

struct ClientTagState {
  FieldList fields;

  // Subscriptions by the name the client used (compared exactly), and how many open screens
  // of the client show each element.
  mutable std::mutex subscriptionLock;
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>> subscriptions;
  CTagAddressMap screenMarks;

  // The fan-out's lock: the client's changes that wait in the change map, in their order, and
  // whether the fan-out lists the client as having some; its update queue.
  TagItemChain waiting;
  bool listedWaiting = false;
  TagItemChain updates;
  // A tag-update job's own: since when the client had no room for frames (0: it had), and
  // the texts it builds.
  std::uint32_t notWritableSince = 0;
  std::u16string updateText;
  std::u16string nameScratch;

  std::atomic<std::uint64_t> merged{0};
  std::atomic<std::uint64_t> skippedPasses{0};
  std::atomic<std::uint64_t> dropped{0};
  // Set from the first skipped pass of a burst until the client takes frames again.
  std::atomic<bool> behind{false};
};

}  // namespace zorvik
