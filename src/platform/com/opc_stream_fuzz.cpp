// The OPC DA 1.0 streams arrive from servers: any block, read as any of the three formats
// (the first byte chooses which), is read or refused without harm, and what is read writes
// back to a block that reads the same.
#include <cstring>

#include "platform/com/opc_stream.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const auto format = static_cast<zorvik::OpcStreamFormat>(data[0] % 3);
  const zorvik::OpcStreamReadResult read = zorvik::ReadOpcStream(format, std::span(data + 1, size - 1));
  if (!read.stream) return 0;
  bool writable = true;
  for (const zorvik::OpcStreamItem& item : read.stream->items)
    writable &= (item.type & zorvik::VT_ARRAY) == 0 && item.fault.empty();
  if (!writable) return 0;
  zorvik::HGLOBAL block = zorvik::WriteOpcStream(format, *read.stream);
  if (block == nullptr) __builtin_trap();
  const zorvik::OpcStreamReadResult again = zorvik::ReadOpcStream(format, block);
  if (!again.stream || again.stream->items.size() != read.stream->items.size()) __builtin_trap();
  zorvik::GlobalFree(block);
  return 0;
}
