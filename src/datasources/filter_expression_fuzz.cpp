// Filters arrive from clients: whatever the text, the parse ends with a result, and a filter
// that parsed judges records of any shape (fewer fields, any texts) without failing.
#include <algorithm>
#include <array>
#include <span>

#include "datasources/filter_expression.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::array<std::u16string, 5> names = {u"Level", u"Name", u"Time", u"Flow Rate", u"Clock"};
  static const std::array<std::uint16_t, 5> types = {2, 1, 8, 2, 6};
  // The text up to the first line feed is the filter, each further line one field.
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  const std::size_t end = std::min(text.find(u'\n'), text.size());
  const std::u16string_view filterText = std::u16string_view(text).substr(0, end);
  std::array<std::u16string_view, 5> fields;
  std::size_t count = 0;
  for (std::size_t at = end + 1; at < text.size() && count < fields.size(); ++count) {
    const std::size_t next = std::min(text.find(u'\n', at), text.size());
    fields[count] = std::u16string_view(text).substr(at, next - at);
    at = next + 1;
  }
  zorvik::CFilterExpression filter;
  const bool parsed = filter.SetExpression(names, types, filterText, u"[]");
  if (parsed != filter.GetErrorText().empty()) __builtin_trap();
  filter.Evaluate(std::span<const std::u16string_view>(fields.data(), count));
  filter.Evaluate(std::span<const std::u16string_view>(fields.data(), fields.size()));
  zorvik::MatchWildcard(filterText, std::u16string_view(text).substr(std::min(end + 1, text.size())));
  return 0;
}
