// Command 'A' through the loopback test client against the real server task and the real alarm
// task, in 8-bit and in wide text.
#include "remote/alarm_list_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/history_engine.h"
#include "remote/client_alarm_lists.h"
#include "remote/remote_services.h"
#include "tcp/tcp_server_fixture.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::LoopbackClient;
using test::LoopbackFrame;

// Each tag has one high limit in group 1, and the three priorities differ (Press 4, Level 3, Temp
// 2), so a list sorted by priority has one definite order. Raising Level takes a value above 80;
// Press and Temp need one above 50.
constexpr char kTags[] =
    "Level Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hi.priority=3 alarm.hi.message=\"Level high\"\r\n"
    "Press Real \"\" alarm.hi=50 alarm.hi.group=1 alarm.hi.priority=4 alarm.hi.message=\"Pressure high\"\r\n"
    "Temp Real \"\" alarm.hi=50 alarm.hi.group=1 alarm.hi.priority=2 alarm.hi.message=\"Hot\"\r\n"
    "Count Integer\r\nUnacked Integer\r\n";

// Drives one alarm task by hand beside the running server, so a test decides when alarms appear
// and when acknowledgements are worked in. The usual order is Start, then Ready for each client,
// then requests closed by Groups before anything is checked.
class AlarmListRequestsConcurrency : public test::TcpServerTest {
 protected:
  void SetUp() override {
    TcpServerTest::SetUp();
    std::filesystem::create_directories(configFolder());
    // The tag file must be written and loaded before Start, because the worksheet's tags are
    // looked up when the alarm task scans them.
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    WriteFileText(configFolder() / "alarm001.alr", AlarmSheet(GroupFields("1", "1", "1")));
    APSetStr(u"Options", u"AlarmsOnStartup", u"0");
  }
  void TearDown() override {
    // Finish runs just for a task that Start has begun, and before the base class takes down what
    // the task works on.
    if (alarmStarted_) alarm_.Finish();
    TcpServerTest::TearDown();
  }
  bool Start() {
    // Returning here leaves alarmStarted_ false, so TearDown does not finish a task that was not
    // started.
    if (!StartServer()) return false;
    InstallRemoteServices(server_->Services());
    EXPECT_TRUE(alarm_.Start(false, false));
    alarmStarted_ = true;
    alarm_.ReadSettings();
    // Sized to the sheet count plus one before the sheets are initialised, so that a sheet number
    // counted from 1 is also a valid index: with one sheet there are two entries.
    alarm_.GroupMail().resize(static_cast<std::size_t>(alarm_.GetSheetCountLoaded()) + 1);
    for (int sheet = 0; sheet < alarm_.GetSheetCountLoaded(); ++sheet) alarm_.InitSheet(sheet);
    alarm_.ScanAlarmTags(1);
    return true;
  }
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    // An unknown tag name fails the test here but still returns a key, so the failure shows up
    // beside the call that follows.
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
  // Writes the value and runs one pass of the alarm task in the calling thread, so the engine has
  // seen the value on return. Level at 90 is over its limit of 80 and becomes an alarm.
  void Raise(std::u16string_view tag, double value) {
    CVWriteDouble(Key(tag), value, -1);
    alarm_.TaskMain();
  }
  static int Unacknowledged(std::u16string_view tag) {
    // The tag's own key is turned to its acknowledge field, the one the requests write to: 1 while
    // an alarm waits for acknowledgement, 0 afterwards.
    TagAddressKey field = Key(tag);
    field.field = kFieldUnacknowledged;
    return CVReadInt(field);
  }
  // A viewer (a screen client, version 14) or a TCP client of `version`, at protocol 2.
  CClientSocket* Ready(LoopbackClient& client, bool wide, char digit = '3', int version = 14,
                       const char* source = nullptr) {
    CClientSocket* socket = Greeted(client, digit, source);
    if (socket == nullptr || !SendProtocol(client, socket, "2")) return nullptr;
    // The test client's own modes have to follow what the server was told, since they decide how
    // later frames are built and read.
    client.Modes().protocolVersion = 2;
    if (wide) {
      if (!client.SendFrame('W')) return nullptr;
      client.Modes().wide = true;
      // Waits until the server's side has switched to wide text too; a request sent earlier could
      // still be read as 8-bit.
      if (!CycleUntil([&] { return socket->Wire().Modes().wide; })) return nullptr;
    }
    const std::string text = std::to_string(version);
    // The answer to 'V' is read and dropped here, so that the first frame a test reads belongs to
    // its own request.
    if (!client.SendFrame('V', text) || !AwaitReadable(client) || !client.ReadFrame()) return nullptr;
    return socket;
  }
  static bool Send(LoopbackClient& client, std::u16string_view text) {
    std::vector<std::uint8_t> payload;
    for (const char16_t c : text) {
      // The low byte goes first, as UTF-16LE asks: 'G' is 47 00 in wide text and 47 alone in 8-bit
      // text. The 8-bit form drops the high byte, so test texts stay within one byte per
      // character.
      payload.push_back(static_cast<std::uint8_t>(c));
      if (client.Modes().wide) payload.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return client.SendFrame('A', payload);
  }
  static std::u16string TextOf(const LoopbackClient& client, const LoopbackFrame& frame) {
    std::u16string text;
    const bool wide = const_cast<LoopbackClient&>(client).Modes().wide;
    for (std::size_t i = 0; i < frame.payload.size(); i += wide ? 2 : 1)
      text += wide ? static_cast<char16_t>(frame.payload[i] | frame.payload[i + 1] << 8)
                   : static_cast<char16_t>(frame.payload[i]);
    return text;
  }
  // The next 'A' reply that starts with `prefix`; the others are skipped.
  std::u16string Await(LoopbackClient& client, std::u16string_view prefix) {
    // The count bounds the wait when other frames keep coming. The bracketed texts returned on
    // failure start with no expected prefix, so a comparison fails and shows which way the wait
    // ended.
    for (int frames = 0; frames < 50; ++frames) {
      if (!AwaitReadable(client)) return u"(nothing)";
      const std::optional<LoopbackFrame> frame = client.ReadFrame();
      if (!frame) return u"(closed)";
      const std::u16string text = TextOf(client, *frame);
      if (frame->command == 'A' && text.starts_with(prefix)) return text;
    }
    return u"(not seen)";
  }
  // Every request sent before has run once the group list of this one is back.
  std::u16string Groups(LoopbackClient& client) { return Send(client, u"G") ? Await(client, u"G") : u""; }
  // The page of list `id` after the next periodic check.
  std::u16string NextPage(LoopbackClient& client, int id) {
    // Moves the fixture's clock instead of sleeping, which makes the next periodic check due at
    // once.
    clock_.Advance(1001);
    // The TAB belongs to the prefix: with it, list 5 is not mistaken for list 55.
    return Await(client, FormatWide(u"L%d\t", id));
  }
  // The pages that the periodic checks send until one is `expected` (pages built before the
  // last change may still be on their way); the last one seen.
  std::u16string PageUntil(LoopbackClient& client, const std::u16string& expected) {
    std::u16string page;
    for (int checks = 0; checks < 10 && page != expected; ++checks) {
      clock_.Advance(1001);
      while (page != expected && CycleUntil([&] { return Readable(client); })) {
        const std::optional<LoopbackFrame> frame = client.ReadFrame();
        if (!frame) return u"(closed)";
        // The first three characters, such as "L5" and its TAB, pick out the pages of the wanted
        // list. This fits identifiers of one digit.
        if (frame->command == 'A' && TextOf(client, *frame).starts_with(expected.substr(0, 3)))
          page = TextOf(client, *frame);
        // With no further frame waiting, the inner loop ends and the outer one moves the clock
        // again, rather than waiting for a page that is not due yet.
        if (!Readable(client)) break;
      }
    }
    // On a mismatch the caller gets the last page seen, so its comparison prints the real text.
    return page;
  }
  template <typename Visit>
  void WithLists(CClientSocket* socket, Visit&& visit) {
    // The server's jobs change these lists under the same lock. Pointers from FindControl are to
    // be used inside the visitor, because a request may remove the list once the lock is gone.
    std::lock_guard lock(socket->SecondLock());
    visit(AlarmListsOf(*socket));
  }

  CAlarmTask alarm_;
  bool alarmStarted_ = false;
};

// "S" fields: current alarms, page of 4, year, month, group, priorities, days, the seven
// date and time switches, the mark, the widths, the selection, the two time columns, the sort
// mode, two unused numbers and the first row.
std::u16string CreateText(int id, std::u16string_view rest = u"0\t4\t0\t0\t0\t0\t1023\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t6\t"
                                                          u"13\t\r\t0\t0\t1\t0\t0\t0") {
  // A shorter text in place of the default fields is allowed: numbers left out read as 0 and texts
  // as empty.
  return FormatWide(u"S%d\t", id) + std::u16string(rest);
}

TEST_F(AlarmListRequestsConcurrency, TextListsBuildPageAndAcknowledgeInBothForms) {
  ASSERT_TRUE(Start());
  // Both clients stay connected: each new one is told from the others by the client count.
  LoopbackClient clients[2];
  // The same steps run in both text forms against one alarm engine, so each pass has to leave the
  // alarms as it found them.
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "8-bit");
    LoopbackClient& client = clients[wide ? 1 : 0];
    ASSERT_NE(Ready(client, wide), nullptr);
    // Besides checking the answer, this sets the client's alarm flag, without which the periodic
    // check sends no pages.
    EXPECT_EQ(Groups(client), u"G1\tTanks\n");
    Raise(u"Level", 90);
    Raise(u"Press", 60);
    ASSERT_TRUE(Send(client, CreateText(5)));
    // By priority, descending: Press (4), then Level (3).
    EXPECT_EQ(NextPage(client, 5), u"L5\t2\t2\t0\t\t"
                                   u" * Press  Pressure high \t1\t0\t0\n"
                                   u" * Level  Level high    \t1\t0\t0\n");
    // Moves the page to start at row 1. The fourth field of the answer is that first row, which
    // was 0 in the page before.
    ASSERT_TRUE(Send(client, u"P5\t1"));
    // Rows go out while below the page and the row count, from the first row on: the second
    // lies past the list and is blank.
    EXPECT_EQ(Await(client, u"L5"), u"L5\t2\t2\t1\t\t * Level  Level high    \t1\t0\t0\n\t0\t0\t0\n");

    // "A" acknowledges the first unacknowledged row of the page shown (row 1: Level).
    ASSERT_TRUE(Send(client, u"A5"));
    // The group list serves as a fence: once its answer is back, the server has run the
    // acknowledgement sent before it. The alarm task's pass then works it in.
    Groups(client);
    alarm_.TaskMain();
    EXPECT_EQ(Unacknowledged(u"Level"), 0);
    // Press is row 0, above the page that starts at row 1, so "A" passes it over although it is
    // unacknowledged too.
    EXPECT_EQ(Unacknowledged(u"Press"), 1);

    // "L" twice acknowledges every row once; nothing asks for unacknowledged again.
    ASSERT_TRUE(Send(client, u"L5"));
    // The repeat meets fields that already read 0 and must leave them alone; a toggle or a blind
    // write would show up here.
    ASSERT_TRUE(Send(client, u"L5"));
    Groups(client);
    alarm_.TaskMain();
    EXPECT_EQ(Unacknowledged(u"Level"), 0);
    EXPECT_EQ(Unacknowledged(u"Press"), 0);
    EXPECT_FALSE(LogHas("takes only 0")) << "no write of 1 reached the acknowledge field";

    // The engine changed: the list goes out again without its marks.
    const std::u16string acknowledged = u"L5\t2\t2\t0\t\t"
                                        u"   Press  Pressure high \t1\t0\t0\n"
                                        u"   Level  Level high    \t1\t0\t0\n";
    EXPECT_EQ(PageUntil(client, acknowledged), acknowledged);
    CVWriteDouble(Key(u"Level"), 0, -1);
    CVWriteDouble(Key(u"Press"), 0, -1);
    // Both values are back under their limits, and this pass ends the alarms. The wide round can
    // then raise them anew as unacknowledged.
    alarm_.TaskMain();
  }
}

TEST_F(AlarmListRequestsConcurrency, AcknowledgementsThatWriteNothing) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  ASSERT_NE(Ready(client, false), nullptr);
  // Sets the alarm flag first, so that the periodic check later sends the page awaited for list 2.
  Groups(client);
  Raise(u"Level", 90);
  // A history list, an empty list, an unknown identifier.
  ASSERT_TRUE(Send(client, CreateText(1, u"1\t4\t126\t1\t0\t0\t1023\t0\t0")));
  // Group 9 has no alarms here, so this list exists but holds no row to acknowledge.
  ASSERT_TRUE(Send(client, CreateText(2, u"0\t4\t0\t0\t9\t0\t1023")));
  // Waiting for the page makes sure the list has been built, and is empty because of its group
  // rather than because no check has run.
  NextPage(client, 2);
  // After the lists without current rows come an identifier with no list, one that is no number,
  // unknown letters, a 'C' without its second letter and an empty request.
  for (const char16_t* request : {u"A1", u"L1", u"A2", u"L2", u"A9", u"L9", u"Ax", u"X1", u"CZ1", u"C", u""})
    ASSERT_TRUE(Send(client, request));
  // The answer shows that the server went through the whole series and still serves the client.
  Groups(client);
  alarm_.TaskMain();
  EXPECT_EQ(Unacknowledged(u"Level"), 1);
}

TEST_F(AlarmListRequestsConcurrency, GroupListNamesGroupsWithoutRecordsAndWithoutNames) {
  ASSERT_TRUE(Start());
  // Raises the group count to 3 while just group 1 has a worksheet, which gives the answer two
  // groups without one.
  ALSetGroup(3);
  LoopbackClient clients[2];
  for (const bool wide : {false, true}) {
    LoopbackClient& client = clients[wide ? 1 : 0];
    CClientSocket* socket = Ready(client, wide);
    ASSERT_NE(socket, nullptr);
    EXPECT_FALSE(socket->AlarmFlag());
    // The first pass leaves this file behind, so the wide pass has to remove it to see the same
    // start. Removing a file that is not there does no harm.
    std::filesystem::remove(configFolder() / "alarm003.alr");
    EXPECT_EQ(Groups(client), u"G3\tTanks\t\r\n") << "group 2 has no record; 3 no name and no worksheet";
    // The flag is set after the answer went out.
    EXPECT_TRUE(CycleUntil([&] { return socket->AlarmFlag(); }));
    // An empty worksheet is enough: its existence alone turns the empty name of group 3 into a
    // default name made from the number.
    WriteFileText(configFolder() / "alarm003.alr", "");
    EXPECT_EQ(Groups(client), u"G3\tTanks\tGroup 003\n");
  }
}

TEST_F(AlarmListRequestsConcurrency, ControlListFieldsByClientVersion) {
  ASSERT_TRUE(Start());
  LoopbackClient viewer;
  LoopbackClient version10;
  CClientSocket* viewerSocket = Ready(viewer, true);
  CClientSocket* tenSocket = Ready(version10, false, '1', 10);
  ASSERT_NE(viewerSocket, nullptr);
  ASSERT_NE(tenSocket, nullptr);
  // The fields after the filter text, from the window switch and the row limit on. The bar inside
  // "Hi|Lo" ends a field like a TAB, so each later field moves up by one place.
  const std::u16string tail = u"\t1\t1000\t\r\t01/02/2026\t0\t2\t2\tHi|Lo\t3";
  ASSERT_TRUE(Send(viewer, u"CS4\t5000\t1\t255\t16\t1\t2-5,7\tarea1long\t1\t900\t*lev*\t\r\tbob\t[Priority] > 3" + tail));
  // In this older form the filter text comes straight after the two priorities; the tag-name,
  // message and user patterns are not sent.
  ASSERT_TRUE(Send(version10, u"CS4\t5000\t1\t255\t16\t0\t\r\tA\t1\t900\t[Priority] > 3\t0\t10"));
  // Each connection needs its own fence, since an answer on one says nothing about requests on the
  // other.
  Groups(viewer);
  Groups(version10);
  WithLists(viewerSocket, [&](ClientAlarmLists& lists) {
    const CClientAlarmControl* c = lists.FindControl(4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->MaxRows, 1024) << "5000 cut to MaxMessagesAlarmControl";
    EXPECT_EQ(c->TranslateMessages, 1);
    EXPECT_EQ(c->DefaultColour1, 255u);
    EXPECT_EQ(c->DefaultColour2, 16u);
    EXPECT_EQ(c->GroupText, u"2-5,7");
    // The nine characters of "area1long" are cut to eight and upper-cased.
    EXPECT_EQ(c->SelectionPattern, u"AREA1LON");
    EXPECT_EQ(c->MinPriority, 1);
    EXPECT_EQ(c->MaxPriority, 900);
    EXPECT_EQ(c->TagNamePattern, u"*LEV*");
    EXPECT_EQ(c->MessagePattern, u"");
    EXPECT_EQ(c->UserPattern, u"BOB");
    EXPECT_EQ(c->FilterText.Text(), u"[PRIORITY] > 3");
    EXPECT_EQ(c->UseTimeWindow, 1);
    EXPECT_EQ(c->RowLimit, 1000);
    EXPECT_EQ(c->StartText, u"");
    EXPECT_EQ(c->EndText, u"01/02/2026");
    EXPECT_EQ(c->ExtensionCount, 2);
    EXPECT_EQ(c->ListKind, 2);
    // Unlike the patterns, the type filter keeps its letter case; the row filter compares it
    // without regard to case.
    EXPECT_EQ(c->TypeFilter, u"Hi");
    EXPECT_EQ(c->StateFilter, 0) << "the bar ended the type filter; Lo read as a number";
    // RestartPending is not looked at: the client's periodic check may have taken it already.
    EXPECT_EQ(c->AlarmDayPosition, -1);
  });
  WithLists(tenSocket, [&](ClientAlarmLists& lists) {
    const CClientAlarmControl* c = lists.FindControl(4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->FilterText.Text(), u"[PRIORITY] > 3");
    EXPECT_EQ(c->TagNamePattern, u"");
    EXPECT_EQ(c->ListKind, 1) << "no extensions and the current-alarms flag 0: alarm history";
    EXPECT_EQ(c->GroupText, u"");
    // The empty group text selects nothing, and the flag at index 0, which would stand for all
    // groups, stays clear as well.
    EXPECT_EQ(std::count(c->GroupSelected.begin(), c->GroupSelected.end(), 1), 0);
  });
}

TEST_F(AlarmListRequestsConcurrency, RemoveTakesTheTextListFirstAndListsStopAtTheBound) {
  APSetStr(u"TCP", u"MaxClientObjects", u"2");
  ASSERT_TRUE(Start());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, false);
  ASSERT_NE(socket, nullptr);
  // Text lists 1 and 2 fill the bound of 2, and CS1 is not counted with them. Both S3 requests are
  // refused, then R1 frees one place.
  for (const char16_t* request : {u"S1\t0\t4", u"CS1\t0", u"S2\t0\t4", u"S3\t0\t4", u"S3\t0\t4", u"R1"})
    ASSERT_TRUE(Send(client, request));
  Groups(client);
  WithLists(socket, [&](ClientAlarmLists& lists) {
    ASSERT_EQ(lists.Lists.size(), 1u);
    EXPECT_EQ(lists.Lists[0]->ListId, 2);
    ASSERT_EQ(lists.Controls.size(), 1u) << "the control list of the same identifier stays";
  });
  EXPECT_TRUE(LogHas("alarm list 3 of client")) << RunLog();
  // The same request that was refused twice is accepted now that R1 has made room.
  ASSERT_TRUE(Send(client, u"S3\t0\t4"));
  Groups(client);
  WithLists(socket, [&](ClientAlarmLists& lists) { EXPECT_EQ(lists.Lists.size(), 2u); });
}

TEST_F(AlarmListRequestsConcurrency, ControlAcknowledgementsCarryUserAndComment) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  // A TCP client: no periodic check sends its list (and takes the change tick) meanwhile.
  CClientSocket* socket = Ready(client, true, '1');
  ASSERT_NE(socket, nullptr);
  // The name has to be set before the acknowledgements, which store it in the alarm records.
  socket->SetUserName(u"anna");
  Raise(u"Level", 90);
  Raise(u"Press", 60);
  Raise(u"Temp", 60);
  ASSERT_TRUE(Send(client, u"CS3\t0"));
  ASSERT_TRUE(Send(client, u"CA3\tLevel\tchecked on site"));
  ASSERT_TRUE(Send(client, u"CA3\tNoSuchTag\tx"));
  // The count says 5 but three names follow, one of them unknown. Press and Temp must still be
  // acknowledged, and the two missing names must do nothing.
  ASSERT_TRUE(Send(client, u"CL3\t5\tPress\tNoSuchTag\tTemp"));
  Groups(client);
  alarm_.TaskMain();
  for (const std::u16string_view tag : {u"Level", u"Press", u"Temp"}) EXPECT_EQ(Unacknowledged(tag), 0);
  std::vector<std::pair<std::u16string, std::u16string>> seen;
  // Reads copies from the engine's own list, in the order the alarms were raised. The comment
  // belongs to Level alone, because "CL" carries none.
  for (int i = 0; i < ALGetListAlarmSize(); ++i) {
    CAlarmRecord item;
    ASSERT_NE(ALGetAlarmItemSafe(i, item), 0);
    seen.emplace_back(item.User.view(), item.Comment.view());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, std::u16string>>{
                      {u"anna", u"checked on site"}, {u"anna", u""}, {u"anna", u""}}));
  WithLists(socket, [&](ClientAlarmLists& lists) { EXPECT_EQ(lists.FindControl(3)->LastChangeTick, 0xFFFFFFFFu); });
}

TEST_F(AlarmListRequestsConcurrency, DeleteRemovesAHistoryAlarmAndAnEvent) {
  APSetStr(u"History", u"Format", u"1");
  ASSERT_TRUE(Start());
  CAlarmRecord alarm;
  alarm.Key = Key(u"Level");
  alarm.ActivationTime = FileTime{133'000'000'000'000'000};
  alarm.AckTime = FileTime{133'000'000'100'000'000};
  alarm.Flags.SetTypeBit(2);
  alarm.Message = u"Level high";
  ASSERT_NE(ALDBSaveItem(alarm), 0);
  CEventRecord event;
  event.EventType = 3;
  event.EventTime = FileTime{133'000'000'200'000'000};
  event.TagName = u"Level";
  event.Message = u"Recipe loaded";
  ASSERT_TRUE(library_.History().SaveEvent(event));
  // A time travels as two signed 32-bit halves, so a low half above 0x7FFFFFFF is sent as a
  // negative number. The activation time above goes out as 30966475 and -1692368896.
  const auto split = [](FileTime time) {
    return FormatWide(u"%d\t%d", static_cast<std::int32_t>(time.HighDateTime()),
                      static_cast<std::int32_t>(time.LowDateTime()));
  };
  LoopbackClient client;
  CClientSocket* socket = Ready(client, false);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(Send(client, u"CS8\t0\t0\t0\t0\t0\t0\t\r\t0\t0\t\r\t\r\t\r\t0"));
  Groups(client);
  // A value other than -1 is planted, so the check at the end can tell that the deletes reset the
  // position.
  WithLists(socket, [&](ClientAlarmLists& lists) { lists.FindControl(8)->AlarmDayPosition = 5; });
  const std::uint32_t deletes = ALEVGetDeleteTick();
  // The 1 after the tag name marks an alarm row. Its activation and acknowledgement times, type
  // bit and message match the record saved above.
  ASSERT_TRUE(Send(client, u"CD8\tLevel\t1\t" + split(alarm.ActivationTime) + u"\t" + split(alarm.AckTime) +
                               u"\t0\t0\t0\t0\t2\tLevel high"));
  // The 0 after the tag name marks an event. The three time pairs of an alarm are zero, and the
  // fourth pair and the number after it carry the event's time and type. The message is sent
  // empty, and the event is still found.
  ASSERT_TRUE(Send(client, u"CD8\tLevel\t0\t0\t0\t0\t0\t0\t0\t" + split(event.EventTime) + u"\t3\t\r"));
  Groups(client);
  // Each of the two deleted rows moves the delete tick by one.
  EXPECT_EQ(ALEVGetDeleteTick(), deletes + 2);
  HistoryQuery everything;
  everything.limit = 10;
  EXPECT_TRUE(library_.History().QueryAlarms(everything).empty());
  EXPECT_TRUE(library_.History().QueryEvents(everything).empty());
  WithLists(socket, [&](ClientAlarmLists& lists) {
    EXPECT_EQ(lists.FindControl(8)->ListKind, 1);
    EXPECT_EQ(lists.FindControl(8)->AlarmDayPosition, -1);
  });
}

TEST_F(AlarmListRequestsConcurrency, AnotherMachineMayNotAcknowledgeOrDeleteWhenClosed) {
  APSetStr(u"TCP", u"RemoteWrite", u"1");
  ASSERT_TRUE(Start());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, false, '3', 14, "127.0.0.2");
  ASSERT_NE(socket, nullptr);
  // The test depends on this: a peer classed as the same machine would not meet the refusal.
  ASSERT_EQ(ClassifyPeer(*socket), RemotePeer::Other);
  Raise(u"Level", 90);
  ASSERT_TRUE(Send(client, u"CS3\t0"));
  ASSERT_TRUE(Send(client, u"CA3\tLevel\tnope"));
  ASSERT_TRUE(Send(client, u"CL3\t1\tLevel"));
  ASSERT_TRUE(Send(client, u"CD3\tLevel\t1"));
  Groups(client);
  alarm_.TaskMain();
  EXPECT_EQ(Unacknowledged(u"Level"), 1);
  // The line comes from the first refusal, "CA3". The "CL3" and "CD3" that follow fall into the
  // same burst and add none, not even the delete, which is checked as control.
  EXPECT_TRUE(LogHas("Remote write request refused: peer 127.0.0.2, command 'A', id 3"));
  EXPECT_FALSE(LogHas("Remote control request refused")) << "one line per burst";
}

TEST_F(AlarmListRequestsConcurrency, AcknowledgementsWhileTheAlarmTaskRaisesAcknowledgesAndRemoves) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  // A TCP client: no periodic check sends its list (and takes the change tick) meanwhile.
  CClientSocket* socket = Ready(client, false, '1');
  ASSERT_NE(socket, nullptr);
  socket->SetUserName(u"anna");
  ASSERT_TRUE(Send(client, u"CS3\t0"));
  Groups(client);
  std::atomic<bool> stop{false};
  std::thread alarms([&] {
    for (int round = 0; !stop.load(); ++round) {
      // Level changes on every second round and Press on a cycle of three, so the two requests
      // meet both alarms, one of them or neither.
      CVWriteDouble(Key(u"Level"), round % 2 == 0 ? 90 : 0, -1);
      CVWriteDouble(Key(u"Press"), round % 3 == 0 ? 60 : 0, -1);
      alarm_.TaskMain();
      // Takes the first item out of the engine's list while an acknowledgement may be looking for
      // its tag there.
      if (round % 5 == 0) ALRemoveAlarmItem(0);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Send(client, u"CA3\tLevel\tc"));
    ASSERT_TRUE(Send(client, u"CL3\t2\tLevel\tPress"));
    // Waiting for an answer after every tenth round keeps unread requests from piling up.
    if (i % 10 == 9) Groups(client);
  }
  // All requests have run before the thread is stopped, so the last ones also meet a working alarm
  // task.
  Groups(client);
  stop = true;
  alarms.join();
  WithLists(socket, [&](ClientAlarmLists& lists) { EXPECT_EQ(lists.FindControl(3)->LastChangeTick, 0xFFFFFFFFu); });
}

}  // namespace
}  // namespace zorvik
