/*
 * Turns one template line into an output line by replacing its {fields} with evaluated tag values.
 * ReportTextToRtf drives the work: in RTF mode it first swaps the document's own braces and
 * backslashes for placeholders, so that only escaped braces are left to mark fields, then expands
 * the fields and finally restores the syntax. Each field is split into expression and format,
 * evaluated by CVExecuteString and, when the width is fixed, padded or cut. A field that fails
 * does not stop the line; its text is put out instead.
 */
#include "logic/report_text.h"

#include <array>

#include "core/resource_strings.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/formatted_message.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kResultChars = 1025;
constexpr int kMessageChars = 1024;
constexpr std::uint32_t kReportString = 222;
constexpr std::uint32_t kInvalidCommandString = 104;

// The placeholder followed by `suffix` ('1', '2' or '3'); made once, as every RTF line uses them.
std::u16string_view Placeholder(char16_t suffix) {
  // Static storage keeps the returned views valid after the call.
  static const std::array<std::u16string, 3> kMarks = {std::u16string(kRtfPlaceholder) + u'1',
                                                      std::u16string(kRtfPlaceholder) + u'2',
                                                      std::u16string(kRtfPlaceholder) + u'3'};
  // The suffix must be '1', '2' or '3', standing for "{", "}" and "\"; another one would index
  // outside the array.
  return kMarks[suffix - u'1'];
}

// Replaces from left to right and does not search the inserted text again. `from` must not be
// empty: the position would never advance and the loop would not end.
void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  std::size_t hit = text.find(from);
  if (hit == std::u16string::npos) return;
  std::u16string out;
  out.reserve(text.size() + to.size());
  std::size_t pos = 0;
  for (; hit != std::u16string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view WithoutOuterBlanks(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::u16string_view WithoutSingleQuotes(std::u16string_view text) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == u'\'' && text.back() == u'\'') return text.substr(1, text.size() - 2);
  return text;
}

// The text's expansion by CVExecuteString; empty when it fails.
bool Execute(const std::u16string& text, std::u16string& result) {
  std::array<char16_t, kResultChars> buffer{};
  const bool ok = CVExecuteString(text.c_str(), buffer.data(), kResultChars, 1) != 0;
  result = ok ? std::u16string(buffer.data()) : std::u16string();
  return ok;
}

}  // namespace

// One pass with the effect of the placeholder passes: an escaped brace ("\\{", "\\}") stays
// a plain brace, every other brace becomes its placeholder, and a run of backslashes halves
// (four give two, two give one) with a single one left over becoming placeholder 3. Texts
// that look like placeholders already pass unchanged.
std::u16string ProtectRtfSyntax(std::u16string_view line) {
  std::u16string text;
  text.reserve(line.size() + line.size() / 2);
  const auto halvedRun = [&text](std::size_t count) {
    // Five backslashes give 5 / 4 * 2 = 2 plain ones and, being odd, one placeholder 3; six give 2
    // + 1 = 3 and no placeholder.
    text.append(count / 4 * 2 + (count % 4 >= 2 ? 1 : 0), u'\\');
    if (count % 2 == 1) text.append(Placeholder(u'3'));
  };
  for (std::size_t at = 0; at < line.size();) {
    const char16_t ch = line[at];
    if (ch == kRtfPlaceholder.front() && line.substr(at).starts_with(kRtfPlaceholder)) {
      text.append(kRtfPlaceholder);
      at += kRtfPlaceholder.size();
    } else if (ch == u'\\') {
      std::size_t run = 0;
      while (at + run < line.size() && line[at + run] == u'\\') ++run;
      // The last backslash of the run belongs to the brace and is left out of the halving. For
      // "\{Count\}" the run is 1, nothing is halved and "{Count}" comes out, which
      // FindReportFields then takes for a field.
      const bool escapesBrace = at + run < line.size() && (line[at + run] == u'{' || line[at + run] == u'}');
      halvedRun(escapesBrace ? run - 1 : run);
      if (escapesBrace) text.push_back(line[at + run]);
      at += run + (escapesBrace ? 1 : 0);
    } else {
      if (ch == u'{')
        text.append(Placeholder(u'1'));
      else if (ch == u'}')
        text.append(Placeholder(u'2'));
      else
        text.push_back(ch);
      ++at;
    }
  }
  return text;
}

// One pass: backslashes and braces are escaped, placeholders 1-3 become the plain characters.
std::u16string RestoreRtfSyntax(std::u16string_view line) {
  std::u16string text;
  text.reserve(line.size() + line.size() / 4);
  for (std::size_t at = 0; at < line.size();) {
    const char16_t ch = line[at];
    // The digit after the mark must exist and be 1 to 3; otherwise the characters are copied like
    // other text. Braces and backslashes inside field values are not placeholders, so they are
    // escaped here and cannot break the document's groups.
    const std::size_t markEnd = at + kRtfPlaceholder.size();
    if (markEnd < line.size() && line[markEnd] >= u'1' && line[markEnd] <= u'3' &&
        line.substr(at).starts_with(kRtfPlaceholder)) {
      text.push_back(line[markEnd] == u'1' ? u'{' : line[markEnd] == u'2' ? u'}' : u'\\');
      at = markEnd + 1;
      continue;
    }
    if (ch == u'\\' || ch == u'{' || ch == u'}') text.push_back(u'\\');
    text.push_back(ch);
    ++at;
  }
  return text;
}

// Lists the fields in line order; `start` is the index after "{" and `end` that of "}". The texts
// are views into `line`, which must outlive them.
int FindReportFields(std::u16string_view line, std::vector<ReportField>& fields) {
  fields.clear();
  std::size_t pos = 0;
  while ((pos = line.find(u'{', pos)) != std::u16string_view::npos) {
    std::size_t close = pos + 1;
    bool quoted = false;
    while (close < line.size() && (quoted || line[close] != u'}')) {
      // A "}" between double quotes belongs to a string in the expression and does not close the
      // field.
      if (line[close] == u'"') quoted = !quoted;
      ++close;
    }
    // A brace that is never closed ends the search, so the rest of the line stays plain text. An
    // empty "{}" is skipped and stays as well.
    if (close >= line.size()) break;
    if (close > pos + 1) fields.push_back({pos + 1, close, line.substr(pos + 1, close - pos - 1)});
    pos = close + 1;
  }
  return static_cast<int>(fields.size());
}

// Splits "Tank1 2" into the expression "Tank1" and the format "2". A field wholly in single quotes
// is all expression: it returns true with an empty format. False means that no format was found
// and the whole trimmed field is the expression.
bool SplitFieldFormat(std::u16string_view field, std::u16string& expression, std::u16string& format) {
  format.clear();
  const std::u16string_view trimmed = WithoutOuterBlanks(field);
  if (trimmed.size() >= 2 && trimmed.front() == u'\'' && trimmed.back() == u'\'') {
    expression = trimmed.substr(1, trimmed.size() - 2);
    return true;
  }
  bool quoted = false;
  // Tries the blanks from the right, passing over those inside double quotes, so the shortest
  // possible ending is tested as a format first.
  for (std::size_t i = trimmed.size(); i-- > 1;) {
    if (trimmed[i] == u'"') quoted = !quoted;
    if (quoted || !IsBlank(trimmed[i])) continue;
    const std::u16string_view candidate = WithoutOuterBlanks(trimmed.substr(i));
    const std::u16string_view before = WithoutSingleQuotes(WithoutOuterBlanks(trimmed.substr(0, i)));
    bool accepted = candidate == u"H" || WideAtol(candidate) > 0 || candidate == u"0";
    if (!accepted && candidate.size() >= 2 && candidate.front() == u'"' && candidate.back() == u'"') {
      std::u16string ignored;
      // A quoted ending may be a format or just a string of the expression. It counts as a format
      // only when the part before it evaluates alone, so that part is evaluated here and again for
      // its value.
      accepted = EvaluateReportField(before, ignored);
    }
    if (accepted) {
      expression = before;
      format = candidate;
      return true;
    }
  }
  expression = trimmed;
  return false;
}

// Builds the call that formats a value: "2" with Tank1 gives Format("%.2f",Tank1), while a quoted
// format is passed on with its own quotes. The extra test for "0" is needed because WideAtol gives
// less than 1 for it, yet it means no decimals.
std::u16string BuildFormatExpression(std::u16string_view expression, std::u16string_view format) {
  if (format.empty()) return std::u16string(expression);
  const std::u16string expr(expression);
  if (format == u"H") return u"Format(\"%H\"," + expr + u")";
  if (WideAtol(format) < 1 && format != u"0") return u"Format(" + std::u16string(format) + u"," + expr + u")";
  return u"Format(\"%." + std::u16string(format) + u"f\"," + expr + u")";
}

// On failure `result` holds the braced expression, ready to be shown. It is cleared before
// `expression` is read, so `expression` must not be a view into it.
bool EvaluateReportField(std::u16string_view expression, std::u16string& result) {
  result.clear();
  std::u16string braced(WithoutOuterBlanks(expression));
  if (!(braced.starts_with(u'{') || braced.ends_with(u'}'))) braced = u"{" + braced + u"}";
  bool ok = false;
  // An empty expression becomes "{}", 2 characters, and fails without being executed.
  if (braced.size() >= 3 && Execute(braced, result)) {
    ok = !result.empty();
    // An empty answer is a string expression whose value is empty only when joining it to a
    // text gives that text.
    std::u16string joined;
    if (!ok) ok = Execute(braced.substr(0, braced.size() - 1) + u" + \"A\"}", joined) && !joined.empty();
  }
  if (!ok) result = braced;
  return ok;
}

// The plain expression is evaluated first, so that a bad one is traced under its own text rather
// than inside a Format call. Both failures return before the width is applied and leave their text
// in `result` uncut.
bool EvaluateFormattedField(std::u16string_view expression, std::u16string_view format, int width,
                            std::u16string& result) {
  result = expression;
  if (!EvaluateReportField(expression, result)) {
    std::array<char16_t, kMessageChars> message{};
    CVGenerateFormatedMessage(0, LoadResourceString(kReportString).c_str(), 0, 0, 0,
                              LoadResourceString(kInvalidCommandString).c_str(), result.c_str(), message.data(),
                              kMessageChars);
    CVTrace(message.data());
    return false;
  }
  if (!format.empty()) {
    const std::u16string formatted = BuildFormatExpression(expression, format);
    if (!EvaluateReportField(formatted, result)) {
      result = formatted;
      return false;
    }
  }
  // Pads or cuts: with width 7 "255" gets 4 blanks, and a value of 9 characters loses its last 2.
  if (width > 0) result.resize(static_cast<std::size_t>(width), u' ');
  return true;
}

// Appends to `out` without clearing it. When the line has no field it returns false and leaves
// `out` untouched, so the caller has to use the line itself.
bool ExpandReportFields(std::u16string_view line, bool fixedWidth, std::u16string& out, int mode) {
  std::vector<ReportField> fields;
  if (FindReportFields(line, fields) == 0) return false;
  std::size_t previous = 0;
  for (const ReportField& field : fields) {
    std::u16string expression;
    std::u16string format;
    SplitFieldFormat(field.text, expression, format);
    // The 2 counts the braces, so a value takes the columns its field had and the text after it
    // stays aligned.
    const int width = fixedWidth ? static_cast<int>(field.end - field.start + 2) : 0;
    std::u16string value;
    EvaluateFormattedField(expression, format, width, value);
    out.append(line.substr(previous, field.start - 1 - previous));
    for (const char16_t c : value) {
      if (mode == kReportRtfMode && c > 255) {
        out += FormatWide(u"\\u%u?", static_cast<unsigned>(c));
      } else {
        out.push_back(c);
      }
    }
    previous = field.end + 1;
  }
  out.append(line.substr(previous));
  return true;
}

// The order matters: fields are searched after protection, when the document's own braces are
// hidden, and restoring comes last so that it also escapes the inserted values.
std::u16string ReportTextToRtf(std::u16string_view line, int mode, bool fixedWidth) {
  const std::u16string prepared = mode == kReportRtfMode ? ProtectRtfSyntax(line) : std::u16string(line);
  std::u16string output;
  if (!ExpandReportFields(prepared, fixedWidth, output, mode)) output = prepared;
  if (mode == kReportRtfMode) output = RestoreRtfSyntax(output);
  ReplaceAll(output, u"\\\\u", u"\\u");
  return output;
}

}  // namespace zorvik
