// Reads and writes of many tag elements in one call, for clients that move a screen's worth of
// values at once. Element i of every array belongs to key i.
//
// Contract:
// - `count` <= 0 does nothing. Arrays hold `count` elements; the caller checks their sizes.
// - Reads fill value, quality and time stamp of each element; an element whose key names no
//   tag gets 0 (empty text), quality 0 and time 0, and the others are still read.
// - Writes take value, quality and time stamp of each element, in order, as the Ex writes do,
//   under the writer's task id; a key that names no tag is skipped with the write's own log
//   line. The result of a write is how many elements were written.
// - String reads fill `texts[i]` with at most `size` characters and a terminator.
// - Thread-safe, as the single reads and writes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"

namespace zorvik {

int CVReadBoolBlock(const TagAddressKey* keys, int count, std::int32_t* values, std::uint16_t* qualities,
                    FileTime* times);
int CVReadIntBlock(const TagAddressKey* keys, int count, std::int32_t* values, std::uint16_t* qualities,
                   FileTime* times);
int CVReadDoubleBlock(const TagAddressKey* keys, int count, double* values, std::uint16_t* qualities,
                      FileTime* times);
int CVReadStringBlock(const TagAddressKey* keys, int count, char16_t* const* texts, int size,
                      std::uint16_t* qualities, FileTime* times);

// `reserved1` and `reserved2` are accepted for the callers' form.
int CVWriteBoolBlock(const TagAddressKey* keys, int count, const std::int32_t* values, const std::uint16_t* qualities,
                     const FileTime* times, int writerTask, int reserved1, int reserved2);
int CVWriteIntBlock(const TagAddressKey* keys, int count, const std::int32_t* values, const std::uint16_t* qualities,
                    const FileTime* times, int writerTask, int reserved1, int reserved2);
int CVWriteDoubleBlock(const TagAddressKey* keys, int count, const double* values, const std::uint16_t* qualities,
                       const FileTime* times, int writerTask, int reserved1, int reserved2);
int CVWriteStringBlock(const TagAddressKey* keys, int count, const char16_t* const* texts,
                       const std::uint16_t* qualities, const FileTime* times, int writerTask, int reserved1,
                       int reserved2);

}  // namespace zorvik
