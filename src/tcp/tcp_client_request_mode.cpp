/*
 * Builds the text frames of request mode and reads the value answers. Registration and release
 * share one head that names the sheet; a value request carries a tag name and value instead. The
 * parser walks the answer by cutting one field after another off the front of a span, and texts
 * are converted between UTF-16 and Windows-1252 at this boundary.
 */
#include "tcp/tcp_client_request_mode.h"

#include <algorithm>

#include "tcp/frame_codec.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The common start of registration and release, without the closing ETX: Head(2, '3', 0) gives
// STX, then 2, 1, 3, 1 and 0 with a DLE between them.
std::string Head(int number, char kind, int sheet) {
  std::string frame;
  frame += static_cast<char>(kStx);
  frame += std::to_string(number);
  for (const char field : {'1', kind, '1'}) {
    frame += static_cast<char>(kDle);
    frame += field;
  }
  frame += static_cast<char>(kDle);
  frame += std::to_string(sheet);
  return frame;
}

// The field up to the next DLE; false when there is none.
bool Field(std::span<const std::uint8_t>& rest, std::span<const std::uint8_t>& field) {
  const auto dle = std::find(rest.begin(), rest.end(), kDle);
  if (dle == rest.end()) return false;
  field = rest.first(static_cast<std::size_t>(dle - rest.begin()));
  // The extra 1 skips the DLE itself. On failure neither span is changed.
  rest = rest.subspan(field.size() + 1);
  return true;
}

int Number(std::span<const std::uint8_t> field) {
  return WideAtol(Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(field.data()), field.size())));
}

}  // namespace

std::string GroupRegistrationFrame(int number, int sheet, const std::vector<std::u16string>& names) {
  std::string frame = Head(number, '3', sheet);
  frame += static_cast<char>(kDle);
  // The count must match the names that follow, so rows without a tag are sent too.
  frame += std::to_string(names.size());
  for (const std::u16string& name : names) {
    frame += static_cast<char>(kDle);
    frame += Utf16ToCp1252(ToUpperWide(name));
  }
  frame += static_cast<char>(kEtx);
  return frame;
}

std::string ValueRequestFrame(int number, std::u16string_view name, std::u16string_view value) {
  std::string frame;
  frame += static_cast<char>(kStx);
  frame += std::to_string(number);
  for (const char field : {'1', '2', '1'}) {
    frame += static_cast<char>(kDle);
    frame += field;
  }
  frame += static_cast<char>(kDle);
  frame += Utf16ToCp1252(ToUpperWide(name));
  frame += static_cast<char>(kDle);
  // Only the name is put in upper case; the value keeps its case.
  frame += Utf16ToCp1252(value);
  frame += static_cast<char>(kEtx);
  return frame;
}

std::string GroupReleaseFrame(int number, int sheet) {
  std::string frame = Head(number, '4', sheet);
  frame += static_cast<char>(kEtx);
  return frame;
}

RequestAnswerFault ParseRequestAnswer(std::span<const std::uint8_t> rest, int sheet,
                                      std::vector<RequestAnswerItem>& items) {
  // Cleared before the first check, so a wrong group never leaves items of an earlier answer.
  items.clear();
  std::span<const std::uint8_t> group;
  std::span<const std::uint8_t> count;
  // Group and count each need a DLE behind them, and this is tested before the group is compared.
  if (!Field(rest, group) || !Field(rest, count)) return RequestAnswerFault::MissingDle;
  if (Number(group) != sheet) return RequestAnswerFault::WrongGroup;
  const int total = Number(count);
  // A count of 0 or less gives no items. One larger than the data ends at the first missing DLE,
  // so the bytes given limit the loop.
  for (int i = 0; i < total; ++i) {
    std::span<const std::uint8_t> status;
    std::span<const std::uint8_t> row;
    std::span<const std::uint8_t> value;
    if (!Field(rest, status) || !Field(rest, row)) return RequestAnswerFault::MissingDle;
    // The last value has no DLE behind it and takes all that is left, including any DLE inside it.
    if (i + 1 == total) {
      value = rest;
    } else if (!Field(rest, value)) {
      return RequestAnswerFault::MissingDle;
    }
    items.push_back({Number(status), Number(row),
                     Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))});
  }
  return RequestAnswerFault::None;
}

}  // namespace zorvik
