// The operating system version that code asks for where the old panel needs other handling.
//
// Contract:
// - GetVersionExW fills the version this system reports: platform kPlatformNt, major 10.
// - A ScopedOsVersion replaces the report for its lifetime (tests of the old-panel paths);
//   the replacement is process-wide and read without a lock, so set it before the threads
//   that ask start and remove it after they stop.
#pragma once

#include <cstdint>

namespace zorvik {

inline constexpr std::uint32_t kPlatformNt = 2;
inline constexpr std::uint32_t kPlatformCe = 3;

struct OsVersionInfo {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t platformId = 0;
};

// Nonzero.
int GetVersionExW(OsVersionInfo& info);

// True on the old panel: Windows CE of major version 5 or lower.
bool IsOldPanelPlatform();

class ScopedOsVersion {
 public:
  explicit ScopedOsVersion(const OsVersionInfo& info);
  ~ScopedOsVersion();
  ScopedOsVersion(const ScopedOsVersion&) = delete;
  ScopedOsVersion& operator=(const ScopedOsVersion&) = delete;

 private:
  const OsVersionInfo* m_previous;
  OsVersionInfo m_info;
};

}  // namespace zorvik
