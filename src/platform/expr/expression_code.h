// The compiled block's format, shared by the compiler, the machine that runs it and the
// listing of its tags. Everything is little-endian and unaligned; nothing is a pointer.
//
//   u16 length (the whole block)   u16 format (kCodeFormat; 0 in the 4-byte empty form)
//   then instructions: one opcode byte and its operands, up to the block's end.
//
// Jumps go forward only, so any block, however damaged, ends.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/corelib/corelib_tags.h"

namespace zorvik::expr {

inline constexpr std::uint16_t kCodeFormat = 0x5A01;
inline constexpr int kHeaderSize = 4;
inline constexpr int kKeySize = 10;
inline constexpr int kMaxStack = 64;  // values on the machine's stack at once

enum class Op : std::uint8_t {
  PushInt,      // i32
  PushReal,     // f64
  PushText,     // u16 count, count UTF-16 units
  LoadTag,      // key
  LoadIndexed,  // key; pops the array index
  LoadIndirect, // pops the text naming the tag
  Neg,
  BitNot,
  Not,
  ToBool,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  BitAnd,
  BitOr,
  BitXor,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  Jump,         // u16 forward distance from the end of the operand
  JumpIfFalse,  // u16; pops the condition
  JumpIfTrue,   // u16; pops the condition
  Call,         // u16 function index, u8 argument count, u32 name hash, u8 name length, name
  Count
};

template <typename T>
inline T ReadAt(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
inline void WriteAt(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

inline TagAddressKey ReadKey(const std::uint8_t* p) {
  TagAddressKey key;
  key.tag = ReadAt<std::uint16_t>(p);
  key.index = ReadAt<std::int16_t>(p + 2);
  key.member = ReadAt<std::uint16_t>(p + 4);
  key.field = ReadAt<std::uint16_t>(p + 6);
  key.extra = ReadAt<std::uint16_t>(p + 8);
  return key;
}

// The size of the instruction at `p` (opcode included), or 0 when it is not whole before
// `end` or the opcode is unknown.
int InstructionSize(const std::uint8_t* p, const std::uint8_t* end);

}  // namespace zorvik::expr
