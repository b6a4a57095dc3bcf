/*
 * Checks the two bounds, the binding of a hold to its client's account, and the compare loop under
 * four threads. The counters and bounds are process-wide, so each test gives back what it took and
 * the fixture lifts the bounds afterwards.
 */
#include "util/client_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/client_scope.h"

namespace zorvik {
namespace {

class ClientMemoryTest : public ::testing::Test {
 protected:
  ClientMemoryTest() { SetClientMemoryBounds(1000, 1500); }
  ~ClientMemoryTest() override { SetClientMemoryBounds(0, 0); }
};

using ClientMemoryConcurrency = ClientMemoryTest;

TEST_F(ClientMemoryTest, EachConnectionAndAllTogetherStayUnderTheirBounds) {
  const auto first = std::make_shared<ClientMemory>();
  const auto second = std::make_shared<ClientMemory>();
  // The total is shared by the process, so the test compares with a starting value, not with 0.
  const std::size_t before = ClientMemoryTotalHeld();
  EXPECT_TRUE(first->TryTake(900));
  EXPECT_FALSE(first->TryTake(101));  // past its own bound: nothing taken
  EXPECT_EQ(first->Held(), 900u);
  EXPECT_TRUE(second->TryTake(600));
  EXPECT_FALSE(second->TryTake(1));  // past the bound of all
  EXPECT_EQ(second->Held(), 600u);
  first->Give(900);
  // The account reaches exactly 600 + 400 = 1000: a bound may be met, not passed.
  EXPECT_TRUE(second->TryTake(400));
  second->Give(1000);
  EXPECT_EQ(ClientMemoryTotalHeld(), before);
}

TEST_F(ClientMemoryTest, AHoldChargesTheClientOfItsScopeAndGivesBackWhenItGoes) {
  const auto account = std::make_shared<ClientMemory>();
  {
    ClientMemoryHold outside;
    EXPECT_TRUE(outside.Resize(5000));  // no client: nothing counted, nothing refused
  }
  ClientMemoryHold kept;
  {
    // The scope keeps a raw pointer; the hold obtains shared ownership from it at its first
    // charge.
    ClientScope scope(3, account.get());
    ClientMemoryHold hold;
    EXPECT_TRUE(hold.Resize(600));
    // 600 + 500 would pass 1000, so the hold stays at 600.
    EXPECT_FALSE(hold.Grow(500));
    EXPECT_EQ(hold.Bytes(), 600u);
    EXPECT_TRUE(hold.Resize(100));
    EXPECT_EQ(account->Held(), 100u);
    // The 100 bytes move to `kept`, so the end of `hold` gives nothing back.
    kept = std::move(hold);
  }
  // Bound to its account, the hold keeps counting there outside the scope.
  EXPECT_TRUE(kept.Grow(200));
  EXPECT_EQ(account->Held(), 300u);
  kept.Clear();
  EXPECT_EQ(account->Held(), 0u);
}

TEST_F(ClientMemoryConcurrency, NoTwoTakersPassTheBoundTogether) {
  const auto account = std::make_shared<ClientMemory>();
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (account->TryTake(7)) taken += 7;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(taken.load(), 1000u);
  // The last sum that fits is 142 * 7 = 994, as 1001 passes the bound; anything at or below 993
  // would mean a refusal with room left.
  EXPECT_GT(taken.load(), 1000u - 7);
  account->Give(taken);
}

}  // namespace
}  // namespace zorvik
