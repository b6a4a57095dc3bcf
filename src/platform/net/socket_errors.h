// Socket error codes as the callers test them, and the calling thread's last socket error.
//
// Contract:
// - Every failing call of this folder sets the calling thread's last error to one of these
//   codes (never an errno): callers compare with the numbers below.
// - SocketErrorFromErrno maps one errno to one code through a single table; an errno the
//   table does not hold gives kSocketSysCallFailure.
#pragma once

namespace zorvik {

inline constexpr int kSocketInterrupted = 10004;
inline constexpr int kSocketBadHandle = 10009;
inline constexpr int kSocketAccessDenied = 10013;      // EACCES
inline constexpr int kSocketBadAddress = 10014;
inline constexpr int kSocketInvalidArgument = 10022;
inline constexpr int kSocketTooManyOpen = 10024;       // EMFILE, ENFILE
inline constexpr int kSocketWouldBlock = 10035;        // EAGAIN, EINPROGRESS
inline constexpr int kSocketAlreadyInProgress = 10037;
inline constexpr int kSocketNotSocket = 10038;
inline constexpr int kSocketMessageTooLong = 10040;
inline constexpr int kSocketAddressFamily = 10047;
inline constexpr int kSocketAddressInUse = 10048;
inline constexpr int kSocketAddressNotAvailable = 10049;
inline constexpr int kSocketNetworkDown = 10050;
inline constexpr int kSocketNetworkUnreachable = 10051;
inline constexpr int kSocketConnectionAborted = 10053;
inline constexpr int kSocketConnectionReset = 10054;  // ECONNRESET, EPIPE
inline constexpr int kSocketNoBuffers = 10055;
inline constexpr int kSocketAlreadyConnected = 10056;
inline constexpr int kSocketNotConnected = 10057;
inline constexpr int kSocketShutDown = 10058;
inline constexpr int kSocketTimedOut = 10060;
inline constexpr int kSocketConnectionRefused = 10061;  // ECONNREFUSED
inline constexpr int kSocketHostDown = 10064;
inline constexpr int kSocketHostUnreachable = 10065;
inline constexpr int kSocketSysCallFailure = 10107;
inline constexpr int kSocketHostNotFound = 11001;

int SocketErrorFromErrno(int error);

// The last socket error of the calling thread (0 after a call that set none).
int WSAGetLastError();
void WSASetLastError(int error);

}  // namespace zorvik
