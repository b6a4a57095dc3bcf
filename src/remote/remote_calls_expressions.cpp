// Ids 800-811: the expression engine's function lists, compiling and running single
// expressions, lines of expressions and blocks of them.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/corelib/corelib_log.h"
#include "platform/expr/expression_catalog.h"
#include "platform/expr/expression_engine.h"
#include "remote/remote_call_blocks.h"
#include "remote/remote_call_families.h"
#include "remote/remote_compiled_code.h"
#include "remote/remote_records.h"
#include "tcp/tag_value_record.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace remote_args;

// The image holds the type at byte 0, the value area from 8, quality at 2064, status at 2068, five
// 16-bit key words from 2072 and the state at 2082. DecodeResultImage and EncodeResultImage must
// agree on these offsets.
constexpr std::uint32_t kResultImageSize = 2088;
// Both the buffer each line or block entry is compiled into and the longest entry RunBlock takes,
// so a code that CompileBlock hands out always passes RunBlock's length check.
constexpr std::uint32_t kCodeSize = 8192;
constexpr std::size_t kMaxLineChars = 2048;
constexpr std::uint32_t kErrorTextChars = 1024;
// Bounds the buffer capacity a client may name in Compile, since a block of that size is allocated
// for it.
constexpr std::int64_t kMaxCodeBuffer = 65536;
// The record of a number result: its kind word, type, value, quality, status, key and state.
constexpr std::size_t kNumberRecordBytes = 2 + 4 + 8 + 4 + 4 + 10 + 2;
constexpr std::u16string_view kForeignCode = u"the code was not compiled by this server";

// Execute, ExecuteLines and RunBlock all answer with this record, so a change to its form changes
// three replies.
void AppendRecord(CByteBuffer& block, const MathValue& result) { WriteMathResultRecord(&result, block); }

// The length a compiled block states at its start, read as the unsigned form of its signed
// 16-bit word (so a negative one is taken as huge).
std::uint32_t StatedLength(const std::uint8_t* code, std::uint32_t size) {
  // The length word itself needs two bytes; a shorter block counts as empty instead of being read
  // past its end.
  if (size < 2) return 0;
  // Bytes 20 00 give 32. Bytes FF FF give -1 and then 4294967295, which fails a comparison with
  // the real size and loses in a std::min.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(LoadU16(code))));
}

// --- The 2088-byte image of a result, field by field ------------------------------------------

MathValue DecodeResultImage(const std::uint8_t* at) {
  // Starting from a cleared value keeps the fields the image does not set, such as the text of a
  // number, defined.
  MathValue value = ClearedMathValue();
  value.type = static_cast<std::int32_t>(LoadU32(at));
  const std::uint8_t* area = at + 8;
  if (value.type == static_cast<std::int32_t>(TagType::Real)) {
    std::memcpy(&value.value.real, area, sizeof value.value.real);
  } else if (value.type == static_cast<std::int32_t>(TagType::String)) {
    // The loop stops one character short and the terminator is set by hand, so an image whose text
    // has no end still gives a terminated string.
    for (int i = 0; i < kMathTextChars - 1; ++i) value.value.text[i] = static_cast<char16_t>(LoadU16(area + i * 2));
    value.value.text[kMathTextChars - 1] = u'\0';
  } else {
    value.value.integer = static_cast<std::int32_t>(LoadU32(area));
  }
  value.quality = LoadU32(at + 2064);
  value.status = LoadU32(at + 2068);
  value.tag = {LoadU16(at + 2072), static_cast<std::int16_t>(LoadU16(at + 2074)), LoadU16(at + 2076),
               LoadU16(at + 2078), LoadU16(at + 2080)};
  value.stateQuality = LoadU16(at + 2082);
  return value;
}

void EncodeResultImage(const MathValue& value, std::uint8_t* at) {
  // The zero fill supplies the padding, the rest of the value area after a short value and the
  // terminator of a text that ends before the limit.
  std::memset(at, 0, kResultImageSize);
  StoreU32(at, static_cast<std::uint32_t>(value.type));
  std::uint8_t* area = at + 8;
  if (value.type == static_cast<std::int32_t>(TagType::Real)) {
    std::memcpy(area, &value.value.real, sizeof value.value.real);
  } else if (value.type == static_cast<std::int32_t>(TagType::String)) {
    for (int i = 0; i < kMathTextChars && value.value.text[i] != u'\0'; ++i) StoreU16(area + i * 2, value.value.text[i]);
  } else {
    StoreU32(area, static_cast<std::uint32_t>(value.value.integer));
  }
  StoreU32(at + 2064, value.quality);
  StoreU32(at + 2068, value.status);
  StoreU16(at + 2072, value.tag.tag);
  StoreU16(at + 2074, static_cast<std::uint16_t>(value.tag.index));
  StoreU16(at + 2076, value.tag.member);
  StoreU16(at + 2078, value.tag.field);
  StoreU16(at + 2080, value.tag.extra);
  StoreU16(at + 2082, value.stateQuality);
}

// --- Function lists ------------------------------------------------------------------------

// The name and description room of a list's entries, bounded by what a reply may carry.
int ListTextSize(RemoteCallContext& call, std::size_t count, int argument) {
  // A negative capacity counts as 0, and the added 1 is the terminator's place: a client asking
  // for 40 characters gets buffers of 41 unless the reply limit lowers them.
  return static_cast<int>(ClampedElementCapacity(static_cast<std::int64_t>(count), std::max(call.Int(argument), 0))) +
         1;
}

// Calls 800 and 809 share argument positions 2, 4, 6 and 7, which is why one sender serves both;
// 809 merely adds argument 8 for the selection.
void SendListing(RemoteCallContext& call, const FunctionListing& listing) {
  call.SetPassInt(7, listing.found);
  for (std::size_t i = 0; i < listing.flags.size(); ++i) call.SetPassInt(6, listing.flags[i], i);
  call.SetTextBlock(2, listing.names);
  call.SetTextBlock(4, listing.descriptions);
}

void FunctionList(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(6);
  SendListing(call, ListFunctions(call.Int(0), count, ListTextSize(call, count, 3), ListTextSize(call, count, 5)));
}

void EnabledFunctionList(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(6);
  SendListing(call, ListEnabledFunctions(call.Int(0), count, ListTextSize(call, count, 3), ListTextSize(call, count, 5),
                                         call.Int(8)));
}

void FunctionCount(RemoteCallContext& call) { call.SetResult32(MTGetFunctionCount()); }

// --- Compiling and running ---------------------------------------------------------------------

void Compile(RemoteCallContext& call) {
  call.BeginTextOut(6);
  call.EndTextOut(6);
  // A negative capacity becomes 0 and one above 65536 is lowered, before it sizes anything.
  const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(call.Int(2), 0, kMaxCodeBuffer));
  // The incoming value is also a switch: 0 gives argument 1 a fresh zeroed block of n bytes,
  // anything else compiles over the buffer as the client sent it.
  std::int32_t errorPosition = call.PassInt(4);
  if (errorPosition == 0) {
    // The received bytes are copied out first because SetBlockOut replaces the argument they are
    // in.
    std::vector<std::uint8_t> received(call.Bytes(1), call.Bytes(1) + call.Size(1));
    // The smallest of the three limits wins: with a capacity of 8192, a stated length of 32 and 8
    // bytes received, 8 bytes are copied.
    const std::uint32_t copied = std::min({n, StatedLength(received.data(), call.Size(1)), call.Size(1)});
    call.SetBlockOut(1, std::vector<std::uint8_t>(n));
    if (copied != 0) std::memcpy(call.Bytes(1), received.data(), copied);
  }
  // The code never passes the buffer the argument really has.
  const std::uint32_t room = std::min(n, call.Size(1));
  // At least four bytes are allocated, so the pointer handed to the compiler is valid even when
  // room is 0; the compiler is still told the true room.
  std::vector<std::uint8_t> code(std::max<std::uint32_t>(room, 4));
  if (room != 0) std::memcpy(code.data(), call.Bytes(1), room);
  const int result = MTCompile(call.TextPointer(0), code.data(), static_cast<int>(room), call.Int(3), &errorPosition);
  // The whole room goes back, not just the code, so bytes the compiler left alone return as they
  // came in.
  if (room != 0) std::memcpy(call.Bytes(1), code.data(), room);
  // A negative stated length reads as huge and is cut to n here. This also holds after a failed
  // compile, where the buffer still states a length.
  const std::uint32_t length = std::min(n, StatedLength(code.data(), room));
  // Remembering the exact bytes is what lets calls 803 and 811 accept them later; a failed compile
  // leaves nothing to run.
  if (result == 0) RememberCompiledCode({code.data(), std::min(length, room)});
  call.SetPassInt(4, errorPosition);
  call.SetSize(1, length);
  call.SetResult32(result);
}

// Only code this server compiled runs; any other bytes give a cleared result.
bool KnownCode(RemoteCallContext& call, std::span<const std::uint8_t> code) {
  // The comparison is on the bytes, so a code with one changed bit is as foreign as one from
  // elsewhere.
  if (IsCompiledCode(code)) return true;
  RefuseCall(call, kForeignCode);
  return false;
}

void Execute(RemoteCallContext& call) {
  MathValue result = ClearedMathValue();
  const std::uint32_t length = StatedLength(call.Bytes(0), call.Size(0));
  // The length test must come first: it keeps the span inside argument 0. When either test fails
  // the cleared result is sent as the reply's record.
  if (length <= call.Size(0) && KnownCode(call, {call.Bytes(0), length}))
    MTExecute2(call.Bytes(0), result, call.Int(2), call.Int(3), call.Writer(4), nullptr);
  CByteBuffer record;
  AppendRecord(record, result);
  SetBufferBlock(call, 1, record);
}

void IsKeyword(RemoteCallContext& call) { call.SetResult32(MTIsKeyword(call.TextPointer(0))); }

void IsOperatorName(RemoteCallContext& call) {
  // Starting from the client's number means that a lookup which leaves it alone sends it back
  // unchanged.
  std::int32_t code = call.PassInt(1);
  const int result = MTIsOperatorName(call.TextPointer(0), &code);
  call.SetPassInt(1, code);
  call.SetResult32(result);
}

void IsFunctionName(RemoteCallContext& call) {
  std::int32_t index = call.PassInt(1);
  const int result = MTIsFunctionName(call.TextPointer(0), &index);
  call.SetPassInt(1, index);
  call.SetResult32(result);
}

void ExecuteFunction(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(1);
  // Sized once before the loop, because list keeps pointers into this vector and a reallocation
  // would leave them dangling.
  std::vector<MathValue> values(count);
  std::vector<const MathValue*> list(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = DecodeResultImage(call.Bytes(1) + i * kResultImageSize);
    list[i] = &values[i];
  }
  // The result argument is read as well as written, so the function starts from the client's image
  // and not from a cleared value.
  MathValue result = DecodeResultImage(call.Bytes(3));
  MTExecuteVantorFunction(call.Int(0), list.data(), static_cast<int>(count), result, call.Writer(4), call.Int(5),
                          call.Int(6), nullptr);
  EncodeResultImage(result, call.Bytes(3));
}

// Lines ended by a line feed; a line over 2048 characters is not run.
void ExecuteLines(RemoteCallContext& call) {
  const std::u16string_view text = call.Text(0);
  CByteBuffer block;
  std::vector<std::uint8_t> code(kCodeSize);
  std::size_t start = 0;
  // The loop looks for line feeds, so text after the last one is dropped: "1+1\n5+5" runs 1+1
  // alone.
  for (std::size_t end = text.find(u'\n'); end != std::u16string_view::npos; end = text.find(u'\n', start)) {
    // A copy is needed because the compiler takes a terminated string and the view's line ends at
    // a line feed.
    const std::u16string line(text.substr(start, end - start));
    start = end + 1;
    // A fresh result per line means that a line which is too long or does not compile still adds a
    // cleared record, and record k stays the answer to line k.
    MathValue result = ClearedMathValue();
    if (line.size() > kMaxLineChars) {
      RefuseCall(call, FormatWide(u"a line of %d characters passes %d", static_cast<int>(line.size()),
                              static_cast<int>(kMaxLineChars)));
    } else {
      std::int32_t errorPosition = 1;
      // The code runs at once and does not leave the server, so it is not remembered as Compile
      // and CompileBlock do.
      if (MTCompile(line.c_str(), code.data(), kCodeSize, 1, &errorPosition) == 0)
        MTExecute2(code.data(), result, -1, -1, call.Writer(3), nullptr);
    }
    AppendRecord(block, result);
  }
  SetBufferBlock(call, 2, block);
}

void CompileBlock(RemoteCallContext& call) {
  const std::optional<std::vector<std::u16string>> texts = ReadBlockTexts(call, 0, 1);
  if (!texts) return;
  const auto count = static_cast<std::uint32_t>(texts->size());
  CByteBuffer codes;
  CByteBuffer tags;
  codes.WriteInt32(count);
  tags.WriteInt32(count);
  std::vector<std::uint8_t> code(kCodeSize);
  std::vector<TagAddressKey> keys(kMaxListedTags);
  for (std::size_t i = 0; i < texts->size(); ++i) {
    std::int32_t errorPosition = 1;
    const int result = MTCompile((*texts)[i].c_str(), code.data(), kCodeSize, 1, &errorPosition);
    call.SetPassInt(3, result, i);
    if (result != 0) {
      // A failed expression still takes its place in both blocks, with a zero length and a zero
      // tag count, so later entries keep their positions.
      codes.WriteInt32(0);
      tags.WriteInt32(0);
      continue;
    }
    const std::uint32_t length = std::min(StatedLength(code.data(), kCodeSize), kCodeSize);
    // Exactly the bytes written to the reply are remembered; with another length RunBlock would
    // not recognise the entry when it comes back.
    RememberCompiledCode({code.data(), length});
    codes.WriteInt32(length);
    codes.Write(code.data(), length);
    int found = 0;
    const int listed = MTListVars(code.data(), keys.data(), kMaxListedTags, &found);
    // A failed listing counts as no tags, and the clamp keeps k inside keys whatever number was
    // reported.
    const auto k = static_cast<std::uint32_t>(listed != 0 ? std::clamp(found, 0, kMaxListedTags) : 0);
    tags.WriteInt32(k);
    for (std::uint32_t j = 0; j < k; ++j) WriteTagAddressKey(tags, keys[j]);
  }
  SetBufferBlock(call, 2, codes);
  SetBufferBlock(call, 4, tags);
}

// Codes run where they arrived, once they are known to be this server's: the block is not
// copied, and a result is cleared only in the fields the run leaves alone. The whole block is
// read before anything runs, so that one lock checks all of its codes.
void RunBlock(RemoteCallContext& call) {
  const std::uint8_t* at = call.Bytes(0);
  std::size_t left = call.Size(0);
  // A block whose own count differs from argument 1 ends the call before any output is set.
  if (left < 4 || static_cast<std::int32_t>(LoadU32(at)) != call.Int(1)) return;
  const std::uint32_t count = LoadU32(at);
  at += 4;
  left -= 4;
  std::vector<CompiledCodeQuery> codes;
  // Each entry needs at least its four length bytes, so left / 4 bounds the reservation when the
  // block states a huge count.
  codes.reserve(std::min<std::size_t>(count, left / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (left < 4) return;
    const std::uint32_t length = LoadU32(at);
    at += 4;
    left -= 4;
    // One bad entry ends the whole call with nothing run, even if the entries before it were good.
    if (length > kCodeSize || length > left) return;
    // The query points into argument 0, which therefore has to stay untouched until the last code
    // has run.
    codes.push_back({{at, length}});
    at += length;
    left -= length;
  }
  FindCompiledCodes(codes);
  CByteBuffer records;
  // Enough for numbers, 34 bytes each; text results are longer and make the buffer grow.
  records.Reserve(codes.size() * kNumberRecordBytes);
  MathValue result = ClearedMathValue();
  const std::int32_t writer = call.OwnWriter();
  for (const CompiledCodeQuery& query : codes) {
    // The same result object serves all entries, so these resets keep one entry's value out of the
    // next entry's record.
    result.type = 0;
    result.value.real = 0;
    result.quality = 0;
    result.status = 0;
    result.tag = {};
    // An empty entry, which CompileBlock writes for an expression that failed, is neither run nor
    // reported as foreign; it yields a cleared record.
    if (query.compiled) MTExecute(query.code.data(), result, -1, -1, writer, nullptr);
    else if (!query.code.empty()) RefuseCall(call, kForeignCode);
    AppendRecord(records, result);
  }
  SetBufferBlock(call, 2, records);
}

}  // namespace

const std::vector<RemoteCallRow>& ExpressionFamilyRows() {
  // Four-byte elements counted by argument 1: the flags of 800 and 809 and the compile results of
  // 810.
  const RemoteArgSpec flags = PassArray(4, 1);
  constexpr auto R = RemoteAccess::Read;
  constexpr auto W = RemoteAccess::Write;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<RemoteCallRow> rows = {
      {800, R, {kInt, kInt, kBlockOut, kInt, kBlockOut, kInt, flags, kPassInt}, FunctionList},
      {801, R, {}, FunctionCount},
      {802, W, {kText, Pass(0), kInt, kInt, kPassInt, kUnused, TextOut(kErrorTextChars)}, Compile},
      {803, W, {Pass(2), kBlockOut, kInt, kInt, kInt, kUnused}, Execute, true},
      {804, R, {kText}, IsKeyword},
      {805, R, {kText, kPassInt}, IsOperatorName},
      {806, R, {kText, kPassInt}, IsFunctionName},
      {807, W, {kInt, PassArray(kResultImageSize, 2), kInt, Pass(kResultImageSize), kInt, kInt, kInt, kUnused},
       ExecuteFunction, true},
      {808, W, {kText, kUnused, kBlockOut, kInt}, ExecuteLines, true},
      {809, R, {kInt, kInt, kBlockOut, kInt, kBlockOut, kInt, flags, kPassInt, kInt}, EnabledFunctionList},
      {810, W, {kPassInt, kInt, kBlockOut, flags, kBlockOut}, CompileBlock},
      {811, W, {kPassInt, kInt, kBlockOut}, RunBlock, true},
  };
  return rows;
}

}  // namespace zorvik
