// Texts with "{expression}" fields expanded without a log line, for texts that may hold
// secrets (CVExecuteString, in expression_engine.h, logs the text of a failure).
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

// CVExecuteString without a size bound and without its log line: false, with the reason in
// `error` and `result` empty, when a field fails. The reason may quote the text; the caller
// decides what to log.
bool ExpandTextFields(std::u16string_view text, std::u16string& result, std::u16string& error);

}  // namespace zorvik
