// Memory that lives for one remote call: blocks carved one after another out of chunks the
// arena keeps, all given back at once by Reset, so that a thread serving calls makes no heap
// call in steady use.
//
// Contract:
// - Alloc(n): n usable bytes, aligned to 16 and not initialised, valid until Reset or
//   destruction; null for n == 0. Throws std::bad_alloc when the heap is exhausted.
// - Reset gives every block back. The chunks a call needed become one, so that the next call
//   of that size takes a single chunk; at most kRetainedBytes stay between calls.
// - Under AddressSanitizer, every byte outside a handed-out block is poisoned, so an access
//   past a block is reported as one past a heap buffer.
// - Not locked: one arena per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_ARENA_ASAN 1
#endif
#endif
#ifdef ZORVIK_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zorvik {

class RemoteCallArena {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kRetainedBytes = 2 * 1024 * 1024;

  RemoteCallArena() = default;
  ~RemoteCallArena();
  RemoteCallArena(const RemoteCallArena&) = delete;
  RemoteCallArena& operator=(const RemoteCallArena&) = delete;

  // Inline: a call takes several blocks.
  void* Alloc(std::size_t n) {
    if (n == 0) return nullptr;
    const std::size_t footprint = (n + kAlign - 1) / kAlign * kAlign + kRedZone;
    if (static_cast<std::size_t>(m_end - m_next) < footprint) [[unlikely]]
      return AllocInNewChunk(n, footprint);
    std::uint8_t* block = m_next;
    m_next += footprint;
    Unpoison(block, n);
    return block;
  }
  // Inline: every call ends here, and almost always with the one chunk it started with.
  void Reset() {
    if (m_oneKeptChunk) {
      std::uint8_t* start = m_chunks.front().bytes;
      Poison(start, static_cast<std::size_t>(m_next - start));
      m_next = start;
      return;
    }
    Regroup();
  }

 private:
  static constexpr std::size_t kAlign = 16;
#ifdef ZORVIK_ARENA_ASAN
  static constexpr std::size_t kRedZone = 16;  // a poisoned gap, so that an overrun meets no neighbour
  static void Poison(const void* at, std::size_t n) { ASAN_POISON_MEMORY_REGION(at, n); }
  static void Unpoison(const void* at, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(at, n); }
#else
  static constexpr std::size_t kRedZone = 0;
  static void Poison(const void*, std::size_t) {}
  static void Unpoison(const void*, std::size_t) {}
#endif

  struct Chunk {
    std::uint8_t* bytes;
    std::size_t size;
  };
  // Reset of several chunks, or of none or one too big to keep.
  void Regroup();
  void AddChunk(std::size_t size);
  // Out of line, so that the callers keep no registers for it.
  void* AllocInNewChunk(std::size_t n, std::size_t footprint);
  void FreeChunks();

  std::vector<Chunk> m_chunks;
  // The free bytes of the last chunk.
  std::uint8_t* m_next = nullptr;
  std::uint8_t* m_end = nullptr;
  // One chunk small enough to keep: a reset only rewinds it.
  bool m_oneKeptChunk = false;
};

}  // namespace zorvik
