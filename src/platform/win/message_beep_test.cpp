/*
 * Checks that beeps of two types answer nonzero and raise the shared process count by exactly two.
 */
#include "platform/win/message_beep.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(MessageBeepTest, EveryBeepIsCountedAndAnswersNonzero) {
  const std::uint64_t before = MessageBeepCount();
  EXPECT_NE(MessageBeep(kMbIconExclamation), 0);
  EXPECT_NE(MessageBeep(0), 0);
  EXPECT_EQ(MessageBeepCount(), before + 2);
}

}  // namespace
}  // namespace zorvik
