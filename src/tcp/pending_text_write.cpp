/*
 * Queues text writes arriving from client jobs and applies them to the tags database later. Append
 * fills a pooled entry, trying the name at once, and links it into m_queue under m_lock. Run moves
 * the whole queue into local chains, passes entries one at a time to Write without the lock, and
 * links the rest back in front. Write picks the database call from the client's version and the
 * field in the key, using the two parse functions to split the text.
 */
#include "tcp/pending_text_write.h"

#include <algorithm>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/win/clock.h"
#include "tcp/client_socket.h"
#include "tcp/client_text_trace.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_trace.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kPoolBlock = 10;


// Each half goes through uint32 first, because a negative low half would otherwise sign-extend
// over the high one: high 1 and low -2 give 0x00000001FFFFFFFE.
FileTime FromHalves(std::int32_t high, std::int32_t low) {
  return FileTime{(static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) |
                  static_cast<std::uint32_t>(low)};
}

}  // namespace

void CPendingTextWrite::Set(std::u16string_view name, std::u16string_view value, std::uint16_t slot,
                            CClientSocket* owner) {
  key = TagAddressKey{};
  if (DBGetVarUnlogged(key, name) == 0) {
    // Cleared again after a failed lookup, since Write takes tag number 0 as the sign to look
    // tagName up once more.
    key = TagAddressKey{};
    tagName = std::make_unique<std::u16string>(name);
  }
  valueLength = value.size();
  // Exactly 64 characters still fit, leaving no room for a terminator, so the text is only
  // readable together with valueLength.
  if (value.size() <= kInlineLength) {
    std::copy(value.begin(), value.end(), inlineValue.begin());
  } else {
    heapValue = std::make_unique<std::u16string>(value);
  }
  clientSlot = slot;
  client = owner;
}

std::u16string_view CPendingTextWrite::ValueText() const {
  if (heapValue != nullptr) return *heapValue;
  return {inlineValue.data(), valueLength};
}

// Set never clears tagName or heapValue, and ValueText prefers heapValue, so a leftover one would
// hide the next short value. Old inline characters may stay, as length 0 hides them.
void ResetPooledObject(CPendingTextWrite& entry) {
  entry.key = TagAddressKey{};
  entry.tagName.reset();
  entry.heapValue.reset();
  entry.valueLength = 0;
  entry.clientSlot = 0;
  entry.client = nullptr;
  entry.next = nullptr;
}

TextValueWrite ParseTextValueWrite(std::u16string_view text, bool withQuality, bool withStamp, FileTime now) {
  TextValueWrite write;
  write.stamp = now;
  const std::size_t bar = text.find(u'|');
  write.value = text.substr(0, bar);
  if (bar == std::u16string_view::npos) return write;
  CTextTokenizer numbers;
  numbers.Start(text.substr(bar));
  // A number is consumed only for a listed field, so positions shift. For "x|1|2" with both flags,
  // 1 is the quality and 2 the high half, and the stamp stays `now` for want of a low half.
  if (withQuality) {
    if (const auto quality = numbers.Next()) write.quality = static_cast<std::uint16_t>(WideAtol(*quality));
  }
  if (withStamp) {
    const auto high = numbers.Next();
    const auto low = numbers.Next();
    if (high && low) write.stamp = FromHalves(WideAtol(*high), WideAtol(*low));
  }
  return write;
}

// Leaves stamp untouched on failure. The halves are signed decimals: "30085393|-1574816973" gives
// 0x01CB1111 and 0xA2223333.
bool ParseTextTimeStamp(std::u16string_view text, FileTime& stamp) {
  CTextTokenizer numbers;
  numbers.Start(text);
  const auto high = numbers.Next(u"|");
  const auto low = numbers.Next(u"|");
  if (!high || !low) return false;
  stamp = FromHalves(WideAtol(*high), WideAtol(*low));
  return true;
}

PendingTextWrites::PendingTextWrites() : m_pool(kPoolBlock) {}

PendingTextWrites::~PendingTextWrites() { Clear(); }

bool PendingTextWrites::Append(std::u16string_view name, std::u16string_view value, CClientSocket& client) {
  // The name is resolved outside the lock: appending never waits for another thread's lookups.
  CPendingTextWrite* entry = m_pool.Get();
  entry->Set(name, value, client.Slot(), &client);
  std::uint64_t dropped = 0;
  bool firstOfBurst = false;
  {
    std::lock_guard lock(m_lock);
    if (m_queue.Count() < kMaxPendingTextWrites) {
      m_queue.PushBack(entry);
      m_dropBurst = false;
      return true;
    }
    // Count and burst flag are copied to locals so that the trace is formatted outside the lock.
    // Three drops in a row log once, with 1; after a successful append the next drop logs again,
    // with 4.
    dropped = ++m_dropped;
    firstOfBurst = !m_dropBurst;
    m_dropBurst = true;
  }
  m_pool.Release(entry);
  if (firstOfBurst)
    CVTrace(FormatWide(u"TCPServer: %d text writes wait: the write of %s by client %s is dropped (%llu so far)",
                       kMaxPendingTextWrites, name, client.PeerAddress(), dropped));
  return false;
}

// Entries that Run has taken out are not counted until it puts them back.
int PendingTextWrites::Count() const {
  std::lock_guard lock(m_lock);
  return m_queue.Count();
}

std::uint64_t PendingTextWrites::Dropped() const {
  std::lock_guard lock(m_lock);
  return m_dropped;
}

int PendingTextWrites::Run(const CClientSocket* client, int budgetMs, int taskId) {
  const std::uint32_t started = TickCount();
  // The entries are taken out whole and what is left goes back ahead of what was appended
  // meanwhile, also when a write throws.
  struct Taken {
    PendingTextWrites& owner;
    RecordChain<CPendingTextWrite> waiting;
    RecordChain<CPendingTextWrite> kept;
    ~Taken() {
      // Skipped entries were all ahead of the unvisited ones, so this order restores arrival
      // order. With A1 B1 A2 B2 queued and a run for A stopped after B1, kept becomes B1 A2 B2,
      // and a C1 appended meanwhile follows.
      kept.Splice(waiting);
      std::lock_guard lock(owner.m_lock);
      kept.Splice(owner.m_queue);
      owner.m_queue = kept;
    }
  } taken{*this, {}, {}};
  {
    std::lock_guard lock(m_lock);
    taken.waiting.Splice(m_queue);
  }
  const int atStart = taken.waiting.Count();
  int handled = 0;
  while (!taken.waiting.Empty()) {
    // The sign is tested first because -1 cast to unsigned would be a huge limit, not none. The
    // check comes before each entry, so a write under way is not cut short; with a budget of 5, 5
    // ms elapsed goes on and 6 stops.
    if (budgetMs >= 0 && TicksBetween(started, TickCount()) > static_cast<std::uint32_t>(budgetMs)) break;
    CPendingTextWrite* entry = taken.waiting.PopFront();
    if (client != nullptr && entry->client != client) {
      taken.kept.PushBack(entry);
      continue;
    }
    ++handled;
    // The entry is already out of both chains, so this guard alone returns it to the pool, also
    // when Write throws.
    const std::unique_ptr<CPendingTextWrite, PoolReturn> done(entry, PoolReturn{m_pool});
    Write(*entry, taskId);
  }
  if (handled > 0)
    TcpTraceText(u"TCPServer: Updated %d of %d tag(s) in %ld ms", handled, atStart,
                 static_cast<long>(TicksBetween(started, TickCount())));
  return handled;
}

void PendingTextWrites::Clear() {
  RecordChain<CPendingTextWrite> taken;
  {
    std::lock_guard lock(m_lock);
    // Emptied under the lock, released outside it, so appending threads wait only for the splice.
    taken.Splice(m_queue);
  }
  while (CPendingTextWrite* entry = taken.PopFront()) m_pool.Release(entry);
}

void PendingTextWrites::Write(const CPendingTextWrite& entry, int taskId) {
  // A copy, because the entry is const and a late lookup fills in the key.
  TagAddressKey key = entry.key;
  if (key.tag == 0 && (entry.tagName == nullptr || DBGetVarUnlogged(key, *entry.tagName) == 0)) {
    // The name is a client's: the lines go through a limiter of their own, as the client that
    // sent the write may be gone. Never destroyed: its last count line must not be written
    // while the process takes its log down.
    static ClientTextTrace& unknownNames = *new ClientTextTrace;
    if (TcpTraceOn())
      unknownNames.Write(FormatWide(u"TCPServer: text write to unknown tag %s dropped",
                                    entry.tagName != nullptr ? *entry.tagName : std::u16string()),
                         u"(text writes)");
    return;
  }
  const std::int32_t writer = WriterIdentity(taskId, entry.clientSlot);
  const std::u16string_view text = entry.ValueText();
  CClientSocket& client = *entry.client;
  if (client.ClientVersion() < kFieldsMinVersion) {
    // Below kFieldsMinVersion the text is not split: "12.5|64" is passed on whole, bar included.
    CVWriteString(key, text, writer);
    return;
  }
  const int field = key.field & kFieldMask;
  if (field == 0) {
    // The field list is read now, not when the write was queued, so a change in between decides
    // how the numbers are taken.
    const FieldList& fields = client.Tags().fields;
    const TextValueWrite write = ParseTextValueWrite(text, fields.Holds(kFieldCodeQuality),
                                                     fields.Holds(kFieldCodeTimeStamp), GetSystemTimeAsFileTime());
    CVWriteStringEx(key, write.value, write.quality, write.stamp, writer);
  } else if (field == kFieldCodeQuality) {
    // Quality and time stamp belong to the tag itself, so the field code is taken out of the key;
    // the real and whole fields below keep theirs.
    CVSetQuality(WithFieldCode(key, 0), static_cast<std::uint16_t>(WideAtol(text)), writer);
  } else if (IsRealField(field)) {
    CVWriteDouble(key, WideAtof(text), writer);
  } else if (IsWholeField(field)) {
    CVWriteInt(key, WideAtol(text), writer);
  } else if (field == kFieldCodeTimeStamp) {
    FileTime stamp;
    // A stamp with a missing half writes nothing.
    if (ParseTextTimeStamp(text, stamp)) CVSetTimeStamp(WithFieldCode(key, 0), stamp, writer);
  }
}

}  // namespace zorvik
