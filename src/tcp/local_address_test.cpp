/*
 * Runs LocalAddressTest on a clock moved by hand and a substitute interface list that counts its
 * fetches, so that a cached answer can be told from a fetched one.
 */
#include "tcp/local_address.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/local_addresses.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

class LocalAddress : public ::testing::Test {
 protected:
  // The start is 256 ms before the wrap: 59999 ms later the counter reads 59743, below the stored
  // tick.
  ManualClock clock_{0xFFFF'FF00u};  // the counter wraps during the cache's minute
  ScopedClock scopedClock_{clock_};
  std::atomic<int> fetches_{0};
  bool fetchWorks_ = true;
  ScopedLocalAddresses adapters_{[this]() -> std::optional<std::vector<std::u16string>> {
    ++fetches_;
    if (!fetchWorks_) return std::nullopt;
    return std::vector<std::u16string>{u"192.168.10.5"};
  }};
  LocalAddressTest test_;
};

TEST_F(LocalAddress, LoopbackFormsAreLocalWithoutAFetch) {
  for (const char16_t* address : {u"", u"LOCALHOST", u"localhost", u"127.0.0.1", u"0.0.0.0"})
    EXPECT_TRUE(test_.IsLocal(address));
  EXPECT_EQ(fetches_.load(), 0);
}

TEST_F(LocalAddress, AnEthernetAddressIsLocalAndOneFetchServesAMinute) {
  EXPECT_TRUE(test_.IsLocal(u"192.168.10.5"));
  clock_.Advance(kLocalAddressCacheMs - 1);
  EXPECT_TRUE(test_.IsLocal(u"192.168.10.5"));
  EXPECT_EQ(fetches_.load(), 1);
  // The age is now exactly 60000 ms, which the strict comparison no longer accepts.
  clock_.Advance(1);
  EXPECT_TRUE(test_.IsLocal(u"192.168.10.5"));
  EXPECT_EQ(fetches_.load(), 2);
  // Another text is fetched afresh and replaces the cached one.
  EXPECT_FALSE(test_.IsLocal(u"10.0.0.1"));
  EXPECT_EQ(fetches_.load(), 3);
}

TEST_F(LocalAddress, AFailedFetchAnswersFalseAndCachesNothing) {
  fetchWorks_ = false;
  EXPECT_FALSE(test_.IsLocal(u"192.168.10.5"));
  fetchWorks_ = true;
  EXPECT_TRUE(test_.IsLocal(u"192.168.10.5"));
  // The clock stood still between the two calls, so a cached failure would have left the count at
  // 1.
  EXPECT_EQ(fetches_.load(), 2);
}

}  // namespace
}  // namespace zorvik
