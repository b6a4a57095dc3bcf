/*
 * Turns one request payload into one reply. Execute copies the entries into a span of arguments,
 * checks them against the row found for the id, sizes the output blocks, runs the row's handler on
 * a RemoteCallContext and packs what the span then holds. That span is shared by all these steps:
 * a handler that shrinks or replaces a block changes what the reply carries. Accessors such as U16
 * and PassInt read without a size check, so they depend on the row check having passed.
 */
#include "remote/remote_call.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/exception_record.h"
#include "platform/corelib/corelib_log.h"
#include "remote/remote_call_session.h"
#include "remote/remote_frame_reader.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kDumpTextSize = 260;
constexpr std::uint32_t kEntryHeaderSize = 5;  // direction and size
constexpr std::int64_t kIdNotRead = -1;

std::uint32_t LoadU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint16_t LoadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

void StoreU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void StoreU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Most arguments and answers are a few bytes: overlapping fixed-size copies spare them the
// library call.
void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  // Needs Width <= n <= 2 * Width so that the two copies meet or overlap: for 11 bytes and Width 8
  // they cover bytes 0-7 and 3-10.
  const auto overlapping = [&]<std::size_t Width>() {
    std::uint8_t head[Width];
    std::uint8_t tail[Width];
    std::memcpy(head, from, Width);
    std::memcpy(tail, from + n - Width, Width);
    std::memcpy(to, head, Width);
    std::memcpy(to + n - Width, tail, Width);
  };
  // n == 0 falls through without touching either pointer, which the reply step relies on: an empty
  // argument has null Data.
  if (n > 16) std::memcpy(to, from, n);
  else if (n >= 8) overlapping.template operator()<8>();
  else if (n >= 4) overlapping.template operator()<4>();
  else if (n >= 2) overlapping.template operator()<2>();
  else if (n == 1) to[0] = from[0];
}

bool IsOutputOnly(const RemoteCallArgument& arg) { return arg.Direction == kDirectionOutput; }

// Each thread's arena, lent to one call at a time; a call made while the thread's arena is
// lent (a handler that calls back in) gets an arena of its own.
class ArenaLease {
 public:
  ArenaLease() : m_thread(ThisThread()) {
    if (m_thread.lent) m_own.emplace();
    else m_thread.lent = true;
  }
  ~ArenaLease() {
    Arena().Reset();
    // m_own doubles as the record of who borrowed the thread's arena, so a nested call cannot
    // release the one its outer call still uses.
    if (!m_own) m_thread.lent = false;
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;

  RemoteCallArena& Arena() { return m_own ? *m_own : m_thread.arena; }

 private:
  struct ThreadArena {
    RemoteCallArena arena;
    bool lent = false;
  };
  static ThreadArena& ThisThread() {
    thread_local ThreadArena arena;
    return arena;
  }

  ThreadArena& m_thread;
  std::optional<RemoteCallArena> m_own;
};

// `size` bytes from the arena, zeroed or holding `bytes`. Inlined: most calls have a few
// arguments of a few bytes, for which the call costs as much as the copy.
[[gnu::always_inline]] inline void Fill(RemoteCallArena& arena, RemoteCallArgument& arg, std::uint32_t size, std::span<const std::uint8_t> bytes = {}) {
  arg.Size = size;
  arg.Data = static_cast<std::uint8_t*>(arena.Alloc(size));
  if (size == 0) return;
  // An output passes no bytes, so the memset clears its whole block; arena memory is not
  // initialised and may still hold an earlier call's data.
  const std::size_t copied = std::min<std::size_t>(size, bytes.size());
  CopyBytes(arg.Data, bytes.data(), copied);
  if (copied != size) std::memset(arg.Data + copied, 0, size - copied);
}

// The signed count an argument gives, 0 when it is negative or an output (not received).
std::uint64_t CountOf(const RemoteCallArgument& arg) {
  if (arg.Data == nullptr || arg.Size < 4) return 0;
  // The bytes FE FF FF FF read as -2 and count as 0, so a negative count cannot turn into a huge
  // size once multiplied.
  const auto value = static_cast<std::int32_t>(LoadU32(arg.Data));
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

std::uint32_t ScalarWidth(RemoteArg kind) {
  switch (kind) {
    case RemoteArg::Int:
      return 4;
    case RemoteArg::U16:
      return 2;
    case RemoteArg::Double:
      return 8;
    case RemoteArg::Text:
      return 2;  // the terminator alone
    default:
      return 0;
  }
}

bool TextTerminated(const RemoteCallArgument& arg) {
  // Steps by whole characters: 41 00 00 42 has two zero bytes side by side but no terminator. An
  // odd last byte is ignored, and a Size of 0 or 1 ends the loop at once.
  for (std::uint32_t at = 0; at + 1 < arg.Size; at += 2)
    if (arg.Data[at] == 0 && arg.Data[at + 1] == 0) return true;
  return false;
}

// What an output-only argument of this spec gets.
std::uint64_t OutputNeed(const RemoteArgSpec& spec, std::span<RemoteCallArgument> args) {
  switch (spec.kind) {
    case RemoteArg::Int:
    case RemoteArg::U16:
    case RemoteArg::Double:
    case RemoteArg::Text:
      return ScalarWidth(spec.kind);
    case RemoteArg::Pass:
      return spec.bytes;
    case RemoteArg::PassArray:
      return CountOf(args[spec.countArg]) * spec.bytes;
    default:
      // Text outputs and built blocks start empty with null Data; the handler gives them a buffer
      // through BeginTextOut, SetBlockOut or SetTextBlock.
      return 0;
  }
}

// Whether a received (input or in/out) argument meets its spec.
bool InputMeets(const RemoteArgSpec& spec, const RemoteCallArgument& arg, std::span<RemoteCallArgument> args) {
  switch (spec.kind) {
    case RemoteArg::Int:
    case RemoteArg::U16:
    case RemoteArg::Double:
      return arg.Size >= ScalarWidth(spec.kind);
    case RemoteArg::Text:
      return TextTerminated(arg);
    case RemoteArg::Pass:
      return arg.Size >= spec.bytes;
    case RemoteArg::PassArray:
      // With a count of 3 and 10 bytes per element the block must hold at least 30. CountOf checks
      // the count argument's own size, so that argument may also stand after the array in the row.
      return arg.Size >= CountOf(args[spec.countArg]) * spec.bytes;
    default:
      return true;
  }
}

}  // namespace

// --- The context handlers work on ------------------------------------------------------------

std::uint16_t RemoteCallContext::U16(int i) const { return LoadU16(m_args[i].Data); }

double RemoteCallContext::Double(int i) const {
  double value = 0;
  std::memcpy(&value, m_args[i].Data, sizeof value);
  return value;
}

std::u16string_view RemoteCallContext::Text(int i) const {
  const RemoteCallArgument& arg = m_args[i];
  std::size_t length = 0;
  while (length * 2 + 1 < arg.Size && LoadU16(arg.Data + length * 2) != 0) ++length;
  return {reinterpret_cast<const char16_t*>(arg.Data), length};
}

std::int32_t RemoteCallContext::PassInt(int i, std::size_t element) const {
  return static_cast<std::int32_t>(LoadU32(m_args[i].Data + element * 4));
}

void RemoteCallContext::SetPassInt(int i, std::int32_t value, std::size_t element) {
  StoreU32(m_args[i].Data + element * 4, static_cast<std::uint32_t>(value));
}

void RemoteCallContext::SetPassKey(int i, const TagAddressKey& key, std::size_t element) {
  // A key takes ten bytes, five u16 fields in the order PassKey reads them, so element 2 starts at
  // byte 20.
  std::uint8_t* at = m_args[i].Data + element * 10;
  StoreU16(at, key.tag);
  StoreU16(at + 2, static_cast<std::uint16_t>(key.index));
  StoreU16(at + 4, key.member);
  StoreU16(at + 6, key.field);
  StoreU16(at + 8, key.extra);
}

std::int32_t RemoteCallContext::Writer(int i) const {
  return m_caller.session != nullptr ? m_caller.session->WriterFor(Int(i), m_row.id) : -1;
}

std::int32_t RemoteCallContext::OwnWriter() const {
  return m_caller.session != nullptr ? m_caller.session->OwnWriter() : -1;
}

bool RemoteCallContext::OwnsTask(std::int32_t taskId) const {
  return m_caller.session != nullptr && m_caller.session->OwnsTask(taskId);
}

std::size_t RemoteCallContext::ArrayCount(int i) const {
  // The same CountOf as in the row check, so a loop up to this count stays inside the block unless
  // the handler has overwritten the count argument.
  return static_cast<std::size_t>(CountOf(m_args[m_row.args[i].countArg]));
}

void RemoteCallContext::SetBlockOut(int i, std::span<const std::uint8_t> bytes) {
  // Replace takes a new block while the old one stays valid until the arena is reset, so the bytes
  // may come from this same argument. An empty span leaves null Data and Size 0.
  Replace(i, bytes.size());
  if (!bytes.empty()) std::memcpy(m_args[i].Data, bytes.data(), bytes.size());
}

void RemoteCallContext::SetTextBlock(int i, std::u16string_view text) {
  Replace(i, (text.size() + 1) * 2);
  std::uint8_t* at = m_args[i].Data;
  for (std::size_t c = 0; c < text.size(); ++c) StoreU16(at + c * 2, text[c]);
  StoreU16(at + text.size() * 2, 0);
}

// --- Decode, check, run, answer ----------------------------------------------------------------

void RemoteCallExecutor::NoteRejected(std::u16string_view why, std::int64_t id, std::u16string_view peer) {
  m_rejected.fetch_add(1);
  // The exchange lets one thread log per burst even when several reject at once; the count above
  // is raised for each of them. NoteAccepted lowers the flag again.
  if (m_rejectBurst.exchange(true)) return;
  CVTrace(FormatWide(u"TCPServer: remote call %d of client %s not run: %s (further rejections are counted until a "
                     u"call runs)",
                     id, peer, why));
}

bool RemoteCallExecutor::Execute(std::span<const std::uint8_t> request, const RemoteCaller& caller,
                                 RemoteReplySink send) {
  RemoteFrameReader reader(request);
  std::uint16_t leadingWord = 0;
  std::uint32_t idWord = 0;
  std::int64_t id = kIdNotRead;
  std::uint32_t count = 0;
  bool fits = reader.ReadU16(leadingWord) && reader.ReadU32(idWord);
  if (fits) id = idWord;
  fits = fits && reader.ReadCount(count, kEntryHeaderSize);

  ArenaLease lease;
  RemoteCallArena& arena = lease.Arena();
  // Directions and sizes, every input inside the payload and copied, the outputs bounded.
  std::span<RemoteCallArgument> args;
  // 64 bits wide so that the sum of the 32-bit sizes a client names cannot wrap: two outputs of
  // 0x80000000 would add up to 0 in 32 bits.
  std::uint64_t outputBytes = 0;
  if (fits) {
    args = {static_cast<RemoteCallArgument*>(arena.Alloc(count * sizeof(RemoteCallArgument))), count};
    for (RemoteCallArgument& arg : args) {
      arg.Data = nullptr;  // an output is null until filled, and counts 0 as a count argument
      std::span<const std::uint8_t> bytes;
      if (!reader.ReadU8(arg.Direction) || !reader.ReadU32(arg.Size)) {
        fits = false;
        break;
      }
      if (IsOutputOnly(arg)) {
        outputBytes += arg.Size;
      } else if (reader.ReadBytes(arg.Size, bytes)) {
        Fill(arena, arg, arg.Size, bytes);
      } else {
        fits = false;
        break;
      }
    }
    if (outputBytes > kMaxRemoteOutputBytes) fits = false;
  }
  if (!fits) {
    NoteRejected(u"the request is cut or its sizes pass the payload", id, caller.address);
    // The u16 1 and a u32 result length of 0. After a break above, the later arguments are
    // uninitialised, so this path returns before a later step reads them.
    static constexpr std::uint8_t kEmptyReply[] = {1, 0, 0, 0, 0, 0};
    send(kEmptyReply);
    return true;
  }

  const RemoteCallRow* row = m_lookup(id);
  bool run = row != nullptr;
  if (run && row->access != RemoteAccess::Read &&
      !RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(row->access, caller.peer)) {
    run = false;
    NoteRejected(RefusalText(row->access, caller.address, u'D', id), id, caller.address);
  }
  if (run) {
    // The count comes first, because the loop and the countArg lookups index args by the row's
    // positions. Arguments beyond the row's list are accepted.
    run = args.size() >= row->args.size();
    for (std::size_t i = 0; i < row->args.size() && run; ++i) {
      const RemoteCallArgument& arg = args[i];
      run = IsOutputOnly(arg) ? OutputNeed(row->args[i], args) <= kMaxRemoteOutputBytes
                              : InputMeets(row->args[i], arg, args);
    }
    if (!run) NoteRejected(u"its arguments do not meet the function's list", id, caller.address);
  }
  // Outputs get what the row needs; those no row sizes come back as the zeros the client
  // named (bounded above).
  const std::size_t sizedByRow = run ? row->args.size() : 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    RemoteCallArgument& arg = args[i];
    if (!IsOutputOnly(arg)) continue;
    // A row of two arguments called with three sizes the first two outputs itself and takes the
    // third's size from the client. The cast loses nothing, since a row's need has passed the
    // limit above.
    Fill(arena, arg, i < sizedByRow ? static_cast<std::uint32_t>(OutputNeed(row->args[i], args)) : arg.Size);
  }
  RemoteCallResult result;
  if (run) {
    try {
      RemoteCallContext context(arena, args, *row, result, caller);
      std::optional<ClientExpressionGrant> grant;
      if (row->evaluates) grant.emplace();
      row->handler(context);
    } catch (...) {
      if (!RecordCaughtException(
              FormatWide(u"Exception: TCPServer => ExecuteRemoteProcedureCall() function :: ID: %d", id),
              kDumpTextSize))
        throw;
      // Nothing is sent, and the lease still resets the arena on this path and on the rethrow.
      // NoteAccepted is skipped, so an open burst of rejections stays open.
      return false;
    }
    NoteAccepted();
  }
  // Sizes are taken after the handler, which may have changed them. One in/out int and a 4-byte
  // result give 2 + 4 + 4 + (4 + 4) = 18 bytes.
  std::size_t replySize = 2 + 4 + result.Length;
  for (const RemoteCallArgument& arg : args)
    if (arg.Direction != kDirectionInput) replySize += 4 + arg.Size;
  auto* reply = static_cast<std::uint8_t*>(arena.Alloc(replySize));
  std::uint8_t* at = reply;
  const auto put = [&at](const std::uint8_t* bytes, std::uint32_t size) {
    StoreU32(at, size);
    CopyBytes(at + 4, bytes, size);
    at += 4 + size;
  };
  StoreU16(at, 1);
  at += 2;
  for (const RemoteCallArgument& arg : args)
    if (arg.Direction != kDirectionInput) put(arg.Data, arg.Size);
  put(result.Data, std::min<std::uint32_t>(result.Length, sizeof result.Data));
  // The sink must be done with these bytes when it returns: the lease resets the arena as Execute
  // ends.
  send({reply, replySize});
  return true;
}

}  // namespace zorvik
