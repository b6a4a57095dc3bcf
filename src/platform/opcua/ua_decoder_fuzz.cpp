// Every byte a server sends passes through these decoders. The first input byte chooses
// what the rest is: a stream of chunks, a service response, a built-in value, or a node id
// text. Whatever decodes must encode again, and decode to the same bytes.
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/opcua/ua_chunks.h"
#include "platform/opcua/ua_node_id_text.h"
#include "platform/opcua/ua_services.h"

namespace {

using namespace zorvik::opcua;

zorvik::opcua::UaLimits Limits() {
  UaLimits limits;
  limits.maxMessageSize = 1 << 20;
  limits.maxChunkCount = 64;
  return limits;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// A decoded value encodes without failing, and its encoding is stable.
template <typename T>
void CheckStable(const T& value) {
  StatusCode status = kGood;
  const std::vector<std::uint8_t> once = UaEncode(value, status, Limits());
  Require(status == kGood);
  T again{};
  Require(UaDecode(once, again, Limits()) == kGood);
  Require(UaEncode(again, status, Limits()) == once);
}

void CheckResponse(std::span<const std::uint8_t> body) {
  ServiceResponse response;
  if (DecodeServiceResponse(body, response, Limits()) != kGood) return;
  std::visit([](const auto& message) { CheckStable(message); }, response);
  if (const auto* publish = std::get_if<PublishResponse>(&response)) {
    for (const ExtensionObject& data : publish->notificationMessage.notificationData) {
      Notification notification;
      if (DecodeNotification(data, notification, Limits()) == kGood) {
        std::visit([](const auto& decoded) { CheckStable(decoded); }, notification);
      }
    }
  }
}

void ReadStream(std::span<const std::uint8_t> stream) {
  ChunkAssembler assembler(Limits(), 8192);
  while (!stream.empty()) {
    const FrameScan scan = ScanFrame(stream, 8192);
    if (scan.status != kGood || !scan.complete) return;
    const ChunkAssembler::Result result = assembler.Add(stream.first(scan.header.messageSize));
    if (result.status != kGood) return;
    if (result.complete) CheckResponse(result.message.body);
    stream = stream.subspan(scan.header.messageSize);
  }
}

template <typename T>
void CheckValue(std::span<const std::uint8_t> bytes) {
  T value{};
  if (UaDecode(bytes, value, Limits()) == kGood) CheckStable(value);
}

void CheckNodeIdText(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto node = ParseNodeIdText(text);
  if (!node) return;
  const auto again = ParseNodeIdText(FormatNodeIdText(*node));
  Require(again.has_value() && *again == *node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: ReadStream(rest); break;
    case 1: CheckResponse(rest); break;
    case 2: CheckValue<Variant>(rest); break;
    case 3: CheckValue<DataValue>(rest); break;
    case 4: CheckValue<DiagnosticInfo>(rest); break;
    default: CheckNodeIdText(rest); break;
  }
  return 0;
}
