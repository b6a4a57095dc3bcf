/*
 * Cuts the text a server sends into frames and sorts each into a link answer, a request answer, an
 * error or an invalid frame. SplitServerTextFrames ends a frame at each ETX and passes the bytes
 * before it to ReadFrame, which takes the DLE-separated fields through one moving position, so
 * they must be read in frame order. ServerVersionOf and ErrorMessageNumber each read one number
 * from a frame. Nothing is kept between calls.
 */
#include "tcp/tcp_client_link_answer.h"

#include <algorithm>

#include "tcp/frame_codec.h"

namespace zorvik {
namespace {

// Nine digits reach at most 999999999, so neither the sum nor its negation can overflow a 32-bit
// int.
constexpr std::size_t kMaxDigits = 9;

// The field from `position` up to the next DLE or the end; `position` moves behind that DLE.
std::span<const std::uint8_t> NextField(std::span<const std::uint8_t> frame, std::size_t& position) {
  const auto begin = frame.begin() + static_cast<std::ptrdiff_t>(position);
  const auto end = std::find(begin, frame.end(), kDle);
  const std::span<const std::uint8_t> field(begin, end);
  // Stops at the frame's size when no DLE follows, so a later subspan from here stays in range.
  position = static_cast<std::size_t>(end - frame.begin()) + (end == frame.end() ? 0 : 1);
  return field;
}

// Leading blanks, a sign and the digits that follow, as the C library's reading of a number
// does; nothing numeric, or more than nine digits, is nullopt.
std::optional<int> DecimalOf(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (++digits > kMaxDigits) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

// A field the frame still holds, as a number (0 when it is none).
std::optional<int> PresentField(std::span<const std::uint8_t> frame, std::size_t& position) {
  // A field missing at the end stays nullopt, while an empty one between two DLEs reads as 0.
  if (position >= frame.size()) return std::nullopt;
  return DecimalOf(NextField(frame, position)).value_or(0);
}

ServerTextFrame ReadFrame(std::span<const std::uint8_t> frame) {
  ServerTextFrame result;
  if (frame.empty() || frame[0] != kStx) {
    result.kind = ServerTextFrame::Kind::InvalidStart;
    return result;
  }
  std::size_t position = 1;
  const std::optional<int> number = position < frame.size() ? DecimalOf(NextField(frame, position)) : std::nullopt;
  if (!number.has_value()) {
    result.kind = ServerTextFrame::Kind::InvalidNumber;
    return result;
  }
  result.number = *number;
  const std::size_t firstField = position;
  if (result.number == 1) {
    result.kind = ServerTextFrame::Kind::LinkAnswer;
    result.link.linkId = PresentField(frame, position).value_or(0);
    result.link.textWidth = PresentField(frame, position);
    result.link.protocol = PresentField(frame, position);
    result.link.protection = PresentField(frame, position);
    result.link.acknowledges = PresentField(frame, position);
    return result;
  }
  const std::span<const std::uint8_t> first =
      firstField < frame.size() ? NextField(frame, position) : std::span<const std::uint8_t>();
  // Only the single byte 5 matches: with | for DLE, 0|5|0|2 leaves 0|2 as the rest, but 0|05
  // becomes an error with code 5.
  if (result.number == 0 && first.size() == 1 && first[0] == '5') {
    result.kind = ServerTextFrame::Kind::RequestAnswer;
    result.rest = frame.subspan(position);
    return result;
  }
  result.kind = ServerTextFrame::Kind::Error;
  result.errorCode = DecimalOf(first).value_or(0);
  return result;
}

}  // namespace

ServerTextFrames SplitServerTextFrames(std::span<const std::uint8_t> data) {
  ServerTextFrames result;
  std::size_t start = 0;
  while (start < data.size()) {
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(start);
    const auto etx = std::find(begin, data.end(), kEtx);
    // Without an ETX the frame is incomplete, and its bytes count as trailing.
    if (etx == data.end()) break;
    const ServerTextFrame frame = ReadFrame(std::span<const std::uint8_t>(begin, etx));
    result.frames.push_back(frame);
    start = static_cast<std::size_t>(etx - data.begin()) + 1;
    // The invalid frame is kept as the last result, and the bytes behind it are not parsed.
    if (frame.kind == ServerTextFrame::Kind::InvalidStart || frame.kind == ServerTextFrame::Kind::InvalidNumber)
      return result;
  }
  result.trailing = data.size() - start;
  return result;
}

int ServerVersionOf(std::span<const std::uint8_t> frame) {
  const auto at = [&](std::size_t i) { return i < frame.size() ? frame[i] : std::uint8_t{0}; };
  const int high = static_cast<std::int8_t>(at(1));
  // A first byte below the digit 0 means a binary version, high byte first: 2 and 5 give 517.
  // Frames shorter than two bytes also return here with 0, so the size subtraction below cannot
  // wrap.
  if (high < '0') return high * 256 + at(2);
  return DecimalOf(frame.subspan(1, std::min<std::size_t>(2, frame.size() - 1))).value_or(0);
}

std::optional<int> ErrorMessageNumber(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::nullopt;
  return DecimalOf(frame.subspan(1));
}

}  // namespace zorvik
