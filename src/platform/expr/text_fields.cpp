// Texts with "{expression}" fields: their expansion and the tags they read.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/corelib/regional_settings.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_machine.h"
#include "platform/expr/text_fields.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string_view Source(const char16_t* text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

}  // namespace

// Cuts a text into literal and field pieces in their order. For "a{b}c" the brace at 1 closes at
// 3, which gives the literal "a", the field "b" and, from position 4, the literal "c". An empty
// text gives no pieces and is no error.
std::optional<std::vector<TextPiece>> SplitTextFields(std::u16string_view text, std::u16string& error) {
  std::vector<TextPiece> pieces;
  std::size_t literal = 0;
  std::size_t pos = 0;
  while ((pos = text.find(u'{', pos)) != std::u16string_view::npos) {
    std::size_t close = pos + 1;
    bool quoted = false;
    // A '}' between quotes belongs to the expression, so {"}"} is one field. A quote left open
    // hides every later '}' and ends in the error below.
    while (close < text.size() && (quoted || text[close] != u'}')) {
      if (text[close] == u'"') quoted = !quoted;
      ++close;
    }
    if (close == text.size()) {
      error = FormatWide(u"the field at position %u has no closing '}'", pos + 1);
      return std::nullopt;
    }
    if (close == pos + 1) {  // "{}" stays text
      // Only the search position moves, not the start of the literal, so "a{}b" comes out as one
      // piece.
      pos = close + 1;
      continue;
    }
    // Fields that touch each other, or a field at the start, get no empty literal in front.
    if (pos > literal) pieces.push_back({false, text.substr(literal, pos - literal)});
    pieces.push_back({true, text.substr(pos + 1, close - pos - 1)});
    literal = pos = close + 1;
  }
  if (literal < text.size()) pieces.push_back({false, text.substr(literal)});
  return pieces;
}

namespace {

// With `translateText` the text outside the fields is translated (CVTranslate) before the
// fields are expanded, so that translation never touches an expression.
bool ExpandPieces(std::u16string_view source, bool translateText, std::u16string& expanded, std::u16string& error) {
  const std::optional<std::vector<TextPiece>> pieces = SplitTextFields(source, error);
  if (!pieces) return false;
  for (const TextPiece& piece : *pieces) {
    if (!piece.field && translateText) {
      // The translation is written into a buffer of fixed size, so room is made beforehand: 10
      // characters get 104. A negative length adds nothing.
      std::u16string translated(piece.text.size() * 4 + 64, u'\0');
      const int length = CVTranslate(piece.text, translated.data(), static_cast<int>(translated.size()));
      expanded += std::u16string_view(translated.data(), static_cast<std::size_t>(std::max(length, 0)));
      continue;
    }
    if (!piece.field) {
      expanded += piece.text;
      continue;
    }
    const CompileResult compiled = CompileExpression(piece.text);
    if (compiled.error) {
      error = compiled.error->message;
      return false;
    }
    // Fields run in text order with task id -1. When a later field fails, the earlier ones have
    // already run, and any tags they wrote stay written.
    const expr::RunOutcome outcome = expr::RunCode(compiled.code.data(), -1);
    if (outcome.status != ExprStatus::Ok) {
      error = outcome.error;
      return false;
    }
    expanded += outcome.value.AsText();
  }
  return true;
}

// The failure of a text: to `unlogged` when given, else a warning.
void TextFailed(std::u16string_view source, const std::u16string& error, std::u16string* unlogged) {
  if (unlogged != nullptr)
    *unlogged = error;
  else
    LogLine(LogLevel::Warning, FormatWide(u"Expression text \"%s\": %s", source, error));
}

int ExpandFields(const char16_t* text, char16_t* result, int size, bool translateText,
                 std::u16string* unlogged = nullptr) {
  if (result == nullptr || size <= 0) return 0;
  // The buffer is emptied first, so a caller that ignores a failure finds an empty text and never
  // a partly expanded one.
  result[0] = u'\0';
  const std::u16string_view source = Source(text);
  std::u16string error;
  std::u16string expanded;
  // The size is tested only after a successful expansion, which keeps an earlier error from being
  // replaced. The terminator needs a place too: a size of 5 holds 4 characters, and a result of 5
  // is refused with a need of 6.
  if (ExpandPieces(source, translateText, expanded, error) && expanded.size() >= static_cast<std::size_t>(size))
    error = FormatWide(u"the result needs %u characters, the buffer holds %d", expanded.size() + 1, size);
  if (!error.empty()) {
    TextFailed(source, error, unlogged);
    return 0;
  }
  expanded.copy(result, expanded.size());
  result[expanded.size()] = u'\0';
  return 1;
}

}  // namespace

// Expands without a size limit and leaves logging to the caller. Text expanded before a failing
// field is dropped. `text` must not point into `result` or `error`, as both are cleared before it
// is read.
bool ExpandTextFields(std::u16string_view text, std::u16string& result, std::u16string& error) {
  result.clear();
  error.clear();
  if (ExpandPieces(text, false, result, error)) return true;
  result.clear();
  return false;
}

// The last argument has no effect; the variants below that forward here ignore their extra
// arguments as well.
int CVExecuteString(const char16_t* text, char16_t* result, int size, int) {
  return ExpandFields(text, result, size, false);
}

int CVExecuteStringExt2(const char16_t* text, char16_t* result, int size, int, int, int, int, int, int, int,
                        int translateDelimited) {
  // Of the trailing arguments only `translateDelimited` counts: nonzero translates the text
  // outside the fields.
  return ExpandFields(text, result, size, translateDelimited != 0);
}

int CVExecuteString2(const char16_t* text, char16_t* result, int size, int flag, int) {
  return CVExecuteString(text, result, size, flag);
}

int CVExecuteString3(const char16_t* text, char16_t* result, int size, int flag, int, int) {
  return CVExecuteString(text, result, size, flag);
}

int CVExecuteStringExt(const char16_t* text, char16_t* result, int size, int flag, int) {
  return CVExecuteString(text, result, size, flag);
}

int CVGetVarsInStringExt(const char16_t* text, TagAddressKey* keys, int maximum, int* count, int) {
  return CVGetVarsInString(text, keys, maximum, count);
}

// The reason goes to `error` instead of the log. A null buffer or a size below 1 returns 0 with
// `error` empty.
int CVExecuteStringUnlogged(const char16_t* text, char16_t* result, int size, std::u16string& error) {
  error.clear();
  return ExpandFields(text, result, size, false, &error);
}

namespace {

// Collects the tags by compiling each field without running it, so listing writes no tag. One bad
// field fails the whole text: the count stays 0, although `keys` may already hold tags of earlier
// fields.
int ListFieldTags(const char16_t* text, TagAddressKey* keys, int maximum, int* count, std::u16string* unlogged) {
  if (count != nullptr) *count = 0;
  // Without a key array there is no room for tags, but every field is still compiled, which turns
  // the call into a syntax check.
  if (keys == nullptr) maximum = 0;
  const std::u16string_view source = Source(text);
  std::u16string error;
  const std::optional<std::vector<TextPiece>> pieces = SplitTextFields(source, error);
  if (!pieces) {
    TextFailed(source, error, unlogged);
    return 0;
  }
  int found = 0;
  for (const TextPiece& piece : *pieces) {
    if (!piece.field) continue;
    const CompileResult compiled = CompileExpression(piece.text);
    if (compiled.error) {
      TextFailed(source, compiled.error->message, unlogged);
      return 0;
    }
    // Each tag reference takes more than 10 bytes of the block: room for all of them.
    std::vector<TagAddressKey> fieldKeys(compiled.code.size() / 10 + 1);
    int fieldCount = 0;
    // A block of 45 bytes, for example, gets 5 slots.
    MTListVars(compiled.code.data(), fieldKeys.data(), static_cast<int>(fieldKeys.size()), &fieldCount);
    // A tag used in several fields is listed once. Tags beyond `maximum` are left out silently,
    // and the call still returns 1.
    for (int i = 0; i < fieldCount && found < maximum; ++i)
      if (std::find(keys, keys + found, fieldKeys[i]) == keys + found) keys[found++] = fieldKeys[i];
  }
  if (count != nullptr) *count = found;
  return 1;
}

}  // namespace

int CVGetVarsInString(const char16_t* text, TagAddressKey* keys, int maximum, int* count) {
  return ListFieldTags(text, keys, maximum, count, nullptr);
}

// Expands a text but logs a failure only when all its fields compile, such as a failed run or a
// result too long for the buffer. A text with a syntax error returns 0 without a log line.
int ExpandSheetText(const char16_t* text, char16_t* result, int size) {
  std::u16string error;
  if (ExpandFields(text, result, size, false, &error) != 0) return 1;
  std::u16string compileError;
  // The second pass only compiles. Its own error is caught in `compileError` to keep it out of the
  // log, and the message logged is the one from the expansion.
  if (ListFieldTags(text, nullptr, 0, nullptr, &compileError) != 0) TextFailed(Source(text), error, nullptr);
  return 0;
}

int CVGetVarsInStringUnlogged(const char16_t* text, TagAddressKey* keys, int maximum, int* count,
                              std::u16string& error) {
  error.clear();
  return ListFieldTags(text, keys, maximum, count, &error);
}

}  // namespace zorvik
