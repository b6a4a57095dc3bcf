// A mailbox frame body comes from another process: any bytes must decode without harm, and
// what decodes must encode back to the same bytes.
#include <algorithm>
#include <vector>

#include "platform/win/process_mailbox_frame.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik::mailbox_frame;
  zorvik::fuzz::SilenceLog();
  const std::vector<std::uint8_t> body(data, data + size);
  const auto sameBody = [&body](const std::vector<std::uint8_t>& frame) {
    return frame.size() == body.size() + 4 && Get(frame.data(), 4) == body.size() &&
           std::equal(body.begin(), body.end(), frame.begin() + 4);
  };
  if (const std::optional<zorvik::MailboxMessage> message = DecodeMessage(body)) {
    if (body[0] == static_cast<std::uint8_t>(FrameKind::Send) && !sameBody(EncodeMessage(FrameKind::Send, *message)))
      __builtin_trap();
  }
  if (const std::optional<zorvik::MailboxReply> reply = DecodeReply(body)) {
    if (!sameBody(EncodeReply(*reply))) __builtin_trap();
  }
  return 0;
}
