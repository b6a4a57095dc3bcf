// Status codes of the OPC UA binary protocol that this stack gives or checks. The top bits
// say good (00), uncertain (01) or bad (10).
#pragma once

#include <cstdint>

namespace zorvik::opcua {

using StatusCode = std::uint32_t;

// Zero, so a value-initialized StatusCode reads as good. The other constants here all start with
// the bits 10, and the low 16 bits of each are clear. In the protocol those low bits can carry
// extra information about a result, so comparing a received status with == matches only when they
// are zero.
constexpr StatusCode kGood = 0x00000000;
constexpr StatusCode kBadUnexpectedError = 0x80010000;
constexpr StatusCode kBadEncodingError = 0x80060000;
constexpr StatusCode kBadDecodingError = 0x80070000;
constexpr StatusCode kBadEncodingLimitsExceeded = 0x80080000;
constexpr StatusCode kBadUnknownResponse = 0x80090000;
constexpr StatusCode kBadServiceUnsupported = 0x800B0000;
constexpr StatusCode kBadDataTypeIdUnknown = 0x80110000;
constexpr StatusCode kBadSecurityPolicyRejected = 0x80550000;
constexpr StatusCode kBadTcpMessageTypeInvalid = 0x807E0000;
constexpr StatusCode kBadTcpMessageTooLarge = 0x80800000;
constexpr StatusCode kBadSequenceNumberInvalid = 0x80880000;
constexpr StatusCode kBadRequestTooLarge = 0x80B80000;
// The values do not run in ascending order through the list, so search all of it for a number
// before adding a constant.
constexpr StatusCode kBadCommunicationError = 0x80050000;
constexpr StatusCode kBadTimeout = 0x800A0000;
constexpr StatusCode kBadShutdown = 0x800C0000;
constexpr StatusCode kBadTooManyOperations = 0x80100000;
constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
constexpr StatusCode kBadSessionIdInvalid = 0x80250000;
constexpr StatusCode kBadSessionClosed = 0x80260000;
constexpr StatusCode kBadSessionNotActivated = 0x80270000;
constexpr StatusCode kBadSubscriptionIdInvalid = 0x80280000;
constexpr StatusCode kBadNodeIdInvalid = 0x80330000;
constexpr StatusCode kBadNodeIdUnknown = 0x80340000;
constexpr StatusCode kBadNoMatch = 0x806F0000;
constexpr StatusCode kBadTooManyPublishRequests = 0x80780000;
constexpr StatusCode kBadNoSubscription = 0x80790000;
constexpr StatusCode kBadSequenceNumberUnknown = 0x807A0000;
constexpr StatusCode kBadTcpEndpointUrlInvalid = 0x80830000;
constexpr StatusCode kBadNotConnected = 0x808A0000;
constexpr StatusCode kBadInvalidArgument = 0x80AB0000;
constexpr StatusCode kBadConnectionClosed = 0x80AE0000;
constexpr StatusCode kBadInvalidState = 0x80AF0000;
constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
constexpr StatusCode kBadOutOfMemory = 0x80030000;
constexpr StatusCode kBadUserAccessDenied = 0x801F0000;
constexpr StatusCode kBadNotReadable = 0x803A0000;
constexpr StatusCode kBadNotWritable = 0x803B0000;
constexpr StatusCode kBadOutOfRange = 0x803C0000;
constexpr StatusCode kBadNotSupported = 0x803D0000;
constexpr StatusCode kBadTypeMismatch = 0x80740000;
constexpr StatusCode kBadMethodInvalid = 0x80750000;
constexpr StatusCode kBadArgumentsMissing = 0x80760000;
constexpr StatusCode kBadEventIdUnknown = 0x809A0000;
constexpr StatusCode kBadWaitingForInitialData = 0x80320000;
constexpr StatusCode kBadCertificateInvalid = 0x80120000;
constexpr StatusCode kBadSecurityChecksFailed = 0x80130000;
constexpr StatusCode kBadCertificateTimeInvalid = 0x80140000;
constexpr StatusCode kBadCertificateHostNameInvalid = 0x80160000;
constexpr StatusCode kBadCertificateUriInvalid = 0x80170000;
constexpr StatusCode kBadCertificateUntrusted = 0x801A0000;
constexpr StatusCode kBadNonceInvalid = 0x80240000;
constexpr StatusCode kBadSecurityModeRejected = 0x80540000;
constexpr StatusCode kBadConfigurationError = 0x80890000;

// Looks at the top bit alone, so the reserved pattern 11 counts as bad too: 0xC0000000 gives true,
// 0x40000000 gives false.
constexpr bool IsBad(StatusCode status) { return (status & 0x80000000u) != 0; }
// Needs both top bits clear and ignores the rest: 0x00000400 is still good, 0x40000000 is not.
// Because of uncertain codes, "not bad" is a weaker test than this one.
constexpr bool IsGood(StatusCode status) { return (status & 0xC0000000u) == 0; }
// Compares both bits, since testing 0x40000000 alone would also accept the pattern 11. With this
// mask, exactly one of the three predicates holds for any status.
constexpr bool IsUncertain(StatusCode status) { return (status & 0xC0000000u) == 0x40000000u; }

}  // namespace zorvik::opcua
