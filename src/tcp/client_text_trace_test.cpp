// The trace of a client's own text on a clock moved by hand: what a line becomes, the limit of
// lines a second and the one line that counts the rest.
#include "tcp/client_text_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_test_support.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

class ClientTextTraceTest : public CoreTaskTest {
 protected:
  int Count(const std::string& text) const {
    const std::string log = RunLog();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  ManualClock clock_{1000};
  ScopedClock scopedClock_{clock_};
};

TEST_F(ClientTextTraceTest, ControlCharactersAreReplacedAndLongTextsCut) {
  struct Case {
    std::u16string text;
    std::u16string written;
  };
  const std::u16string long1024(1024, u'a');
  for (const Case& c : {Case{u"abc", u"abc"}, Case{u"a\r\nb\tc\x1b[2J\x7f", u"a??b?c?[2J?"},
                        Case{long1024 + u"b", long1024}, Case{u"", u""}, Case{u"Grüße €", u"Grüße €"}}) {
    EXPECT_EQ(ClientTextTrace::Sanitized(c.text), c.written);
  }
}

TEST_F(ClientTextTraceTest, TwentyLinesASecondThenOneLineCountsTheRest) {
  {
    ClientTextTrace trace;
    for (int i = 0; i < 10000; ++i) trace.Write(u"flood " + std::u16string(1, u'x'), u"10.0.0.9");
    EXPECT_EQ(trace.Dropped(), 10000u - kClientTextTraceLines);
    EXPECT_EQ(Count("flood x"), kClientTextTraceLines);
    EXPECT_EQ(Count("not traced"), 0);
    // A second later the count comes first, then the line.
    clock_.Advance(kClientTextTraceWindowMs);
    trace.Write(u"after", u"10.0.0.9");
    EXPECT_TRUE(LogHas("TCPServer: 9980 line(s) of client 10.0.0.9 not traced: at most 20 a second"));
    EXPECT_TRUE(LogHas("after"));
    EXPECT_LT(RunLog().find("9980 line(s)"), RunLog().find("after"));
    // Within the window nothing is dropped again until the limit.
    clock_.Advance(kClientTextTraceWindowMs - 1);
    for (int i = 0; i < kClientTextTraceLines - 1; ++i) trace.Write(u"second", u"10.0.0.9");
    EXPECT_EQ(trace.Dropped(), 10000u - kClientTextTraceLines);
    trace.Write(u"third", u"10.0.0.9");
  }
  // The connection's end writes the count still waiting.
  EXPECT_EQ(Count("third"), 0);
  EXPECT_TRUE(LogHas("TCPServer: 1 line(s) of client 10.0.0.9 not traced"));
}

}  // namespace
}  // namespace zorvik
