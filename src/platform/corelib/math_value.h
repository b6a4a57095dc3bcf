// The value records that pass as raw memory between the expression engine, the tags database
// and the tasks: the result of a compiled expression, and the write-state record that carries
// one tag value of a change to a driver task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

inline constexpr std::int32_t kNoValue = -1;
inline constexpr int kMathTextChars = 1028;  // the value area's room for a text, terminator included

// The 2088-byte result of a run, in the layout that other modules exchange as raw bytes.
struct MathValue {
  std::int32_t type = kNoValue;  // TagType 0..3 (Boolean, Integer, Real, String) or kNoValue
  std::int32_t unused = 0;
  union {
    std::int32_t integer;
    double real;
    char16_t text[kMathTextChars];  // a longer text is cut (and ends with its terminator)
  } value{};
  std::uint32_t quality = kQualityGood;  // the worst quality of the tags read; 0 after an error
  std::uint32_t status = 0;              // an ExprStatus
  TagAddressKey tag;                     // the tag when the expression is one tag reference
  std::uint16_t stateQuality = 0;        // in a write-state record: the quality of the state
  std::uint32_t tail = 0;
};
static_assert(sizeof(MathValue) == 2088);
static_assert(offsetof(MathValue, stateQuality) == 2082);
static_assert(offsetof(MathValue, quality) == 2064);
static_assert(offsetof(MathValue, tag) == 2072);

// The message whose lParam is a write-state record.
inline constexpr std::uint32_t kWriteStateMessage = 1434;

// A task arms message kWriteStateMessage with lParam pointing at its own record (value type
// kNoValue, `identity` naming the line). For every change the library posts a heap copy of
// it, made with `new`, whose value part holds the element's type (byte 0), value (byte 8) and
// quality (16-bit at byte 2082, and in `quality`) at that moment; the receiver owns the copy and frees it with `delete`. The armed record itself is
// never posted and must stay in place while armed.
struct WriteStateRecord {
  MathValue value;
  std::uint32_t identity = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(WriteStateRecord) == 2096);
static_assert(offsetof(WriteStateRecord, identity) == 2088);

// The record of a write-state message, or null for any other message or lParam 0.
inline const WriteStateRecord* WriteStateOf(std::uint32_t messageId, std::intptr_t lParam) {
  return messageId == kWriteStateMessage ? reinterpret_cast<const WriteStateRecord*>(lParam) : nullptr;
}

}  // namespace zorvik
