/*
 * Checks the token readers through their public calls, and the message pump with a real window on
 * the test's own thread. The token tests follow the shared position from read to read, so the
 * order of the calls within a test matters. The pump test likewise builds on which messages are
 * still queued from the step before.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/main_frame.h"
#include "core/zorvik_app.h"
#include "platform/win/window.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

TEST(AppTokens, SplitAtRunsOfTabLineFeedFormFeedAndBar) {
  int value = -1;
  std::u16string token;
  // The leading tab is skipped and the first bar ends "12abc"; the second bar and the line feed
  // together count as one gap before -7. The number readers stop at the first character that does
  // not fit, hence 12.
  ASSERT_TRUE(CZorvikApp::GetFirstTokenInt(value, token, u"\t12abc||\n-7\f3.75\t2.5e1|last"));
  EXPECT_EQ(value, 12);
  EXPECT_EQ(token, u"12abc");
  ASSERT_TRUE(CZorvikApp::GetNextTokenInt(value));
  EXPECT_EQ(value, -7);
  float single = 0;
  ASSERT_TRUE(CZorvikApp::GetNextTokenFloat(single));
  EXPECT_EQ(single, 3.75f);
  double number = 0;
  ASSERT_TRUE(CZorvikApp::GetNextTokenDouble(number));
  EXPECT_EQ(number, 25.0);
  // The old content shows that a failed read clears the output instead of leaving it alone.
  std::u16string text = u"stale";
  ASSERT_TRUE(CZorvikApp::GetNextTokenString(text, 0));
  EXPECT_EQ(text, u"last");
  EXPECT_FALSE(CZorvikApp::GetNextTokenString(text, 0));
  EXPECT_EQ(text, u"");
  value = 9;
  EXPECT_FALSE(CZorvikApp::GetNextTokenInt(value));
  EXPECT_EQ(value, 0);
}

TEST(AppTokens, BarFlagKeepsBarsInTheToken) {
  double first = 0;
  ASSERT_TRUE(CZorvikApp::GetFirstTokenDouble(first, u"1.5\ta|b|c\tnext|x"));
  EXPECT_EQ(first, 1.5);
  std::u16string text;
  ASSERT_TRUE(CZorvikApp::GetNextTokenString(text, 1));
  EXPECT_EQ(text, u"a|b|c");
  // The tab after "a|b|c" is already used up, so switching the bar flag off in mid-text starts
  // cleanly at "next".
  ASSERT_TRUE(CZorvikApp::GetNextTokenString(text, 0));
  EXPECT_EQ(text, u"next");
  ASSERT_TRUE(CZorvikApp::GetNextTokenString(text, 0));
  EXPECT_EQ(text, u"x");
  // A text of separators only, and an empty text, give no token.
  int value = 5;
  std::u16string token = u"old";
  EXPECT_FALSE(CZorvikApp::GetFirstTokenInt(value, token, u"|\t\n"));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(token, u"");
  EXPECT_FALSE(CZorvikApp::GetFirstTokenDouble(first, u""));
  EXPECT_EQ(first, 0);
}

TEST(AppTokens, TextIsCopiedWholeOrNotAtAll) {
  int value = 0;
  std::u16string token;
  ASSERT_TRUE(CZorvikApp::GetFirstTokenInt(value, token, u"1\tshort\ta-much-longer-token\tafter"));
  // Filled to the end so that a missing terminator would show, as "shortxx" instead of "short".
  char16_t buffer[8] = u"xxxxxxx";
  ASSERT_TRUE(CZorvikApp::GetNextTokenText(buffer, 8));
  EXPECT_EQ(std::u16string(buffer), u"short");
  test::CapturedLog log;
  EXPECT_FALSE(CZorvikApp::GetNextTokenText(buffer, 8));
  EXPECT_EQ(std::u16string(buffer), u"");
  EXPECT_TRUE(log.Contains(u"Token of 19 characters does not fit a buffer of 8"));
  // The 19-character token was used up by the failed read, so this one returns "after" and not the
  // long token again.
  ASSERT_TRUE(CZorvikApp::GetNextTokenText(buffer, 8));
  EXPECT_EQ(std::u16string(buffer), u"after");
}

TEST(AppTokensConcurrency, EachThreadSplitsItsOwnText) {
  int value = 0;
  std::u16string token;
  ASSERT_TRUE(CZorvikApp::GetFirstTokenInt(value, token, u"1\t2\t3"));
  std::thread other([] {
    int otherValue = 0;
    std::u16string otherToken;
    EXPECT_TRUE(CZorvikApp::GetFirstTokenInt(otherValue, otherToken, u"10\t20"));
    EXPECT_TRUE(CZorvikApp::GetNextTokenInt(otherValue));
    EXPECT_EQ(otherValue, 20);
  });
  // Joined before the next read, so the other thread has surely finished its own text. With a
  // shared state the position would now be at the end of "10\t20", and the read below would fail
  // instead of giving 2.
  other.join();
  ASSERT_TRUE(CZorvikApp::GetNextTokenInt(value));
  EXPECT_EQ(value, 2);
}

TEST(PeekAndPumpOne, DispatchesOneMessageAndStopsAtAnEndRequest) {
  WindowClass::Register(u"PumpTestWindow");
  // Declared before the window because its handler writes here by reference, so it must outlive
  // the window.
  std::vector<std::uint32_t> handled;
  auto window = Window::Create(u"PumpTestWindow", u"", [&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    handled.push_back(message);
    return std::intptr_t{0};
  });
  ASSERT_TRUE(window);
  handled.clear();  // its creation
  EXPECT_TRUE(PeekAndPumpOne(nullptr)) << "nothing waits";
  window->Post(WM_USER + 1);
  window->Post(WM_USER + 2);
  EXPECT_TRUE(PeekAndPumpOne(nullptr));
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{WM_USER + 1}));
  EXPECT_TRUE(PeekAndPumpOne(nullptr));
  for (std::uint32_t end : {WM_CLOSE, UM_MAIN_CLOSE_REQUEST}) {
    window->Post(end);
    EXPECT_FALSE(PeekAndPumpOne(nullptr));
    EXPECT_FALSE(PeekAndPumpOne(nullptr)) << "the request stays for the thread's own loop";
    // A count of 1 proves that two refused pumps neither took nor doubled the request. Removing it
    // also matters for the next round, which would otherwise stop at the old message.
    EXPECT_EQ(window->RemoveWaiting(end), 1u);
  }
  PostQuit(0);
  EXPECT_FALSE(PeekAndPumpOne(nullptr));
  // Takes the quit message off the queue, so that it cannot end a later message loop on this
  // thread.
  const std::optional<Message> quit = TakeNextMessage();
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->id, WM_QUIT);
  // The close requests are absent, which shows that they were never dispatched to the window.
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{WM_USER + 1, WM_USER + 2}));
  window->Destroy();
  WindowClass::Unregister(u"PumpTestWindow");
}

}  // namespace
}  // namespace zorvik
