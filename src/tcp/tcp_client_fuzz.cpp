// Everything a server sends our TCP client after the link (add-tags answers and updates in
// binary and text form, request-mode value answers) and what a worksheet row names (local and
// remote names) reaches these readers: whatever the bytes, nothing is read past the frame,
// the values land in the tags database or nowhere, and names stay within their parts.
#include <span>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/tag_list.h"
#include "tcp/tag_text.h"
#include "tcp/tcp_client_request_mode.h"
#include "tcp/tcp_client_sheet.h"
#include "tcp/tcp_client_values.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

// Kept for the whole run, and reachable, so that the leak check at exit passes over it.
CoreLibrary* g_library = nullptr;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void LoadTags() {
  if (g_library != nullptr) return;
  g_library = new CoreLibrary();
  g_library->LoadTagList(ParseTagList(u"class Pair\nPair.A Integer\nPair.B Real\nR1 Integer\nRA Real[3]\n"
                                      u"Rs String\nRP Pair[1]\nRB Boolean\n"));
}

// The plan byte: bits 0-2 the reader, bits 3-5 the field list, bit 6 the server version.
ClientValueContext ContextOf(std::uint8_t plan) {
  static const std::vector<std::vector<int>> kFieldLists = {{}, {24}, {25}, {24, 25}, {2, 13}, {5, 6, 14}, {68, 72, 58}, {3, 24, 25, 4}};
  ClientValueContext context;
  for (const int code : kFieldLists[(plan >> 3) & 7]) context.fieldIds.codes[context.fieldIds.count++] = code;
  context.serverVersion = (plan & 0x40) != 0 ? 2 : 1;
  context.writeInFlight = [](const TagAddressKey& key) { return key.tag % 2 == 0; };
  return context;
}

void ReadFrame(std::uint8_t plan, std::span<const std::uint8_t> bytes) {
  CByteBuffer frame;
  frame.Write(bytes.data(), bytes.size());
  frame.Rewind();
  const ClientValueContext context = ContextOf(plan);
  int pending = 0;
  if ((plan & 1) == 0) {
    ApplyBinaryLinkAnswer(frame, context, pending);
  } else {
    ApplyBinaryUpdates(frame, context);
  }
  Check(frame.GetPosition() <= frame.GetWrittenLength());
}

void ReadText(std::uint8_t plan, std::span<const std::uint8_t> bytes) {
  const std::u16string text = CommandText(bytes, (plan & 0x80) != 0);
  const ClientValueContext context = ContextOf(plan);
  int pending = 0;
  if ((plan & 1) == 0) {
    const ClientFrameResult result = ApplyTextLinkAnswer(text, context, pending);
    Check(result.records >= 0 && -pending >= result.records);
  } else {
    ForEachTextUpdate(text, [&](std::u16string_view name, std::u16string_view value) {
      Check(name.find(u'\n') == std::u16string_view::npos && value.find(u'\n') == std::u16string_view::npos);
      ApplyReceivedValue(name, value, context);
    });
  }
}

void ReadRequestAnswer(std::span<const std::uint8_t> bytes) {
  std::vector<RequestAnswerItem> items;
  ParseRequestAnswer(bytes, 0, items);
  std::size_t total = 0;
  for (const RequestAnswerItem& item : items) total += item.value.size();
  Check(total <= bytes.size());
}

// A row's local and remote names, split at the first zero byte.
void NameRow(std::uint8_t plan, std::span<const std::uint8_t> bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t split = text.find('\0');
  const std::u16string local = fuzz::Utf16(bytes.data(), split == std::string::npos ? bytes.size() : split);
  const std::u16string remote =
      split == std::string::npos ? std::u16string() : std::u16string(text.begin() + static_cast<std::ptrdiff_t>(split) + 1, text.end());
  const std::u16string name = RemoteItemName({.localName = local,
                                              .remoteName = remote,
                                              .rowElement = (plan & 1) != 0,
                                              .hasField = (plan & 2) != 0,
                                              .protocol = (plan & 4) != 0 ? 2 : 1});
  Check(name.size() <= 2 * (local.size() + remote.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  LoadTags();
  if (size < 2) return 0;
  const std::uint8_t reader = data[0];
  const std::uint8_t plan = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  switch (reader % 4) {
    case 0:
      ReadFrame(plan, rest);
      break;
    case 1:
      ReadText(plan, rest);
      break;
    case 2:
      ReadRequestAnswer(rest);
      break;
    default:
      NameRow(plan, rest);
      break;
  }
  return 0;
}
