/*
 * Splits a text into tokens, one reader call at a time, and pumps single window messages for code
 * that waits. A GetFirst reader copies the text into the state of the calling thread and the
 * GetNext readers move on from there, so all reads of one text belong on one thread, and starting
 * another text there ends the first. Numbers and strings share one position and can be mixed
 * freely.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/main_frame.h"
#include "core/zorvik_app.h"
#include "platform/win/wait.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kSeparators = u"\t\n\f|";
constexpr std::u16string_view kSeparatorsWithoutBar = u"\t\n\f";
constexpr std::uint32_t kPumpYieldMs = 10;

// The text being split on this thread and where the last token ended.
struct TokenState {
  std::u16string text;
  std::size_t position = 0;

  void Start(std::u16string_view newText) {
    text = newText;
    position = 0;
  }

  // Skips leading separators, so empty fields vanish. For "a||b" the first call returns "a" and
  // sets position to 2; the second sees "|b", skips the bar, returns "b" and sets position to 4,
  // the text's end. The view points into text and is valid until the next Start.
  std::optional<std::u16string_view> Next(std::u16string_view separators) {
    const std::u16string_view rest = std::u16string_view(text).substr(position);
    const std::size_t begin = rest.find_first_not_of(separators);
    if (begin == std::u16string_view::npos) {
      position = text.size();
      return std::nullopt;
    }
    // Just one separator is used up, which shows when the set changes: after "x" of "x||y", a read
    // that keeps bars returns "|y".
    const std::size_t end = rest.find_first_of(separators, begin);
    const std::u16string_view token = rest.substr(begin, end == std::u16string_view::npos ? rest.size() - begin : end - begin);
    // The separator that ended the token is used up with it.
    position = end == std::u16string_view::npos ? text.size() : position + end + 1;
    return token;
  }
};

TokenState& ThisThreadTokens() {
  thread_local TokenState state;
  return state;
}

bool NextNumber(double& value) {
  value = 0;
  const std::optional<std::u16string_view> token = ThisThreadTokens().Next(kSeparators);
  if (!token) return false;
  value = WideToDouble(*token);
  return true;
}

}  // namespace

bool CZorvikApp::GetFirstTokenInt(int& value, std::u16string& token, std::u16string_view text) {
  // Start copies the text before token is cleared, so text may be a view of token itself.
  ThisThreadTokens().Start(text);
  value = 0;
  token.clear();
  const std::optional<std::u16string_view> first = ThisThreadTokens().Next(kSeparators);
  if (!first) return false;
  token = *first;
  value = WideAtol(*first);
  return true;
}

bool CZorvikApp::GetNextTokenInt(int& value) {
  value = 0;
  const std::optional<std::u16string_view> token = ThisThreadTokens().Next(kSeparators);
  if (!token) return false;
  value = WideAtol(*token);
  return true;
}

bool CZorvikApp::GetNextTokenFloat(float& value) {
  double number = 0;
  const bool found = NextNumber(number);
  value = static_cast<float>(number);
  return found;
}

bool CZorvikApp::GetNextTokenDouble(double& value) { return NextNumber(value); }

bool CZorvikApp::GetFirstTokenDouble(double& value, std::u16string_view text) {
  ThisThreadTokens().Start(text);
  return NextNumber(value);
}

bool CZorvikApp::GetNextTokenString(std::u16string& value, int barFlag) {
  value.clear();
  const std::optional<std::u16string_view> token =
      ThisThreadTokens().Next(barFlag != 0 ? kSeparatorsWithoutBar : kSeparators);
  if (!token) return false;
  value = *token;
  return true;
}

bool CZorvikApp::GetNextTokenText(char16_t* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = u'\0';
  const std::optional<std::u16string_view> token = ThisThreadTokens().Next(kSeparators);
  if (!token) return false;
  // The terminator needs room too: a buffer of 8 takes at most 7 characters. A token that does not
  // fit is already used up, so the next read goes on behind it, and false here does not prove that
  // the text has ended.
  if (buffer == nullptr || size <= 0 || token->size() >= static_cast<std::size_t>(size)) {
    LogLine(LogLevel::Warning, FormatWide(u"Token of %u characters does not fit a buffer of %d; left out",
                                          token->size(), size));
    return false;
  }
  return CopyToBuffer(*token, buffer, size) >= 0;
}

bool PeekAndPumpOne(CZorvikApp* /*application*/) {
  if (const std::optional<Message> waiting = PeekNextMessage()) {
    // The message has only been peeked at, so a quit or close request stays queued for the loop
    // that must act on it.
    if (waiting->id == WM_QUIT || waiting->id == WM_CLOSE || waiting->id == UM_MAIN_CLOSE_REQUEST) return false;
    if (const std::optional<Message> message = TakeNextMessage()) message->Dispatch();
  }
  // Sleeps even after a dispatch or with an empty queue, so a caller that loops on this function
  // does not spin.
  SleepFor(kPumpYieldMs);
  return true;
}

}  // namespace zorvik
