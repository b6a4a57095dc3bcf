/*
 * Checks the scope through the thread's settings: in force inside it, empty after it, untouched
 * when nothing differs. The second test sets its own starting values, and its last scope clears
 * them again.
 */
#include "tcp/remote_user_scope.h"

#include <gtest/gtest.h>

#include "platform/security/security.h"

namespace zorvik {
namespace {

std::u16string User() { return GetRemoteUserSetting(RemoteUserSetting::User); }
std::u16string Station() { return GetRemoteUserSetting(RemoteUserSetting::Station); }

TEST(RemoteUserScope, AClientThatDiffersIsInForceForTheCommandOnly) {
  {
    const RemoteUserScope scope(u"Undefined user", u"10.0.0.7");
    EXPECT_TRUE(scope.Changed());
    EXPECT_EQ(User(), u"Undefined user");
    EXPECT_EQ(Station(), u"10.0.0.7");
  }
  EXPECT_EQ(User(), u"");
  EXPECT_EQ(Station(), u"");
}

TEST(RemoteUserScope, SettingsThatAreEqualOrEmptyAreLeftAsTheyAre) {
  SetRemoteUserSetting(RemoteUserSetting::User, u"Operator");
  SetRemoteUserSetting(RemoteUserSetting::Station, u"10.0.0.7");
  // Both equal, both empty, and one of each. Had a scope marked a change, its destructor would
  // have cleared the values checked after the loop.
  for (const auto& [user, station] : {std::pair{u"Operator", u"10.0.0.7"}, {u"", u""}, {u"Operator", u""}}) {
    const RemoteUserScope scope(user, station);
    EXPECT_FALSE(scope.Changed());
  }
  EXPECT_EQ(User(), u"Operator");
  EXPECT_EQ(Station(), u"10.0.0.7");
  {
    // A control character is not part of a user's label.
    const RemoteUserScope scope(u"Op\u0001erator", u"10.0.0.7");
    // Only the user differs here, yet the station is cleared too, as one flag covers both.
    EXPECT_TRUE(scope.Changed());
    EXPECT_EQ(User(), u"Operator");
  }
  EXPECT_EQ(User(), u"");  // none in force afterwards, not the one found before
  EXPECT_EQ(Station(), u"");
}

}  // namespace
}  // namespace zorvik
