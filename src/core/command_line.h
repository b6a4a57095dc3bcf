// The program's command line split into arguments by the rules of the C run-time of the
// original platform, so that a "/start:" argument handed over by a second instance reads the
// same whatever quoting the caller used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// - The first argument (the program) ends at the first character not above blank or, when
//   the text starts with a double quote, at the next double quote; no backslash rules in it.
// - The others are separated by blanks and tabs. 2n backslashes before a double quote give n
//   backslashes and the quote opens or closes a quoted part; 2n+1 give n backslashes and a
//   literal quote. Inside a quoted part two double quotes give one literal quote and end the
//   quoted part. Other backslashes are literal.
// - An empty command line gives one argument: the path of the program file.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace zorvik
