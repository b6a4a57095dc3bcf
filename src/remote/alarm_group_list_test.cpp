// The group list of an alarm-control list: the groups each text selects.
#include <gtest/gtest.h>

#include <vector>

#include "core/core_test_support.h"
#include "remote/alarm_control_query.h"

namespace zorvik {
namespace {

std::vector<int> Selected(const CClientAlarmControl& control) {
  std::vector<int> groups;
  for (std::size_t i = 0; i < control.GroupSelected.size(); ++i)
    if (control.GroupSelected[i] != 0) groups.push_back(static_cast<int>(i));
  return groups;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> groups;
  for (int i = from; i <= to; ++i) groups.push_back(i);
  return groups;
}

// The list takes the history delete count of a running core library.
using AlarmGroupListTest = CoreTaskTest;

TEST_F(AlarmGroupListTest, TextsSelectGroups) {
  struct Case {
    const char* text;
    std::vector<int> groups;
  };
  std::vector<int> zeroToThousand = Range(0, 1000);
  const std::vector<Case> cases = {
      {"0", {0}},
      {"", {}},
      {"2-5,7", {2, 3, 4, 5, 7}},
      {"5-2", {2, 5}},
      {"3 -6", {3, 4, 5, 6}},
      {"3-6 ,8", {3, 4, 5, 6}},
      {"  4 , 9", {4, 9}},
      {"1500", {0}},
      {"1,2 x", {1, 2}},
      {"1,2x,3", {1, 2}},
      {"a1", {}},
      {"7-", {7}},
      {"65537", {1}},                       // a single number keeps its low 16 bits
      {"99999999999999999999", {0}},        // saturates, never wraps
      {"0-4000000000", zeroToThousand},     // the range's numbers above 1000 all select entry 0
      {"999-1002", {0, 999, 1000}},
      {"1000-1001", {0, 1000}},
      {"4,4-4,", {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CClientAlarmControl control;
    control.GroupSelected.fill(1);
    const std::u16string text(c.text, c.text + std::char_traits<char>::length(c.text));
    control.ParseGroupList(text);
    EXPECT_EQ(control.GroupText, text);
    EXPECT_EQ(Selected(control), c.groups);
  }
}

}  // namespace
}  // namespace zorvik
