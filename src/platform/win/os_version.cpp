/*
 * Answers version queries from a fixed default unless a ScopedOsVersion has pointed g_injected at
 * its own copy.
 */
#include "platform/win/os_version.h"

namespace zorvik {
namespace {

const OsVersionInfo* g_injected = nullptr;

}  // namespace

int GetVersionExW(OsVersionInfo& info) {
  info = g_injected != nullptr ? *g_injected : OsVersionInfo{10, 0, kPlatformNt};
  return 1;
}

bool IsOldPanelPlatform() {
  OsVersionInfo info;
  GetVersionExW(info);
  return info.platformId == kPlatformCe && info.majorVersion <= 5;
}

// The previous pointer is kept so that overrides nest; they must end in reverse order.
ScopedOsVersion::ScopedOsVersion(const OsVersionInfo& info) : m_previous(g_injected), m_info(info) {
  g_injected = &m_info;
}

ScopedOsVersion::~ScopedOsVersion() { g_injected = m_previous; }

}  // namespace zorvik
