// The server's side of tag changes: subscription entries watched on the core library (one
// armed event per element and field, shared by all its entries); a change stamps its watch
// once, and each client's tag-update job walks the client's own entries and packs into frames
// '1' those whose watch was stamped after they were last sent.
//
// Contract:
// - The fan-out's lock guards the watches and their entry lists. Lock order: close lock ->
//   server lock -> a client's entry lock -> this lock -> a client's job lock -> the pools' and
//   the core library's locks.
// - A change message names a watch; one whose watch is gone (its last entry unsubscribed or
//   left) is traced and ignored, never read.
// - The task thread's work per change is one stamp, however many clients subscribe the tag.
//   Changes of one entry merge while they wait: the job reads the value when it sends, so the
//   client gets the latest. A pass sends at most MaxTagsBySend + 1 changes and the next pass
//   resumes after the last entry it sent, so every entry has its turn.
// - A flush asks for a job for each client whose entries may have changed since its last
//   pass; not for one whose job runs or whose tags are not added yet.
// - A tag-update job queues every frame of its pass and writes once. A client whose send
//   queue has no room for another frame gets none: its pass is skipped and counted, and
//   after 60000 ms without room while changes wait it is closed.
// - Entries and buffers are pooled: steady traffic allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tcp/client_tag_item.h"
#include "tcp/client_tag_state.h"
#include "tcp/tag_address_map.h"
#include "tcp/tag_value_record.h"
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

  // Arms or disarms the change event of a subscription entry. Off also takes the entry out of
  // its client's entries, so no pass sends it again, and clears the screen marks its client
  // holds for the element.
  void SetTagEvent(CClientTagItem& item, bool on);
  // Unregisters and gives back every subscription of the client (it is closing).
  void ReleaseSubscriptions(CClientSocket& client);
  // Task thread: the client's subscriptions leave it at once and are given back later
  // (ReleaseSomeSubscriptions), so that a client closing with many does not stall the others.
  void DetachSubscriptions(CClientSocket& client);
  // Task thread: gives back detached subscriptions until the tick passes `deadline` (none:
  // all of them); true when none are left.
  bool ReleaseSomeSubscriptions(CClientSocket& client, std::optional<std::uint32_t> deadline);

  // Task thread, each cycle: a tags database loaded anew makes the names kept in the watches
  // stale, so sends read them again.
  void NoteTagListReload();
  // Task thread: a change message of a watch (`forced`: the forced-write form) stamps it.
  void OnTagChanged(std::intptr_t watch, std::uint32_t field, bool forced);
  // Task thread: the client is sent a full refresh.
  void QueueFullRefresh(CClientSocket& client);
  // Task thread: asks for a tag-update job for every client of the kind (`priority`: viewers
  // and local thin clients) that may have changes to send.
  void Flush(bool priority);
  // Drops every change waiting for the client, counting them as dropped.
  void Forget(CClientSocket& client);
  // Drops everything waiting (the server finishes).
  void Clear();
  // The changes (one per entry and the full refresh) that wait for the listed clients and
  // were not handed to a job yet.
  std::size_t Waiting() const;
  bool HasUpdates(CClientSocket& client) const;

  // The client's tag-update job: `inCallerThread` when another job of the client runs it.
  void SendUpdates(CClientSocket& client, bool inCallerThread);

 private:
  struct PointerHash {
    std::uint64_t operator()(const void* pointer) const {
      return MixBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    }
  };
  struct KeyHash {
    std::size_t operator()(const TagAddressKey& key) const { return TagAddressHash(key); }
  };
  // One change record of a pass: the entry's key with the field that changed.
  struct UpdateRecord {
    TagAddressKey key;
    const TagWatch* watch = nullptr;
    const std::u16string* name = nullptr;
    bool fullRefresh = false;
    bool forced = false;
  };

  // `gone`, when given, takes the watches whose last entry left, for ForgetWatches.
  void SwitchTagEvent(CClientTagItem& item, bool on, std::vector<std::unique_ptr<TagWatch>>* gone);
  void Watch(CClientTagItem& item, int taskId);
  void Unwatch(CClientTagItem& item, int taskId, std::vector<std::unique_ptr<TagWatch>>* gone);
  // The task's waiting change messages of the watches are dropped, then the watches freed.
  void ForgetWatches(std::vector<std::unique_ptr<TagWatch>>& gone, std::vector<std::intptr_t>& params);
  void NoteStaleChange();
  static bool IsPriority(const CClientSocket& client);
  // Under the client's entry lock: whether the entry's watch was stamped since it was sent.
  static bool IsPending(const CClientTagItem& item);
  // Under the client's entry lock: the changes that wait for the client, marked sent.
  std::uint64_t DropPending(ClientTagState& state);
  // Writes one change (`valueForm`: the client's, taken once a pass); false when it is not for
  // this client's frames (a field the client did not ask for, a name that cannot be read).
  bool WriteBinaryRecord(CClientSocket& client, const UpdateRecord& record, const FieldCodes& fields,
                         const ValueRecordForm& valueForm, CByteBuffer& buffer);
  bool WriteTextLine(CClientSocket& client, const UpdateRecord& record, const FieldCodes& fields,
                     std::u16string& text);
  // The name the library gives the record's element, from its watch while that name holds.
  std::u16string_view RecordElementName(const UpdateRecord& record, TagNameRoom& room) const;
  bool HasRoomForFrame(CClientSocket& client) const;
  // A pass that found no room: counted, traced once per burst; true once the client went
  // 60000 ms without room and is to be closed.
  bool SkipPass(CClientSocket& client);
  void NoteDropped(CClientSocket& client, std::uint64_t count, const char16_t* why);

  CTCPServerTask& m_server;
  CObjectPool<CClientTagItem> m_items;
  CObjectPool<CByteBuffer> m_buffers;
  mutable std::mutex m_lock;
  std::unordered_map<TagAddressKey, std::unique_ptr<TagWatch>, KeyHash> m_watches;
  // Looked up on every change message: a flat table costs one cache miss, not a chain of them.
  FlatHashSet<const TagWatch*, PointerHash> m_liveWatches;
  // The sequence of the latest change: moved by the task thread once its stamp is stored.
  std::atomic<std::uint64_t> m_seq{0};
  // Moved by the task thread when the tags database was loaded anew.
  std::atomic<std::uint64_t> m_tagListGeneration{0};
  std::uint64_t m_staleChanges = 0;  // task thread
  bool m_staleBurst = false;         // task thread
};

}  // namespace zorvik
