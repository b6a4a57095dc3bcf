// The frames of the process mailbox on the wire: what a peer process writes is read here, so
// the decoders take any bytes and give nothing unless every size agrees.
//
// Frame: u32 body length, then the body, little-endian field by field. Body: u8 kind; for a
// message u32 number, u64 wParam, i64 lParam, u8 has-copy-data and then u64 dwData, u32 byte
// count and the bytes; for a reply i64 result and, when the answer has data, u32 byte count
// and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win/process_mailbox.h"

namespace zorvik::mailbox_frame {

enum class FrameKind : std::uint8_t { Send = 1, Post = 2, Reply = 3 };

inline constexpr std::size_t kMessageBodySize = 1 + 4 + 8 + 8 + 1;
inline constexpr std::size_t kCopyDataHeaderSize = 8 + 4;
inline constexpr std::size_t kReplyBodySize = 1 + 8;
inline constexpr std::size_t kReplyDataHeaderSize = 4;
inline constexpr std::size_t kMaxBodySize = kMessageBodySize + kCopyDataHeaderSize + kMaxMailboxPayload;

// A little-endian unsigned number of `bytes` bytes.
std::uint64_t Get(const std::uint8_t* in, int bytes);

// Whole frames, with their length.
std::vector<std::uint8_t> EncodeMessage(FrameKind kind, const MailboxMessage& message);
std::vector<std::uint8_t> EncodeReply(const MailboxReply& reply);

// Bodies (without the length): the message or answer whose sizes all agree, or nothing.
// DecodeMessage leaves the kind byte to its caller.
std::optional<MailboxMessage> DecodeMessage(const std::vector<std::uint8_t>& body);
std::optional<MailboxReply> DecodeReply(const std::vector<std::uint8_t>& body);

}  // namespace zorvik::mailbox_frame
