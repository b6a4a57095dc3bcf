/*
 * Reads the tab-separated fields of a remote function request one after another and builds the
 * reply in the same form. The reading methods all go through ReadField and share its position, so
 * they must be called in the order of the fields. Times are written in the field order in which
 * they are read.
 */
#include "remote/remote_function_text.h"

#include <charconv>
#include <limits>

#include "util/wide_text.h"

namespace zorvik {

std::u16string_view RemoteFunctionRequest::ReadField(bool keepLineFeeds) {
  const std::size_t start = std::min(m_position, m_text.size());
  std::size_t end = start;
  while (end < m_text.size() && m_text[end] != u'\t' && (keepLineFeeds || m_text[end] != u'\n')) ++end;
  // Steps over the separator, or stays at the end, where each further read gives an empty field.
  m_position = end < m_text.size() ? end + 1 : end;
  return m_text.substr(start, end - start);
}

std::u16string RemoteFunctionRequest::ReadTabField(std::size_t capacity) {
  const std::u16string_view field = ReadField(false);
  // The capacity counts a terminator, so 10 keeps 9 characters. The rest of a longer field is
  // dropped, not left for the next read.
  return std::u16string(field.substr(0, capacity == 0 ? 0 : capacity - 1));
}

std::u16string RemoteFunctionRequest::ReadTabFieldString(bool keepLineFeeds) {
  return std::u16string(ReadField(keepLineFeeds));
}

std::int32_t RemoteFunctionRequest::ReadNumber() { return WideAtol(ReadTabField(kNumberFieldChars)); }

std::uint32_t RemoteFunctionRequest::ReadUnsignedNumber() {
  const std::int64_t value = WideToInt64(ReadTabField(kNumberFieldChars));
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  // Negative numbers down to the 32-bit minimum wrap instead, so -1 gives 4294967295.
  if (value < std::numeric_limits<std::int32_t>::min()) return 0;
  return static_cast<std::uint32_t>(value);
}

SystemTime RemoteFunctionRequest::ReadSystemTimeFields() {
  SystemTime time;
  for (std::uint16_t* field : {&time.wDay, &time.wMonth, &time.wYear, &time.wHour, &time.wMinute, &time.wSecond,
                               &time.wMilliseconds})
    *field = static_cast<std::uint16_t>(ReadNumber());
  return time;
}

FileTime RemoteFunctionRequest::ReadFileTimeFields() {
  // The high half comes first in the text but second in FromParts; separate statements fix the
  // reading order.
  const std::uint32_t high = ReadUnsignedNumber();
  const std::uint32_t low = ReadUnsignedNumber();
  return FileTime::FromParts(low, high);
}

std::optional<std::uint64_t> ParseTrendKey(std::u16string_view text) {
  std::string ascii;
  for (const char16_t ch : text) {
    if (ch > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(ch));
  }
  if (ascii.empty()) return std::nullopt;
  const char* first = ascii.data();
  const char* last = ascii.data() + ascii.size();
  // A negative key is read as signed and keeps its bits: "-1" becomes 18446744073709551615.
  if (ascii[0] == '-') {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  // std::from_chars refuses a plus, so it is skipped; "+" alone then fails as empty.
  if (ascii[0] == '+') ++first;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

RemoteFunctionReply& RemoteFunctionReply::Append(std::u16string_view field) {
  if (!m_text.empty()) m_text.push_back(u'\t');
  m_text.append(field);
  return *this;
}

RemoteFunctionReply& RemoteFunctionReply::AppendInt(std::int64_t value) {
  return Append(FormatWide(u"%lld", static_cast<long long>(value)));
}

RemoteFunctionReply& RemoteFunctionReply::AppendSystemTime(const SystemTime& time) {
  for (const std::uint16_t field :
       {time.wDay, time.wMonth, time.wYear, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds})
    AppendUInt(field);
  return *this;
}

RemoteFunctionReply& RemoteFunctionReply::AppendFileTime(FileTime time) {
  return AppendULong(time.HighDateTime()).AppendULong(time.LowDateTime());
}

}  // namespace zorvik
