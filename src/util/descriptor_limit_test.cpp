// The process's descriptor limit: raised to the hard limit, never lowered.
#include "util/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zorvik {
namespace {

// The limit belongs to the whole process, so each test puts back what it found.
class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
  rlimit saved_{};
};

TEST_F(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOneAndNeverLowered) {
  // The test lowers the soft limit to 64, so a hard limit of 64 or less could show no raise.
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room";
  rlimit lowered = saved_;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(DescriptorLimit(), 64U);
  const std::size_t raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised, DescriptorLimit());
  EXPECT_GT(now.rlim_cur, 64U);
  // With an unlimited hard limit the kernel's ceiling decides the result, so no exact value is
  // expected.
  if (saved_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved_.rlim_max);
  }
  EXPECT_EQ(RaiseDescriptorLimit(), raised) << "raised once, unchanged after";
}

}  // namespace
}  // namespace zorvik
