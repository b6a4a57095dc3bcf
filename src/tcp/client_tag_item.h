// One subscription entry of a client, and the watch that all entries of one element and field
// share: a change stamps the watch once, and each client's tag-update job finds the entries
// whose watch was stamped after they were last sent.
//
// Contract:
// - A watch's stamps are written by the task thread only and read by any client's job: a stamp
//   is stored before the watch's latest stamp, and that before the fan-out's sequence moves,
//   so a reader that saw a sequence sees every stamp up to it.
// - An entry's `sentSeq`, `sentChanges`, `entryIndex` and twin flag belong to its client's entry lock
//   (client_tag_state.h); its `watch` lives as long as the entry is registered.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
struct CClientTagItem;

// A stamp is the change's sequence number shifted left once, with the forced-write flag in the
// low bit; 0 means never changed.
inline constexpr std::uint64_t StampOf(std::uint64_t seq, bool forced) { return (seq << 1) | (forced ? 1 : 0); }
inline constexpr std::uint64_t SeqOfStamp(std::uint64_t stamp) { return stamp >> 1; }
inline constexpr bool ForcedStamp(std::uint64_t stamp) { return (stamp & 1) != 0; }

struct TagWatch {
  static constexpr std::size_t kFieldCount = 256;
  using FieldStamps = std::array<std::atomic<std::uint64_t>, kFieldCount>;

  TagAddressKey key;
  // The element's own name (its value, no field), read when the watch was made: a send then
  // reads only the value. Valid while the tags database is the one of `nameGeneration`.
  std::u16string name;
  std::uint64_t nameGeneration = 0;
  std::vector<CClientTagItem*> entries;  // the fan-out's lock
  // The entries by what makes them twins (TwinKeyOf): the one without the twin flag sends for
  // all. With the entries' own positions, adding and removing one is a constant step however
  // many aliases of the element a client holds. The fan-out's lock.
  std::unordered_map<std::u16string, std::vector<CClientTagItem*>> twins;
  // The latest change of the element itself, and of any of its fields or the element.
  std::atomic<std::uint64_t> elementStamp{0};
  std::atomic<std::uint64_t> latestSeq{0};
  // How many changes of the element came: what a send passes over was merged.
  std::atomic<std::uint64_t> elementChanges{0};
  // Fields that changed: made on a field's first change, so a watch of values only stays small.
  std::atomic<FieldStamps*> fieldStamps{nullptr};
  std::array<std::atomic<std::uint64_t>, kFieldCount / 64> fieldsChanged{};
  std::unique_ptr<FieldStamps> fieldStampsOwner;  // task thread

  // Task thread.
  void Stamp(std::uint32_t field, std::uint64_t seq, bool forced);
};

struct CClientTagItem {
  static constexpr std::uint32_t kFullRefresh = 1u << 0;
  // Another entry of the client with the same key and a name equal ignoring case is sent in
  // its place: their changes merge.
  static constexpr std::uint32_t kTwin = 1u << 1;

  TagAddressKey key;
  // The name the client asked under when it differs from the tag's own; null otherwise.
  std::shared_ptr<const std::u16string> name;
  CClientSocket* owner = nullptr;
  std::uint32_t recordFlag = 0;
  std::uint32_t flags = 0;

  TagWatch* watch = nullptr;
  // Where the entry stands in its client's entries, so that it leaves without a search.
  std::size_t entryIndex = 0;
  // Where it stands in its watch's entries and in its twin group (the fan-out's lock).
  std::size_t watchIndex = 0;
  std::size_t twinIndex = 0;
  // The watch's latest sequence and element change count when the entry was last sent.
  std::uint64_t sentSeq = 0;
  std::uint64_t sentChanges = 0;

  bool IsFullRefresh() const { return (flags & kFullRefresh) != 0; }
};

// A released entry is a new one: all zero.
inline void ResetPooledObject(CClientTagItem& item) { item = CClientTagItem{}; }

// Same owner, the same ten key bytes, the same marker bit and names equal ignoring case (two
// missing names equal, one missing unequal).
bool CompareTagSubscriptionKeys(const CClientTagItem& a, const CClientTagItem& b);
// Equal for two entries of one watch exactly when CompareTagSubscriptionKeys holds.
std::u16string TwinKeyOf(const CClientTagItem& item);

}  // namespace zorvik
