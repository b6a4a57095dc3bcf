// The server's side of tag changes: subscription entries watched on the core library (one
// armed event per element and field, shared by all its entries), the changes merged in two
// update queues (viewers and local thin clients first, the others every SendPeriod), each
// client's share moved into its own update queue, and the tag-update job that packs a
// client's changes into frames '1'.
//
// Contract:
// - One lock guards the change map, both update queues, every client's update queue and the
//   watches. Lock order: close lock -> server lock -> this lock -> a client's job lock -> the
//   pools' and the core library's locks.
// - A change message names a watch; one whose watch is gone (its last entry unsubscribed or
//   left) is traced and ignored, never read, and so is an entry of a client no longer listed.
// - Changes of one element, field, client and name merge while they wait: the client gets
//   the latest value. A flush hands a client at most MaxTagsBySend + 1 changes; a client
//   over that, or with its job running, keeps its changes merged while the flush goes on to
//   the others.
// - A tag-update job queues every frame of its pass and writes once. A client whose send
//   queue has no room for another frame gets none: its pass is skipped and counted, and
//   after 60000 ms without room while changes wait it is closed.
// - Entries, copies and buffers are pooled: steady traffic allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tcp/client_tag_item.h"
#include "tcp/client_tag_state.h"
#include "tcp/tag_address_map.h"
#include "util/byte_buffer.h"
#include "util/flat_hash_set.h"
#include "util/object_pool.h"

namespace zorvik {

class CClientSocket;
class CTCPServerTask;

inline constexpr std::uint32_t kUpdatePassMs = 200;
inline constexpr std::uint32_t kUnwritableCloseMs = 60000;
inline constexpr std::uint8_t kFullRefreshMarker = 255;
inline constexpr int kFullRefreshMinVersion = 7;
inline constexpr int kForcedFlagMinVersion = 11;

class TagUpdateFanOut {
 public:
  explicit TagUpdateFanOut(CTCPServerTask& server);
  ~TagUpdateFanOut();
  TagUpdateFanOut(const TagUpdateFanOut&) = delete;
  TagUpdateFanOut& operator=(const TagUpdateFanOut&) = delete;

  // A new entry (all zero, owning its name), and giving one back.
  CClientTagItem* GetTagItem() { return m_items.Get(); }
  void ReleaseTagItem(CClientTagItem* item) { m_items.Release(item); }
  CObjectPool<CByteBuffer>& Buffers() { return m_buffers; }

  // Arms or disarms the change event of a subscription entry. Off also drops its waiting
  // change and the change messages that point to it, and clears the screen marks its client
  // holds for the element.
  void SetTagEvent(CClientTagItem& item, bool on);
  // Unregisters and gives back every subscription of the client (it is closing).
  void ReleaseSubscriptions(CClientSocket& client);

  // Task thread: a change message of a watch (`forced`: the forced-write form), queued for
  // each of its entries.
  void OnTagChanged(std::intptr_t watch, std::uint32_t field, bool forced);
  // Task thread: the client is sent a full refresh.
  void QueueFullRefresh(CClientSocket& client);
  // Task thread: moves waiting changes into the clients' update queues and asks for a
  // tag-update job for every client that has changes to send.
  void Flush(bool priority);
  // Drops every change waiting for the client, counting them as dropped.
  void Forget(CClientSocket& client);
  // Drops everything waiting (the server finishes).
  void Clear();
  std::size_t Waiting() const;
  bool HasUpdates(CClientSocket& client) const;

  // The client's tag-update job: `inCallerThread` when another job of the client runs it.
  void SendUpdates(CClientSocket& client, bool inCallerThread);

 private:
  // The entries of one element and field: its change event is armed once for all of them, so
  // a change posts one message however many clients subscribe the tag.
  struct TagWatch {
    TagAddressKey key;
    std::vector<CClientTagItem*> entries;
  };
  struct PointerHash {
    std::uint64_t operator()(const void* pointer) const {
      return MixBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    }
  };
  struct KeyHash {
    std::size_t operator()(const TagAddressKey& key) const { return TagAddressHash(key); }
  };
  void Watch(CClientTagItem& item, int taskId);
  void Unwatch(CClientTagItem& item, int taskId);
  void QueueChange(CClientTagItem& item, std::uint32_t field, bool forced);
  // Whether the client is still listed, from a copy of the list taken when it last changed:
  // every entry of every change asks.
  bool IsListed(const CClientSocket* client);
  void NoteStaleChange();
  static bool IsPriority(const CClientSocket& client);
  // Into the change map and its owner's waiting changes, and out.
  void AddWaiting(CClientTagItem* item);
  void RemoveWaiting(CClientTagItem* item);
  // The client leaves the lists of clients with changes waiting (it is forgotten).
  void ForgetWaiting(CClientSocket& client);
  // Writes one change; false when it is not for this client's frames (a field the client
  // did not ask for, a name that cannot be read).
  bool WriteBinaryRecord(CClientSocket& client, const CClientTagItem& item, const FieldCodes& fields,
                         CByteBuffer& buffer);
  bool WriteTextLine(CClientSocket& client, const CClientTagItem& item, const FieldCodes& fields,
                     std::u16string& text);
  bool HasRoomForFrame(CClientSocket& client) const;
  // A pass that found no room: counted, traced once per burst, the client closed after
  // 60000 ms of it.
  void SkipPass(CClientSocket& client);
  void NoteDropped(CClientSocket& client, std::uint64_t count, const char16_t* why);

  CTCPServerTask& m_server;
  CObjectPool<CClientTagItem> m_items;
  CObjectPool<CByteBuffer> m_buffers;
  mutable std::mutex m_lock;
  TagChangeMap m_changes;
  // The clients with changes waiting, viewers and local thin clients apart: a flush visits
  // each once and moves its changes, never walking those of a client that cannot take them.
  std::vector<CClientSocket*> m_priorityWaiting;
  std::vector<CClientSocket*> m_normalWaiting;
  std::unordered_map<TagAddressKey, std::unique_ptr<TagWatch>, KeyHash> m_watches;
  // Looked up on every change message: a flat table costs one cache miss, not a chain of them.
  FlatHashSet<const TagWatch*, PointerHash> m_liveWatches;
  FlatHashSet<const CClientSocket*, PointerHash> m_listed;  // task thread
  std::uint64_t m_listedGeneration = 0;                     // task thread
  std::uint64_t m_staleChanges = 0;  // task thread
  bool m_staleBurst = false;         // task thread
};

}  // namespace zorvik
