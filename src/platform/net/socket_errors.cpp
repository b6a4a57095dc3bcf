/*
 * Translates errno values into the socket codes callers compare with, and keeps one last-error
 * value per thread. The lookup stores nothing itself: its result reaches WSAGetLastError when a
 * caller passes it to WSASetLastError on the same thread.
 */
#include "platform/net/socket_errors.h"

#include <cerrno>
#include <utility>

namespace zorvik {

namespace {

// Several errno values may share a code (EPIPE and ECONNRESET both give kSocketConnectionReset),
// so a code cannot be turned back into its errno.
constexpr std::pair<int, int> kErrnoCodes[] = {
    {EINTR, kSocketInterrupted},
    {EBADF, kSocketBadHandle},
    {EACCES, kSocketAccessDenied},
    {EPERM, kSocketAccessDenied},
    {EFAULT, kSocketBadAddress},
    {EINVAL, kSocketInvalidArgument},
    {EMFILE, kSocketTooManyOpen},
    {ENFILE, kSocketTooManyOpen},
    {EAGAIN, kSocketWouldBlock},
    {EINPROGRESS, kSocketWouldBlock},
    {EALREADY, kSocketAlreadyInProgress},
    {ENOTSOCK, kSocketNotSocket},
    {EMSGSIZE, kSocketMessageTooLong},
    {EAFNOSUPPORT, kSocketAddressFamily},
    {EADDRINUSE, kSocketAddressInUse},
    {EADDRNOTAVAIL, kSocketAddressNotAvailable},
    {ENETDOWN, kSocketNetworkDown},
    {ENETUNREACH, kSocketNetworkUnreachable},
    {ECONNABORTED, kSocketConnectionAborted},
    {ECONNRESET, kSocketConnectionReset},
    {EPIPE, kSocketConnectionReset},
    {ENOBUFS, kSocketNoBuffers},
    {ENOMEM, kSocketNoBuffers},
    {EISCONN, kSocketAlreadyConnected},
    {ENOTCONN, kSocketNotConnected},
    {ESHUTDOWN, kSocketShutDown},
    {ETIMEDOUT, kSocketTimedOut},
    {ECONNREFUSED, kSocketConnectionRefused},
    {EHOSTDOWN, kSocketHostDown},
    {EHOSTUNREACH, kSocketHostUnreachable},
};

// One per thread, so a failure on one thread does not overwrite the code another is about to read.
thread_local int t_lastError = 0;

}  // namespace

int SocketErrorFromErrno(int error) {
  if (error == EWOULDBLOCK) return kSocketWouldBlock;  // the same as EAGAIN here, not everywhere
  for (const auto& [number, code] : kErrnoCodes) {
    if (number == error) return code;
  }
  // Zero has no entry either, so an errno of 0 also ends here.
  return kSocketSysCallFailure;
}

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int error) { t_lastError = error; }

}  // namespace zorvik
