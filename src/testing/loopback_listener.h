// Loopback ports for test servers: a listening socket at a port the system picks, and a port
// kept free for a server that a test starts later.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zorvik::test {

// The socket (-1 on failure); `port` is where it listens.
inline int ListenOnLoopback(std::uint16_t& port, int backlog = 4) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A port on 127.0.0.1 that nothing listens on, held for the server a test starts next. A port
// that was merely free at the time of asking can be taken by a parallel test before the server
// binds it. A bound socket that does not listen keeps every other port pick off it, yet a
// server that binds with SO_REUSEADDR (the run-time's does) may still listen there. The last
// few reservations are held for the life of the process.
inline std::uint16_t FreeLoopbackPort() {
  static std::mutex lock;
  static std::array<int, 32> held = [] {
    std::array<int, 32> none{};
    none.fill(-1);
    return none;
  }();
  static std::size_t next = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return 0;
  }
  const std::lock_guard<std::mutex> guard(lock);
  if (held[next] >= 0) close(held[next]);
  held[next] = fd;
  next = (next + 1) % held.size();
  return ntohs(address.sin_port);
}

// A socket listening on 127.0.0.1:`port`, so that the port is in use; -1 when it cannot be.
inline int ListenOnLoopbackPort(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Beside the reservation of FreeLoopbackPort.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace zorvik::test
