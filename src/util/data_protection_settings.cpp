/*
 * Keeps the process-wide Data Protection settings as one immutable snapshot behind a mutex.
 * Setting swaps in a new shared pointer and getting hands out the current one; a get with no
 * earlier set installs the defaults.
 */
#include "util/data_protection_settings.h"

#include <mutex>

namespace zorvik {

namespace {

std::mutex g_settings_lock;
std::shared_ptr<const DataProtectionSettings> g_settings;

}  // namespace

DataProtectionSettings DefaultDataProtectionSettings() {
  DataProtectionSettings settings;
  settings.keyText1 = u"Zk7#mQ2vLp9xR";
  settings.keyText2 = u"Hw4!tN8cYd3@sFb";
  settings.configScriptPassword = u"#Rk8tWm3hZ#";
  settings.saltBase = u"Zorvik-Protection-Salt";
  settings.saltSourceEven = u"q5Tz0yWb7Kn";
  settings.saltSourceOdd = u"M3xV9rJc1Pd";
  settings.digestPrefix = u"ZorvikDataProtection:";
  // Step 5 is odd, so it copies saltSourceOdd[10], the last of its 11 characters, to salt index
  // 14.
  settings.saltPositions = {1, 4, 6, 9, 11, 14, 16, 19, 21};
  settings.sourcePositions = {0, 2, 4, 6, 8, 10, 1, 3, 5};
  return settings;
}

void SetDataProtectionSettings(const DataProtectionSettings& settings) {
  // Copied before locking, so readers don't wait for the allocation.
  auto snapshot = std::make_shared<const DataProtectionSettings>(settings);
  std::lock_guard lock(g_settings_lock);
  g_settings = std::move(snapshot);
}

std::shared_ptr<const DataProtectionSettings> GetDataProtectionSettings() {
  std::lock_guard lock(g_settings_lock);
  if (!g_settings) g_settings = std::make_shared<const DataProtectionSettings>(DefaultDataProtectionSettings());
  return g_settings;
}

}  // namespace zorvik
