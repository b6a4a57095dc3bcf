// Status codes of the OPC UA binary protocol that this stack gives or checks. The top bits
// say good (00), uncertain (01) or bad (10).
#pragma once

#include <cstdint>

namespace zorvik::opcua {

using StatusCode = std::uint32_t;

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
constexpr StatusCode kBadResponseTooLarge = 0x80B90000;

constexpr bool IsBad(StatusCode status) { return (status & 0x80000000u) != 0; }
constexpr bool IsGood(StatusCode status) { return (status & 0xC0000000u) == 0; }

}  // namespace zorvik::opcua
