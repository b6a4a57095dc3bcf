// Statements, conditions and ORDER BY lists come from project worksheets and remote clients:
// any text must rewrite without overrunning, keep every character outside the placeholders it
// replaces, and never let a refused name through.
#include <string>
#include <vector>

#include "platform/db/db_sql_text.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  const std::vector<std::u16string_view> names{u"@a", u"b", u"@par0"};
  for (zorvik::SqlDialect dialect : {zorvik::SqlDialect::Sqlite, zorvik::SqlDialect::Postgres}) {
    zorvik::BoundSql bound;
    std::u16string error;
    if (!zorvik::BindNamedParameters(text, names, dialect, bound, error)) __builtin_trap();
    for (std::size_t index : bound.order)
      if (index >= names.size()) __builtin_trap();
  }
  std::u16string framed, error;
  if (zorvik::FrameDbOrderList(text, framed, error) && framed.find(u';') != std::u16string::npos) __builtin_trap();
  if (zorvik::CheckDbTableName(text).empty() && zorvik::FrameDbTableName(text).find(u"\"\"") != std::u16string::npos)
    __builtin_trap();
  if (const auto time = zorvik::ParseDbTime(text))
    if (!zorvik::ParseDbTime(zorvik::FormatDbTime(*time))) __builtin_trap();
  return 0;
}
