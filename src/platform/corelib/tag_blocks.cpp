/*
 * Moves many tag elements by repeating the single-element Ex calls over arrays. ReadEach and
 * WriteEach own the loop and the count, and each public function gives them a lambda that handles
 * element i. A failing element does not stop the loop, so a result below count says that some keys
 * failed but not which. No lock spans the loop, so another thread's write can land between two
 * elements of a block.
 */
#include "platform/corelib/tag_blocks.h"

namespace zorvik {
namespace {

// readOne returns nonzero on success and stores the value itself; this loop stores only quality
// and time. A negative or zero count returns 0 and touches no array.
template <typename Read>
int ReadEach(int count, std::uint16_t* qualities, FileTime* times, Read readOne) {
  int read = 0;
  for (int i = 0; i < count; ++i) {
    std::uint16_t quality = 0;
    FileTime time{};
    if (readOne(i, quality, time) != 0) {
      ++read;
    } else {
      // A failed call may have set these before it gave up, so they are zeroed again.
      quality = 0;
      time = {};
    }
    qualities[i] = quality;
    times[i] = time;
  }
  return read;
}

template <typename Write>
int WriteEach(int count, Write write) {
  int written = 0;
  for (int i = 0; i < count; ++i)
    if (write(i) != 0) ++written;
  return written;
}

}  // namespace

int CVReadBoolBlock(const TagAddressKey* keys, int count, std::int32_t* values, std::uint16_t* qualities,
                    FileTime* times) {
  return ReadEach(count, qualities, times, [&](int i, std::uint16_t& quality, FileTime& time) {
    int value = 0;
    const int ok = CVReadBoolExt(keys[i], value, quality, time);
    // The local value is stored only after success, so a failed element reads 0 whatever the call
    // left behind.
    values[i] = ok != 0 ? value : 0;
    return ok;
  });
}

int CVReadIntBlock(const TagAddressKey* keys, int count, std::int32_t* values, std::uint16_t* qualities,
                   FileTime* times) {
  return ReadEach(count, qualities, times, [&](int i, std::uint16_t& quality, FileTime& time) {
    int value = 0;
    const int ok = CVReadIntExt(keys[i], value, quality, time);
    values[i] = ok != 0 ? value : 0;
    return ok;
  });
}

int CVReadDoubleBlock(const TagAddressKey* keys, int count, double* values, std::uint16_t* qualities,
                      FileTime* times) {
  return ReadEach(count, qualities, times, [&](int i, std::uint16_t& quality, FileTime& time) {
    double value = 0;
    const int ok = CVReadDoubleExt(keys[i], value, quality, time);
    values[i] = ok != 0 ? value : 0;
    return ok;
  });
}

int CVReadStringBlock(const TagAddressKey* keys, int count, char16_t* const* texts, int size,
                      std::uint16_t* qualities, FileTime* times) {
  return ReadEach(count, qualities, times, [&](int i, std::uint16_t& quality, FileTime& time) {
    // Every buffer needs size + 1 characters: with size 3, a text "abcdef" becomes "abc" and the
    // terminator takes the fourth place.
    texts[i][0] = u'\0';
    const int ok = CVReadStringExt(keys[i], texts[i], size + 1, quality, time);
    // Emptied a second time, in case the failed call wrote part of a text.
    if (ok == 0) texts[i][0] = u'\0';
    return ok;
  });
}

// The last two parameters have no names because nothing reads them.
int CVWriteBoolBlock(const TagAddressKey* keys, int count, const std::int32_t* values, const std::uint16_t* qualities,
                     const FileTime* times, int writerTask, int, int) {
  return WriteEach(count, [&](int i) { return CVWriteBoolEx(keys[i], values[i], qualities[i], times[i], writerTask); });
}

int CVWriteIntBlock(const TagAddressKey* keys, int count, const std::int32_t* values, const std::uint16_t* qualities,
                    const FileTime* times, int writerTask, int, int) {
  return WriteEach(count, [&](int i) { return CVWriteIntEx(keys[i], values[i], qualities[i], times[i], writerTask); });
}

int CVWriteDoubleBlock(const TagAddressKey* keys, int count, const double* values, const std::uint16_t* qualities,
                       const FileTime* times, int writerTask, int, int) {
  return WriteEach(count,
                   [&](int i) { return CVWriteDoubleEx(keys[i], values[i], qualities[i], times[i], writerTask); });
}

int CVWriteStringBlock(const TagAddressKey* keys, int count, const char16_t* const* texts,
                       const std::uint16_t* qualities, const FileTime* times, int writerTask, int, int) {
  return WriteEach(count,
                   [&](int i) { return CVWriteStringEx(keys[i], texts[i], qualities[i], times[i], writerTask); });
}

}  // namespace zorvik
