// The real zorvik program run by a test: its arguments and environment, its standard output
// and error read through a pipe. The including test binary defines ZORVIK_BINARY.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zorvik::test {

// A safety net only: every wait ends on the line it waits for, or on the program's exit.
inline constexpr int kGiveUpMs = 60000;

// One run of the program with its standard output and error read through a pipe.
class Zorvik {
 public:
  // `logToStderr`: with --log-stderr, so that the test can follow the log.
  Zorvik(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
         bool logToStderr = true) {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    m_read = pipeFds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> all = {ZORVIK_BINARY};
    if (logToStderr) all.emplace_back("--log-stderr");
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, ZORVIK_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
  }
  ~Zorvik() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_read);
  }
  Zorvik(const Zorvik&) = delete;
  Zorvik& operator=(const Zorvik&) = delete;

  // Reads until the output holds `text` (true) or the program closed its output (false).
  bool WaitFor(const std::string& text) {
    return WaitUntil([&text](const std::string& output) { return output.find(text) != std::string::npos; });
  }
  // Reads until `holds` is true of the output so far (true), or the program closed its output
  // or `giveUpMs` passed (false). The deadline is over the whole wait, since a program that
  // keeps writing other lines would otherwise keep it waiting for ever.
  template <typename Predicate>
  bool WaitUntil(Predicate holds, int giveUpMs = kGiveUpMs) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(giveUpMs);
    while (!holds(m_output)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void Signal(int signal) { ::kill(m_pid, signal); }
  pid_t Pid() const { return m_pid; }
  // Reads everything and returns the exit code (-1 when it did not exit normally). A program
  // that has not closed its output and exited within twice kGiveUpMs fails the test with the stacks
  // of its threads and is killed, so that a hang shows where it hangs.
  int Wait() {
    WaitUntil([](const std::string&) { return false; });
    int status = 0;
    if (!ExitedWithin(kGiveUpMs)) {
      ADD_FAILURE() << "the program did not exit; its threads:\n" << Stacks() << "\nits output:\n" << m_output;
      ::kill(m_pid, SIGKILL);
    }
    ::waitpid(m_pid, &status, 0);
    m_exited = true;
    m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // After Wait: the signal that ended the program, 0 when it exited.
  int EndingSignal() const { return m_signal; }
  const std::string& Output() const { return m_output; }

 private:
  bool ExitedWithin(int milliseconds) const {
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidFd < 0) return true;  // waitpid alone then
    pollfd fd{pidFd, POLLIN, 0};
    const bool exited = ::poll(&fd, 1, milliseconds) > 0;
    ::close(pidFd);
    return exited;
  }

  // The stacks of every thread, when the machine has a debugger to take them.
  std::string Stacks() const {
    if (!std::filesystem::exists("/usr/bin/gdb")) return "(no /usr/bin/gdb to show them)";
    const std::string file = std::filesystem::temp_directory_path() / ("zorvik-stacks-" + std::to_string(m_pid));
    const std::string command = "/usr/bin/gdb -batch -p " + std::to_string(m_pid) +
                                " -ex 'thread apply all bt' >" + file + " 2>&1";
    std::string stacks;
    if (std::system(command.c_str()) == 0) {
      FILE* in = std::fopen(file.c_str(), "r");
      char buffer[4096];
      for (std::size_t count; in != nullptr && (count = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        stacks.append(buffer, count);
      if (in != nullptr) std::fclose(in);
    }
    std::filesystem::remove(file);
    return stacks;
  }

  bool ReadMore(int milliseconds) {
    pollfd fd{m_read, POLLIN, 0};
    if (::poll(&fd, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    const ssize_t count = ::read(m_read, buffer, sizeof buffer);
    if (count <= 0) return false;
    m_output.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  pid_t m_pid = 0;
  int m_read = -1;
  bool m_exited = false;
  int m_signal = 0;
  std::string m_output;
};

// The environment of a run whose program folder is `folder`/bin (with its core settings
// Corvane32.ini) and whose runtime folder is `folder`/run, made private here, so that the run
// never meets another.
inline std::vector<std::string> PrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "run");
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return {"ZORVIK_HOME=" + (folder / "bin").string(),
          "ZORVIK_CORE_SETTINGS=" + (folder / "bin" / "Corvane32.ini").string(),
          "ZORVIK_RUNTIME_DIR=" + (folder / "run").string()};
}

// For a `zorvik get --every` watch: true once the output shows two different values of `tag`,
// neither of them 0. A ramp may be anywhere when the watch starts, so tests wait for it to move
// rather than for one value it may have passed.
inline auto TwoValuesOf(const std::string& tag) {
  return [prefix = tag + " = "](const std::string& output) {
    std::string first;
    for (std::size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
      if (at != 0 && output[at - 1] != '\n') continue;
      const std::size_t end = output.find('\n', at);
      if (end == std::string::npos) return false;
      const std::string value = output.substr(at + prefix.size(), end - at - prefix.size());
      if (value == "0") continue;
      if (first.empty())
        first = value;
      else if (value != first)
        return true;
    }
    return false;
  };
}

// Milliseconds between the log lines that hold `from` and `to` (their time stamps, "YYYY-MM-DD
// hh:mm:ss.mmm"), -1 when either is missing: the run-time's own time, whatever a loaded
// machine adds to starting a terminal command or to a sanitizer build's exit.
inline long LoggedMilliseconds(const std::string& output, const std::string& from, const std::string& to) {
  const auto stamp = [&output](const std::string& text) -> long {
    const std::size_t at = output.find(text);
    if (at == std::string::npos) return -1;
    const std::size_t line = output.rfind('\n', at);
    const std::size_t begin = line == std::string::npos ? 0 : line + 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    if (std::sscanf(output.c_str() + begin, "%*d-%*d-%*d %d:%d:%d.%d", &hour, &minute, &second, &millisecond) != 4)
      return -1;
    return ((hour * 60L + minute) * 60 + second) * 1000 + millisecond;
  };
  const long start = stamp(from);
  const long end = stamp(to);
  if (start < 0 || end < 0) return -1;
  return end >= start ? end - start : end + 86'400'000 - start;  // across midnight
}

}  // namespace zorvik::test
