/*
 * Handles the arena's slow paths, adding, merging and freeing chunks, while Alloc and Reset move
 * m_next within the last one.
 */
#include "remote/remote_call_arena.h"

#include <algorithm>
#include <new>

namespace zorvik {

RemoteCallArena::~RemoteCallArena() { FreeChunks(); }

void RemoteCallArena::Regroup() {
  if (m_chunks.empty()) return;
  std::size_t total = 0;
  for (const Chunk& chunk : m_chunks) total += chunk.size;
  FreeChunks();
  // Two chunks of 65536 bytes come back as one of 131072.
  if (total <= kRetainedBytes) AddChunk(total);
}

void RemoteCallArena::AddChunk(std::size_t size) {
  // Reserving first keeps push_back from throwing, which would leak the new chunk.
  m_chunks.reserve(m_chunks.size() + 1);
  auto* bytes = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{kAlign}));
  Poison(bytes, size);
  m_chunks.push_back({bytes, size});
  m_next = bytes;
  m_end = bytes + size;
  m_oneKeptChunk = m_chunks.size() == 1 && size <= kRetainedBytes;
}

void* RemoteCallArena::AllocInNewChunk(std::size_t n, std::size_t footprint) {
  AddChunk(std::max(kChunkBytes, footprint));
  // Cannot come back here: the new chunk holds at least footprint bytes.
  return Alloc(n);
}

void RemoteCallArena::FreeChunks() {
  for (const Chunk& chunk : m_chunks) {
    Unpoison(chunk.bytes, chunk.size);
    ::operator delete(chunk.bytes, std::align_val_t{kAlign});
  }
  m_chunks.clear();
  m_next = nullptr;
  m_end = nullptr;
  m_oneKeptChunk = false;
}

}  // namespace zorvik
