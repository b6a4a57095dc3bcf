/*
 * Turns messages and answers into length-prefixed byte frames, and received bodies back into them.
 * The encoders write whole frames, while the decoders take a body whose length prefix is already
 * stripped. Both directions rest on the same size constants, so a new field has to change the
 * constant, the encoder and the decoder together. The payload limit is not checked here; keeping
 * to it is up to the callers.
 */
#include "platform/win/process_mailbox_frame.h"

#include <utility>

namespace zorvik::mailbox_frame {

namespace {

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint64_t Get(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  // The cast comes before the shift because a byte promotes to int, and an int cannot be shifted
  // by 32 or more. Bytes 0D 04 00 00 give 0x0D + 0x400 = 0x40D.
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

std::vector<std::uint8_t> EncodeMessage(FrameKind kind, const MailboxMessage& message) {
  std::vector<std::uint8_t> frame;
  // A present but empty block still costs its 12 header bytes. Three bytes of data make a body of
  // 22 + 12 + 3 = 37.
  const std::size_t payload =
      message.copyData ? kCopyDataHeaderSize + message.copyData->bytes.size() : 0;
  Put(frame, kMessageBodySize + payload, 4);
  Put(frame, static_cast<std::uint8_t>(kind), 1);
  Put(frame, message.message, 4);
  Put(frame, message.wParam, 8);
  Put(frame, static_cast<std::uint64_t>(message.lParam), 8);
  Put(frame, message.copyData ? 1 : 0, 1);
  if (message.copyData) {
    Put(frame, message.copyData->dwData, 8);
    Put(frame, message.copyData->bytes.size(), 4);
    frame.insert(frame.end(), message.copyData->bytes.begin(), message.copyData->bytes.end());
  }
  return frame;
}

std::vector<std::uint8_t> EncodeReply(const MailboxReply& reply) {
  std::vector<std::uint8_t> frame;
  // Without data the count is left out too, so a bare result is a 9-byte body.
  const std::size_t data = reply.data.empty() ? 0 : kReplyDataHeaderSize + reply.data.size();
  Put(frame, kReplyBodySize + data, 4);
  Put(frame, static_cast<std::uint8_t>(FrameKind::Reply), 1);
  Put(frame, static_cast<std::uint64_t>(reply.result), 8);
  if (data != 0) {
    Put(frame, reply.data.size(), 4);
    frame.insert(frame.end(), reply.data.begin(), reply.data.end());
  }
  return frame;
}

std::optional<MailboxReply> DecodeReply(const std::vector<std::uint8_t>& body) {
  if (body.size() < kReplyBodySize || body[0] != static_cast<std::uint8_t>(FrameKind::Reply)) return std::nullopt;
  MailboxReply reply;
  reply.result = static_cast<std::intptr_t>(Get(body.data() + 1, 8));
  if (body.size() == kReplyBodySize) return reply;
  if (body.size() < kReplyBodySize + kReplyDataHeaderSize) return std::nullopt;
  const std::uint64_t count = Get(body.data() + kReplyBodySize, 4);
  // A zero count is refused because the encoder never writes one: each answer has a single
  // encoding.
  if (count == 0 || body.size() != kReplyBodySize + kReplyDataHeaderSize + count) return std::nullopt;
  reply.data.assign(body.begin() + kReplyBodySize + kReplyDataHeaderSize, body.end());
  return reply;
}

std::optional<MailboxMessage> DecodeMessage(const std::vector<std::uint8_t>& body) {
  if (body.size() < kMessageBodySize) return std::nullopt;
  // Offsets below count from after the kind byte: number 0, wParam 4, lParam 12, flag 20.
  const std::uint8_t* in = body.data() + 1;
  MailboxMessage message;
  message.message = static_cast<std::uint32_t>(Get(in, 4));
  message.wParam = Get(in + 4, 8);
  message.lParam = static_cast<std::int64_t>(Get(in + 12, 8));
  const std::uint8_t hasCopyData = in[20];
  if (hasCopyData == 0) {
    if (body.size() != kMessageBodySize) return std::nullopt;
    return message;
  }
  if (hasCopyData != 1 || body.size() < kMessageBodySize + kCopyDataHeaderSize) return std::nullopt;
  in = body.data() + kMessageBodySize;
  CopyData data;
  data.dwData = Get(in, 8);
  const std::uint64_t count = Get(in + 8, 4);
  // Equality refuses both a count beyond the body and stray bytes after it, before anything is
  // copied.
  if (body.size() != kMessageBodySize + kCopyDataHeaderSize + count) return std::nullopt;
  data.bytes.assign(in + kCopyDataHeaderSize, body.data() + body.size());
  message.copyData = std::move(data);
  return message;
}

}  // namespace zorvik::mailbox_frame
