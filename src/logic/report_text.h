// One line of a report template filled in: its "{expression [format]}" fields evaluated,
// formatted, sized and put in place, as plain text (mode 0) or as a line of an RTF document
// (mode 1), where the RTF syntax is hidden behind placeholders while the fields are found, so
// that only the user's own (escaped) braces delimit fields.
//
// Fields: "{" to the next "}" outside double quotes (counted from the "{"), at least one
// character between; "{}" stays text; a "{" without its "}" ends the search. Formats after
// the expression: H (hex), n (n decimals, 0 too), or a quoted format of Format; an expression
// in single quotes may hold blanks. A field that does not evaluate stays braced, logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

inline constexpr std::u16string_view kRtfPlaceholder = u"<RTF2REP>_";
inline constexpr int kReportTextMode = 0;
inline constexpr int kReportRtfMode = 1;

std::u16string ReportTextToRtf(std::u16string_view line, int mode, bool fixedWidth);
// The RTF-mode steps before and after the field expansion.
std::u16string ProtectRtfSyntax(std::u16string_view line);
std::u16string RestoreRtfSyntax(std::u16string_view line);

struct ReportField {
  std::size_t start = 0;  // the position after the "{"
  std::size_t end = 0;    // the position of the "}"
  std::u16string_view text;
};
// The fields in line order (views into `line`).
int FindReportFields(std::u16string_view line, std::vector<ReportField>& fields);
// True when a format (or single quotes) was recognised.
bool SplitFieldFormat(std::u16string_view field, std::u16string& expression, std::u16string& format);
std::u16string BuildFormatExpression(std::u16string_view expression, std::u16string_view format);
// False with the braced expression as the result when it does not evaluate.
bool EvaluateReportField(std::u16string_view expression, std::u16string& result);
// width > 0: the value cut or padded with blanks to width characters.
bool EvaluateFormattedField(std::u16string_view expression, std::u16string_view format, int width,
                            std::u16string& result);
// False when the line has no field.
bool ExpandReportFields(std::u16string_view line, bool fixedWidth, std::u16string& out, int mode);

}  // namespace zorvik
