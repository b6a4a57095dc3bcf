// The OPC DA 1.0 data streams that a group hands its IAdviseSink in a global memory block:
// "OPCSTMFORMATDATATIME" (items with time stamps), "OPCSTMFORMATDATA" (without) and
// "OPCSTMFORMATWRITECOMPLETE" (write results). One writer and one reader of their byte
// layout, little-endian, field by field:
// - data streams: a 20-byte group header (block size, item count, client group handle,
//   transaction id, status), one item header per item (client handle, value offset from the
//   block's start, quality, reserved, and the FILETIME with time: 20 bytes, else 12), then
//   the values: a 16-byte VARIANT image (type, three reserved words, 8 value bytes); a text
//   follows its image as a 32-bit byte length, the characters and a zero terminator;
// - write complete: a 16-byte header (item count, client group handle, transaction id,
//   status) and 8 bytes per item (client handle, error).
//
// Contract: the reader trusts nothing in the block. Every count, offset and length is checked
// against the block's own size. A block whose group header does not fit (shorter than it,
// naming more bytes than the block has, or more item headers than it holds) is refused
// (nullopt, with the reason). An item whose value or text lies outside the block, whose text
// has no terminator or whose value type is unknown is listed with the reason (`fault`) and
// an empty value. A value that is an array is listed with its type and left empty, since the
// streams' array image is not read here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/com/data_object.h"
#include "platform/com/opc_da.h"

namespace zorvik {

enum class OpcStreamFormat { kDataTime, kData, kWriteComplete };

// The registered clipboard format of a stream, and the stream of a format number.
std::uint32_t OpcStreamClipboardFormat(OpcStreamFormat format);
std::optional<OpcStreamFormat> OpcStreamFormatOf(std::uint32_t clipboardFormat);

struct OpcStreamItem {
  OPCHANDLE clientHandle = 0;
  std::uint16_t quality = 0;
  FileTime timeStamp;       // data with time only
  VARTYPE type = VT_EMPTY;  // as in the stream
  VARIANT value;            // owned; empty for an array
  HRESULT error = kSOk;     // write complete only
  std::u16string fault;     // why the item could not be read; empty when it was
};

class OpcStream {
 public:
  OpcStream() = default;
  ~OpcStream();
  OpcStream(OpcStream&& other) noexcept = default;
  OpcStream& operator=(OpcStream&& other) noexcept = default;
  OpcStream(const OpcStream&) = delete;
  OpcStream& operator=(const OpcStream&) = delete;

  OPCHANDLE clientGroup = 0;
  std::uint32_t transactionId = 0;
  HRESULT status = kSOk;
  std::vector<OpcStreamItem> items;
};

// A new global block (GlobalFree it), or null when a value cannot be written (an array, an
// unknown type).
HGLOBAL WriteOpcStream(OpcStreamFormat format, const OpcStream& stream);

struct OpcStreamReadResult {
  std::optional<OpcStream> stream;
  std::u16string error;  // why the block was refused
};
OpcStreamReadResult ReadOpcStream(OpcStreamFormat format, std::span<const std::uint8_t> block);
// A global block: its GlobalSize bounds the reading.
OpcStreamReadResult ReadOpcStream(OpcStreamFormat format, HGLOBAL block);

}  // namespace zorvik
