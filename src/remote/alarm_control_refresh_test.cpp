// Alarm-control lists as a client receives them: the row forms and colours, and the periodic
// check through the loopback test client against the real server, with the real alarm engine,
// day files and SQLite tables, and the clock moved by the test.
#include "remote/alarm_control_refresh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/os_version.h"
#include "platform/win/wait.h"
#include "remote/alarm_control_test_support.h"
#include "remote/alarm_list_checks.h"
#include "remote/client_alarm_lists.h"
#include "remote/remote_data_test_support.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using test::LoopbackClient;
using test::LoopbackFrame;

// One row as a client reads it, in either form.
struct Row {
  // Stays -1 in a row that could not be split, so no comparison with 0 or 1 passes for it.
  int kind = -1;  // 1 alarm, 0 event
  std::uint32_t colour1 = 0;
  std::uint32_t colour2 = 0;
  std::u16string source;
  std::u16string message;
  std::u16string tag;  // text form only
  std::size_t size = 0;  // characters of a text row, bytes of a record
};

// One 'A' frame of an alarm-control list.
struct ListFrame {
  char16_t letter = 0;
  int id = 0;
  // Stays -1 for start, end and deletion frames, which carry no count; Outline prints a count only
  // from 0 upwards.
  int count = -1;
  std::size_t size = 0;  // of the rows
  std::vector<Row> rows;
};

// Gives one part more than there are separators, empty parts included: a, line feed, b, line feed
// gives a, b and an empty part. FromText relies on that last part to prove that the text ended
// with a line feed.
std::vector<std::u16string> Split(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> parts;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::u16string_view::npos; at = text.find(separator, from)) {
    parts.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
  parts.emplace_back(text.substr(from));
  return parts;
}

Row TextRow(const std::u16string& line) {
  Row row;
  // The line comes without its line feed, which is added back so that sizes agree with the frame's
  // text.
  row.size = line.size() + 1;
  std::vector<std::u16string> fields = Split(line, u'\t');
  if (fields.size() < 7) {
    ADD_FAILURE() << "short row " << Utf16ToUtf8(line);
    return row;
  }
  // The packed alarm holds TABs of its own, so the six fields after it are counted from the end.
  // Ten fields give a head of 4: parts 0 to 3 are joined again as the message, 4 is the tag and 9
  // the kind.
  const std::size_t head = fields.size() - 6;
  std::u16string packed;
  for (std::size_t i = 0; i < head; ++i) packed += (i > 0 ? u"\t" : u"") + fields[i];
  row.tag = fields[head];
  row.colour1 = static_cast<std::uint32_t>(std::stoul(Utf16ToUtf8(fields[head + 1])));
  row.colour2 = static_cast<std::uint32_t>(std::stoul(Utf16ToUtf8(fields[head + 2])));
  EXPECT_EQ(fields[head + 3], u"0");
  row.source = fields[head + 4];
  row.kind = fields[head + 5] == u"1" ? 1 : 0;
  if (row.kind == 1) {
    CAlarmRecord alarm;
    EXPECT_NE(ALSplitAlarmMessage(packed, alarm), 0) << Utf16ToUtf8(packed);
    row.message = alarm.Message.view();
  } else {
    EXPECT_EQ(packed.find(u'\t'), std::u16string::npos);  // TABs come as CR
    // Undoes the writer's replacement so that the engine's own parser can read the text. A CR that
    // the event itself contained would also turn into a TAB, so test events must not contain one.
    std::replace(packed.begin(), packed.end(), u'\r', u'\t');
    CEventRecord event;
    EXPECT_NE(EVStringToEvent(packed, event), 0) << Utf16ToUtf8(packed);
    row.message = event.Message.view();
  }
  return row;
}

ListFrame FromText(const std::u16string& text) {
  ListFrame frame;
  frame.letter = text.size() > 1 ? text[1] : 0;
  // The search starts at 2, past the C and the letter. In CL4, TAB, 2, TAB the identifier ends at
  // index 3 and the count is 2, while CS4 ends its identifier at the line feed and has no count.
  const std::size_t idEnd = text.find_first_of(u"\t\n", 2);
  frame.id = std::stoi(Utf16ToUtf8(text.substr(2, idEnd - 2)));
  if (idEnd == std::u16string::npos || text[idEnd] == u'\n') {
    EXPECT_EQ(idEnd, text.size() - 1) << Utf16ToUtf8(text);
    return frame;
  }
  const std::size_t countEnd = text.find(u'\t', idEnd + 1);
  frame.count = std::stoi(Utf16ToUtf8(text.substr(idEnd + 1, countEnd - idEnd - 1)));
  const std::u16string rows = text.substr(countEnd + 1);
  frame.size = rows.size();
  std::vector<std::u16string> lines = Split(rows, u'\n');
  EXPECT_TRUE(lines.back().empty());  // every row ends with its line feed
  lines.pop_back();
  for (const std::u16string& line : lines) frame.rows.push_back(TextRow(line));
  return frame;
}

class RecordReader {
 public:
  explicit RecordReader(const test::ByteString& bytes) {
    buffer_.Write(bytes.data(), bytes.size());
    buffer_.Rewind();
  }
  std::uint64_t Le(std::size_t width) {
    std::uint8_t bytes[8] = {};
    EXPECT_TRUE(buffer_.Read(bytes, width));
    std::uint64_t value = 0;
    // Lowest byte first: the bytes 4 and 1 give 4 + 1 * 256 = 260. The width must not pass 8, the
    // size of the array.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
  }
  std::u16string Text() {
    CWideStringHolder<64> text;
    EXPECT_TRUE(buffer_.ReadString(text));
    return std::u16string(text.view());
  }
  std::vector<std::u16string> Texts(int count) {
    std::vector<std::u16string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(Text());
    return texts;
  }
  void Skip(std::size_t bytes) {
    std::vector<std::uint8_t> skipped(bytes);
    EXPECT_TRUE(buffer_.Read(skipped.data(), bytes));
  }
  std::size_t Position() const { return buffer_.GetPosition(); }
  bool AtEnd() const { return buffer_.GetPosition() == buffer_.GetWrittenLength(); }

 private:
  CByteBuffer buffer_;
};

ListFrame FromRecords(const test::ByteString& payload) {
  RecordReader reader(payload);
  ListFrame frame;
  EXPECT_EQ(reader.Le(1), 'C');
  frame.letter = static_cast<char16_t>(reader.Le(1));
  frame.id = static_cast<std::int32_t>(reader.Le(4));
  // These frames end after the identifier; reading a count from them would run past the payload.
  if (frame.letter == u'S' || frame.letter == u'E' || frame.letter == u'D') {
    EXPECT_TRUE(reader.AtEnd());
    return frame;
  }
  frame.count = static_cast<std::int32_t>(reader.Le(4));
  const std::size_t rowsStart = reader.Position();
  // Reads to the end of the payload instead of counting rows, so a frame whose count disagrees
  // with its records is caught when Outline compares the two.
  while (!reader.AtEnd()) {
    const std::size_t start = reader.Position();
    Row row;
    row.kind = static_cast<int>(reader.Le(1));
    row.colour1 = static_cast<std::uint32_t>(reader.Le(4));
    row.colour2 = static_cast<std::uint32_t>(reader.Le(4));
    row.source = reader.Text();
    if (row.kind == 1) {
      // These 48 fixed bytes hold no field the tests compare. No record length is read, so each
      // part must be stepped over exactly or the next row starts at the wrong byte.
      reader.Skip(10 + 4 + 2 + 8 + 24);  // key, flags, group, value, three times
      row.message = reader.Texts(6)[1];
      reader.Skip(8 + 4);  // previous value, bias
      reader.Texts(3);
      reader.Skip(4 + 4);
    } else {
      reader.Skip(2 + 2 + 8 + 4);
      const std::vector<std::u16string> texts = reader.Texts(10);
      row.message = texts[3];
      row.tag = texts[0];
    }
    row.size = reader.Position() - start;
    frame.rows.push_back(row);
  }
  frame.size = reader.Position() - rowsStart;
  return frame;
}

std::vector<std::u16string> Messages(const std::vector<ListFrame>& frames) {
  // Joined over all frames in order, so a comparison of messages does not depend on where the
  // batches were cut.
  std::vector<std::u16string> messages;
  for (const ListFrame& frame : frames)
    for (const Row& row : frame.rows) messages.push_back(row.message);
  return messages;
}

// "S1 L1:2 E1": the frames' letters, identifiers and row counts.
std::string Outline(const std::vector<ListFrame>& frames) {
  std::string outline;
  for (const ListFrame& frame : frames) {
    if (!outline.empty()) outline += ' ';
    outline += static_cast<char>(frame.letter) + std::to_string(frame.id);
    if (frame.count >= 0) outline += ':' + std::to_string(frame.count);
    EXPECT_TRUE(frame.count < 0 || frame.count == static_cast<int>(frame.rows.size()));
  }
  return outline;
}

// --- The rows ----------------------------------------------------------------------------

class AlarmControlRowsTest : public test::AlarmControlTest {};

TEST_F(AlarmControlRowsTest, AlarmColoursFollowTheGroupTriplesByTimes) {
  CAlarmGroupRecord* group = ALSetGroup(4);
  ASSERT_NE(group, nullptr);
  for (std::size_t i = 0; i < 3; ++i) {
    // First and second colours stay exactly 10 apart and differ by index, so one expected number
    // per case tells both the triple and the index used.
    group->FirstColours[i] = static_cast<std::uint32_t>(10 + i);
    group->SecondColours[i] = static_cast<std::uint32_t>(20 + i);
  }
  const FileTime early = At(2026, 1, 3, 8);
  const FileTime late = At(2026, 1, 3, 9);
  struct Case {
    const char* name;
    std::uint16_t group;
    std::uint32_t coloursOn;
    FileTime ack;
    FileTime norm;
    const char16_t* xhApp;
    std::uint32_t colour1;
  };
  // The cases go through both times set, one set and none. The same late and early pair gives 11
  // or 12 depending on XHApp alone, and equal times count as acknowledged.
  const Case cases[] = {
      {"active", 4, 1, {}, {}, u"0", 10},
      {"acknowledged", 4, 1, early, {}, u"0", 11},
      {"normalised", 4, 1, {}, early, u"0", 12},
      {"normalised after the acknowledgement", 4, 1, early, late, u"0", 12},
      {"acknowledged after normalising", 4, 1, late, early, u"0", 11},
      {"both at once", 4, 1, early, early, u"0", 11},
      {"acknowledged after normalising, XHApp", 4, 1, late, early, u"1", 12},
      {"colours off", 4, 0, early, late, u"0", 111},
      {"no group record", 9, 1, early, late, u"0", 111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APSetStr(u"Options", u"XHApp", c.xhApp);
    group->ColoursOn = c.coloursOn;
    CClientAlarmControl list;
    list.DefaultColour1 = 111;
    list.DefaultColour2 = 222;
    CAlarmRecord alarm = Alarm(At(2026, 1, 3, 7), u"High", 100, c.group);
    alarm.AckTime = c.ack;
    alarm.NormTime = c.norm;
    std::uint32_t colour1 = 0;
    std::uint32_t colour2 = 0;
    AlarmRowColours(list, alarm, colour1, colour2);
    EXPECT_EQ(colour1, c.colour1);
    // The list's defaults are 111 and 222; the group's second colour is its first plus 10, as
    // filled above.
    EXPECT_EQ(colour2, c.colour1 == 111 ? 222 : c.colour1 + 10);
    // Both forms carry them.
    std::u16string text;
    FormatAlarmRowText(list, alarm, text, u"al260103");
    const Row row = TextRow(text.substr(0, text.size() - 1));
    EXPECT_EQ(row.colour1, colour1);
    EXPECT_EQ(row.colour2, colour2);
    CByteBuffer record;
    WriteAlarmRowRecord(list, alarm, record, u"al260103", true);
    // A frame header put together by hand, C, L, identifier 0 and count 1 in little-endian order,
    // because the row writer gives only the record and FromRecords reads whole frames.
    test::ByteString bytes = {'C', 'L', 0, 0, 0, 0, 1, 0, 0, 0};
    bytes.insert(bytes.end(), record.GetData(), record.GetData() + record.GetLength());
    const ListFrame frame = FromRecords(bytes);
    ASSERT_EQ(frame.rows.size(), 1u);
    EXPECT_EQ(frame.rows[0].colour1, colour1);
    EXPECT_EQ(frame.rows[0].source, u"al260103");
    EXPECT_EQ(frame.rows[0].message, u"High");
  }
}

TEST_F(AlarmControlRowsTest, TextRowsOfAlarmsAndEvents) {
  CClientAlarmControl list;
  CAlarmRecord alarm = Alarm(At(2026, 1, 3, 7), u"High\tlevel");
  std::u16string text;
  FormatAlarmRowText(list, alarm, text, u"\r");
  std::vector<char16_t> packed(kMaxAlarmLineLength + 1);
  packed.resize(static_cast<std::size_t>(ALMergeAlarmMessage(packed.data(), alarm, static_cast<int>(packed.size()))));
  // A list that nobody has set up has the colours 16777215 and 0, and the row shows these. The
  // TABs of the packed alarm stay as they are.
  EXPECT_EQ(text, std::u16string(packed.begin(), packed.end()) + u"\tLevel\t16777215\t0\t0\t\r\t1\n");

  // An event text's TABs come as CR; an event without a tag name gets CR in its place.
  CEventRecord event = Event(At(2026, 1, 3, 7), u"Recipe\tloaded");
  event.TagName = u"";
  list.DefaultColour1 = 5;
  list.DefaultColour2 = 6;
  // The formatters append, so the alarm row must go before the event row is compared.
  text.clear();
  FormatEventRowText(list, event, text, u"ev260103");
  const std::u16string line = EventHistoryLine(event);
  std::u16string expected = line;
  std::replace(expected.begin(), expected.end(), u'\t', u'\r');
  EXPECT_EQ(text, expected + u"\t\r\t5\t6\t0\tev260103\t0\n");
  EXPECT_EQ(TextRow(text.substr(0, text.size() - 1)).message, u"Recipe\tloaded");
}

TEST_F(AlarmControlRowsTest, AnEventTagNameKeepsTheLengthOfAnAlarmTagName) {
  CClientAlarmControl list;
  CEventRecord event = Event(At(2026, 1, 3, 7));
  // A tag name from a database row may be of any length; the row stays within its buffer.
  event.TagName = std::u16string(20000, u'T');
  std::u16string text;
  FormatEventRowText(list, event, text, u"");
  EXPECT_LE((text.size() + 1) * sizeof(char16_t), CClientAlarmControl::kRowTextBufferBytes);
  EXPECT_TRUE(text.ends_with(u"\t" + std::u16string(kMaxAlarmTagName, u'T') + u"\t16777215\t0\t0\t\t0\n"));
  // Only the first 40 characters are compared, since the event text may be cut at a point that
  // depends on the length of the fields after it.
  std::u16string start = EventHistoryLine(event).substr(0, 40);
  std::replace(start.begin(), start.end(), u'\t', u'\r');
  EXPECT_TRUE(text.starts_with(start));
}

// --- The periodic check through the server -------------------------------------------------

struct ClientMode {
  const char* name;
  int protocol;
  bool wide;
};
constexpr ClientMode kText{"text, protocol 1", 1, false};
constexpr ClientMode kBinary{"binary, 8-bit texts", 2, false};
constexpr ClientMode kBinaryWide{"binary, wide texts", 2, true};

// What a "CS" request asks for.
struct ListSpec {
  // The defaults ask for current alarms of priorities 0 to 1023 without a window; kinds 1 to 3 are
  // history, and a rowLimit of 0 leaves a last-rows list empty.
  int kind = 0;
  int useWindow = 0;
  int rowLimit = 0;
  int maxRows = 1000;
  int minPriority = 0;
  int maxPriority = 1023;
  std::u16string start = u"\r";
  std::u16string end = u"\r";
};

// Low half first, then high half, in decimal: a time of 4294967301 ticks is 1 * 2^32 + 5 and
// becomes 5#1.
std::u16string HashTime(FileTime time) { return FormatWide(u"%u#%u", time.LowDateTime(), time.HighDateTime()); }

// Runs a server with the alarm checks installed and moves the clock by hand. A typical test writes
// alarms to the engine, the day files or the database, joins a client, sends its list requests,
// calls Check and reads the frames with Sent or ThroughEnd. Request must come before Check, since
// it waits until the server has handled the lists, and Check must come before the frames are read.
class AlarmControlRefreshConcurrency : public test::RemoteDataTest {
 protected:
  AlarmControlRefreshConcurrency() : RemoteDataTest(u"Level Real\nFlow Real\n") {}
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    // Set before the base fixture starts, so that day files and day limits fall on UTC dates
    // whatever zone the machine has.
    setenv("TZ", "UTC0", 1);
    tzset();
    RemoteDataTest::SetUp();
  }
  void TearDown() override {
    RemoteDataTest::TearDown();
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    // Run after the variable is restored, since the library keeps the zone it last read; later
    // tests would otherwise go on in UTC.
    tzset();
  }
  bool StartChecks() {
    if (!StartRemote()) return false;
    checks_ = InstallAlarmListChecks(server_->Services());
    return true;
  }
  // A TCP client (no periodic job of its own: the test runs its checks) of client version 25.
  CClientSocket* Join(LoopbackClient& client, const ClientMode& mode) {
    if (mode.protocol >= 2) return JoinAs(client, mode.wide);
    CClientSocket* socket = Greeted(client, '1');
    if (socket == nullptr || !client.SendFrame('V', "25") || !CycleUntil([&] { return socket->ClientVersion() == 25; }))
      return nullptr;
    // The answer is taken off the stream here, so that later reads begin with the frames of the
    // lists.
    const std::optional<LoopbackFrame> answer = Next(client);
    return answer && answer->command == 'V' ? socket : nullptr;
  }
  // Sends the requests and "G", and waits for the group list: the requests have run.
  void Request(LoopbackClient& client, const std::vector<std::u16string>& requests) {
    for (const std::u16string& request : requests) ASSERT_TRUE(SendText(client, 'A', request));
    ASSERT_TRUE(SendText(client, 'A', u"G"));
    ReadUntil(client, 'A', [&](const LoopbackFrame& frame) { return TextOf(client, frame).starts_with(u"G"); });
  }
  static std::u16string Create(int id, const ListSpec& spec) {
    // 111 and 222 are the list's default colours, which tests look for in rows whose group has no
    // record.
    return FormatWide(u"CS%d\t%d\t0\t111\t222\t%d\t0\t\r\t%d\t%d\t\r\t\r\t\r\t\r\t%d\t%d\t%s\t%s\t0\t1\t%d\t\r", id,
                      spec.maxRows, spec.kind == 0 ? 1 : 0, spec.minPriority, spec.maxPriority, spec.useWindow,
                      spec.rowLimit, spec.start, spec.end, spec.kind);
  }
  // One periodic check of the client's alarm-control lists, a second after the last.
  void Check(CClientSocket* socket) {
    // "G" answers before it sets the flag that lets the checks serve the client.
    EXPECT_TRUE(CycleUntil([&] { return socket->AlarmFlag(); }));
    // 1001 is more than the 1000 ms a list must wait, so a single call is enough to make the lists
    // due.
    clock_.Advance(1001);
    // The fixture's clock wraps during a test: the check after the wrap only takes the tick
    // (and a list never checked waits for the first second after it).
    if (TickCount() < lastCheck_ || TickCount() < 1001) {
      checks_->CheckAlarmControlListsLocked(*socket);
      clock_.Advance(1001);
    }
    checks_->CheckAlarmControlListsLocked(*socket);
    lastCheck_ = TickCount();
  }
  ListFrame Decode(LoopbackClient& client, const LoopbackFrame& frame) {
    return client.Modes().protocolVersion >= 2 ? FromRecords(frame.payload) : FromText(TextOf(client, frame));
  }
  static bool IsListFrame(const LoopbackFrame& frame) {
    // C opens a list frame in both forms, so the test works without knowing the form; the answer
    // to G begins otherwise.
    return frame.command == 'A' && !frame.payload.empty() && frame.payload[0] == 'C';
  }
  // The list frames sent so far: a check sends before it returns, so they all come before
  // the answer to a "G" sent after it.
  std::vector<ListFrame> Sent(LoopbackClient& client) {
    std::vector<ListFrame> frames;
    EXPECT_TRUE(SendText(client, 'A', u"G"));
    ReadUntil(client, 'A', [&](const LoopbackFrame& frame) {
      if (IsListFrame(frame)) frames.push_back(Decode(client, frame));
      // Ends only at the group answer; list frames on the way are collected, so an empty result
      // proves that nothing was sent rather than that nothing had arrived yet.
      return !IsListFrame(frame) && TextOf(client, frame).starts_with(u"G");
    });
    return frames;
  }
  // The list frames up to the end line of list `id`, however long the list.
  std::vector<ListFrame> ThroughEnd(LoopbackClient& client, int id) {
    std::vector<ListFrame> frames;
    ReadUntil(client, 'A', [&](const LoopbackFrame& frame) {
      if (!IsListFrame(frame)) return false;
      frames.push_back(Decode(client, frame));
      return frames.back().letter == u'E' && frames.back().id == id;
    });
    return frames;
  }
  template <typename Visit>
  void WithList(CClientSocket* socket, int id, Visit&& visit) {
    // The refresh runs with this lock held, so the test takes it before touching the list's
    // fields.
    std::lock_guard lock(socket->SecondLock());
    CClientAlarmControl* list = AlarmListsOf(*socket).FindControl(id);
    ASSERT_NE(list, nullptr);
    visit(*list);
  }

  static CAlarmRecord Alarm(FileTime time, std::u16string_view message, int priority = 100) {
    CAlarmRecord alarm;
    alarm.Key = test::KeyOf(u"Level");
    alarm.ActivationTime = time;
    alarm.Message = message;
    alarm.Flags.SetPriority(static_cast<std::uint32_t>(priority));
    alarm.Flags.SetTypeBit(2);
    alarm.Flags.SetActive(1);
    alarm.Flags.SetUnacknowledged(1);
    // Group 1 has no record in these tests, so rows show the list's own colours.
    alarm.Group = 1;
    return alarm;
  }
  static void Raise(const CAlarmRecord& alarm) {
    // The current size makes the item's name: Level.0, Level.1 and so on, distinct as long as
    // nothing is removed between two calls.
    ASSERT_GE(ALAddAlarmItem(FormatWide(u"Level.%d", ALGetListAlarmSize()), alarm), 0);
  }
  // As the alarm task writes its history line.
  void WriteAlarm(const CAlarmRecord& alarm) {
    std::vector<char16_t> line(kMaxAlarmLineLength + 1);
    const int length = ALMergeAlarmMessage(line.data(), alarm, static_cast<int>(line.size()));
    SystemTime parts;
    FileTimeToSystemTime(alarm.ActivationTime, parts);
    // The file follows the activation date, not the clock, which lets a test write history for
    // yesterday or tomorrow.
    const std::u16string name = AlarmDayFileName(At(parts.wYear, parts.wMonth, parts.wDay));
    ASSERT_EQ(files_
                  .Append(Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name))),
                          std::u16string_view(line.data(), static_cast<std::size_t>(length)), false, true)
                  .outcome,
              AlarmHistoryFiles::Outcome::kWritten);
    ASSERT_TRUE(files_.EndCycle().empty());
  }

  std::shared_ptr<AlarmListChecks> checks_;
  std::uint32_t lastCheck_ = 0;
  AlarmHistoryFiles files_;
  // Now, by the test's wall clock: 15 June 2024, 12:00 UTC.
  const FileTime today_ = At(2024, 6, 15);

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(AlarmControlRefreshConcurrency, CurrentAlarmsGoOutWholeOnEveryChangeOnly) {
  for (const ClientMode& mode : {kText, kBinary, kBinaryWide}) {
    SCOPED_TRACE(mode.name);
    // The engine's items outlive the server of the round before, so they are removed before the
    // same two are raised again.
    ALRemoveAllOPCAlarmEvent();
    while (ALGetListAlarmSize() > 0) ALRemoveAlarmItem(0);
    ASSERT_TRUE(StartChecks());
    ServerStopper stopper(*this);
    Raise(Alarm(At(2024, 6, 15, 8), u"first"));
    Raise(Alarm(At(2024, 6, 15, 9), u"second"));
    LoopbackClient client;
    CClientSocket* socket = Join(client, mode);
    ASSERT_NE(socket, nullptr);
    ListSpec none;
    none.minPriority = 900;  // no alarm passes
    Request(client, {Create(1, ListSpec{}), Create(2, none)});
    Check(socket);
    std::vector<ListFrame> frames = Sent(client);
    EXPECT_EQ(Outline(frames), "S1 L1:2 E1 S2 E2");
    EXPECT_EQ(Messages(frames), (std::vector<std::u16string>{u"first", u"second"}));
    ASSERT_EQ(frames.size(), 5u);
    for (const Row& row : frames[1].rows) {
      EXPECT_EQ(row.source, mode.protocol == 1 ? u"\r" : u"");
      EXPECT_EQ(row.colour1, 111u);  // no group record: the list's own colours
      EXPECT_EQ(row.colour2, 222u);
      EXPECT_EQ(row.kind, 1);
    }
    // An unchanged engine: nothing at the next checks.
    Check(socket);
    Check(socket);
    EXPECT_EQ(Outline(Sent(client)), "");
    // The acknowledgement changes the engine's item: every list goes out again.
    Request(client, {u"CA1\tLevel\tseen"});
    Check(socket);
    EXPECT_EQ(Outline(Sent(client)), "S1 L1:2 E1 S2 E2");
    // The count of the second sending replaces the first: 2, not 4.
    WithList(socket, 1, [](CClientAlarmControl& list) { EXPECT_EQ(list.RowCount, 2); });
    client.Close();
    StopServer();
  }
}

TEST_F(AlarmControlRefreshConcurrency, LongListsGoOutInBatchesOfTheLimit) {
  // Each message has 110 characters, 10 for the number part and 100 for the filling. 600 of them
  // make 66000, more than the larger limit of 49152, so each case needs at least two batches.
  for (int n = 0; n < 600; ++n) Raise(Alarm(At(2024, 6, 15, 8), FormatWide(u"alarm %03d ", n) + std::u16string(100, u'x')));
  struct Case {
    ClientMode mode;
    const char16_t* bufferSize;
    // A quarter of BufferSize less 16384, but at least 4096: 262144 gives 65536 - 16384 = 49152,
    // and 32768 gives 8192 - 16384, below zero, so the floor of 4096 holds.
    std::size_t limit;
  };
  for (const Case& c : {Case{kText, u"262144", 49152}, Case{kText, u"32768", 4096}, Case{kBinary, u"32768", 4096},
                        Case{kBinaryWide, u"262144", 49152}}) {
    SCOPED_TRACE(std::string(c.mode.name) + " " + Utf16ToUtf8(c.bufferSize));
    Set(u"BufferSize", c.bufferSize);
    ASSERT_TRUE(StartChecks());
    ServerStopper stopper(*this);
    LoopbackClient client;
    CClientSocket* socket = Join(client, c.mode);
    ASSERT_NE(socket, nullptr);
    Request(client, {Create(3, ListSpec{})});
    Check(socket);
    const std::vector<ListFrame> frames = ThroughEnd(client, 3);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames.front().letter, u'S');
    int rows = 0;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      const ListFrame& batch = frames[i];
      ASSERT_EQ(batch.letter, u'L');
      rows += batch.count;
      // Each batch ends with the row at which it reached the limit; the last may hold less.
      EXPECT_LT(batch.size - batch.rows.back().size, c.limit) << "batch " << i;
      if (i + 2 < frames.size()) {
        EXPECT_GE(batch.size, c.limit) << "batch " << i;
      }
    }
    EXPECT_EQ(rows, 600);
    EXPECT_EQ(frames.back().letter, u'E');
    EXPECT_EQ(Messages(frames).back().substr(0, 10), u"alarm 599 ");
    client.Close();
    StopServer();
  }
}

TEST_F(AlarmControlRefreshConcurrency, LastRowsOverThreeDaysAndTheRowsAddedSince) {
  // Three days of 70 rows make 210; a second is 10,000,000 ticks, which gives the rows of a day
  // rising times.
  for (const int day : {13, 14, 15})
    for (int i = 0; i < 70; ++i)
      WriteAlarm(Alarm(FileTime{At(2024, 6, day, 8).ticks + i * 10'000'000ULL}, FormatWide(u"d%d-%02d", day, i)));
  // The 100 newest rows, oldest first: the last 30 of the 14th, the 70 of the 15th.
  std::vector<std::u16string> expected;
  for (int i = 40; i < 70; ++i) expected.push_back(FormatWide(u"d14-%02d", i));
  for (int i = 0; i < 70; ++i) expected.push_back(FormatWide(u"d15-%02d", i));
  for (const ClientMode& mode : {kText, kBinaryWide}) {
    SCOPED_TRACE(mode.name);
    ASSERT_TRUE(StartChecks());
    ServerStopper stopper(*this);
    LoopbackClient client;
    CClientSocket* socket = Join(client, mode);
    ASSERT_NE(socket, nullptr);
    ListSpec last;
    last.kind = 1;
    last.rowLimit = 100;
    Request(client, {Create(4, last)});
    Check(socket);
    std::vector<ListFrame> frames = ThroughEnd(client, 4);
    EXPECT_EQ(Messages(frames), expected) << Outline(frames);
    // The one batch holds rows of two days, so the source at each end must name a different day
    // file.
    EXPECT_EQ(frames[1].rows.front().source, AlarmDayFileName(At(2024, 6, 14)));
    EXPECT_EQ(frames[1].rows.back().source, AlarmDayFileName(today_));
    // A row appended to today's file goes out alone, once.
    CAlarmRecord added = Alarm(At(2024, 6, 15, 11), FormatWide(u"added %s", Utf8ToUtf16(mode.name)));
    WriteAlarm(added);
    Check(socket);
    frames = Sent(client);
    EXPECT_EQ(Outline(frames), "P4:1");
    EXPECT_EQ(Messages(frames), (std::vector<std::u16string>{added.Message.view().data()}));
    // The next client reads the same files, now with this row in them, so its 100 newest start one
    // row later.
    expected.erase(expected.begin());
    expected.emplace_back(added.Message.view());
    Check(socket);
    EXPECT_EQ(Outline(Sent(client)), "");
    WithList(socket, 4, [](CClientAlarmControl& list) { EXPECT_EQ(list.RowCount, 100); });
    client.Close();
    StopServer();
  }
}

TEST_F(AlarmControlRefreshConcurrency, TimeWindowListAddsRowsAndTellsOnlyBinaryClientsOfDeletions) {
  for (int i = 0; i < 3; ++i) WriteAlarm(Alarm(At(2024, 6, 15, 8, i), FormatWide(u"w%d", i)));
  WriteAlarm(Alarm(At(2024, 6, 14, 8), u"yesterday"));
  // Each round adds one row to today's file and the next client finds it there: 3 rows in the
  // first round, 4 in the second.
  int todays = 3;
  for (const ClientMode& mode : {kText, kBinary}) {
    SCOPED_TRACE(mode.name);
    ASSERT_TRUE(StartChecks());
    ServerStopper stopper(*this);
    LoopbackClient client;
    CClientSocket* socket = Join(client, mode);
    ASSERT_NE(socket, nullptr);
    ListSpec window;
    window.kind = 1;
    window.useWindow = 1;
    window.start = HashTime(today_);
    window.end = HashTime(At(2024, 6, 15, 23, 59, 59));
    Request(client, {Create(5, window)});
    Check(socket);
    std::vector<ListFrame> frames = Sent(client);
    EXPECT_EQ(Outline(frames), "S5 L5:" + std::to_string(todays++) + " E5");  // not yesterday's
    const std::u16string message = mode.protocol == 1 ? u"q text" : u"q binary";
    // 11:30 lies inside the window and in the file already being followed, so the row comes as an
    // addition.
    WriteAlarm(Alarm(At(2024, 6, 15, 11, 30), message));
    Check(socket);
    frames = Sent(client);
    EXPECT_EQ(Outline(frames), "Q5:1");
    EXPECT_EQ(Messages(frames), (std::vector<std::u16string>{message}));
    // A deletion in the history: a binary client hears of it once, a text client never.
    CAlarmRecord stored = Alarm(At(2024, 6, 15, 9), u"stored");
    ASSERT_NE(ALDBSaveItem(stored), 0);
    const std::uint32_t deletes = ALEVGetDeleteTick();
    ASSERT_NE(ALDeleteMessage(u"Level", stored.ActivationTime, {}, {}, 2, u"stored"), 0);
    // Without a new tick the silence of the text client below would prove nothing.
    ASSERT_NE(ALEVGetDeleteTick(), deletes);
    Check(socket);
    EXPECT_EQ(Outline(Sent(client)), mode.protocol == 1 ? "" : "D5");
    Check(socket);
    // The binary client's list took the tick along with the frame, so a second frame is not due.
    EXPECT_EQ(Outline(Sent(client)), "");
    client.Close();
    StopServer();
  }
}

TEST_F(AlarmControlRefreshConcurrency, RebuildsThatFindNothingNeverSendAnEndWithoutItsStart) {
  WriteAlarm(Alarm(At(2024, 6, 15, 8), u"today"));
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = Join(client, kBinary);
  ASSERT_NE(socket, nullptr);
  // Four ways to end without rows: a start that cannot be parsed, a window in 2023 without a day
  // file in it, a start later than the end, and a last-rows list with limit 0.
  ListSpec unreadable;
  unreadable.kind = 1;
  unreadable.useWindow = 1;
  unreadable.start = u"no date";
  ListSpec outside = unreadable;
  outside.start = HashTime(At(2023, 1, 1));
  outside.end = HashTime(At(2023, 1, 2));
  ListSpec backwards = outside;
  backwards.start = HashTime(At(2024, 6, 16));
  backwards.end = HashTime(today_);
  ListSpec noLimit;
  noLimit.kind = 1;
  Request(client, {Create(6, unreadable), Create(7, outside), Create(8, backwards), Create(9, noLimit)});
  Check(socket);
  // The first check opens every list, so each ends too; the rebuilds after it send nothing.
  EXPECT_EQ(Outline(Sent(client)), "S6 E6 S7 E7 S8 E8 S9 E9");
  // Forces RebuildDayWindow at the next check; with no rows sent and the first list done,
  // ResetForRebuild sends no start, so no end may follow.
  WithList(socket, 6, [](CClientAlarmControl& list) { list.RestartPending = 1; });
  WithList(socket, 9, [](CClientAlarmControl& list) { list.AlarmDayPosition = list.EventDayPosition = -1; });
  Check(socket);
  Check(socket);
  EXPECT_EQ(Outline(Sent(client)), "");
}

TEST_F(AlarmControlRefreshConcurrency, DatabaseLastRowsWithoutRowsSendStartAndEndOnce) {
  // Makes the lists read the databases instead of the day files.
  APSetStr(u"History", u"Format", u"1");
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = Join(client, kText);
  ASSERT_NE(socket, nullptr);
  ListSpec last;
  last.kind = 2;
  last.rowLimit = 20;
  Request(client, {Create(10, last)});
  Check(socket);
  // The first list is owed even when the query finds nothing, so the start sent by the reset is
  // closed by an end.
  EXPECT_EQ(Outline(Sent(client)), "S10 E10");
  Check(socket);
  Check(socket);
  EXPECT_EQ(Outline(Sent(client)), "");
  // Rows in the database: the list's next rebuild sends them.
  ASSERT_NE(ALDBSaveItem(Alarm(At(2024, 6, 15, 8), u"in the database")), 0);
  Request(client, {Create(10, last)});
  Check(socket);
  const std::vector<ListFrame> frames = Sent(client);
  EXPECT_EQ(Outline(frames), "S10 L10:1 E10");
  EXPECT_EQ(Messages(frames), (std::vector<std::u16string>{u"in the database"}));
  // Rows from the database come from no day file, so their source is empty.
  EXPECT_EQ(frames[1].rows[0].source, u"");
}

TEST_F(AlarmControlRefreshConcurrency, TwoClientsWithOtherFiltersShareOneCopyOfTheEngine) {
  for (const int priority : {100, 600, 200, 900}) Raise(Alarm(At(2024, 6, 15, 8), FormatWide(u"p%d", priority), priority));
  ASSERT_TRUE(StartChecks());
  LoopbackClient low;
  LoopbackClient high;
  CClientSocket* lowSocket = Join(low, kText);
  CClientSocket* highSocket = Join(high, kBinaryWide);
  ASSERT_NE(lowSocket, nullptr);
  ASSERT_NE(highSocket, nullptr);
  ListSpec lowSpec;
  // 500 and 501 split the four priorities without a gap: 100 and 200 go to one client, 600 and 900
  // to the other.
  lowSpec.maxPriority = 500;
  ListSpec highSpec;
  highSpec.minPriority = 501;
  Request(low, {Create(1, lowSpec)});
  Request(high, {Create(1, highSpec)});
  // Taken before the first check, so the difference counts the copies made for these two clients.
  const std::uint64_t copies = checks_->Snapshots().Copies();
  Check(lowSocket);
  // "G" answers before it sets the flag that lets the checks serve the client.
  ASSERT_TRUE(CycleUntil([&] { return highSocket->AlarmFlag(); }));
  // The engine has not changed since the first client's check, so the snapshot taken for its tick
  // serves again although the filters differ.
  checks_->CheckAlarmControlListsLocked(*highSocket);
  EXPECT_EQ(Messages(Sent(low)), (std::vector<std::u16string>{u"p100", u"p200"}));
  EXPECT_EQ(Messages(Sent(high)), (std::vector<std::u16string>{u"p600", u"p900"}));
  EXPECT_EQ(checks_->Snapshots().Copies(), copies + 1);
}

TEST_F(AlarmControlRefreshConcurrency, AFailedSendClosesTheClientAndTheListMovesOn) {
  Raise(Alarm(At(2024, 6, 15, 8), u"one"));
  Raise(Alarm(At(2024, 6, 15, 8), u"two"));
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = Join(client, kBinary);
  ASSERT_NE(socket, nullptr);
  Request(client, {Create(1, ListSpec{})});
  // The flag is awaited before the reset: a cycle that saw the reset would purge the socket.
  ASSERT_TRUE(CycleUntil([&] { return socket->AlarmFlag(); }));
  client.Reset();
  // The reset may reach the server's socket only at its first send.
  Check(socket);
  // Either flag shows that the failed send reached the connection's close handling.
  EXPECT_TRUE(socket->ReadLockedFlag(ClientFlag::Closing) || socket->ReadLockedFlag(ClientFlag::CloseNotified));
  WithList(socket, 1, [](CClientAlarmControl& list) {
    // Both alarms count as sent and the tick is taken, so the failure does not cause the same list
    // to be sent again.
    EXPECT_EQ(list.RowCount, 2);
    EXPECT_EQ(list.LastChangeTick, ALListAlarmChanged());
  });
}

TEST_F(AlarmControlRefreshConcurrency, ListsAreExaminedAtMostOnceASecondAndTheTickMayWrap) {
  Raise(Alarm(At(2024, 6, 15, 8), u"one"));
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = Join(client, kText);
  ASSERT_NE(socket, nullptr);
  Request(client, {Create(1, ListSpec{})});
  Check(socket);
  EXPECT_EQ(Outline(Sent(client)), "S1 L1:1 E1");
  // Less than a second after the last check: a change waits. (Reading the frames moves the
  // clock, so the test sets the last check itself.)
  Raise(Alarm(At(2024, 6, 15, 9), u"two"));
  WithList(socket, 1, [](CClientAlarmControl& list) { list.LastCheckTick = TickCount(); });
  // 998 stays under the 1000 ms interval, so the list is not yet due although the engine has
  // changed.
  clock_.Advance(998);
  checks_->CheckAlarmControlListsLocked(*socket);
  EXPECT_EQ(Outline(Sent(client)), "");
  // A last check "after" now: the tick wrapped, and only the tick is taken.
  WithList(socket, 1, [](CClientAlarmControl& list) { list.LastCheckTick = TickCount() + 5000; });
  const std::uint32_t before = TickCount();
  checks_->CheckAlarmControlListsLocked(*socket);
  const std::uint32_t after = TickCount();
  WithList(socket, 1, [&](CClientAlarmControl& list) {
    EXPECT_GE(list.LastCheckTick - before, 0u);
    // Unsigned differences stay right across a wrap of the clock: the tick taken must lie between
    // the two readings around the check.
    EXPECT_LE(list.LastCheckTick - before, after - before);
  });
  EXPECT_EQ(Outline(Sent(client)), "");
  Check(socket);
  // The alarm raised during the pause was not lost; the list still holds the older change tick and
  // goes out whole with 2 rows.
  EXPECT_EQ(Outline(Sent(client)), "S1 L1:2 E1");
}

TEST_F(AlarmControlRefreshConcurrency, OnTheOldPanelChecksWaitForTheSharedLock) {
  Raise(Alarm(At(2024, 6, 15, 8), u"one"));
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = Join(client, kBinary);
  ASSERT_NE(socket, nullptr);
  Request(client, {Create(1, ListSpec{})});
  ScopedOsVersion oldPanel({5, 0, kPlatformCe});
  // The test takes the shared lock itself with a wait of 0 ms, so the check below finds it held.
  ASSERT_TRUE(WaitForAny({&checks_->ControlListLock()}, 0));
  Check(socket);  // waits its 2000 ms on the clock, then skips
  EXPECT_EQ(Outline(Sent(client)), "");
  ASSERT_TRUE(checks_->ControlListLock().Release());
  Check(socket);
  EXPECT_EQ(Outline(Sent(client)), "S1 L1:1 E1");
  // Back at 1, the check released the lock it had taken.
  EXPECT_EQ(checks_->ControlListLock().Count(), 1u);
}

TEST_F(AlarmControlRefreshConcurrency, AViewerSeesItsListThroughEveryStageOfItsLife) {
  WriteAlarm(Alarm(At(2024, 6, 15, 8), u"first"));
  ASSERT_TRUE(StartChecks());
  LoopbackClient client;
  CClientSocket* socket = TagServiceTest::Join(client, '3', 25);  // a viewer: its periodic job checks
  ASSERT_NE(socket, nullptr);
  ListSpec last;
  last.kind = 1;
  last.rowLimit = 50;
  std::vector<ListFrame> seen;
  // Collects frames until their outline ends as asked, so frames that come earlier are still in
  // the result and make the comparison fail. Everything read also goes to seen for the last check
  // of the test.
  const auto until = [&](std::string_view outline) {
    std::vector<ListFrame> frames;
    ReadUntil(client, 'A', [&](const LoopbackFrame& frame) {
      if (!IsListFrame(frame)) return false;
      frames.push_back(Decode(client, frame));
      return Outline(frames).ends_with(outline);
    });
    seen.insert(seen.end(), frames.begin(), frames.end());
    return Outline(frames);
  };
  // Requested, then the first check: the whole list.
  Request(client, {Create(11, last)});
  EXPECT_EQ(until("E11"), "S11 L11:1 E11");
  // Live: an added row alone.
  WriteAlarm(Alarm(At(2024, 6, 15, 9), u"second"));
  EXPECT_EQ(until("P11:1"), "P11:1");
  // A change of the alarm database rebuilds the alarm history list.
  server_->FlagAlarmControlLists(2);
  EXPECT_EQ(until("E11"), "S11 L11:2 E11");
  // A deletion ("CD") reads the list again from the start.
  ASSERT_NE(ALDBSaveItem(Alarm(At(2024, 6, 15, 9), u"second")), 0);
  Request(client, {FormatWide(u"CD11\tLevel\t1\t%d\t%d\t0\t0\t0\t0\t0\t0\t2\tsecond",
                              static_cast<std::int32_t>(At(2024, 6, 15, 9).HighDateTime()),
                              static_cast<std::int32_t>(At(2024, 6, 15, 9).LowDateTime()))});
  EXPECT_EQ(until("E11"), "S11 L11:2 E11");
  // A new day with history of its own: the list starts again from that day's files.
  WriteAlarm(Alarm(At(2024, 6, 16, 0, 0, 30), u"tomorrow"));
  // 12 hours carry the clock from noon into the 16th, whose file was written beforehand. The first
  // check after that only clears the positions, and the next rebuilds from both days, which gives
  // 3 rows.
  clock_.Advance(12 * 3600 * 1000);
  EXPECT_EQ(until("E11"), "S11 L11:3 E11");
  // Never an end line without its start line before it.
  bool open = false;
  for (const ListFrame& frame : seen) {
    if (frame.letter == u'S') open = true;
    if (frame.letter == u'E') {
      EXPECT_TRUE(open);
      open = false;
    }
  }
}

}  // namespace
}  // namespace zorvik
