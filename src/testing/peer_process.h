// RunPeer runs this test binary again as a second process that plays the peer: one test,
// selected by a filter, that does its work only when kPeerEnvironment is set in its
// environment (and skips itself otherwise).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zorvik::test {

inline constexpr const char* kPeerEnvironment = "ZORVIK_TEST_PEER";

// The value of the peer's environment variable `name`, or "" when unset.
inline std::string PeerSetting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline bool IsPeer() { return !PeerSetting(kPeerEnvironment).empty(); }

// Runs the test `testName` ("Suite.Name") in a new process with `settings` ("NAME=value")
// added to our environment. Returns its exit status (0 when its expectations held), or -1.
inline int RunPeer(const std::string& testName, const std::vector<std::string>& settings) {
  std::vector<std::string> strings{"/proc/self/exe", "--gtest_filter=" + testName,
                                   std::string(kPeerEnvironment) + "=1"};
  strings.insert(strings.end(), settings.begin(), settings.end());
  std::vector<char*> argv{strings[0].data(), strings[1].data(), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (std::size_t i = 2; i < strings.size(); ++i) envp.push_back(strings[i].data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zorvik::test
