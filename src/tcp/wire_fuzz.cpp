// Every byte a peer sends passes the frame reader, our TCP client's reading of a server's text
// frames (the link answer, request-mode answers) and of its 'V' and 'E' frames, the greeting and negotiation frames are
// decided from them, the names of a remove-tags frame are split from them, the items of
// add-tags and write frames are read from them, and the text commands of protocol-1 clients
// are cut into lines and values: whatever the bytes, nothing reads past them,
// texts stay within their bounds, the reader never holds more than its limit, and a frame
// the writer builds reads back as it was.
#include <algorithm>
#include <span>
#include <vector>

#include "tcp/command_names.h"
#include "tcp/frame_codec.h"
#include "tcp/greeting.h"
#include "tcp/negotiation.h"
#include "tcp/pending_text_write.h"
#include "tcp/tag_text.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_client_link_answer.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

constexpr std::uint32_t kLimit = 512;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The plan byte: bit 0 protocol 2, bit 1 scrambled, bit 2 keep delimiters, bits 3-4 the
// server's checks, bit 5 binary control.
WireModes ModesOf(std::uint8_t plan) {
  WireModes modes;
  modes.protocolVersion = (plan & 1) ? 2 : 1;
  modes.scrambled = (plan & 2) != 0;
  modes.keepDelimiters = (plan & 4) != 0;
  return modes;
}

// The names of a remove-tags frame: never empty, never holding a separator, never more
// characters than the payload has bytes.
void SplitNames(std::span<const std::uint8_t> payload) {
  std::u16string scratch;
  std::size_t total = 0;
  ForEachLineName(payload, scratch, [&](std::u16string_view name) {
    Check(!name.empty() && name.find(u'\n') == std::u16string_view::npos && name.find(u'\0') == std::u16string_view::npos);
    total += name.size() + 1;
  });
  Check(total <= payload.size() + 1);
}

// The items of an add-tags frame (every kind, both key forms of kind 3), read as the
// handlers read them: each read stays within the payload, and a failed read ends the frame.
void ReadTagItems(std::span<const std::uint8_t> payload, std::uint8_t plan) {
  CByteBuffer message;
  message.Write(payload.data(), payload.size());
  message.Rewind();
  const auto within = [&] { Check(message.GetPosition() <= message.GetWrittenLength()); };
  const bool keyValueItems = (plan & 1) != 0;
  std::uint32_t count = 0;
  if (!message.ReadInt32(count)) return;
  std::u16string name;
  std::u16string alias;
  TypedValue value;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0;
    if (!message.ReadInt8(kind)) return;
    TagAddressKey key;
    bool cut = false;
    if (kind == 1 || (kind == 3 && keyValueItems)) {
      if (!ReadTagAddressKey(message, key)) return;
    } else {
      if (!ReadBoundedText(message, name, kMaxTagNameLength, cut)) return;
      Check(name.size() <= kMaxTagNameLength);
      if (!ReadBoundedText(message, alias, kMaxTagNameLength, cut)) return;
      Check(alias.size() <= kMaxTagNameLength);
    }
    within();
    if (kind == 3) {
      std::uint64_t stamp = 0;
      if (!message.ReadInt64(stamp) || !ReadTypedValue(message, value)) return;
      Check(value.text.size() <= kMaxValueTextLength);
      Check(value.type <= 3 || value.Writable() == false);
    }
    within();
  }
}

// The items of a write frame: key or name, the quality and stamp a field list asks for, the
// force byte of a screen client, the typed value; plan bits choose which optional fields come.
void ReadWriteItems(std::span<const std::uint8_t> payload, std::uint8_t plan) {
  CByteBuffer message;
  message.Write(payload.data(), payload.size());
  message.Rewind();
  std::uint32_t count = 0;
  if (!message.ReadInt32(count)) return;
  std::u16string name;
  TypedValue value;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0;
    TagAddressKey key;
    bool cut = false;
    if (!message.ReadInt8(kind)) return;
    if (kind == 1 ? !ReadTagAddressKey(message, key) : !ReadBoundedText(message, name, kMaxTagNameLength, cut)) return;
    std::uint16_t quality = 0;
    std::uint64_t stamp = 0;
    std::uint8_t force = 0;
    if ((plan & 2) != 0 && !message.ReadInt16(quality)) return;
    if ((plan & 4) != 0 && !message.ReadInt64(stamp)) return;
    if ((plan & 8) != 0 && !message.ReadInt8(force)) return;
    if (!ReadTypedValue(message, value)) return;
    Check(message.GetPosition() <= message.GetWrittenLength());
  }
}

// A text command in both forms: its lines, each split at its first TAB as '0' and '2' do,
// and each value as a write of a version-2 client and a field-25 write read it.
void ReadTextLines(std::span<const std::uint8_t> payload, std::uint8_t plan) {
  for (const bool wide : {false, true}) {
    const std::u16string text = CommandText(payload, wide);
    Check(text.size() <= payload.size());
    std::size_t total = 0;
    ForEachTextLine(text, (plan & 1) != 0, [&](std::u16string_view line) {
      Check(line.find(u'\n') == std::u16string_view::npos);
      total += line.size() + 1;
      const std::size_t tab = line.find(u'\t');
      if (tab == std::u16string_view::npos) return;
      const std::u16string_view value = line.substr(tab + 1);
      const TextValueWrite write = ParseTextValueWrite(value, (plan & 2) != 0, (plan & 4) != 0, FileTime{1});
      Check(write.value.size() <= value.size() && write.value.find(u'|') == std::u16string_view::npos);
      FileTime stamp;
      ParseTextTimeStamp(value, stamp);
    });
    Check(total <= text.size() + 1);
  }
}

void DecideAndNegotiate(std::span<const std::uint8_t> frame, std::uint8_t plan) {
  GreetingChecks checks;
  checks.platformAddress = u"10.0.0.9";
  checks.serverEnabled = (plan & 8) != 0;
  checks.useWebIpSecurity = (plan & 16) != 0;
  checks.isLocal = [plan](std::u16string_view) { return (plan & 64) != 0; };
  checks.isAllowed = [plan](std::u16string_view address) { return (plan & 128) != 0 && !address.empty(); };
  const GreetingDecision decision = DecideGreeting(frame, checks);
  Check(decision.digit >= 0 && decision.digit <= 5);

  if (frame.empty()) return;
  TcpWireSettings settings;
  settings.enableBinaryControl = (plan & 32) ? 1 : 0;
  WireModes modes = ModesOf(plan);
  int version = 0;
  const NegotiationResult result =
      ApplyNegotiation(frame[0], frame.subspan(1), modes, decision.kind, version, settings, decision.address);
  Check(!result.disconnect || result.closeError.has_value());
}

// The server's text frames as our TCP client reads them: every frame within the bytes, the
// fields of a link answer numbers of at most nine digits, nothing counted twice.
void ReadServerTextFrames(std::span<const std::uint8_t> bytes) {
  const ServerTextFrames read = SplitServerTextFrames(bytes);
  Check(read.trailing <= bytes.size());
  for (const ServerTextFrame& frame : read.frames) {
    const bool malformed =
        frame.kind == ServerTextFrame::Kind::InvalidStart || frame.kind == ServerTextFrame::Kind::InvalidNumber;
    Check(!malformed || &frame == &read.frames.back());
    Check(frame.link.linkId > -1000000000 && frame.link.linkId < 1000000000);
    Check(frame.rest.empty() || (frame.rest.data() >= bytes.data() && frame.rest.data() + frame.rest.size() <=
                                                                           bytes.data() + bytes.size()));
  }
  const int version = ServerVersionOf(bytes);
  Check(version >= -128 * 256 && version <= 127 * 256 + 255);
  const std::optional<int> number = ErrorMessageNumber(bytes);
  Check(!number.has_value() || (*number > -1000000000 && *number < 1000000000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const std::uint8_t plan = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const WireModes modes = ModesOf(plan);

  FrameReader reader(kLimit);
  for (std::span<const std::uint8_t> rest = bytes; !rest.empty();) {
    const FrameReader::FeedResult result = reader.Feed(rest, modes);
    Check(result.consumed > 0 && result.consumed <= rest.size());
    rest = rest.subspan(result.consumed);
    Check(reader.Frame().GetLength() <= kLimit + 2);
    if (result.status == FrameStatus::Complete) DecideAndNegotiate(reader.FrameBytes(), plan);
  }
  DecideAndNegotiate(bytes, plan);
  ReadServerTextFrames(bytes);
  SplitNames(bytes);
  ReadTagItems(bytes, plan);
  ReadWriteItems(bytes, plan);
  ReadTextLines(bytes, plan);

  // Written and read back: the same command and payload (a protocol-1 payload holding ETX,
  // plain, is the one thing the format cannot carry; scrambled padding stays on protocol 1).
  if (bytes.empty() || bytes.size() > kLimit - 32) return 0;
  WireState state;
  static_cast<WireModes&>(state) = modes;
  state.keepDelimiters = false;
  CByteBuffer buffer;
  const std::uint32_t length = BuildFrame(state, bytes[0], bytes.subspan(1), buffer);
  if (length == 0) return 0;
  FrameReader back(kLimit);
  const FrameReader::FeedResult read = back.Feed({buffer.GetData(), length}, state);
  const bool etxInPlainProtocol1 =
      state.protocolVersion < 2 && !state.scrambled && std::find(bytes.begin(), bytes.end(), kEtx) != bytes.end();
  if (etxInPlainProtocol1) return 0;
  Check(read.status == FrameStatus::Complete && read.consumed == length);
  const std::span<const std::uint8_t> frame = back.FrameBytes();
  Check(frame.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), frame.begin()));
  Check(state.protocolVersion < 2 || !state.scrambled || frame.size() == bytes.size());
  return 0;
}
