// What our TCP client reads from a server's add-tags answers ('0') and tag updates ('1'), and
// how it writes those values into the local tags.
//
// Contract:
// - Binary frames are read by their layout, whatever this run-time knows: a record for a name
//   unknown here, an element not found here, a field this side does not apply, are read
//   through and dropped, so the records after them are read where the server wrote them.
//   Nothing is read past the frame: a frame that ends mid-record stops there (traced).
// - Every write names the worksheet: the task id in the low 16 bits, the worksheet in the high.
// - Without a time stamp from the frame, values are stamped now in UTC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tcp/client_tag_state.h"
#include "util/byte_buffer.h"
#include "util/tag_address_key.h"

namespace zorvik {

struct ClientValueContext {
  FieldCodes fieldIds;
  int serverVersion = 0;
  bool clientIsMaster = false;
  std::int32_t writerId = -1;
  // A binary update of a tag whose own write is not acknowledged yet is read and dropped.
  std::function<bool(const TagAddressKey&)> writeInFlight;
  // Asked every 100 ms of a long frame: false stops the frame (the task is ending).
  std::function<bool()> goOn;
};

struct ClientFrameResult {
  int records = 0;    // records read whole
  bool cut = false;   // the frame ended inside a record
  bool stopped = false;
};

// '0' binary (the buffer at the command byte). Counts the answers off `pendingReplies`.
ClientFrameResult ApplyBinaryLinkAnswer(CByteBuffer& frame, const ClientValueContext& context, int& pendingReplies);
// '1' binary (the buffer at the command byte).
ClientFrameResult ApplyBinaryUpdates(CByteBuffer& frame, const ClientValueContext& context);
// '0' text: lines of "1" name TAB values, or "0" and a text.
ClientFrameResult ApplyTextLinkAnswer(std::u16string_view text, const ClientValueContext& context,
                                      int& pendingReplies);
// One received text value ('1' text form, queued until the task's cycle).
void ApplyReceivedValue(std::u16string_view name, std::u16string_view value, const ClientValueContext& context);
// Calls `take` (name, value) for each line of a text update that holds a TAB.
void ForEachTextUpdate(std::u16string_view text, const std::function<void(std::u16string_view, std::u16string_view)>& take);

}  // namespace zorvik
