/*
 * Moves data between a call's block arguments and CByteBuffer: a request block is copied in and
 * decoded text by text, and a reply block is taken from a buffer's bytes.
 */
#include "remote/remote_call_blocks.h"

#include "platform/corelib/corelib_log.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {

void RefuseCall(RemoteCallContext& call, std::u16string_view why) {
  CVTrace(FormatWide(u"TCPServer: remote call %d of client %s refused: %s", call.Id(), call.Caller().address, why));
}

std::optional<std::vector<std::u16string>> ReadBlockTexts(RemoteCallContext& call, int blockArg, int countArg) {
  CByteBuffer block;
  block.Write(call.Bytes(blockArg), call.Size(blockArg));
  block.Rewind();
  std::uint32_t count = 0;
  // A differing count returns without a log line here, while a cut text is logged with its index,
  // counted from 0.
  if (!block.ReadInt32(count) || static_cast<std::int32_t>(count) != call.Int(countArg)) return std::nullopt;
  std::vector<std::u16string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    CWideStringHolder<64> text;
    if (!block.ReadString(text)) {
      RefuseCall(call, FormatWide(u"text %u of its block is cut", i));
      return std::nullopt;
    }
    texts.emplace_back(text.view());
  }
  return texts;
}

void SetBufferBlock(RemoteCallContext& call, int arg, const CByteBuffer& buffer) {
  call.SetBlockOut(arg, {buffer.GetData(), buffer.GetLength()});
}

}  // namespace zorvik
