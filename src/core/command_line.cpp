/*
 * Cuts a command line into arguments with one cursor, `at`, which TakeProgram and then
 * TakeArgument move past what they consumed. The program comes first because its quoting rules
 * differ; after it the loop skips separators and takes one argument per round. An empty line
 * bypasses both parsers.
 */
#include "core/command_line.h"

#include <filesystem>

#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string ProgramFilePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::u16string() : Utf8ToUtf16(program.string());
}

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t'; }

// The program argument; `at` moves past it (and past its closing quote).
std::u16string TakeProgram(std::u16string_view text, std::size_t& at) {
  // The text must not be empty here; SplitCommandLine returns early for an empty line.
  if (text.front() == u'"') {
    const std::size_t close = text.find(u'"', 1);
    const std::size_t end = close == std::u16string_view::npos ? text.size() : close;
    at = close == std::u16string_view::npos ? text.size() : close + 1;
    return std::u16string(text.substr(1, end - 1));
  }
  // A leading blank stops this at once, so " a" gives an empty program and then "a".
  std::size_t end = 0;
  while (end < text.size() && text[end] > u' ') ++end;
  at = end;
  return std::u16string(text.substr(0, end));
}

// One argument starting at a character that is not a separator; `at` moves past it.
std::u16string TakeArgument(std::u16string_view text, std::size_t& at) {
  std::u16string argument;
  bool quoted = false;
  while (at < text.size() && (quoted || !IsSeparator(text[at]))) {
    if (text[at] == u'\\') {
      std::size_t count = 0;
      while (at < text.size() && text[at] == u'\\') ++count, ++at;
      // Three backslashes and a quote append one backslash and the quote itself; four append two
      // and leave the quote for the next round, where it toggles `quoted`.
      if (at < text.size() && text[at] == u'"') {
        argument.append(count / 2, u'\\');
        if (count % 2 == 1) argument += text[at++];  // an escaped, literal quote
      } else {
        argument.append(count, u'\\');
      }
    } else if (text[at] == u'"') {
      // In "a""b" the doubled quote adds one quote and closes the part, b is read unquoted, and
      // the last quote opens a part that the end of the text closes.
      if (quoted && at + 1 < text.size() && text[at + 1] == u'"') {
        argument += u'"';
        quoted = false;
        at += 2;
      } else {
        quoted = !quoted;
        ++at;
      }
    } else {
      argument += text[at++];
    }
  }
  return argument;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
  if (commandLine.empty()) return {ProgramFilePath()};
  std::size_t at = 0;
  std::vector<std::u16string> arguments{TakeProgram(commandLine, at)};
  for (;;) {
    while (at < commandLine.size() && IsSeparator(commandLine[at])) ++at;
    if (at == commandLine.size()) break;
    arguments.push_back(TakeArgument(commandLine, at));
  }
  return arguments;
}

}  // namespace zorvik
