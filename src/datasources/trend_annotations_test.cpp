/*
 * Runs a trend over annotation text files in the project folder and checks which records arrive,
 * what they hold and which filter text was sent. The fixture writes the samples, builds annotation
 * lines and picks the annotation calls out of those a recording trend noted. The tests cover a
 * time axis, a numeric axis and the cases in which no annotation may arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datasources/trend_data_source_test_support.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::LocalText;
using test::TrendQueryTest;
using Call = test::RecordingTrendSource::Call;

constexpr char16_t kMark = u'\x02';

// Annotations of a text file, read in a zone without an offset so that the window's texts and
// the file's local times are the same texts.
class TrendAnnotationsTest : public TrendQueryTest {
 protected:
  void SetUp() override {
    TrendQueryTest::SetUp();
    WriteSamples(0, 600, 60, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  }
  // Uses the same formatting that the expected filter texts use, so file and filter can be
  // compared as text.
  std::string Time(std::int64_t seconds) const { return Utf16ToUtf8(LocalText(At(seconds).GetTime())); }
  // Type, AnnotationID, AnnotationContent, X1, X2, Y1, Y2, Z, ImageFitMode, TextBaseWidth,
  // TextBaseHeight, Font.
  std::string Line(int type, const std::string& id, const std::string& content, const std::string& x1,
                   const std::string& x2, int fit) const {
    // Y1, Y2, Z, the base sizes and the font are fixed here; the expected details in the first
    // test repeat these values and must change with them.
    return std::to_string(type) + "," + id + "," + content + "," + x1 + "," + x2 + ",1.5,2.25,3," +
           std::to_string(fit) + ",10,20,Arial\r\n";
  }
  std::vector<CTrendPen> Annotations(const std::vector<Call>& calls) const {
    std::vector<CTrendPen> pens;
    for (const Call& call : calls)
      if (call.kind == Call::kAnnotation) pens.push_back(call.annotation);
    return pens;
  }

  // As a member it is set before SetUp runs, so the files are written in the same zone in which
  // they are read.
  test::ZoneGuard zone_{"UTC0"};
};

TEST_F(TrendAnnotationsTest, TheAnnotationsThatTouchTheWindowAndBelongToAField) {
  WriteFileText(projectFolder() / "notes.txt",
                Line(1, "k1", "inside", Time(120), Time(180), 0) +
                    Line(2, "2", "far but fitted", Time(3600), Time(4000), 2) +
                    Line(3, "k1", "ends on the start", Time(-600), Time(0), 0) +
                    Line(4, "2", "starts on the end", Time(600), Time(900), 0) +
                    Line(5, "k1", "far", Time(3600), Time(4000), 0) + Line(6, "k9", "no such field", Time(120), Time(180), 0) +
                    Line(7, "it's", "a quoted key", Time(120), Time(180), 0));
  // The trend keeps a plain pointer to the field, so the field is declared first and outlives it.
  test::TestTrendField quoted(u"3", u"it's");
  auto trend = MakeTrend();
  trend->AddField(&quoted);
  trend->SetAnnotationSourceText(u"notes.txt");
  // Capturing starts before the window is set, since that call runs the query that logs the
  // refused key.
  test::CapturedLog log;
  trend->SetTimeRange(At(0), At(600));
  const std::vector<CTrendPen> pens = Annotations(trend->TakeCalls());
  std::vector<std::u16string> contents;
  for (const CTrendPen& pen : pens) contents.emplace_back(pen.m_content.view());
  EXPECT_EQ(contents, (std::vector<std::u16string>{u"inside", u"far but fitted", u"ends on the start", u"starts on the end"}));
  EXPECT_TRUE(log.Contains(u"the field key \"it's\" holds a quote or backslash"));
  ASSERT_NE(trend->GetCurrentAnnotationSource(), nullptr);
  // The refused key is missing from the key list, while the other two are still asked for.
  EXPECT_EQ(trend->GetCurrentAnnotationSource()->GetFilterText(),
            u"(  ( X2>='" + LocalText(At(0).GetTime()) + u"' AND X1<='" + LocalText(At(600).GetTime()) +
                u"' )  OR ImageFitMode= 2 ) AND ( AnnotationID='2' OR AnnotationID='k1' ) ");

  ASSERT_FALSE(pens.empty());
  const CTrendPen& first = pens.front();
  EXPECT_EQ(first.m_nType, 1);
  EXPECT_EQ(first.m_nField, 0);
  EXPECT_EQ(first.m_nZ, 3);
  EXPECT_EQ(first.m_x1, At(120));
  // The details begin with the end of the annotation, 180; its start, 120, is in m_x1.
  std::u16string details = LocalText(At(180).GetTime());
  for (const char16_t* number : {u"1.500000", u"2.250000", u"0.000000", u"10.000000", u"20.000000"}) {
    details += kMark;
    details += number;
  }
  details += kMark;
  details += u"Arial";
  EXPECT_EQ(first.m_details.view(), details);
  // This field has no key of its own, so SetupFields files it under its name.
  EXPECT_EQ(pens[1].m_nField, 1) << "the field whose name is the key";

  // The same window again reads the annotations again.
  trend->SetTimeRange(At(0), At(600));
  EXPECT_EQ(Annotations(trend->TakeCalls()).size(), 4U);
}

// X1 and X2 are whole-number columns here, yet the value arrives as a double: 5 in the file equals
// FromDouble(5).
TEST_F(TrendAnnotationsTest, ANumericAxisWritesTheWindowWithoutQuotes) {
  WriteFileText(projectFolder() / "notes.txt", "1,k1,at five,5,6,0,0,0,0,0,0,Arial\r\n");
  auto trend = MakeTrend();
  trend->SetNumericAxis(true);
  trend->SetAnnotationSourceText(u"notes.txt");
  trend->SetTimeRange(CTrendValue::FromDouble(0), CTrendValue::FromDouble(100));
  ASSERT_NE(trend->GetCurrentAnnotationSource(), nullptr);
  EXPECT_EQ(trend->GetCurrentAnnotationSource()->GetFilterText(),
            u"(  ( X2>=0.000000 AND X1<=100.000000 )  OR ImageFitMode= 2 ) AND ( AnnotationID='2' OR "
            u"AnnotationID='k1' ) ");
  const std::vector<CTrendPen> pens = Annotations(trend->TakeCalls());
  ASSERT_EQ(pens.size(), 1U);
  EXPECT_EQ(pens[0].m_x1, CTrendValue::FromDouble(5));
}

TEST_F(TrendAnnotationsTest, NoAnnotationsWithoutASourceOrForOtherTypes) {
  struct Case {
    const char* name;
    int type;
    std::u16string source;
    std::u16string file;
  };
  WriteFileText(projectFolder() / "notes.txt", Line(1, "k1", "inside", Time(120), Time(180), 0));
  // This file does exist and would match, so an empty result shows that the path was not followed,
  // not that nothing was there.
  WriteFileText(projectFolder() / ".." / "notes.txt", Line(1, "k1", "inside", Time(120), Time(180), 0));
  for (const Case& c : {Case{"no annotation source", 2, u"", u"notes.txt"},
                        Case{"a missing file", 2, u"missing.txt", u"notes.txt"},
                        Case{"a file outside the project", 2, u"../notes.txt", u"notes.txt"},
                        Case{"a vibration trend", 5, u"notes.txt", u"notes.txt"}}) {
    SCOPED_TRACE(c.name);
    auto trend = MakeTrend();
    trend->SetType(c.type);
    trend->SetAnnotationSourceText(c.source);
    trend->SetupFields();
    trend->RefreshAnnotations();
    EXPECT_TRUE(Annotations(trend->TakeCalls()).empty());
    // An empty text or a vibration type makes no source at all. With type 2 and a file name the
    // source object may exist even though nothing can be read from it, so that is not checked.
    if (c.type != 2 || c.source.empty()) {
      EXPECT_EQ(trend->GetCurrentAnnotationSource(), nullptr);
    }
  }
}

}  // namespace
}  // namespace zorvik
