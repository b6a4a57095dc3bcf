// Command 'D': a client calls the core library by function id with a list of argument blocks.
// The request is decoded through the checked reader, checked against the id's signature row,
// run by the row's handler, and answered with the output blocks and a result block.
//
// Request (after the command byte): u16 (any value), u32 function id, u32 count N, then N
// entries: u8 direction (0 input, 1 output, other input and output), u32 size, and the bytes
// unless the direction is 1. Reply: u16 1; for every argument whose direction is not 0, u32
// size and its bytes after the call; u32 result length L and L bytes.
//
// Contract:
// - A request whose count or sizes pass the payload, whose id cannot be read, or whose
//   output-only blocks would together exceed kMaxRemoteOutputBytes (no reply frame could
//   carry them) is answered 01 00 with no argument and an empty result.
// - Every row check comes before a handler reads or writes: the count of arguments, the
//   sizes of ints (4 bytes), u16 (2) and doubles (8), texts terminated inside their buffers,
//   pass-through blocks of their fixed size or of count x element. A request that fails it,
//   or that the access policy refuses, is answered as an id without a handler: its output
//   and in/out blocks echoed as received (output-only ones as zeros), an empty result.
// - Output-only blocks of a row get what the row needs (a fixed size, count x element, or
//   nothing for texts and blocks the handler builds), never the size the client names.
// - Text outputs whose capacity comes from an int (n or n + 1) are clamped to 1..65536
//   characters; n <= 0 gives the empty text.
// - Rejected requests leave one log line per burst (a burst ends with the next good request).
// - An exception from a handler: the dump, traces and event of a caught exception with
//   "Exception: TCPServer => ExecuteRemoteProcedureCall() function :: ID: <id>"; no reply,
//   every buffer given back.
// - Thread-safe: each thread's calls take their buffers from an arena of that thread, so
//   that a call makes no heap call in steady use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "remote/remote_access_policy.h"
#include "remote/remote_call_arena.h"
#include "util/little_endian.h"
#include "util/tag_address_key.h"

namespace zorvik {

class ClientTextTrace;

inline constexpr std::uint32_t kMaxRemoteOutputBytes = 4 * 262144;
inline constexpr std::int64_t kMaxTextOutCapacity = 65536;
inline constexpr std::uint8_t kDirectionInput = 0;
inline constexpr std::uint8_t kDirectionOutput = 1;

struct RemoteCallArgument {
  std::uint8_t* Data = nullptr;
  std::uint32_t Size = 0;
  std::uint8_t Direction = 0;
};

// A result is at most 4 bytes: it is kept here rather than in a buffer of its own.
struct RemoteCallResult {
  std::uint8_t Data[4] = {};
  std::uint32_t Length = 0;
};

// The conventions of one argument in a signature row.
enum class RemoteArg : std::uint8_t {
  Int,           // the first 4 bytes, signed
  U16,           // the first 2 bytes
  Double,        // the first 8 bytes
  Text,          // UTF-16LE, terminated inside the buffer
  Pass,          // a block of `bytes` bytes that the call reads or fills
  PassArray,     // `bytes` x the int argument `countArg`
  TextOut,       // a text of `bytes` characters the handler fills
  TextOutCount,  // a text of n characters (n + 1 with `plusOne`), n the int argument `countArg`
  BlockOut,      // a block the handler builds
  Unused,
};

struct RemoteArgSpec {
  RemoteArg kind = RemoteArg::Unused;
  std::uint32_t bytes = 0;
  std::int8_t countArg = -1;
  bool plusOne = false;
};

class RemoteCallContext;
class RemoteCallSession;
using RemoteCallHandler = void (*)(RemoteCallContext&);

struct RemoteCallRow {
  std::uint32_t id = 0;
  RemoteAccess access = RemoteAccess::Read;
  std::vector<RemoteArgSpec> args;
  RemoteCallHandler handler = nullptr;
  // Running the client's expression is the call's purpose: the handler runs under an
  // expression grant (util/client_scope.h) once the access check passed. Other calls run
  // none, whatever text they carry.
  bool evaluates = false;
};

// The rows of ids 1-18, 100-142, 300-376, 800-811, 900, 1000, 1100-1106 and 1300; null for
// an id without a handler.
const RemoteCallRow* FindRemoteCallRow(std::int64_t id);
using RemoteCallRowLookup = const RemoteCallRow* (*)(std::int64_t id);

// Who asks: the policy's view of the peer and the names of its refusal line, and what its
// connection registered (null: no task, watcher or writer of its own).
struct RemoteCaller {
  RemotePeer peer = RemotePeer::Local;
  std::u16string_view address;
  RemoteCallSession* session = nullptr;
  // The connection's limiter of client text in the log; none for calls made in process.
  ClientTextTrace* trace = nullptr;
};

// What a handler works on: its arguments by position, checked against its row.
class RemoteCallContext {
 public:
  RemoteCallContext(RemoteCallArena& arena, std::span<RemoteCallArgument> args, const RemoteCallRow& row,
                    RemoteCallResult& result, const RemoteCaller& caller)
      : m_arena(arena), m_args(args), m_row(row), m_result(result), m_caller(caller) {}

  std::uint32_t Id() const { return m_row.id; }
  const RemoteCaller& Caller() const { return m_caller; }
  // The writer a write takes from its int argument `i`: the connection's own or one of its
  // tasks; any other id becomes the connection's own (logged); -1 without a session.
  std::int32_t Writer(int i) const;
  // The connection's own writer; -1 without a session.
  std::int32_t OwnWriter() const;
  // Whether the connection registered that task (id 332).
  bool OwnsTask(std::int32_t taskId) const;

  // Spelled out rather than GetLittleEndian: the compiler makes this one load.
  std::int32_t Int(int i) const {
    const std::uint8_t* at = m_args[i].Data;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                                     (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24));
  }
  std::uint16_t U16(int i) const;
  double Double(int i) const;
  // Up to the terminator.
  std::u16string_view Text(int i) const;
  // A null-terminated pointer into the argument's buffer.
  const char16_t* TextPointer(int i) const { return reinterpret_cast<const char16_t*>(m_args[i].Data); }
  std::uint8_t* Bytes(int i) { return m_args[i].Data; }
  std::uint32_t Size(int i) const { return m_args[i].Size; }
  void SetSize(int i, std::uint32_t size) { m_args[i].Size = std::min(size, m_args[i].Size); }
  // Element `element` of a pass-through int block.
  std::int32_t PassInt(int i, std::size_t element = 0) const;
  void SetPassInt(int i, std::int32_t value, std::size_t element = 0);
  // Inline: block calls read a key per tag.
  TagAddressKey PassKey(int i, std::size_t element = 0) const {
    const std::uint8_t* at = m_args[i].Data + element * 10;
    const auto word = [at](int offset) { return static_cast<std::uint16_t>(GetLittleEndian(at + offset, 2)); };
    return {word(0), static_cast<std::int16_t>(word(2)), word(4), word(6), word(8)};
  }
  void SetPassKey(int i, const TagAddressKey& key, std::size_t element = 0);
  // A pass-through array's element count after the check (0 for a negative count).
  std::size_t ArrayCount(int i) const;

  // Inline from here to SetResult16: a name or number call does little more than these.
  // The text output: a buffer of the row's capacity in characters, its first and last characters 0.
  char16_t* BeginTextOut(int i) {
    const int capacity = TextOutCapacity(i);
    Replace(i, static_cast<std::size_t>(capacity) * 2);
    // Zeroing the whole buffer cost more than most calls; the calls write terminated texts, and
    // the zero at the end keeps EndTextOut inside what a call that fills it to the brim wrote.
    auto* text = reinterpret_cast<char16_t*>(m_args[i].Data);
    text[0] = 0;
    text[capacity - 1] = 0;
    return text;
  }
  int TextOutCapacity(int i) const {
    const RemoteArgSpec& spec = m_row.args[i];
    if (spec.kind == RemoteArg::TextOut) return static_cast<int>(spec.bytes);
    std::int64_t n = Int(spec.countArg);
    if (n <= 0) return 1;
    if (spec.plusOne) ++n;
    return static_cast<int>(std::min(n, kMaxTextOutCapacity));
  }
  // Size becomes the text's byte length with its terminator.
  void EndTextOut(int i) {
    RemoteCallArgument& arg = m_args[i];
    // Read as the characters the call wrote through BeginTextOut's pointer.
    auto* text = reinterpret_cast<char16_t*>(arg.Data);
    // A call that left no terminator keeps what fits with one; with the last character 0 the
    // scan needs no bound.
    text[arg.Size / 2 - 1] = u'\0';
    arg.Size = static_cast<std::uint32_t>((std::char_traits<char16_t>::length(text) + 1) * 2);
  }
  // The argument becomes a block holding these bytes, or the UTF-16 text with its terminator.
  void SetBlockOut(int i, std::span<const std::uint8_t> bytes);
  void SetTextBlock(int i, std::u16string_view text);

  void SetResult32(std::int32_t value) {
    PutLittleEndian(m_result.Data, static_cast<std::uint32_t>(value), 4);
    m_result.Length = 4;
  }
  void SetResult16(std::uint16_t value) {
    PutLittleEndian(m_result.Data, value, 2);
    m_result.Length = 2;
  }

 private:
  void Replace(int i, std::size_t bytes) {
    RemoteCallArgument& arg = m_args[i];
    arg.Data = static_cast<std::uint8_t*>(m_arena.Alloc(bytes));
    arg.Size = static_cast<std::uint32_t>(bytes);
  }

  RemoteCallArena& m_arena;
  std::span<RemoteCallArgument> m_args;
  const RemoteCallRow& m_row;
  RemoteCallResult& m_result;
  const RemoteCaller& m_caller;
};

// The callable that takes a reply, borrowed for one Execute: lighter than a std::function,
// which every call would build and destroy.
class RemoteReplySink {
 public:
  template <typename Send>
    requires std::invocable<Send&, std::span<const std::uint8_t>> &&
             (!std::same_as<std::remove_cvref_t<Send>, RemoteReplySink>)
  RemoteReplySink(Send&& send)  // NOLINT(google-explicit-constructor): stands in for the lambda
      : m_send(const_cast<void*>(static_cast<const void*>(std::addressof(send)))), m_call([](void* target, std::span<const std::uint8_t> reply) {
          (*static_cast<std::remove_reference_t<Send>*>(target))(reply);
        }) {}

  void operator()(std::span<const std::uint8_t> reply) const { m_call(m_send, reply); }

 private:
  void* m_send;
  void (*m_call)(void*, std::span<const std::uint8_t>);
};

class RemoteCallExecutor {
 public:
  explicit RemoteCallExecutor(RemoteCallRowLookup lookup = FindRemoteCallRow) : m_lookup(lookup) {}
  RemoteCallExecutor(const RemoteCallExecutor&) = delete;
  RemoteCallExecutor& operator=(const RemoteCallExecutor&) = delete;

  // The reply payload for the request payload (after the command byte), or nothing when the
  // handler threw. `send` gets the reply while the buffer is held.
  bool Execute(std::span<const std::uint8_t> request, const RemoteCaller& caller, RemoteReplySink send);

  // Requests answered without running a handler: cut or oversized, failing their row, refused.
  std::uint64_t Rejected() const { return m_rejected.load(); }

 private:
  void NoteRejected(std::u16string_view why, std::int64_t id, std::u16string_view peer);
  // Read first: a store on every call would make the workers' cores fight over the line.
  void NoteAccepted() {
    if (m_rejectBurst.load(std::memory_order_relaxed)) m_rejectBurst.store(false);
  }

  RemoteCallRowLookup m_lookup;
  std::atomic<std::uint64_t> m_rejected{0};
  std::atomic<bool> m_rejectBurst{false};
};

}  // namespace zorvik
