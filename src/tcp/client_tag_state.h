// What the server keeps per client for its tags: the field list that follows every value, the
// subscriptions by name, the screen marks, the queue of changes to send and how far the
// client fell behind.
//
// Contract:
// - The field list and the subscriptions and screen marks each have their own lock: the
//   client's commands change them on a worker while the task thread reads the field list
//   (a change of field 72) and tears the subscriptions down.
// - The entries the fan-out sends from have their own lock (tag_update_fan_out.h).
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
// Clients from this version on name the fields they want with each tag.
inline constexpr int kFieldsMinVersion = 2;
inline bool IsRealField(int code) { return code >= 3 && code <= 12; }
inline bool IsWholeField(int code) { return (code >= 14 && code <= 23) || code == 58; }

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
  // A closed client's subscriptions, released a slice at a time by the task thread (task
  // thread only).
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>> releasing;

  // The client's registered entries in the order the tag-update job walks them, where its
  // next pass starts, and the job's own: since when the client had no room for frames (0: it
  // had), and the texts it builds. A pass holds the lock throughout, so an entry that leaves
  // under it is never read again.
  std::mutex entryLock;
  std::vector<CClientTagItem*> entries;
  std::size_t nextEntry = 0;
  std::uint32_t notWritableSince = 0;
  std::u16string updateText;
  std::u16string nameScratch;
  // What the flush asks before it queues a job: whether entries are registered, the change
  // sequence the last whole pass started at, whether a pass stopped short, and whether a full
  // refresh waits.
  std::atomic<bool> hasEntries{false};
  std::atomic<std::uint64_t> passSeq{0};
  std::atomic<bool> passCut{false};
  std::atomic<bool> fullRefresh{false};
  // The change sequence when a flush last asked for a job: changes up to it are the job's to
  // send and no longer wait for a flush (0 after a pass that stopped short).
  std::atomic<std::uint64_t> handedSeq{0};

  std::atomic<std::uint64_t> merged{0};
  std::atomic<std::uint64_t> skippedPasses{0};
  std::atomic<std::uint64_t> dropped{0};
  // Set from the first skipped pass of a burst until the client takes frames again.
  std::atomic<bool> behind{false};
};

}  // namespace zorvik
