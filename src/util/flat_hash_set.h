// A set of small keys in one open-addressed table, for sets that are looked up on every
// message of a hot path and filled and emptied without end.
//
// Contract:
// - `Hash` must spread its bits well: the table takes the low bits of the hash.
// - The table doubles once it is half full and never shrinks, so a set in steady use
//   inserts and erases without allocating; erasing shifts the cells behind the hole back,
//   so no tombstones pile up.
// - Not locked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik {

// A 64-bit finaliser that makes every input bit reach the low bits.
inline std::uint64_t MixBits(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  return value ^ (value >> 33);
}

template <typename Key, typename Hash>
class FlatHashSet {
 public:
  bool Contains(const Key& key) const { return m_count != 0 && m_cells[Probe(key)].used; }

  // False when the key was there already.
  bool Insert(const Key& key) {
    if (2 * (m_count + 1) > m_cells.size()) Grow();
    Cell& cell = m_cells[Probe(key)];
    if (cell.used) return false;
    cell = {key, true};
    ++m_count;
    return true;
  }

  // False when the key was not there.
  bool Erase(const Key& key) {
    if (m_count == 0) return false;
    const std::size_t mask = m_cells.size() - 1;
    std::size_t hole = Probe(key);
    if (!m_cells[hole].used) return false;
    for (std::size_t at = (hole + 1) & mask; m_cells[at].used; at = (at + 1) & mask) {
      const std::size_t home = Home(m_cells[at].key);
      // A cell whose home lies cyclically in (hole, at] must stay where it is.
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      m_cells[hole] = m_cells[at];
      hole = at;
    }
    m_cells[hole].used = false;
    --m_count;
    return true;
  }

  // Empties the set and keeps its table.
  void Clear() {
    if (m_count == 0) return;
    std::fill(m_cells.begin(), m_cells.end(), Cell{});
    m_count = 0;
  }
  bool Empty() const { return m_count == 0; }
  std::size_t Count() const { return m_count; }

 private:
  static constexpr std::size_t kFirstCells = 64;
  struct Cell {
    Key key{};
    bool used = false;
  };

  std::size_t Home(const Key& key) const { return static_cast<std::size_t>(Hash{}(key)) & (m_cells.size() - 1); }
  // The cell holding the key, or the free cell where the probe for it ends.
  std::size_t Probe(const Key& key) const {
    const std::size_t mask = m_cells.size() - 1;
    std::size_t at = Home(key);
    while (m_cells[at].used && !(m_cells[at].key == key)) at = (at + 1) & mask;
    return at;
  }
  void Grow() {
    std::vector<Cell> old(std::max(kFirstCells, 2 * m_cells.size()));
    old.swap(m_cells);
    for (const Cell& cell : old)
      if (cell.used) m_cells[Probe(cell.key)] = cell;
  }

  std::vector<Cell> m_cells;  // a power of two in size, or empty
  std::size_t m_count = 0;
};

}  // namespace zorvik
