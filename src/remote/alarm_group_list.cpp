#include <algorithm>
#include <cstdint>

#include "remote/alarm_control_query.h"

namespace zorvik {
namespace {

constexpr std::uint64_t kLargestNumber = 0xFFFFFFFFu;
constexpr std::uint64_t kLastGroup = kAlarmGroupFlags - 1;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsBlank(char16_t c) { return c == u' '; }

// Numbers stop growing at the largest 32-bit value instead of wrapping.
std::uint64_t Append(std::uint64_t number, char16_t digit) {
  return std::min(number * 10 + static_cast<std::uint64_t>(digit - u'0'), kLargestNumber);
}

class GroupSelection {
 public:
  explicit GroupSelection(std::array<std::int32_t, kAlarmGroupFlags>& selected) : m_selected(selected) {}

  // A number above the last group selects entry 0, every group.
  void Select(std::uint64_t number) { m_selected[number > kLastGroup ? 0 : number] = 1; }
  void SelectSingle(std::uint64_t number) { Select(number & 0xFFFF); }
  // The end and every number strictly between; the numbers above the last group all select
  // entry 0, so the walk stops at it.
  void SelectRange(std::uint64_t start, std::uint64_t end) {
    Select(end);
    if (end <= start + 1) return;
    for (std::uint64_t n = start + 1; n < end && n <= kLastGroup; ++n) Select(n);
    if (end - 1 > kLastGroup) Select(0);
  }

 private:
  std::array<std::int32_t, kAlarmGroupFlags>& m_selected;
};

}  // namespace

void CClientAlarmControl::ParseGroupList(std::u16string_view text) {
  GroupText = text;
  GroupSelected.fill(0);
  GroupSelection selection(GroupSelected);
  enum { kBefore, kInNumber, kAfterNumber, kAfterDash, kInRangeEnd } state = kBefore;
  std::uint64_t number = 0;
  std::uint64_t rangeStart = 0;
  for (const char16_t c : text) {
    if (state == kBefore || state == kAfterDash) {
      if (IsDigit(c)) {
        number = static_cast<std::uint64_t>(c - u'0');
        state = state == kBefore ? kInNumber : kInRangeEnd;
        continue;
      }
      if (IsBlank(c)) continue;
      break;
    }
    if (state == kInRangeEnd) {
      if (IsDigit(c)) {
        number = Append(number, c);
        continue;
      }
      if (c != u',') break;
      selection.SelectRange(rangeStart, number);
      state = kBefore;
      continue;
    }
    // In a number or after one.
    if (state == kInNumber && IsDigit(c)) {
      number = Append(number, c);
    } else if (IsBlank(c)) {
      state = kAfterNumber;
    } else if (c == u',') {
      selection.SelectSingle(number);
      state = kBefore;
    } else if (c == u'-') {
      selection.SelectSingle(number);
      rangeStart = number;
      state = kAfterDash;
    } else {
      break;
    }
  }
  if (state == kInNumber || state == kAfterNumber) selection.SelectSingle(number);
  if (state == kInRangeEnd) selection.SelectRange(rangeStart, number);
}

}  // namespace zorvik
