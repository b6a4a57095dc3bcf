/*
 * Follows the thread's mark through nested scopes and grants, checks that ids grow from a nonzero
 * start, and shows that a second thread sees no mark.
 */
#include "util/client_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zorvik {
namespace {

TEST(ClientScope, ScopesNestAndRestoreWhatTheyFound) {
  EXPECT_EQ(CurrentClientId(), std::nullopt);
  EXPECT_FALSE(ClientExpressionsRefused());
  {
    ClientScope outer(7);
    EXPECT_EQ(CurrentClientId(), 7u);
    EXPECT_TRUE(ClientExpressionsRefused());
    {
      const ClientExpressionGrant grant;
      EXPECT_FALSE(ClientExpressionsRefused());
      {
        // Another client's work inside a granted command holds no grant of its own.
        ClientScope inner(9);
        EXPECT_EQ(CurrentClientId(), 9u);
        EXPECT_TRUE(ClientExpressionsRefused());
      }
      EXPECT_EQ(CurrentClientId(), 7u);
      EXPECT_FALSE(ClientExpressionsRefused());
    }
    EXPECT_TRUE(ClientExpressionsRefused());
  }
  EXPECT_EQ(CurrentClientId(), std::nullopt);
  // Without a client nothing is refused, with or without a grant.
  const ClientExpressionGrant noClient;
  EXPECT_FALSE(ClientExpressionsRefused());
}

TEST(ClientScope, IdsAreFreshAndNeverZero) {
  const std::uint64_t first = NewClientId();
  const std::uint64_t second = NewClientId();
  EXPECT_NE(first, 0u);
  EXPECT_GT(second, first);
}

TEST(ClientScopeConcurrency, TheMarkBelongsToItsThread) {
  ClientScope mine(11);
  // Both variables start with values the test does not expect, so it fails if the thread leaves
  // them unwritten.
  std::optional<std::uint64_t> seen{5};
  bool refused = true;
  std::thread other([&] {
    seen = CurrentClientId();
    refused = ClientExpressionsRefused();
  });
  // The join orders the thread's writes before the reads below, so plain variables are enough.
  other.join();
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(refused);
  EXPECT_EQ(CurrentClientId(), 11u);
}

}  // namespace
}  // namespace zorvik
