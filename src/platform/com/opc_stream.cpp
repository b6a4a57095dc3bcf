/*
 * Converts between an OpcStream and the flat byte blocks of the three stream formats. Writing
 * measures the values first, allocates one global block of that size and then fills headers and
 * values through Writer. Reading goes through Reader: the block header and item count are checked
 * first and a failure there refuses the whole block, while ReadValue reports a bad value on its
 * own item and the other items are still read. Both directions share the size constants and
 * ValueWidth, so a layout change or a new value type has to suit both.
 */
#include "platform/com/opc_stream.h"

#include <bit>
#include <cstring>

#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::size_t kGroupHeaderSize = 20;
constexpr std::size_t kWriteHeaderSize = 16;
constexpr std::size_t kWriteItemSize = 8;
constexpr std::size_t kVariantImageSize = 16;
constexpr std::size_t kTextLengthSize = 4;

std::size_t ItemHeaderSize(OpcStreamFormat format) { return format == OpcStreamFormat::kDataTime ? 20 : 12; }

// The width of a scalar's value bytes in the image; 0 for a text, nullopt for a type the
// streams cannot carry here.
std::optional<std::size_t> ValueWidth(VARTYPE vt) {
  // A type listed here becomes writable and readable at once, and its value is copied bit for bit,
  // so only types that hold their whole value in the image belong here. VT_BSTR gives 0 because
  // its characters follow the image.
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BSTR:
      return 0;
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    default:
      return std::nullopt;
  }
}

class Writer {
 public:
  explicit Writer(std::uint8_t* bytes) : m_bytes(bytes) {}
  // Stores the low `width` bytes, lowest first, whatever the host's byte order: 0x11223344 with
  // width 4 becomes 44 33 22 11. Nothing is checked here, so the block must already be large
  // enough, and `width` may be at most 8 or the shift would exceed the 64-bit value.
  void Put(std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) m_bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

 private:
  std::uint8_t* m_bytes;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  // The subtraction comes after the test of `offset`, so it cannot wrap below zero. Adding offset
  // and width instead could overflow and let a range past the end through.
  bool Fits(std::uint64_t offset, std::uint64_t width) const {
    return offset <= m_bytes.size() && width <= m_bytes.size() - offset;
  }
  // The range must have passed Fits before; Get itself does not check it. `width` is at most 8.
  std::uint64_t Get(std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(m_bytes[offset + i]) << (8 * i);
    return value;
  }
  std::size_t Size() const { return m_bytes.size(); }

 private:
  std::span<const std::uint8_t> m_bytes;
};

// Copying into the first bytes of a zeroed integer yields the value only on a little-endian host;
// ReadValue relies on the same when it copies the bits back. A width of 0 gives 0.
std::uint64_t ValueBits(const VARIANT& value, std::size_t width) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value.llVal, width);  // the union's low bytes hold the narrow members
  return bits;
}

// The space one value takes in the block, terminator included: "abc" needs 16 + 4 + 6 + 2 = 28
// bytes, a number only 16. WriteOpcStream uses it both to size the block and to step from value to
// value, so the two cannot drift apart.
std::size_t ValueSize(const VARIANT& value) {
  std::size_t size = kVariantImageSize;
  if (value.vt == VT_BSTR) size += kTextLengthSize + SysStringByteLen(value.bstrVal) + sizeof(char16_t);
  return size;
}

// Reads the value of an item at `valueOffset`; the reason when it cannot.
std::u16string ReadValue(const Reader& in, std::uint64_t valueOffset, OpcStreamItem& item) {
  if (!in.Fits(valueOffset, kVariantImageSize)) {
    return FormatWide(u"its value at offset %u lies past the end", valueOffset);
  }
  // The type is stored before it is judged, so an item with a fault still shows what the stream
  // named. The value is filled only once the checks have passed and otherwise stays empty.
  item.type = static_cast<VARTYPE>(in.Get(valueOffset, 2));
  // Only an array of a known element type counts as read without a fault; an array of an unknown
  // one falls through and is reported as an unknown type.
  if ((item.type & VT_ARRAY) != 0 && ValueWidth(item.type & VT_TYPEMASK)) return {};
  const std::optional<std::size_t> width = ValueWidth(item.type);
  if (!width) return FormatWide(u"value type %u is not known", item.type);
  if (item.type != VT_BSTR) {
    item.value.vt = item.type;
    const std::uint64_t bits = in.Get(valueOffset + 8, *width);
    std::memcpy(&item.value.llVal, &bits, *width);
    return {};
  }
  const std::uint64_t textOffset = valueOffset + kVariantImageSize;
  if (!in.Fits(textOffset, kTextLengthSize)) return u"the length of its text lies past the end";
  const std::uint64_t bytes = in.Get(textOffset, 4);
  const std::uint64_t characters = textOffset + kTextLengthSize;
  // Room for the terminator is part of this check, which is what allows the two bytes after the
  // text to be read next. The byte length excludes the terminator and must be even, as each
  // character takes two bytes.
  if (bytes % 2 != 0 || !in.Fits(characters, bytes + sizeof(char16_t))) {
    return FormatWide(u"its text of %u bytes does not fit", bytes);
  }
  if (in.Get(characters + bytes, 2) != 0) return u"its text has no terminator";
  std::u16string text(bytes / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(in.Get(characters + 2 * i, 2));
  item.value.vt = VT_BSTR;
  item.value.bstrVal = SysAllocString(std::u16string_view(text));
  return {};
}

}  // namespace

std::uint32_t OpcStreamClipboardFormat(OpcStreamFormat format) {
  switch (format) {
    case OpcStreamFormat::kDataTime:
      return RegisterClipboardFormat(u"OPCSTMFORMATDATATIME");
    case OpcStreamFormat::kData:
      return RegisterClipboardFormat(u"OPCSTMFORMATDATA");
    case OpcStreamFormat::kWriteComplete:
      break;
  }
  // Placed after the switch so that every path returns a number.
  return RegisterClipboardFormat(u"OPCSTMFORMATWRITECOMPLETE");
}

std::optional<OpcStreamFormat> OpcStreamFormatOf(std::uint32_t clipboardFormat) {
  // The numbers are handed out at run time by name, so they are looked up by registering each name
  // again, which yields the same number, rather than compared with constants.
  for (const OpcStreamFormat format :
       {OpcStreamFormat::kDataTime, OpcStreamFormat::kData, OpcStreamFormat::kWriteComplete}) {
    if (OpcStreamClipboardFormat(format) == clipboardFormat) return format;
  }
  return std::nullopt;
}

OpcStream::~OpcStream() {
  // The stream owns its values. One that was moved from has an empty list, so nothing is cleared
  // twice.
  for (OpcStreamItem& item : items) VariantClear(&item.value);
}

HGLOBAL WriteOpcStream(OpcStreamFormat format, const OpcStream& stream) {
  const std::size_t count = stream.items.size();
  if (format == OpcStreamFormat::kWriteComplete) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, kWriteHeaderSize + count * kWriteItemSize);
    Writer out(static_cast<std::uint8_t*>(block));
    out.Put(0, count, 4);
    out.Put(4, stream.clientGroup, 4);
    out.Put(8, stream.transactionId, 4);
    out.Put(12, static_cast<std::uint32_t>(stream.status), 4);
    for (std::size_t k = 0; k < count; ++k) {
      out.Put(kWriteHeaderSize + k * kWriteItemSize, stream.items[k].clientHandle, 4);
      out.Put(kWriteHeaderSize + k * kWriteItemSize + 4, static_cast<std::uint32_t>(stream.items[k].error), 4);
    }
    return block;
  }
  const std::size_t headerSize = ItemHeaderSize(format);
  std::size_t size = kGroupHeaderSize + count * headerSize;
  // This pass finishes before the allocation, so a value that cannot be written returns null with
  // no block to free.
  for (const OpcStreamItem& item : stream.items) {
    if (!ValueWidth(item.value.vt)) return nullptr;
    size += ValueSize(item.value);
  }
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
  Writer out(static_cast<std::uint8_t*>(block));
  out.Put(0, size, 4);
  out.Put(4, count, 4);
  out.Put(8, stream.clientGroup, 4);
  out.Put(12, stream.transactionId, 4);
  out.Put(16, static_cast<std::uint32_t>(stream.status), 4);
  // Values start behind the last item header: two items with time stamps put the first value at 20
  // + 2 * 20 = 60, and if that is a VT_I4 the second follows at 76.
  std::size_t valueOffset = kGroupHeaderSize + count * headerSize;
  for (std::size_t k = 0; k < count; ++k) {
    const OpcStreamItem& item = stream.items[k];
    const std::size_t header = kGroupHeaderSize + k * headerSize;
    out.Put(header, item.clientHandle, 4);
    out.Put(header + 4, valueOffset, 4);
    out.Put(header + 8, item.quality, 2);
    out.Put(header + 10, 0, 2);
    if (format == OpcStreamFormat::kDataTime) out.Put(header + 12, item.timeStamp.ticks, 8);
    out.Put(valueOffset, item.value.vt, 2);
    if (item.value.vt == VT_BSTR) {
      const std::u16string_view text = BstrView(item.value.bstrVal);
      const std::size_t textOffset = valueOffset + kVariantImageSize;
      out.Put(textOffset, text.size() * sizeof(char16_t), 4);
      for (std::size_t i = 0; i < text.size(); ++i) out.Put(textOffset + 4 + 2 * i, text[i], 2);
    } else {
      const std::size_t width = *ValueWidth(item.value.vt);
      out.Put(valueOffset + 8, ValueBits(item.value, width), width);
    }
    valueOffset += ValueSize(item.value);
  }
  return block;
}

OpcStreamReadResult ReadOpcStream(OpcStreamFormat format, std::span<const std::uint8_t> block) {
  const Reader in(block);
  OpcStream stream;
  const auto refuse = [](std::u16string reason) { return OpcStreamReadResult{std::nullopt, std::move(reason)}; };
  if (format == OpcStreamFormat::kWriteComplete) {
    if (!in.Fits(0, kWriteHeaderSize)) return refuse(u"the block is shorter than its header");
    const std::uint64_t count = in.Get(0, 4);
    // A 32-bit count times 8 cannot overflow in 64 bits. This must stay ahead of the resize below,
    // so that a false count never decides how much memory is allocated.
    if (!in.Fits(kWriteHeaderSize, count * kWriteItemSize)) {
      return refuse(FormatWide(u"%u items do not fit in a block of %u bytes", count, in.Size()));
    }
    stream.clientGroup = static_cast<OPCHANDLE>(in.Get(4, 4));
    stream.transactionId = static_cast<std::uint32_t>(in.Get(8, 4));
    stream.status = static_cast<HRESULT>(in.Get(12, 4));
    stream.items.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      stream.items[k].clientHandle = static_cast<OPCHANDLE>(in.Get(kWriteHeaderSize + k * kWriteItemSize, 4));
      stream.items[k].error = static_cast<HRESULT>(in.Get(kWriteHeaderSize + k * kWriteItemSize + 4, 4));
    }
    return {std::move(stream), {}};
  }
  if (!in.Fits(0, kGroupHeaderSize)) return refuse(u"the block is shorter than its header");
  const std::uint64_t declaredSize = in.Get(0, 4);
  // Only a size larger than the block is refused. A smaller one passes, and later checks go by the
  // block's real size, not by this field.
  if (declaredSize > in.Size()) {
    return refuse(FormatWide(u"the header names %u bytes, the block has %u", declaredSize, in.Size()));
  }
  const std::uint64_t count = in.Get(4, 4);
  const std::size_t headerSize = ItemHeaderSize(format);
  if (!in.Fits(kGroupHeaderSize, count * headerSize)) {
    return refuse(FormatWide(u"%u items do not fit in a block of %u bytes", count, in.Size()));
  }
  stream.clientGroup = static_cast<OPCHANDLE>(in.Get(8, 4));
  stream.transactionId = static_cast<std::uint32_t>(in.Get(12, 4));
  stream.status = static_cast<HRESULT>(in.Get(16, 4));
  stream.items.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    OpcStreamItem& item = stream.items[k];
    const std::size_t header = kGroupHeaderSize + k * headerSize;
    item.clientHandle = static_cast<OPCHANDLE>(in.Get(header, 4));
    const std::uint64_t valueOffset = in.Get(header + 4, 4);
    item.quality = static_cast<std::uint16_t>(in.Get(header + 8, 2));
    if (format == OpcStreamFormat::kDataTime) item.timeStamp.ticks = in.Get(header + 12, 8);
    // A fault stays with its item, and the loop goes on to the next one.
    item.fault = ReadValue(in, valueOffset, item);
  }
  return {std::move(stream), {}};
}

OpcStreamReadResult ReadOpcStream(OpcStreamFormat format, HGLOBAL block) {
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
  if (bytes == nullptr) return {std::nullopt, u"the block is not a global memory block"};
  OpcStreamReadResult result = ReadOpcStream(format, std::span(bytes, GlobalSize(block)));
  // The result holds its own copies of the texts and numbers, so the block may be unlocked here
  // and freed by the caller.
  GlobalUnlock(block);
  return result;
}

}  // namespace zorvik
