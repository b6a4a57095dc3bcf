// Real SMTP and FTP servers for the tests (mail_sinks.py on Debian's python3-aiosmtpd and
// python3-pyftpdlib), each a child process on a loopback port, and the certificate they use.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zorvik::test {

inline constexpr const char* kSinkPython = "/usr/bin/python3";

class MailSink {
 public:
  // "smtp", cert, key, user, password or "ftp", root, user, password.
  explicit MailSink(std::vector<std::string> arguments) {
    int in[2];
    int out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) return;
    std::vector<std::string> strings{kSinkPython, ZORVIK_MAIL_SINKS_SCRIPT};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&m_pid, kSinkPython, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    const std::string first = NextLine();
    if (first.rfind("PORT ", 0) == 0) m_port = std::atoi(first.c_str() + 5);
  }
  ~MailSink() {
    if (m_stdin >= 0) close(m_stdin);  // the sink ends when its input closes
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    if (m_stdout >= 0) close(m_stdout);
  }
  MailSink(const MailSink&) = delete;
  MailSink& operator=(const MailSink&) = delete;

  // 0 when the sink did not start.
  int port() const { return m_port; }

  // The next line the sink reports, "" when none comes within a generous time.
  std::string NextLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{m_stdout, POLLIN, 0};
      if (left.count() <= 0 || poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      const ssize_t n = read(m_stdout, chunk, sizeof chunk);
      if (n <= 0) return {};
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_port = 0;
  std::string m_buffer;
};

// A self-signed certificate for 127.0.0.1 and localhost in `folder` ("cert.pem", "key.pem");
// true when made.
inline bool MakeLoopbackCertificate(const std::filesystem::path& folder) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                              (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                              "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace zorvik::test
