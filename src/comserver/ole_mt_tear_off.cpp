/*
 * Adapts calls of a COM client to the free functions of the same names in namespace zorvik. A call
 * checks pointers and limits, turns client records and tab lists into core types, runs the core
 * function and hands texts back in task memory that the client frees. Compiling and running depend
 * on each other: a successful compile records its block through RememberOwnCode, and Run executes
 * a block only if IsOwnCode recognises it. The HRESULT tells of bad arguments or lack of memory,
 * while the core's own answer travels in the out result.
 */
#include "comserver/ole_mt_tear_off.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "platform/com/task_memory.h"
#include "platform/expr/expression_catalog.h"
#include "platform/expr/expression_engine.h"
#include "remote/remote_compiled_code.h"
#include "util/diagnostic_log.h"

namespace zorvik {
namespace {

using std::int32_t;

// Room of the error text of MTCompile, and of the text that Reserved16 hands out.
constexpr std::size_t kCompileTextChars = 1024;
// Also goes to the core MTCompile2 as its limit, so the block and the limit must stay the same
// number.
constexpr std::size_t kCompile2TextChars = 4096;
constexpr std::size_t kValueTextChars = 1026;
constexpr std::size_t kMnemonicChars = 1025;

// The block a client hands back to run, when this process compiled it.
bool IsOwnCode(OleCode code) {
  // Null is tested first and ends at the log line like other foreign bytes, so Run needs no null
  // check of its own.
  if (code != nullptr) {
    const int length = CompiledLength(code);
    // The minimum is checked before the cast to size_t, where a negative length would turn into a
    // huge span.
    if (length >= kEmptyCodeSize && IsCompiledCode({code, static_cast<std::size_t>(length)})) return true;
  }
  LogLine(LogLevel::Error, u"OLE server: an expression that this process did not compile is not run");
  return false;
}

// Records the compiled block and not the whole buffer: a short expression in a 512-byte buffer is
// recorded with its CompiledLength, the same span that IsOwnCode builds later. The test against
// size keeps that span inside the client's buffer.
void RememberOwnCode(const std::uint8_t* code, int32_t size) {
  const int length = CompiledLength(code);
  if (length >= kEmptyCodeSize && length <= size) RememberCompiledCode({code, static_cast<std::size_t>(length)});
}

// Allocates even for an empty text, so the client gets a one-character block to free. The extra
// character is the terminator, which c_str() guarantees and the copy takes along.
HRESULT CopyText(char16_t** out, const std::u16string& text) {
  if (const HRESULT made = EmptyTaskText(out, text.size() + 1); Failed(made)) return made;
  std::copy_n(text.c_str(), text.size() + 1, *out);
  return kSOk;
}

// Parameters without a name are there to keep the slot's signature and are ignored. The core
// functions need the zorvik:: prefix throughout, because inside the class the plain name finds the
// member itself.
class COleMTTearOff final : public CoreApiTearOff<IOleMT> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Names of the language -------------------------------------------------------------------
  HRESULT MTIsKeyword(OleText text, OleResult result) override {
    return OleCall(result, [text] { return zorvik::MTIsKeyword(text); });
  }
  HRESULT MTIsOperatorName(OleText text, int32_t* code, OleResult result) override {
    return OleCall(result, [=] { return zorvik::MTIsOperatorName(text, code); });
  }
  HRESULT MTIsFunctionName(OleText text, int32_t* index, OleResult result) override {
    return OleCall(result, [=] { return zorvik::MTIsFunctionName(text, index); });
  }
  HRESULT MTIsFunctionEnabledForCE(OleText name, OleResult result) override {
    return OleCall(result, [name] { return zorvik::MTIsFunctionEnabledForCE(name); });
  }
  HRESULT MTIsODBCFunction(OleText name, OleResult result) override {
    return OleCall(result, [name] { return zorvik::MTIsODBCFunction(name); });
  }
  HRESULT MTIsFunctionEnabledHere(OleText name, int32_t context, OleResult result) override {
    return OleCall(result, [=] { return zorvik::MTIsFunctionEnabledHere(name, context); });
  }

  // --- Compiling -------------------------------------------------------------------------------
  HRESULT MTCompile(OleText text, std::uint8_t* code, int32_t size, int32_t flags, int32_t* errorPosition, int32_t,
                    OleTextOut errorText, OleResult result) override {
    // A null buffer passes when size is 0 or less, as the core then gets a size of 0.
    if (result == nullptr || (code == nullptr && size > 0)) return kEPointer;
    // The block is made before compiling, so lack of memory ends the call with no code written. It
    // stays empty even for a faulty expression, because the core call below is not given it.
    if (const HRESULT made = EmptyTaskText(errorText, kCompileTextChars); Failed(made)) return made;
    *result = zorvik::MTCompile(text, code, std::max(size, 0), flags, errorPosition);
    // Result 0 means compiled. Without this step MTExecute would refuse the block that the client
    // has just been given.
    if (*result == 0) RememberOwnCode(code, size);
    // A syntax error is no failed call: "1 +" gives kSOk with *result 1.
    return kSOk;
  }
  HRESULT MTCompile2(OleText text, std::uint8_t* code, int32_t size, int32_t flags, int32_t* errorPosition, int32_t,
                     int32_t, OleTextOut errorText, OleText arguments, int32_t count, int32_t, int32_t, int32_t, int32_t,
                     OleResult result) override {
    if (result == nullptr || (code == nullptr && size > 0)) return kEPointer;
    // Tested ahead of the allocation, so a refused call leaves nothing to free. A negative count
    // gets past here and becomes 0 places.
    if (count > kMaxOleFunctionArguments) return kEInvalidArg;
    if (const HRESULT made = EmptyTaskText(errorText, kCompile2TextChars); Failed(made)) return made;
    const std::size_t places = static_cast<std::size_t>(std::max(count, 0));
    // Places the list leaves open get empty texts, never a dangling pointer.
    const std::vector<std::u16string_view> listed = TabClosedEntries(OleInputText(arguments), places);
    // The views are not zero-terminated, but the core takes plain character pointers, so the
    // entries are copied into strings.
    std::vector<std::u16string> entries(listed.begin(), listed.end());
    // Must come before the pointers are taken, since a resize can move the strings. For "a\tb\t"
    // with count 5 the places end up as a, b and three empty texts.
    entries.resize(places);
    std::vector<const char16_t*> texts;
    for (const std::u16string& entry : entries) texts.push_back(entry.c_str());
    *result = zorvik::MTCompile2(text, code, std::max(size, 0), flags, errorPosition, *errorText,
                                 static_cast<int>(kCompile2TextChars), texts.data(), static_cast<int>(places));
    if (*result == 0) RememberOwnCode(code, size);
    return kSOk;
  }

  // --- Values ----------------------------------------------------------------------------------
  HRESULT MTGetInteger(const OleMathValue* value, OleResult result) override {
    if (value == nullptr) return kEPointer;
    return OleCall(result, [value] { return zorvik::MTGetInteger(CoreValue(*value)); });
  }
  HRESULT MTGetReal(const OleMathValue* value, double* result) override {
    if (value == nullptr) return kEPointer;
    return Put(result, zorvik::MTGetReal(CoreValue(*value)));
  }
  HRESULT MTGetString(OleTextOut text, const OleMathValue* value) override {
    if (value == nullptr) return kEPointer;
    // One constant sizes the block and limits the core's writing, so the two cannot drift apart.
    if (const HRESULT made = EmptyTaskText(text, kValueTextChars); Failed(made)) return made;
    zorvik::MTGetString(*text, CoreValue(*value), static_cast<int>(kValueTextChars));
    return kSOk;
  }

  // --- Running ---------------------------------------------------------------------------------
  HRESULT MTExecute(OleCode code, int32_t, OleMathValue* value, int32_t taskId) override {
    // Shares Run with MTExecuteArgs, passing -1 for group and row and no context.
    return Run(code, value, -1, -1, taskId, nullptr);
  }
  HRESULT MTExecuteArgs(OleCode code, int32_t, OleMathValue* value, int32_t group, int32_t row, int32_t taskId,
                        OleText context) override {
    return Run(code, value, group, row, taskId, context);
  }
  HRESULT MTExecuteVantorFunction(int32_t function, const OleMathValue* arguments, int32_t count, OleMathValue* result,
                                  int32_t taskId, int32_t reserved1, int32_t reserved2, int32_t) override {
    const int32_t n = std::max(count, 0);
    // Uses the clamped count, so null arguments with a count of -1 are a valid call without
    // arguments.
    if (result == nullptr || (arguments == nullptr && n > 0)) return kEPointer;
    if (n > kMaxOleFunctionArguments) return kEInvalidArg;
    // Sized once, before the loop, because list keeps pointers to the elements. Growing the vector
    // inside the loop would move them and leave those pointers dangling.
    std::vector<MathValue> values(static_cast<std::size_t>(n));
    std::vector<const MathValue*> list;
    for (int32_t i = 0; i < n; ++i) {
      MathValueFromOle(values[static_cast<std::size_t>(i)], arguments[i]);
      list.push_back(&values[static_cast<std::size_t>(i)]);
    }
    MathValue core;
    zorvik::MTExecuteVantorFunction(function, list.data(), n, core, taskId, reserved1, reserved2, nullptr);
    MathValueToOle(*result, core);
    return kSOk;
  }

  // --- Functions -------------------------------------------------------------------------------
  HRESULT MTGetFunctionCount(OleResult count) override {
    return OleCall(count, [] { return zorvik::MTGetFunctionCount(); });
  }
  HRESULT MTGetFunction(int32_t index, OleTextOut name, int32_t nameSize, OleTextOut description,
                        int32_t descriptionSize, OleResult result) override {
    if (name == nullptr || description == nullptr || result == nullptr) return kEPointer;
    if (nameSize > kMaxOleFunctionText || descriptionSize > kMaxOleFunctionText) return kEInvalidArg;
    // A negative size becomes 0 and still yields a one-character block. A size of 2 yields a block
    // of 3 characters, while the core is told 2.
    const int32_t nameRoom = std::max(nameSize, 0);
    const int32_t descriptionRoom = std::max(descriptionSize, 0);
    if (const HRESULT made = EmptyTaskText(name, static_cast<std::size_t>(nameRoom) + 1); Failed(made)) return made;
    if (const HRESULT made = EmptyTaskText(description, static_cast<std::size_t>(descriptionRoom) + 1); Failed(made)) {
      // The client frees nothing after a failed call, so the first block is given back here and
      // its pointer cleared.
      CoTaskMemFree(*name);
      *name = nullptr;
      return made;
    }
    *result = zorvik::MTGetFunction(index, *name, nameRoom, *description, descriptionRoom);
    return kSOk;
  }
  HRESULT MTGetFunctionList(int32_t first, int32_t count, OleTextOut names, int32_t nameSize, OleTextOut descriptions,
                            int32_t descriptionSize, int32_t* flags, OleResult found) override {
    // CheckList must pass before the listing is built, as it bounds the count and both text sizes.
    if (const HRESULT checked = CheckList(count, names, nameSize, descriptions, descriptionSize, flags, found);
        checked != kSOk)
      return checked;
    return HandOut(ListFunctions(first, static_cast<std::size_t>(std::max(count, 0)), nameSize, descriptionSize), names,
                   descriptions, flags, found);
  }
  HRESULT MTGetEnabledFunctionList(int32_t first, int32_t wanted, OleTextOut names, int32_t nameSize,
                                   OleTextOut descriptions, int32_t descriptionSize, int32_t* flags, OleResult found,
                                   int32_t context) override {
    // Here the limit applies to the wanted number of enabled functions, not to a range of indexes.
    if (const HRESULT checked = CheckList(wanted, names, nameSize, descriptions, descriptionSize, flags, found);
        checked != kSOk)
      return checked;
    return HandOut(ListEnabledFunctions(first, static_cast<std::size_t>(std::max(wanted, 0)), nameSize,
                                        descriptionSize, context),
                   names, descriptions, flags, found);
  }

  // --- What an expression uses -----------------------------------------------------------------
  HRESULT MTListMneumonicsExt(OleCode code, int32_t, int32_t* count, OleTextOut list, int32_t maximum, int32_t,
                              OleResult result) override {
    if (count == nullptr || list == nullptr || result == nullptr) return kEPointer;
    // Bounds the allocations below: a maximum of 0x7fffffff shrinks to kMaxCodeSize, and -5
    // becomes 0.
    const int32_t room = std::clamp<int32_t>(maximum, 0, kMaxCodeSize);
    std::vector<std::u16string> buffers(static_cast<std::size_t>(room), std::u16string(kMnemonicChars, u'\0'));
    std::vector<char16_t*> texts;
    for (std::u16string& buffer : buffers) texts.push_back(buffer.data());
    *result = zorvik::MTListMneumonicsExt(code, count, texts.data(), room);
    std::u16string joined;
    // The count is clamped again so that the loop stays within texts whatever number comes back.
    // Appending through the pointer stops at the first zero character, so the unused rest of a
    // buffer is not copied.
    if (*result != 0)
      for (int32_t i = 0; i < std::clamp(*count, 0, room); ++i) (joined += texts[static_cast<std::size_t>(i)]) += u'\t';
    return CopyText(list, joined);
  }
  HRESULT MTListVarsExt(OleCode code, int32_t, int32_t* count, OleTagRef** refs, int32_t maximum, int32_t,
                        OleResult result) override {
    if (count == nullptr || refs == nullptr || result == nullptr) return kEPointer;
    const int32_t room = std::clamp<int32_t>(maximum, 0, kMaxCodeSize);
    std::vector<TagAddressKey> keys(static_cast<std::size_t>(room));
    *result = zorvik::MTListVarsExt(code, count, keys.data(), room);
    // Sizes the array by what was found, not by room: with room 10 and 2 tags found, 3 entries are
    // allocated.
    const int32_t n = std::clamp(*count, 0, room);
    *refs = NewTaskRecord<OleTagRef>((static_cast<std::size_t>(n) + 1) * sizeof(OleTagRef));
    if (*refs == nullptr) return kEOutOfMemory;
    // Entry 0 is left to NewTaskRecord, and the loop constructs entries 1 to n, n being the
    // closing one. With n = 0 the loop does nothing and entry 0 is the closing one.
    for (int32_t i = 1; i <= n; ++i) new (&(*refs)[i]) OleTagRef();
    // On result 0 the entries keep their cleared state, since the keys are then not copied.
    if (*result != 0)
      for (int32_t i = 0; i < n; ++i) UnpackTagRef((*refs)[i], keys[static_cast<std::size_t>(i)]);
    return kSOk;
  }

  // --- Slots without an export -----------------------------------------------------------------
  HRESULT Reserved16(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, OleTextOut text, OleText, int32_t,
                     OleResult result) override {
    // Checked before the allocation, so the error path has no text block to give back.
    if (result == nullptr) return kEPointer;
    if (const HRESULT made = EmptyTaskText(text, kCompileTextChars); Failed(made)) return made;
    *result = 0;
    return kSOk;
  }
  HRESULT Reserved17(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved18(int32_t, OleTextOut text, int32_t size, int32_t, OleResult value) override {
    return EmptyTextAndZero(text, size, value);
  }
  HRESULT Reserved19(int32_t, OleResult value) override { return Put(value, -1); }
  HRESULT Reserved20(int32_t, OleTextOut text, int32_t size, OleResult value) override {
    return EmptyTextAndZero(text, size, value);
  }

 private:
  static MathValue CoreValue(const OleMathValue& value) {
    MathValue core;
    MathValueFromOle(core, value);
    return core;
  }

  // Returns kSOk for a refused block too, so the client learns of it from the cleared record. The
  // converted value is written back on both paths.
  static HRESULT Run(OleCode code, OleMathValue* value, int32_t group, int32_t row, int32_t taskId, OleText context) {
    if (value == nullptr) return kEPointer;
    MathValue core;
    core.quality = static_cast<std::uint32_t>(value->Quality);
    core.status = static_cast<std::uint32_t>(value->Status);
    core.stateQuality = value->StateQuality;
    if (IsOwnCode(code))
      zorvik::MTExecute(code, core, group, row, taskId, context);
    else
      core = ClearedMathValue();
    MathValueToOle(*value, core);
    return kSOk;
  }

  // Missing pointers are reported ahead of excessive sizes. Flags may be null when count is 0 or
  // less, because no flag is written then.
  static HRESULT CheckList(int32_t count, OleTextOut names, int32_t nameSize, OleTextOut descriptions,
                           int32_t descriptionSize, const int32_t* flags, OleResult found) {
    if (names == nullptr || descriptions == nullptr || found == nullptr || (flags == nullptr && count > 0))
      return kEPointer;
    if (count > kMaxOleListEntries || nameSize > kMaxOleFunctionText || descriptionSize > kMaxOleFunctionText)
      return kEInvalidArg;
    return kSOk;
  }

  // Flags and found are written after both texts exist, so a failure for lack of memory leaves
  // them untouched.
  static HRESULT HandOut(const FunctionListing& listing, OleTextOut names, OleTextOut descriptions, int32_t* flags,
                         OleResult found) {
    if (const HRESULT made = CopyText(names, listing.names); Failed(made)) return made;
    if (const HRESULT made = CopyText(descriptions, listing.descriptions); Failed(made)) {
      CoTaskMemFree(*names);
      *names = nullptr;
      return made;
    }
    // Copies as many flags as the listing holds, which leaves the rest of a longer client array as
    // it was. An empty listing writes nothing, which is what makes null flags acceptable for a
    // count of 0.
    std::copy(listing.flags.begin(), listing.flags.end(), flags);
    *found = listing.found;
    return kSOk;
  }

  // Serves slots 18 and 20. The block has size + 1 characters, so a size of -3 gives room for the
  // terminator alone.
  static HRESULT EmptyTextAndZero(OleTextOut text, int32_t size, OleResult value) {
    if (value == nullptr) return kEPointer;
    if (const HRESULT made = EmptyTaskText(text, static_cast<std::size_t>(std::max(size, 0)) + 1); Failed(made))
      return made;
    *value = 0;
    return kSOk;
  }
};

}  // namespace

// The way in from outside, as the class itself is local to this file's unnamed namespace.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleMTTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleMTTearOff>(owner);
}

}  // namespace zorvik
