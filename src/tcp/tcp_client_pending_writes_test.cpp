// The record of writes in flight: acknowledged once, released after a minute.
#include "tcp/tcp_client_pending_writes.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(TcpClientPendingWritesTest, ATagStaysInFlightUntilEveryFrameThatWroteItIsAcknowledged) {
  PendingWrites writes;
  const TagAddressKey a{1, 0, 0, 0, 0};
  const TagAddressKey b{2, -1, 0, 0, 0};
  writes.Register(10, a, 100);
  writes.Register(10, b, 100);
  writes.Register(11, a, 100);
  EXPECT_EQ(writes.FrameCount(), 2u);
  writes.Acknowledge(10);
  EXPECT_TRUE(writes.InFlight(a));
  EXPECT_FALSE(writes.InFlight(b));
  // Twice, or a frame never sent: nothing changes.
  writes.Acknowledge(10);
  writes.Acknowledge(99);
  EXPECT_TRUE(writes.InFlight(a));
  writes.Acknowledge(11);
  EXPECT_FALSE(writes.InFlight(a));
  EXPECT_EQ(writes.TagCount(), 0u);
}

TEST(TcpClientPendingWritesTest, AFrameNotAcknowledgedWithinAMinuteIsReleasedAcrossTheTickWrap) {
  PendingWrites writes;
  const TagAddressKey a{1, 0, 0, 0, 0};
  const std::uint32_t start = 0xFFFF'F000u;
  writes.Register(1, a, start);
  writes.Expire(start + kPendingWriteLimitMs);
  EXPECT_TRUE(writes.InFlight(a));
  writes.Expire(start + kPendingWriteLimitMs + 1);
  EXPECT_FALSE(writes.InFlight(a));
  // A tick in the future counts from now.
  writes.Register(2, a, 5000);
  writes.Expire(100);
  EXPECT_TRUE(writes.InFlight(a));
  writes.Expire(100 + kPendingWriteLimitMs + 1);
  EXPECT_FALSE(writes.InFlight(a));
}

}  // namespace
}  // namespace zorvik
