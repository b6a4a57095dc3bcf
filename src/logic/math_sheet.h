// The compiled math file "mathNNN.mac": one group's compiled header expression and rows, in
// the byte form the math task writes and reads (little-endian, field by field):
//
//   header code   L bytes; its first 16-bit word is L itself (2 <= L <= 8192)
//   row count     16 bits: N
//   N rows        the target's TagAddressKey (five 16-bit words: tag, index, member, field,
//                 extra), then the row code: Lr bytes whose first word is Lr (2 <= Lr <= 4096)
//
// A code shorter than its own length word, a header code longer than the compile buffer, a
// row code longer than 4096 bytes or a file that ends early is an invalid compiled file.
// Nothing is read past the end of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/expr/math_groups.h"

namespace zorvik {

inline constexpr int kMaxHeaderCode = 8192;
inline constexpr int kMaxRowCode = 4096;

// The parts of one group, filled as they are read: what was read before a failure stays.
struct CompiledMathGroup {
  MathCode headerCode;
  std::unique_ptr<MathRowMap> rows;              // null for a group without rows
  std::unique_ptr<MathSpecialRows> specialRows;  // null for a group without rows
};

// Reads a compiled math file's bytes into `group`; false for an invalid compiled file.
bool ReadCompiledMathFile(std::span<const std::uint8_t> bytes, CompiledMathGroup& group);

// Appends a compiled expression (`code`, as long as its length word says) to `bytes`.
void AppendMathCode(std::string& bytes, const std::uint8_t* code);
// Appends a 16-bit word and a TagAddressKey in the file's form.
void AppendMathWord(std::string& bytes, std::uint16_t value);
void AppendMathKey(std::string& bytes, const TagAddressKey& key);

}  // namespace zorvik
