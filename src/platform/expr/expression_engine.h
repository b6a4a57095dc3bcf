// The core library's expression engine: compiles the project's expressions (math rows,
// driver and scheduler conditions, report fields, delete scripts ...) into compact blocks,
// runs them, and expands "{expression}" fields inside texts. The language is described in the
// README, section "The expression language".
//
// Contract:
// - A compiled block holds no pointer: its first 16-bit word is its own length in bytes and
//   the block may be copied, stored in a file and read back by that length, then run the
//   same. Tag references are kept as TagAddressKey, so a block stays valid while the tags
//   database it was compiled against is loaded.
// - The empty expression (also blanks only) compiles to the 4-byte empty form: length 4,
//   then a zero word. A failed compilation leaves the empty form in the buffer (when it has
//   4 bytes), so a caller that copies the buffer regardless keeps a valid block.
// - Running never crashes on any bytes: a damaged block, a run-time error (division by zero,
//   an unknown tag, a wrong argument) ends the run with the "no value" result (type -1,
//   quality 0, the error's code in `status`) and one log line.
// - Every function is thread-safe; running a block needs no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/math_value.h"
#include "util/file_time.h"
#include "util/wide_string_holder.h"

namespace zorvik {

// --- Compiling --------------------------------------------------------------------------------
inline constexpr int kEmptyCodeSize = 4;
inline constexpr int kMaxCodeSize = 0xFFFF;

struct CompileError {
  int position = 0;  // 1-based character position in the text; 0 when the text as a whole
  std::u16string message;
};

struct CompileResult {
  std::vector<std::uint8_t> code;  // the block, empty when there is an error
  std::optional<CompileError> error;
};

CompileResult CompileExpression(std::u16string_view text);

// Compiles `text` into `buffer` of `size` bytes. 0 when it compiled; 1 when it did not, with
// the error logged and the empty form left in the buffer. `flags` is accepted for the
// callers' form (no flag changes the compilation). `errorPosition`, when given, receives 0 on
// success, else the error's 1-based position (-1 for an error of the whole text).
int MTCompile(const char16_t* text, void* buffer, int size, int flags = 0, int* errorPosition = nullptr);

// MTCompile that logs nothing, for a caller that says itself where the text stands: the
// error's message (empty on success) goes to `message`.
int MTCompileUnlogged(const char16_t* text, void* buffer, int size, std::u16string& message);

// MTCompile for the callers that hand argument texts along: the language has no parameters,
// so `arguments` are accepted for the callers' form. The error's message (empty on success)
// goes to `errorText` of `errorTextSize` characters, terminator included.
int MTCompile2(const char16_t* text, void* buffer, int size, int flags, int* errorPosition, char16_t* errorText,
               int errorTextSize, const char16_t* const* arguments, int count);

// The length word of a block (0 for null).
int CompiledLength(const void* code);

// --- Results ----------------------------------------------------------------------------------
inline constexpr int kMathTextSize = 1024;   // the text buffer MTGetString fills by default

// Why a run ended without a value (MathValue::status).
enum class ExprStatus : std::uint32_t {
  Ok = 0,
  InvalidCode = 1,
  DivisionByZero = 2,
  UnknownTag = 3,
  UnknownFunction = 4,
  WrongArgumentCount = 5,
  FunctionError = 6,
  TooDeep = 7,
  // Run for a network client whose command does not evaluate its expressions (client_scope.h).
  Refused = 8,
};

// MathValue, the result record of a run, is in platform/corelib/math_value.h.

// Runs a compiled block. `group` and `row` (negative: none) and `context` only name the
// expression in log lines; `taskId` is the writer of the tags the expression writes.
// Nonzero when the run gave a value. The empty form gives the integer 0.
int MTExecute(const void* code, MathValue& result, int group = -1, int row = -1, int taskId = -1,
              const char16_t* context = nullptr);
// The same run, for the callers that know it by this name.
int MTExecute2(const void* code, MathValue& result, int group = -1, int row = -1, int taskId = -1,
               const char16_t* context = nullptr);

// The value converted: a real is cut toward zero; a text is read as a number; no value is 0.
std::int32_t MTGetInteger(const MathValue& value);
double MTGetReal(const MathValue& value);
// The value as text into `text` of `size` characters (terminator included); the number of
// characters written. Integers "%d", reals "%.15g", no value the empty text.
int MTGetString(char16_t* text, const MathValue& value, int size = kMathTextSize);

// The distinct tag elements a block reads (a reference by a computed index lists the tags of
// its index; an indirect one the tag holding the name). Up to `maximum` go to `keys`, the
// number found to `count`. Nonzero on success (0 for a damaged block).
int MTListVars(const void* code, TagAddressKey* keys, int maximum, int* count);

// MTListVars in the form of the automation clients: (code, in/out count, keys, maximum).
int MTListVarsExt(const void* code, int* count, TagAddressKey* keys, int maximum);
// The mnemonics a block uses: the language has none, so a valid block lists 0 (result 1) and a
// damaged one fails (0); `count` is set to 0 and `texts` are left alone.
int MTListMneumonicsExt(const void* code, int* count, char16_t* const* texts, int maximum);

// --- Texts with fields ------------------------------------------------------------------------
// One piece of a text with fields: a literal run, or a field's expression without its braces.
struct TextPiece {
  bool field = false;
  std::u16string_view text;
};
// `text` cut as CVExecuteString cuts it: a field ends at the first "}" outside double quotes;
// "{}" is no field. Nullopt, with the reason in `error`, when a "{" has no "}".
std::optional<std::vector<TextPiece>> SplitTextFields(std::u16string_view text, std::u16string& error);
// Expands every "{expression}" field of `text` by its value into `result` of `size`
// characters (terminator included). A field ends at the first "}" outside double quotes; "{}"
// stays as it is. Nonzero on success; on any failure (a field that does not compile or run,
// an unclosed "{", a result that does not fit) the result is the empty text, 0 is returned
// and the reason is logged. `flag` is accepted for the callers' form.
int CVExecuteString(const char16_t* text, char16_t* result, int size, int flag = 1);
// CVExecuteString with the alarm task's arguments: the flag, writer task and reserved words
// are accepted for the callers' form. With `translateDelimited` nonzero the text outside the
// fields is first translated (CVTranslate), so a translation never reaches an expression.
int CVExecuteStringExt2(const char16_t* text, char16_t* result, int size, int flag, int reserved1, int reserved2,
                        int writerTask, int reserved3, int reserved4, int reserved5, int translateDelimited);
// CVExecuteString under the names other callers use; their further arguments are accepted for
// the callers' form.
int CVExecuteString2(const char16_t* text, char16_t* result, int size, int flag, int reserved);
int CVExecuteString3(const char16_t* text, char16_t* result, int size, int flag, int reserved1, int reserved2);
int CVExecuteStringExt(const char16_t* text, char16_t* result, int size, int flag, int writerTask);
// The distinct tag elements that the fields of `text` read, as MTListVars. Nonzero on
// success, also when there are none.
int CVGetVarsInString(const char16_t* text, TagAddressKey* keys, int maximum, int* count);

// CVExecuteString and CVGetVarsInString that log nothing, for a caller that says itself where
// the text stands: the reason of a failure (empty on success) goes to `error`.
int CVExecuteStringUnlogged(const char16_t* text, char16_t* result, int size, std::u16string& error);
int CVGetVarsInStringUnlogged(const char16_t* text, TagAddressKey* keys, int maximum, int* count,
                              std::u16string& error);

// CVExecuteString of a text a worksheet gave, whose fields that do not compile its task says
// with the worksheet's line when it reads the worksheet: only a failure of fields that compile
// (a value they cannot take, a result that does not fit) is logged here.
int ExpandSheetText(const char16_t* text, char16_t* result, int size);

// CVGetVarsInString; `reserved` is accepted for the callers' form.
int CVGetVarsInStringExt(const char16_t* text, TagAddressKey* keys, int maximum, int* count, int reserved);

// --- Number-or-tag settings -------------------------------------------------------------------
// A setting cell that holds a number or names a tag.
struct TagConstant {
  static constexpr std::int32_t kNumber = 1;
  static constexpr std::int32_t kTag = 3;

  std::int32_t kind = kNumber;
  double number = 0;
  TagAddressKey tag;
  CWideStringHolder<64> text;

  bool IsTag() const { return kind == kTag; }
};

// A mnemonic's value as the library resolves it: like a TagConstant, with a 16-bit kind.
struct MnemonicValue {
  std::int16_t kind = TagConstant::kNumber;
  TagAddressKey tag;
  double number = 0;
  CWideStringHolder<64> text;
};

// Fills `value` from a text: blank or a number (wcstod, the whole text) gives a number; a
// text that begins with a letter or '_' names a tag. 0, with a log line naming `context`, for
// a tag that does not exist or a text that is neither (the value is then the number 0).
int CVGetVarCte(TagConstant& value, std::u16string_view text, std::u16string_view context = {});
// A mnemonic read as CVGetVarCte reads a setting.
int CVGetMneumonicValue(MnemonicValue& value, std::u16string_view text, std::u16string_view context = {});
// None: the screens and their mnemonic lists live in the viewer.
int CVHasScreenListOfMneumonics(int screen);
// The current number: the constant, or the tag's present value. 0 when the tag cannot be read
// (the number is then 0).
int CVGetCteVC(const TagConstant& value, double& number);

// --- Date and time texts ----------------------------------------------------------------------
// Formats of the date and time texts: 0 the time of day "hh:mm:ss", 1 the date "MM/DD/YYYY",
// 2 both "MM/DD/YYYY hh:mm:ss". The FILETIME is a local time.
std::u16string LocalFileTimeText(FileTime local, int format);
// Writes the text into `text` of `size` characters; its length, 0 when it does not fit or
// the time or format is invalid.
int CVGetStrFromLocalFileTime(FileTime local, char16_t* text, int size, int format);
// The date and the time of day of `time` (format 2) into `text` of `size` characters; its
// length as CVGetStrFromLocalFileTime gives it.
int CVGetStrFromTime(FileTime time, char16_t* text, int size);
// Reads a text of any of the three formats (the time of day alone means today) into a local
// FILETIME. Nonzero on success. `format` is accepted for the callers' form.
int CVGetLocalFileTimeFromStr(std::u16string_view text, FileTime& local, int format = 2);

// --- Hooks ------------------------------------------------------------------------------------
// Evaluates the index text of a tag name ("Tank[Line + 1]") for the tags database:
// install it with CoreLibrary::SetIndexEvaluator. An index whose tag names lead to further
// computed indexes more than kMaxIndexNesting deep is refused with a log line.
inline constexpr int kMaxIndexNesting = 8;
std::optional<int> EvaluateIndexExpression(std::u16string_view expression);

// The folder that stands for the device's system folder "\Windows\": [Paths] SystemFolder of
// the core settings, by default the folder "State" beside the project folder. Ends with '/';
// empty when neither is known.
std::u16string ExpressionSystemFolder();

}  // namespace zorvik
