// The one-line text form of the remote function table ('C'): the request's fields, read in
// order from a shared position, and the reply's fields, each after a TAB once the reply holds
// anything.
//
// Contract:
// - A field ends at TAB, at a line feed (unless the reader keeps line feeds) or at the end of
//   the text; the position then stands just past that separator. A missing field reads empty.
// - A fixed-capacity field (its capacity counts the terminator) is cut to capacity - 1
//   characters. Number fields take at most 255 characters, read as the run-time's decimal
//   conversion (blanks, a sign, digits; the first other character ends the number; empty or
//   not a number is 0) and saturate at the 32-bit range.
// - FILETIME halves are unsigned 32-bit numbers: a negative one wraps as the client's own
//   conversion would, one beyond 32 bits saturates.
// - A trend key is a whole 64-bit decimal number (signed, or unsigned up to 2^64 - 1); any
//   other text is no key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_time.h"

namespace zorvik {

inline constexpr std::size_t kNumberFieldChars = 256;

class RemoteFunctionRequest {
 public:
  explicit RemoteFunctionRequest(std::u16string_view text) : m_text(text) {}

  std::u16string ReadTabField(std::size_t capacity);
  std::u16string ReadTabFieldString(bool keepLineFeeds);
  std::int32_t ReadNumber();
  std::uint32_t ReadUnsignedNumber();
  SystemTime ReadSystemTimeFields();
  FileTime ReadFileTimeFields();

  std::size_t Position() const { return m_position; }

 private:
  std::u16string_view ReadField(bool keepLineFeeds);

  std::u16string_view m_text;
  std::size_t m_position = 0;
};

std::optional<std::uint64_t> ParseTrendKey(std::u16string_view text);

// Appends to the reply text it is given.
class RemoteFunctionReply {
 public:
  explicit RemoteFunctionReply(std::u16string& text) : m_text(text) {}

  RemoteFunctionReply& Append(std::u16string_view field);
  RemoteFunctionReply& AppendInt(std::int64_t value);
  RemoteFunctionReply& AppendUInt(std::uint16_t value) { return AppendInt(value); }
  RemoteFunctionReply& AppendULong(std::uint32_t value) { return AppendInt(value); }
  RemoteFunctionReply& AppendSystemTime(const SystemTime& time);
  // The high 32 bits, then the low.
  RemoteFunctionReply& AppendFileTime(FileTime time);

 private:
  std::u16string& m_text;
};

}  // namespace zorvik
