/*
 * Checks the default report, then injected versions, then that the default returns once the last
 * override is gone.
 */
#include "platform/win/os_version.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(OsVersionTest, ReportsANewerPlatformUnlessAnOldPanelIsInjected) {
  OsVersionInfo info;
  ASSERT_NE(GetVersionExW(info), 0);
  EXPECT_EQ(info.platformId, kPlatformNt);
  EXPECT_FALSE(IsOldPanelPlatform());
  struct Case {
    OsVersionInfo info;
    bool oldPanel;
  };
  // Major 5 is the highest that counts as old and 6 the first that does not; the last case has a
  // low major version but the wrong platform.
  for (const Case& c : {Case{{5, 0, kPlatformCe}, true}, Case{{4, 2, kPlatformCe}, true},
                        Case{{6, 0, kPlatformCe}, false}, Case{{5, 0, kPlatformNt}, false}}) {
    ScopedOsVersion injected(c.info);
    EXPECT_EQ(IsOldPanelPlatform(), c.oldPanel) << c.info.majorVersion << " " << c.info.platformId;
  }
  EXPECT_FALSE(IsOldPanelPlatform());
}

}  // namespace
}  // namespace zorvik
