// The tag writes of protocol-1 clients: each line "name<TAB>value" waits as text in one queue
// of the server, all clients together in arrival order, until the server's task thread
// writes it between its message cycles.
//
// Contract:
// - Append from any thread (a client's job); Run and Clear on the server's task thread only.
//   One lock guards the queue; Run writes outside it, so appending never waits for the tags
//   database.
// - The queue holds at most kMaxPendingTextWrites entries; a write beyond is dropped,
//   counted and logged once per burst.
// - A name that does not resolve when queued is kept as text and resolved again when written.
// - Every write names its client's writer identity (task id | slot << 16). A client's
//   entries must be run (Run with the client) before the client is deleted: the entries
//   read its version and field list when they are written.
// - Time stamps in the values are UTC, like the database's; the default stamp is now in UTC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tcp/server_jobs.h"
#include "util/file_time.h"
#include "util/object_pool.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;

inline constexpr int kMaxPendingTextWrites = 65536;
inline constexpr std::uint16_t kTextWriteDefaultQuality = 192;

// One queued write.
struct CPendingTextWrite {
  static constexpr std::size_t kInlineLength = 64;

  TagAddressKey key;                      // tag number 0 while the name is unresolved
  std::unique_ptr<std::u16string> tagName;  // only while unresolved
  std::array<char16_t, kInlineLength> inlineValue{};
  std::unique_ptr<std::u16string> heapValue;  // a value longer than kInlineLength
  std::size_t valueLength = 0;
  std::uint16_t clientSlot = 0;
  CClientSocket* client = nullptr;
  CPendingTextWrite* next = nullptr;

  void Set(std::u16string_view name, std::u16string_view value, std::uint16_t slot, CClientSocket* owner);
  std::u16string_view ValueText() const;
};
// An entry back in its pool holds no texts.
void ResetPooledObject(CPendingTextWrite& entry);

// The value write of a version-2 client: the value up to the first "|" (empty when the text
// starts with it), then, each when the client's field list holds it, the quality and the two
// halves (high, low) of a FILETIME; a number that is missing leaves its default.
struct TextValueWrite {
  std::u16string_view value;
  std::uint16_t quality = kTextWriteDefaultQuality;
  FileTime stamp;
};
TextValueWrite ParseTextValueWrite(std::u16string_view text, bool withQuality, bool withStamp, FileTime now);
// "high|low": false when either number is missing.
bool ParseTextTimeStamp(std::u16string_view text, FileTime& stamp);

class PendingTextWrites {
 public:
  PendingTextWrites();
  ~PendingTextWrites();
  PendingTextWrites(const PendingTextWrites&) = delete;
  PendingTextWrites& operator=(const PendingTextWrites&) = delete;

  // False when the queue is full (the write is dropped and counted).
  bool Append(std::u16string_view name, std::u16string_view value, CClientSocket& client);
  int Count() const;
  std::uint64_t Dropped() const;

  // Writes waiting entries from the head: only those of `client` when given (the others keep
  // their places), until `budgetMs` has passed since the start (no limit when negative).
  // `taskId` is the server task's. The number of entries written.
  int Run(const CClientSocket* client, int budgetMs, int taskId);
  // Gives every entry back unwritten (the server finishes).
  void Clear();

 private:
  struct PoolReturn {
    CObjectPool<CPendingTextWrite>& pool;
    void operator()(CPendingTextWrite* entry) const { pool.Release(entry); }
  };
  void Write(const CPendingTextWrite& entry, int taskId);

  mutable std::mutex m_lock;
  RecordChain<CPendingTextWrite> m_queue;  // m_lock
  std::uint64_t m_dropped = 0;             // m_lock
  bool m_dropBurst = false;                // m_lock
  CObjectPool<CPendingTextWrite> m_pool;
};

}  // namespace zorvik
