// The XDB task's life: construction, start, the set-up of each worksheet and its triggers,
// the cycle and the finish.
#include "datasources/xdb_task.h"

#include <array>

#include "core/sheet_cell.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/db/connection_sheet.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/win/wait.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A text with more tags than this has just the first 64 watched for changes.
constexpr int kMaxTextTags = 64;
constexpr std::uint32_t kCycleRestMs = 10;

// Header fields.
constexpr int kFieldConnection = 1;
constexpr int kFieldStatus = 2;
constexpr int kFieldHandshake = 3;
constexpr int kFieldType = 4;
constexpr int kFieldTable = 5;
constexpr int kFieldCondition = 6;
constexpr int kFieldSelect = 7;
// First of the fields 8 to 19. InitSheet adds the slot number to it, so the slots from kInsert to
// kTrigger1037 must keep the order of the header fields.
constexpr int kFieldInsert = 8;
constexpr int kFieldError = 20;

struct Trigger {
  CXdbSheet::TagSlot slot;
  std::uint32_t message;
  // True for the triggers that are armed just on sheets of type 0, the type that works on a table.
  bool tableOnly;
};
// Arming and disarming both walk this table, so an entry added here is also undone by ExitSheet.
constexpr Trigger kTriggers[] = {
    {CXdbSheet::kInsert, kXdbInsert, true},       {CXdbSheet::kUpdate, kXdbUpdate, true},
    {CXdbSheet::kDelete, kXdbDelete, true},       {CXdbSheet::kSelect, kXdbSelect, false},
    {CXdbSheet::kNext, kXdbNext, false},          {CXdbSheet::kPrevious, kXdbPrevious, false},
    {CXdbSheet::kClose, kXdbClose, false},        {CXdbSheet::kConnect, kXdbConnect, false},
    {CXdbSheet::kRowCount, kXdbRowCountChanged, false}, {CXdbSheet::kTrigger1036, kXdbTrigger1036, false},
    {CXdbSheet::kTrigger1037, kXdbTrigger1037, false},
};

std::unique_ptr<CXdbTaskBase> MakeCXdbTask() { return std::make_unique<CXdbTask>(); }

std::intptr_t MainWindow() { return static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()); }

// Arming and disarming build the same record and differ in the first argument alone. The wParam is
// narrowed to 16 bits, which limits the sheet numbers it can carry.
void PrepareEvent(bool arm, const TagAddressKey& tag, int taskId, std::uint32_t message, int wParam) {
  TaskMessage record;
  CVMakeMessage(record, taskId, message, static_cast<std::uint16_t>(wParam), 0, 999, MainWindow());
  CVPrepareEvent(arm ? 1 : 0, tag, record, 0);
}

}  // namespace

void InstallXdbTask() { SetXdbTaskFactory(&MakeCXdbTask); }

CXdbTask::CXdbTask() {
  m_name = kTaskName;
  SetSheetNaming(u"DB", u".xdb", 0);
  SetHeaderFields(u"SSTTISSSTTTTTTTTTTTTT");
  SetBodyColumns(u"TS");
}

// Covers a task destroyed without Finish, which stops the thread itself.
CXdbTask::~CXdbTask() {
  if (m_thread != nullptr) StopThread(false);
}

// Each step that fails undoes the ones before it, so a false result leaves neither a thread nor a
// registration behind.
bool CXdbTask::StartTask(bool createThread) {
  if (createThread && !CreateTaskThread()) return false;
  if (!RegisterTask(MainWindow())) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  if (!LoadSheets()) {
    CVTrace(u"XDB: no worksheet DB001.xdb could be read: the database gateway does not start");
    EndRegistration();
    StopThread(true);
    return false;
  }
  m_timeSlice = APCorvaneGetInt(u"TimeSlice", m_name.c_str(), kDefaultTimeSliceMs);
  m_period = APCorvaneGetInt(u"Period", m_name.c_str(), kDefaultPeriodMs);
  // Drops the sheets of an earlier start, so InitSheet builds each one on a new object.
  m_sheets.clear();
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) InitSheet(sheet);
  return true;
}

std::u16string CXdbTask::HeaderText(int sheet, int field) {
  const auto* text = static_cast<const std::u16string*>(GetHeaderCell(sheet, field));
  return text != nullptr ? *text : std::u16string();
}

// A missing cell gives an empty key, which counts as no tag when the triggers are armed.
TagAddressKey CXdbTask::HeaderTag(int sheet, int field) {
  const auto* tag = static_cast<const TagAddressKey*>(GetHeaderCell(sheet, field));
  return tag != nullptr ? *tag : TagAddressKey{};
}

// Evaluates the written text anew at each call, so the result follows the present tag values. A
// mistake is logged against its header field and does not stop the set-up.
std::u16string CXdbTask::EvaluatedField(int n, int field) {
  const std::u16string text = HeaderText(n, field);
  char16_t result[kXdbTextSize];
  std::u16string why;
  if (CVExecuteStringUnlogged(text.c_str(), result, kXdbTextSize, why) == 0)
    LogHeaderMistake(LogLevel::Error, n, field, SheetTextMistake(text, why, u"it is taken as the empty text"));
  CVTrimString(result);
  return result;
}

// Can run again on a sheet that is already set up. The connection is kept while its evaluated name
// is unchanged and its settings are loaded; the table name and select statement are renewed each
// time. Needs sheet.type to be set.
void CXdbTask::SetUpTexts(int n) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  const std::u16string connectionName = EvaluatedField(n, kFieldConnection);
  // A load that failed leaves loaded at 0, so the next run tries it again even under the same
  // name.
  if (connectionName != sheet.connectionName || sheet.loaded == 0) {
    // The cursor is closed before the connection it works on.
    sheet.cursor.Close();
    sheet.connection.Close();
    sheet.connectionName = connectionName;
    sheet.settings = CDbConnectionSettings();
    sheet.loaded = 0;
    // The check is made on the evaluated name, since a tag's value can bring in a separator that
    // the written text does not show. A refused name leaves loaded at 0.
    const std::u16string fault = XdcConnectionNameFault(connectionName);
    if (!fault.empty()) {
      LogHeaderMistake(LogLevel::Error, n, kFieldConnection,
                       FormatWide(u"the connection name \"%s\" is refused: %s", connectionName, fault));
    } else {
      const std::u16string path = APAppConfigPath(connectionName) + u".XDC";
      sheet.loaded = CDbConnection::ConfigLoad(&sheet.settings, path.c_str(), nullptr, 0);
      if (sheet.loaded == 0)
        LogHeaderMistake(LogLevel::Error, n, kFieldConnection,
                         FormatWide(u"the connection sheet %s cannot be loaded", path));
    }
  }
  sheet.tableName.clear();
  sheet.selectStatement.clear();
  sheet.boundSelect = XdbStatement();
  sheet.selectError.clear();
  if (sheet.type == 1) {
    // Binding starts from the written text because the evaluated one has no fields left. The sheet
    // keeps both forms: selectStatement with the values expanded, and boundSelect with parameters
    // named "@s0", "@s1" and so on.
    const std::u16string written = HeaderText(n, kFieldSelect);
    sheet.selectStatement = EvaluatedField(n, kFieldSelect);
    std::u16string trimmed = written;
    // CVTrimString works in place and returns the new length; the resize drops what remains behind
    // it.
    trimmed.resize(static_cast<std::size_t>(CVTrimString(trimmed.data())));
    if (!AppendXdbFields(trimmed, u"s", sheet.boundSelect, sheet.selectError))
      LogHeaderMistake(LogLevel::Error, n, kFieldSelect, sheet.selectError);
  } else {
    sheet.tableName = EvaluatedField(n, kFieldTable);
  }
  sheet.setUpPending = false;
}

// The order is fixed: the type before SetUpTexts, which chooses table or select by it, and the
// arming at the end, which reads the tags, names and settings filled in before.
void CXdbTask::InitSheet(int n) {
  if (static_cast<int>(m_sheets.size()) < n + 1) m_sheets.resize(static_cast<std::size_t>(n) + 1);
  // Growing the vector can leave empty entries below n, and later loops dereference entries
  // without a test, so all gaps are filled.
  for (auto& entry : m_sheets)
    if (entry == nullptr) entry = std::make_unique<CXdbSheet>();
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  const auto* type = static_cast<const std::int32_t*>(GetHeaderCell(n, kFieldType));
  sheet.type = type != nullptr ? *type : 0;
  SetUpTexts(n);
  // Kept as written, with its fields unevaluated, unlike the table name.
  sheet.condition = sheet.type == 0 ? HeaderText(n, kFieldCondition).substr(0, kXdbTextSize - 1) : std::u16string();

  sheet.tags[CXdbSheet::kStatus] = HeaderTag(n, kFieldStatus);
  sheet.tags[CXdbSheet::kError] = HeaderTag(n, kFieldError);
  sheet.tags[CXdbSheet::kHandshake] = HeaderTag(n, kFieldHandshake);
  // Fields 8 to 19 in the order of the slots.
  for (int slot = CXdbSheet::kInsert; slot <= CXdbSheet::kTrigger1037; ++slot)
    sheet.tags[static_cast<std::size_t>(slot)] = HeaderTag(n, kFieldInsert + slot);
  if (sheet.type != 0) {
    // Clears the slots that work on a table, so a sheet of another type holds no tags for them.
    for (CXdbSheet::TagSlot slot : {CXdbSheet::kInsert, CXdbSheet::kUpdate, CXdbSheet::kDelete})
      sheet.tags[slot] = TagAddressKey{};
  }

  sheet.columns.clear();
  const int rows = GetSheetRowCount(n);
  for (int row = 0; row < rows; ++row) {
    CXdbColumnMapEntry entry;
    if (const auto* tag = static_cast<const TagAddressKey*>(GetBodyCell(n, row, 0))) entry.tag = *tag;
    if (const auto* name = static_cast<const std::u16string*>(GetBodyCell(n, row, 1))) entry.name = *name;
    // Expanded at each transfer, which says only what a value does to it.
    std::u16string why;
    // Called without a key array, just to learn whether the fields of the name can be read.
    if (CVGetVarsInStringUnlogged(entry.name.c_str(), nullptr, 0, nullptr, why) == 0)
      LogRowMistake(LogLevel::Error, n, row, SheetTextMistake(entry.name, why, u"the column has no name"));
    // Added even after a mistake, so the position in columns stays equal to the body row.
    sheet.columns.push_back(std::move(entry));
  }
  ArmXdbTriggers(n, true);
}

// Disarming recomputes the same tags from the same texts, so it has to run before those texts or
// settings change; ExitSheet therefore calls it first.
void CXdbTask::ArmXdbTriggers(int n, bool arm) {
  const CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  for (const Trigger& trigger : kTriggers) {
    const TagAddressKey& tag = sheet.tags[trigger.slot];
    if ((sheet.type == 0 || !trigger.tableOnly) && tag.tag != 0)
      PrepareEvent(arm, tag, GetTaskId(), trigger.message, n);
  }
  // A worksheet text whose fields do not expand was said by SetUpTexts, with its line.
  ArmXdbTextTags(HeaderText(n, kFieldConnection), n, arm);
  // A connection sheet that an earlier worksheet also names was said by that one.
  bool said = false;
  for (int other = 0; other < n && !said; ++other) {
    const CXdbSheet* earlier = m_sheets[static_cast<std::size_t>(other)].get();
    said = earlier != nullptr && earlier->loaded != 0 && EqualsNoCase(earlier->connectionName, sheet.connectionName);
  }
  // The four texts come from the connection sheet and exist only after a successful load.
  if (sheet.loaded != 0) {
    const std::u16string file = ResolvePathNoCase(APAppConfigPath(sheet.connectionName) + u".XDC").u16string();
    const std::array<const CWideStringHolder<64>*, 4> texts = {&sheet.settings.text1, &sheet.settings.text2,
                                                               &sheet.settings.text3, &sheet.settings.text4};
    for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
      const std::u16string text(texts[static_cast<std::size_t>(i)]->view());
      std::u16string why;
      // The connection sheet is read again for the line only when there is something to say.
      if (!ArmXdbTextTags(text, n, arm, &why) && arm && !said) {
        // The text keys count from 1, the array from 0.
        LogSheetMistake(LogLevel::Error, {m_name, file, ConnectionSheetLine(file, ConnectionSheetTextKey(i + 1))},
                        SheetTextMistake(text, why, u"a change of its tags does not reconnect"));
      }
    }
  }
  // Just the text in use for this type is watched. The condition needs no watch, as it is stored
  // unevaluated.
  ArmXdbTextTags(HeaderText(n, sheet.type == 1 ? kFieldSelect : kFieldTable), n, arm);
}

// Returns false without arming anything when the fields of the text cannot be read; callers that
// want the reason pass `why`.
bool CXdbTask::ArmXdbTextTags(const std::u16string& text, int n, bool arm, std::u16string* why) {
  TagAddressKey keys[kMaxTextTags];
  int count = 0;
  std::u16string reason;
  if (CVGetVarsInStringUnlogged(text.c_str(), keys, kMaxTextTags, &count, reason) == 0) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  }
  // These messages carry the sheet number plus one, whereas the trigger messages carry it from 0.
  for (int i = 0; i < std::min(count, kMaxTextTags); ++i) PrepareEvent(arm, keys[i], GetTaskId(), kXdbTextTagChanged, n + 1);
  return true;
}

void CXdbTask::TaskMain() {
  // A call that arrives while another is still running, for instance from within a message
  // handler, returns at once.
  if (m_busy) return;
  m_busy = true;
  const std::uint32_t start = TickCount();
  TaskMessage message;
  for (;;) {
    const std::uint32_t now = TickCount();
    // Tested before a message is taken, so a slow handler overruns the slice by its own length at
    // most, and what is left waits for the next call. A tick count that wrapped below start also
    // ends the slice.
    if (now < start || now - start > static_cast<std::uint32_t>(m_timeSlice)) break;
    if (CVGetMessage(message, GetTaskId()) == 0) break;
    TaskProc(0, message.messageId, message.wParam, message.lParam);
  }
  // Taken after an empty queue as well, which keeps an idle task from spinning.
  SleepFor(kCycleRestMs);
  m_busy = false;
}

void CXdbTask::ExitSheet(int n) {
  if (n < 0 || n >= static_cast<int>(m_sheets.size())) return;
  ArmXdbTriggers(n, false);
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  sheet.cursor.Close();
  sheet.connection.Close();
  // Makes a later SetUpTexts load the connection sheet again, whatever its name.
  sheet.loaded = 0;
  sheet.tags.fill(TagAddressKey{});
  sheet.delimiters = XdbDelimiters();
  sheet.connectionName.clear();
  sheet.tableName.clear();
  sheet.condition.clear();
  sheet.selectStatement.clear();
  sheet.boundSelect = XdbStatement();
  sheet.columns.clear();
}

void CXdbTask::Finish() {
  // The thread stops first, so no cycle handles a message while the sheets are being taken down.
  StopThread(true);
  if (GetTaskId() >= 0) CVCleanMessageQueue(GetTaskId());
  // FinishTask has to wait until after this loop, as disarming still uses the task id.
  for (int sheet = 0; sheet < static_cast<int>(m_sheets.size()); ++sheet) ExitSheet(sheet);
  m_sheets.clear();
  FinishTask();
}

}  // namespace zorvik
