// The trend task: marked tags into worksheet rows, the groups handed to the history engine,
// the messages armed and disarmed, the cycle and the dispatch.
#include "trends/trend_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/db/sqlite/sqlite_file.h"
#include "testing/captured_log.h"
#include "trends/trend_test_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

using test::Row;
using test::TrendRow;
using test::TrendSheet;
using test::TrendTaskTest;

// Brackets and dots turn into underscores, but the pair "]." gives only one: "Tank[3].Level"
// becomes "Tank_3_Level", while "A..B" keeps two. "Pump[2]" shows the loss of an underscore made
// at the end, and "Name_" shows that one already in the name stays.
TEST_F(TrendTaskTest, LabelsReplaceBracketsAndDotsAndDropATrailingUnderscoreTheyMade) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Tank[3].Level", u"Tank_3_Level"}, {u"Pump[2]", u"Pump_2"},  {u"Temp", u"Temp"},
      {u"A.B", u"A_B"},                    {u"Name_", u"Name_"},     {u"Pumps[10].Speed", u"Pumps_10_Speed"},
      {u"", u""},                          {u"A..B", u"A__B"},       {u"A]].", u"A_"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(CTrendTask::LabelOfName(name), label) << Utf16ToUtf8(name);
}

// The tag marks decide which rows exist; a worksheet body can only adjust a row that a mark
// already calls for. Each case compares the rows of one group after a full start.
TEST_F(TrendTaskTest, TheLoaderMakesRowsOfTheMarkedTagsOnly) {
  // An array declared with size 3 has positions 0 to 3, and position 0 goes by the bare name, so
  // Level gives four rows. The 2 is the dead band set on the tag.
  const std::vector<TrendRow> level = {
      {u"Level", 2, u"Level"}, {u"Level[1]", 2, u"Level_1"}, {u"Level[2]", 2, u"Level_2"}, {u"Level[3]", 2, u"Level_3"}};
  std::vector<TrendRow> pumps;
  // Rows run position by position with both members inside each, so Speed is at row position * 2 +
  // 1 and Pumps[3].Speed is row 7. The arming test below relies on these numbers.
  for (int position = 0; position <= 3; ++position) {
    const std::u16string element = position == 0 ? u"Pumps" : FormatWide(u"Pumps[%d]", position);
    const std::u16string label = position == 0 ? u"Pumps" : FormatWide(u"Pumps_%d", position);
    pumps.push_back({element + u".Running", 0, label + u"_Running"});
    pumps.push_back({element + u".Speed", 0.5, label + u"_Speed"});
  }
  // The sheets are keyed by worksheet number, which starts at 1, while group is an index from 0:
  // worksheet 2 is read back as group 1.
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> sheets;
    int group;
    std::function<void(const std::vector<TrendRow>&, const test::CapturedLog&)> check;
  };
  const std::vector<Case> cases = {
      {"an array of size 3 gives positions 0 to 3 per member", {{2, TrendSheet({})}}, 1,
       [&](const std::vector<TrendRow>& rows, const test::CapturedLog&) { EXPECT_EQ(rows, pumps); }},
      {"listed but unmarked gives no row; listed and marked keeps its label; unknown is logged",
       {{1, TrendSheet({}, {Row("Flow", "Flow label"), Row("temp", "Temperature"), Row("Level[2]", ""),
                            Row("Nope", "x")})}},
       0,
       [&](const std::vector<TrendRow>& rows, const test::CapturedLog& log) {
         // "temp" finds Temp in spite of its case and supplies the label. The empty label of
         // Level[2] leaves the derived "Level_2", and the zero dead band in that body row does not
         // replace the tag's 2.
         std::vector<TrendRow> expected = level;
         expected.push_back({u"Temp", 0, u"Temperature"});
         EXPECT_EQ(rows, expected);
         EXPECT_TRUE(log.Has({u"trend001.trd, line 25: 'Nope': no such tag"})) << Utf16ToUtf8(log.Text());
       }},
      {"241 marked tags give 240 rows and one trace", {{3, TrendSheet({})}}, 2,
       [this](const std::vector<TrendRow>& rows, const test::CapturedLog&) {
         // Many is declared with size 240 and so has 241 positions, one above the limit; the last
         // one is dropped. The size is asserted first because back() needs a row.
         ASSERT_EQ(rows.size(), 240U);
         EXPECT_EQ(rows.back().name, u"Many[239]");
         const std::string trace = "The maximum number of tags per trend group is 240, group 3 exceeded the limit, "
                                   "tag 'Many[240]' will not be saved.";
         const std::string runLog = RunLog();
         ASSERT_NE(runLog.find(trace), std::string::npos) << runLog;
         // The second search begins one character past the first hit, so it can only find a
         // further copy of the trace.
         EXPECT_EQ(runLog.find(trace, runLog.find(trace) + 1), std::string::npos) << "traced once";
         EXPECT_EQ(runLog.find("'Many[239]'"), std::string::npos);
       }},
      {"storage format 2 gives no rows", {{4, TrendSheet({"0", "0", "", "0", "", "0", "0", "", "0", "2"})}}, 3,
       [](const std::vector<TrendRow>& rows, const test::CapturedLog&) { EXPECT_TRUE(rows.empty()); }},
      {"a wrong prefix: the base rejects it, the marked tags still make rows",
       {{1, TrendSheet({}, {Row("Temp", "Temperature")}, "trand")}}, 0,
       [&](const std::vector<TrendRow>& rows, const test::CapturedLog& log) {
         // With the body rejected, the label "Temperature" is lost as well, and Temp falls back to
         // the label derived from its name.
         std::vector<TrendRow> expected = level;
         expected.push_back({u"Temp", 0, u"Temp"});
         EXPECT_EQ(rows, expected);
         EXPECT_TRUE(log.Contains(u"rejected")) << Utf16ToUtf8(log.Text());
       }},
      {"a wrong version likewise", {{1, TrendSheet({}, {}, "trend", "3")}}, 0,
       [&](const std::vector<TrendRow>& rows, const test::CapturedLog&) { EXPECT_EQ(rows.size(), 5U); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the start would also load the worksheets that the case before left in the
    // folder.
    RemoveSheets();
    for (const auto& [number, text] : c.sheets) Sheet(number, text);
    // The capture has to exist before the start, because the load messages are logged during
    // StartTask.
    test::CapturedLog log;
    CTrendTask task;
    ASSERT_TRUE(task.StartTask(false));
    c.check(Rows(task, c.group), log);
    EXPECT_TRUE(task.MarkedTags().empty()) << "the lists go once the worksheets are loaded";
    task.Finish();
  }
}

// The start loads the worksheets and makes the group records on several threads.
class TrendTaskConcurrency : public TrendTaskTest {};

// Loaded on the pool, the sheets get the rows and log the lines that loading them one after
// the other gives, in that order; the groups then reach the engine and log in group order.
TEST_F(TrendTaskConcurrency, AParallelStartLoadsAndLogsAsOneSheetAfterTheOther) {
  RemoveSheets();
  const std::string badExpression = "1 +";
  for (int number = 1; number <= 9; ++number) {
    // Field index 9 is the storage format, so only worksheet 4 gets format 2, and worksheets 3, 6
    // and 9 get an expression that cannot compile. The unknown names carry the worksheet number,
    // so lines logged in the wrong order would show.
    std::vector<std::string> fields = {"0", "0", "", "0", "", "1", "0", "", "0", number == 4 ? "2" : "0"};
    fields.resize(16);
    if (number % 3 == 0) fields[15] = badExpression;
    Sheet(number, TrendSheet(fields, {Row("Nope" + std::to_string(number), "x"), Row("Temp", "T"),
                                      Row("Gone" + std::to_string(number), "y")}));
  }
  CTrendTask oneByOne;
  std::vector<std::u16string> oneByOneLines;
  {
    test::CapturedLog log;
    // The marked tags have to be collected before the first worksheet loads, since the rows are
    // made from them.
    oneByOne.CollectMarkedTags();
    SheetSearchHandle search;
    // The loop has no step of its own: LoadSheet moves number on to the next worksheet.
    for (int number = 1; number <= 9;) ASSERT_TRUE(oneByOne.LoadSheet(number, search));
    oneByOneLines = log.Lines();
  }
  ASSERT_FALSE(oneByOneLines.empty());
  EXPECT_NE(oneByOneLines[0].find(u"Nope1"), std::u16string::npos) << Utf16ToUtf8(oneByOneLines[0]);

  test::CapturedLog log;
  CTrendTask task;
  ASSERT_TRUE(task.StartTask(false));
  const std::vector<std::u16string> lines = log.Lines();
  // A process's first start also logs what it finds of the platform before any worksheet.
  const auto sheetLines = std::find(lines.begin(), lines.end(), oneByOneLines[0]);
  // If the first line was not found, sheetLines is the end and the distance is 0. The assertion
  // then stops the test before the addition below could step past the end.
  ASSERT_GE(lines.end() - sheetLines, static_cast<std::ptrdiff_t>(oneByOneLines.size()));
  const auto sheetLinesEnd = sheetLines + static_cast<std::ptrdiff_t>(oneByOneLines.size());
  EXPECT_EQ(std::vector<std::u16string>(sheetLines, sheetLinesEnd), oneByOneLines);
  std::vector<std::u16string> notCompiled;
  for (std::size_t i = static_cast<std::size_t>(sheetLinesEnd - lines.begin()); i < lines.size(); ++i)
    if (lines[i].find(u"does not compile") != std::u16string::npos)
      notCompiled.push_back(lines[i].substr(lines[i].find(u"trend00"), 22));
  const std::vector<std::u16string> groupsInOrder = {u"trend003.trd, line 20:", u"trend006.trd, line 20:",
                                                     u"trend009.trd, line 20:"};
  EXPECT_EQ(notCompiled, groupsInOrder);
  for (int group = 0; group < 9; ++group) {
    SCOPED_TRACE(group);
    EXPECT_EQ(Rows(task, group), Rows(oneByOne, group));
    EXPECT_EQ(task.GetSheetRowCount(group), oneByOne.GetSheetRowCount(group));
  }
  // The unknown names add nothing to the five marked tags of group index 0. Temp is listed on
  // every worksheet but marked for group 1 only, so it gives group index 4 no row.
  EXPECT_EQ(task.GetSheetRowCount(0), 5);
  EXPECT_EQ(task.GetSheetRowCount(3), 0) << "storage format 2";
  EXPECT_EQ(task.GetSheetRowCount(4), 0) << "no marked tags";
  task.Finish();
}

// The collected lists are keyed by group index, one below the number in the tag list: the tag
// marked history.group=7 is found under 6.
TEST_F(TrendTaskTest, MarkedTagsOfGroupsWithoutWorksheetsAreCollectedAndDiscarded) {
  Sheet(1, TrendSheet({}));
  CTrendTask collecting;
  collecting.CollectMarkedTags();
  ASSERT_EQ(collecting.MarkedTags().count(6), 1U);
  EXPECT_EQ(collecting.MarkedTags().at(6), std::vector<TagAddressKey>{Key(u"Orphan")});
  // Collecting does not apply the limit of 240 tags; the surplus tag is dropped only when the rows
  // of a worksheet are made.
  EXPECT_EQ(collecting.MarkedTags().at(2).size(), 241U);

  CTrendTask task;
  ASSERT_TRUE(task.StartTask(false));
  EXPECT_EQ(task.GetSheetCountLoaded(), 1);
  EXPECT_TRUE(task.MarkedTags().empty());
  task.Finish();
}

TEST_F(TrendTaskTest, EachGroupReachesTheHistoryEngineWithItsRowsAndFormat) {
  // Field index 9 selects the storage, 1 for the database and 3 for the historian. The expression
  // "1 +" does not compile, which is logged but stops neither the start nor the sampling of the
  // group.
  Sheet(1, TrendSheet({"0", "0", "", "7", "", "1", "0", "", "0", "1", "", "", "", "", "", "1 +", "0"}));
  Sheet(4, TrendSheet({"0", "0", "", "0", "", "1", "0", "", "0", "3"}));
  test::CapturedLog log;
  CTrendTask task;
  ASSERT_TRUE(task.StartTask(false));
  EXPECT_TRUE(log.Has({u"Task Trend: worksheet ", u"trend001.trd, line 20: the expression \"1 +\" of trend group 1 does "
                                                 u"not compile"}))
      << Utf16ToUtf8(log.Text());
  EXPECT_EQ(TRGetGroupFormat(0), kTrendFormatDatabase);
  EXPECT_EQ(TRGetGroupFormat(3), kTrendFormatHistorian);
  // Two worksheets are loaded, yet there are four entries: the size follows the highest worksheet
  // number, so that a group index can be used directly in spite of the gap.
  EXPECT_EQ(task.SampledDay().size(), 4U);
  EXPECT_EQ(task.SampledBatch().size(), 4U);
  EXPECT_EQ(task.Batches().size(), 4U);
  // The database group stores one sample of each of its rows.
  CVWriteDouble(Key(u"Temp"), 21.5, -1);
  ASSERT_EQ(TRDBAdd(0), 1);
  SqliteFile history;
  ASSERT_TRUE(history.Open(projectFolder() / "Database" / "TrendHistory.db"));
  // The samples come back in the order they were inserted, which is the row order: the four
  // positions of Level first, then Temp at index 4.
  const auto stored = history.Query("SELECT TagName, Value FROM TrendSamples WHERE GroupIndex = 0 ORDER BY rowid", {});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 5U);
  EXPECT_EQ(std::get<std::u16string>((*stored)[4][0]), u"Temp");
  EXPECT_EQ(std::get<double>((*stored)[4][1]), 21.5);
  task.Finish();
}

// The arming table, row by row: each armed tag, written, queues its message; ExitSheet
// disarms exactly what was armed.
TEST_F(TrendTaskTest, TheSetUpArmsTheTableOfMessagesAndExitSheetDisarmsThem) {
  // The update tag comes from the project settings and not from a worksheet, so a write to Reset
  // is expected to queue a message for both groups.
  Settings("[History]\r\nTrendUpdateTag=Reset\r\n");
  using Message = std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>;
  // Each entry of writes pairs a tag with the exact messages that one write to it must queue, in
  // queue order. An empty list means that the write stays silent.
  struct Arming {
    const char* what;
    std::vector<std::string> fields;  // of group index 1
    std::vector<std::pair<std::u16string, std::vector<Message>>> writes;
  };
  // Field index 0 arms the trigger tag and index 1 the rows; the second case sets both to 0.
  // UM_TRD_TRIGGER carries the group in wParam, the other messages here in lParam. A row message
  // packs the group plus the row times 65536, so group 1 with row 7 is 458753.
  const std::vector<Arming> cases = {
      {"trigger, rows, start tag, name tags, update tags, delete tag",
       {"1", "1", "", "0", "Trigger", "1", "Start", "B{BatchNo}-{Lot}", "0", "0", "", "", "", "", "Del"},
       {{u"Trigger", {{UM_TRD_TRIGGER, 1, 0}}},
        {u"Pumps.Speed", {{UM_TRD_TRIGGER_TAG, 0, 1 + 1 * 65536}}},
        {u"Pumps[3].Speed", {{UM_TRD_TRIGGER_TAG, 0, 1 + 7 * 65536}}},
        {u"Start", {{UM_TRD_START_STOP_BATCH, 0, 1}}},
        {u"BatchNo", {{UM_TRD_CHANGE_BATCH_NAME, 0, 1}}},
        {u"Lot", {{UM_TRD_CHANGE_BATCH_NAME, 0, 1}}},
        {u"Reset", {{UM_TRD_RESET_TREND_GROUP, 0, 0}, {UM_TRD_RESET_TREND_GROUP, 0, 1}}},
        {u"Del", {{UM_TRD_DELETE_BATCH, 0, 1}}}}},
      {"a constant start value: the name tags also start and stop",
       {"0", "0", "", "0", "Trigger", "1", "5", "B{BatchNo}"},
       {{u"Trigger", {}},
        {u"Pumps.Speed", {}},
        {u"BatchNo", {{UM_TRD_CHANGE_BATCH_NAME, 0, 1}, {UM_TRD_START_STOP_BATCH, 0, 1}}},
        {u"Reset", {{UM_TRD_RESET_TREND_GROUP, 0, 0}, {UM_TRD_RESET_TREND_GROUP, 0, 1}}},
        {u"Del", {}}}},
  };
  for (const Arming& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveSheets();
    Sheet(1, TrendSheet({}));
    Sheet(2, TrendSheet(c.fields));
    CTrendTask task;
    ASSERT_TRUE(task.StartTask(false));
    const int id = task.GetTaskId();
    // Empties the queue, so that the reads below show only what the writes cause.
    Queued(id);
    int value = 1;
    for (const auto& [tag, expected] : c.writes) {
      SCOPED_TRACE(Utf16ToUtf8(tag));
      // The value rises with each write, so every write really changes its tag.
      CVWriteDouble(Key(tag), ++value, -1);
      EXPECT_EQ(Queued(id), expected);
    }
    // ExitSheet clears the list of its group, so the events are copied first for the check at the
    // end.
    std::vector<CTrendTask::ArmedEvent> armed = task.ArmedEvents(0);
    armed.insert(armed.end(), task.ArmedEvents(1).begin(), task.ArmedEvents(1).end());
    task.ExitSheet(0);
    task.ExitSheet(1);
    for (const auto& [tag, expected] : c.writes) CVWriteDouble(Key(tag), ++value, -1);
    EXPECT_TRUE(Queued(id).empty()) << "nothing stays armed";
    // With 0 as its first argument CVPrepareEvent disarms, and it returns 0 if it found nothing to
    // disarm. Any other result would mean that ExitSheet had left the event armed.
    for (const CTrendTask::ArmedEvent& event : armed)
      EXPECT_EQ(CVPrepareEvent(0, event.tag, event.record, 0), 0) << "already disarmed";
    task.Finish();
  }
}

// The update tag is read once per start, for every group, and afresh at the next start.
TEST_F(TrendTaskTest, EachStartArmsEveryGroupOnTheUpdateTagOfThatMoment) {
  using Message = std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>;
  const std::vector<Message> bothGroups = {{UM_TRD_RESET_TREND_GROUP, 0, 0}, {UM_TRD_RESET_TREND_GROUP, 0, 1}};
  RemoveSheets();
  Sheet(1, TrendSheet({}));
  Sheet(2, TrendSheet({}));
  int value = 1;
  // The second pass writes to Reset again although Del is now the update tag. Reset has to stay
  // silent, which shows that nothing of the first start lingers.
  for (const char16_t* updateTag : {u"Reset", u"Del"}) {
    SCOPED_TRACE(Utf16ToUtf8(updateTag));
    Settings("[History]\r\nTrendUpdateTag=" + Utf16ToUtf8(updateTag) + "\r\n");
    CTrendTask task;
    ASSERT_TRUE(task.StartTask(false));
    const int id = task.GetTaskId();
    Queued(id);
    for (const char16_t* written : {u"Reset", u"Del"}) {
      CVWriteDouble(Key(written), ++value, -1);
      EXPECT_EQ(Queued(id), std::u16string_view(written) == updateTag ? bothGroups : std::vector<Message>{})
          << Utf16ToUtf8(written);
    }
    task.Finish();
  }
}

// Finish disarms the day message by tag number 6 before it takes the groups down.
class FinishWatchingTask : public CTrendTask {
 public:
  // Observes the task from inside Finish. To learn whether the day message is still armed, it
  // builds a record equal to the armed one and tries to disarm it; a result other than 0 means
  // that it was still there.
  void ExitSheet(int sheetIndex) override {
    if (sheetIndex == 0) {
      TagAddressKey date;
      DBGetVar(date, kDateTagName);
      TaskMessage record;
      CVMakeMessage(record, GetTaskId(), UM_TRD_NEW_DAY, 0, 0, 999, 0);
      dateStillArmed = CVPrepareEvent(0, date, record, 0) != 0;
      registered = GetTaskId() >= 0;
    }
    // Counting on both sides of the base call shows how much was armed and that the list is empty
    // afterwards.
    armedBefore += ArmedEvents(sheetIndex).size();
    CTrendTask::ExitSheet(sheetIndex);
    armedAfter += ArmedEvents(sheetIndex).size();
  }
  // Starts with the failing value, as registered does, so a Finish that never reached ExitSheet(0)
  // could not pass the test.
  bool dateStillArmed = true;
  bool registered = false;
  std::size_t armedBefore = 0;
  std::size_t armedAfter = 0;
};

TEST_F(TrendTaskTest, StartArmsTheDayMessageAndFinishDisarmsItAndEveryGroup) {
  Sheet(1, TrendSheet({"1", "1", "", "0", "Trigger"}));
  Sheet(2, TrendSheet({"1", "0", "", "0", "Trigger"}));
  FinishWatchingTask task;
  ASSERT_TRUE(task.StartTask(false));
  const int id = task.GetTaskId();
  CVWriteString(Key(u"Date"), u"01/02/2031", -1);
  EXPECT_EQ(Queued(id), (std::vector<std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>>{{UM_TRD_NEW_DAY, 0, 0}}));
  // A batch runs in the trend database for the day-file group 2: the stop ends it.
  task.Batches()[1].State = 1;
  ASSERT_EQ(TRDBBatchStart(1, u"lot"), 1);
  task.Finish();
  SqliteFile history;
  ASSERT_TRUE(history.Open(projectFolder() / "Database" / "TrendHistory.db"));
  const auto ended = history.Query("SELECT EndTime FROM TrendBatches WHERE GroupIndex = 1", {});
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->size(), 1U);
  // Only the type held is checked, because the time itself depends on when the test runs.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>((*ended)[0][0])) << "an end time";
  EXPECT_TRUE(task.registered);
  EXPECT_FALSE(task.dateStillArmed);
  EXPECT_EQ(task.armedBefore, 7U);  // group 1: trigger and five rows; group 2: trigger
  EXPECT_EQ(task.armedAfter, 0U);
  // The task id is still valid while the groups are taken down, as registered shows, and is given
  // up by the time Finish returns.
  EXPECT_EQ(task.GetTaskId(), -1);
  EXPECT_TRUE(LogHas("Task 'Trend' was finished sucessfully!"));
}

TEST_F(TrendTaskTest, TheHistorianFlagIsWrittenOnlyForXHApp1) {
  // These texts have no section header, so they fall under the [Options] section that Settings
  // writes ahead of them.
  const std::pair<const char*, int> cases[] = {{"", 0}, {"XHApp=2\r\n", 0}, {"XHApp=1\r\n", 1}};
  for (const auto& [settings, written] : cases) {
    SCOPED_TRACE(settings);
    // The tag is set to 0 before each start, so that a 1 found afterwards can only come from that
    // start.
    CVWriteInt(Key(CTrendTask::kHistorianLoggingTag), 0, -1);
    Settings(settings);
    Sheet(1, TrendSheet({}));
    CTrendTask task;
    ASSERT_TRUE(task.StartTask(false));
    EXPECT_EQ(CVReadInt(Key(CTrendTask::kHistorianLoggingTag)), written);
    task.Finish();
  }
}

// No worksheet is written here, which makes StartTask return false. Finish is not called, since
// the failed start has already given up the task id.
TEST_F(TrendTaskTest, AProjectWithoutTrendWorksheetsHasNoTrendTask) {
  CTrendTask task;
  EXPECT_FALSE(task.StartTask(false));
  EXPECT_EQ(task.GetTaskId(), -1) << "the registration ends with the failed start";
}

// A task that records what its dispatch passes on, and may throw.
class DispatchTask : public CTrendTask {
 public:
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    // Recorded ahead of the throw, so that a message whose handling fails appears in the list as
    // well.
    seen.push_back(messageId);
    // Read during the dispatch, this shows that the flags are cleared after the messages are
    // handled and not before. Each message overwrites it, so the last one counts.
    sampledWhileRunning = !SampledDay().empty() && SampledDay()[0] != 0;
    if (messageId == throwOn) throw std::runtime_error("handler failed");
    return CTrendTask::TaskProc(window, messageId, wParam, lParam);
  }
  // Sets the flags that the cycle has to clear, without taking a sample. The task must have been
  // started with at least one worksheet, or there is no entry 0 to write.
  void MarkSampled() {
    m_sampledDay[0] = 1;
    m_sampledBatch[0] = 1;
  }
  std::vector<std::uint32_t> seen;
  // The value 0 matches none of the messages that the test posts, so it switches the throw off.
  std::uint32_t throwOn = 0;
  bool sampledWhileRunning = false;
};

TEST_F(TrendTaskTest, TheCycleTakesTheWaitingMessagesAndClearsItsFlagsAlsoAfterAThrow) {
  Sheet(1, TrendSheet({}));
  DispatchTask task;
  ASSERT_TRUE(task.StartTask(false));
  const int id = task.GetTaskId();
  const auto post = [&](std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) {
    TaskMessage message;
    CVMakeMessage(message, id, messageId, wParam, lParam, 999, 0);
    CVGenerateMessage(message, id);
  };
  // Two equal messages are posted on purpose: they must be handled twice and not merged into one.
  post(UM_TRD_TRIGGER, 0, 0);
  post(UM_TRD_TRIGGER, 0, 0);
  task.MarkSampled();
  task.TaskMain();
  EXPECT_EQ(task.seen, (std::vector<std::uint32_t>{UM_TRD_TRIGGER, UM_TRD_TRIGGER}));
  EXPECT_TRUE(task.sampledWhileRunning);
  EXPECT_EQ(task.SampledDay()[0], 0);
  EXPECT_EQ(task.SampledBatch()[0], 0);

  // The list is not cleared again before the last comparison, which therefore covers both the
  // failed cycle and the one after it.
  task.seen.clear();
  task.throwOn = UM_TRD_RESET_TREND_GROUP;
  post(UM_TRD_RESET_TREND_GROUP, 0, 0);
  post(UM_TRD_TRIGGER, 0, 0);
  task.MarkSampled();
  // The exception leaves TaskMain, but the busy state and the flags must be reset on the way out;
  // otherwise the next cycle would start with stale ones.
  EXPECT_THROW(task.TaskMain(), std::runtime_error);
  EXPECT_FALSE(task.IsBusy());
  EXPECT_EQ(task.SampledDay()[0], 0);
  EXPECT_EQ(task.SampledBatch()[0], 0);
  task.throwOn = 0;
  task.TaskMain();
  // The failed message is not handled a second time, and the one queued behind it survives until
  // the next cycle.
  EXPECT_EQ(task.seen, (std::vector<std::uint32_t>{UM_TRD_RESET_TREND_GROUP, UM_TRD_TRIGGER}));
  task.Finish();
}

// Messages that arrive while a cycle runs wait for the next one.
class PostingTask : public CTrendTask {
 public:
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    ++handled;
    // Only the first message posts another; posting on each one would leave a message waiting
    // after every cycle.
    if (handled == 1) {
      TaskMessage message;
      CVMakeMessage(message, GetTaskId(), UM_TRD_TRIGGER, 0, 0, 999, 0);
      CVGenerateMessage(message, GetTaskId());
    }
    return CTrendTask::TaskProc(window, messageId, wParam, lParam);
  }
  int handled = 0;
};

TEST_F(TrendTaskTest, AMessageQueuedDuringACycleWaitsForTheNext) {
  Sheet(1, TrendSheet({}));
  PostingTask task;
  ASSERT_TRUE(task.StartTask(false));
  TaskMessage message;
  CVMakeMessage(message, task.GetTaskId(), UM_TRD_TRIGGER, 0, 0, 999, 0);
  CVGenerateMessage(message, task.GetTaskId());
  // One message waits when the cycle begins and a second arrives while it runs. The cycle handles
  // one and leaves one in the queue.
  task.TaskMain();
  EXPECT_EQ(task.handled, 1);
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 1);
  task.TaskMain();
  EXPECT_EQ(task.handled, 2);
  task.Finish();
}

TEST_F(TrendTaskTest, AMessageNamingAGroupBeyondTheWorksheetsIsIgnoredWithALogLine) {
  Sheet(1, TrendSheet({}));
  Sheet(2, TrendSheet({}));
  CTrendTask task;
  ASSERT_TRUE(task.StartTask(false));
  struct Case {
    std::uint32_t id;
    std::uint16_t wParam;
    std::intptr_t lParam;
    bool ignored;
  };
  // Two worksheets make 0 and 1 the valid group indexes. The low 16 bits of a row message name the
  // group: 1 + 5 * 65536 is row 5 of group 1 and is accepted, 2 + 65536 is row 1 of group 2 and is
  // refused. A negative index is refused too, and UM_TRD_NEW_DAY names no group.
  const Case cases[] = {
      {UM_TRD_TRIGGER, 1, 0, false},           {UM_TRD_TRIGGER, 2, 0, true},
      {UM_TRD_TRIGGER_TAG, 0, 1 + 5 * 65536, false}, {UM_TRD_TRIGGER_TAG, 0, 2 + 65536, true},
      {UM_TRD_START_STOP_BATCH, 0, 2, true},   {UM_TRD_CHANGE_BATCH_NAME, 0, -1, true},
      {UM_TRD_DELETE_BATCH, 0, 1, false},      {UM_TRD_RESET_TREND_GROUP, 0, 70000, true},
      {UM_TRD_NEW_DAY, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    test::CapturedLog log;
    // TaskProc is called directly, without the queue, and returns 0 whether or not it ignores the
    // message.
    EXPECT_EQ(task.TaskProc(0, c.id, c.wParam, c.lParam), 0);
    EXPECT_EQ(log.Contains(u"ignored"), c.ignored) << Utf16ToUtf8(log.Text());
  }
  task.Finish();
}

}  // namespace
}  // namespace zorvik
