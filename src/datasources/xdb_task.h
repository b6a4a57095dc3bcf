// CXdbTask: the database gateway. Each worksheet "DBnnn.xdb" ties tags to the columns of one
// table (type 0) or one select statement (type 1) on the connection its ".XDC" sheet names.
// Trigger tags post task messages: insert, update and delete build a row from the tags; select
// opens a cursor and next, previous and close walk it, writing the current row into the tags.
// Every handled message reports through the status, error and handshake tags.
//
// Contract:
// - Threads: construction, StartTask, Finish and the destructor run on the UI thread; the
//   cycle, the messages and every library call on the task's thread.
// - The connection name evaluates to a plain file name in the configuration folder; any other
//   name (a separator, "." or "..", empty) leaves the sheet without a connection sheet.
// - A change of a tag named in a sheet's texts (message 1025) sets the texts up again before
//   the sheet's next handled message; a changed connection name closes the connection.
// - Tag values reach the database only as bound parameters (xdb_statements.h).
// - Each handled message is traced as "XDB: DB001 insert -> 0" while trace category
//   kXdbTraceCategory is on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/task_factories.h"
#include "datasources/db_library.h"
#include "datasources/xdb_statements.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {

inline constexpr int kXdbTraceCategory = 12;

// Task messages of the XDB task.
enum XdbMessage : std::uint32_t {
  kXdbTextTagChanged = 1025,
  kXdbInsert = 1026,
  kXdbUpdate = 1027,
  kXdbDelete = 1028,
  kXdbSelect = 1029,
  kXdbNext = 1030,
  kXdbPrevious = 1031,
  kXdbClose = 1032,
  kXdbConnect = 1033,
  kXdbRowCountChanged = 1035,
  kXdbTrigger1036 = 1036,
  kXdbTrigger1037 = 1037,
};

// Result codes written to the status tag.
enum XdbResult : std::int32_t {
  kXdbDone = 0,
  kXdbOnLastRow = 1,
  kXdbOnFirstRow = 2,
  kXdbNoCursor = 3,
  kXdbNoRows = 4,
  kXdbNoConnection = -1,
  kXdbSelectFailed = -2,
  kXdbNextFailed = -3,
  kXdbPreviousFailed = -4,
  kXdbCloseFailed = -5,
  kXdbInsertFailed = -6,
  kXdbUpdateFailed = -7,
  kXdbDeleteFailed = -8,
};

// One body row of a sheet.
struct CXdbColumnMapEntry {
  TagAddressKey tag;
  std::u16string name;     // as written
  std::int32_t column = -1;  // in the current result; -1: none
};

struct CXdbSheet {
  // Tags of the header fields, in this order.
  enum TagSlot { kInsert, kUpdate, kDelete, kSelect, kNext, kPrevious, kClose, kConnect, kCurrentRow, kRowCount,
                 kTrigger1036, kTrigger1037, kStatus, kError, kHandshake, kTagSlots };

  std::u16string connectionName;
  std::int32_t type = 0;
  std::u16string tableName;
  std::u16string condition;  // as written
  std::u16string selectStatement;  // as evaluated for the trace; the bound form below runs
  XdbStatement boundSelect;
  std::u16string selectError;  // why the select statement cannot run; empty when it can
  std::array<TagAddressKey, kTagSlots> tags{};
  std::int32_t loaded = 0;
  CDbConnectionSettings settings;
  CDbConnection connection;
  CDbCursor cursor;
  XdbDelimiters delimiters;
  std::vector<CXdbColumnMapEntry> columns;
  bool setUpPending = false;  // a tag of its texts changed
};

using CXdbSheetArray = std::vector<std::unique_ptr<CXdbSheet>>;

class CXdbTask final : public CXdbTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"xdb";
  static constexpr int kHeaderFields = 21;
  static constexpr std::int32_t kCursorLimit = 16000;

  CXdbTask();
  ~CXdbTask() override;

  bool StartTask(bool createThread) override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  void Finish() override;
  void InitSheet(int sheet) override;
  void ExitSheet(int sheet) override;

  void ArmXdbTriggers(int sheet, bool arm);
  // False, with nothing armed and `why` said, for a text whose "{field}"s do not parse.
  bool ArmXdbTextTags(const std::u16string& text, int sheet, bool arm, std::u16string* why = nullptr);

  // The actions (sheet index), each returning its result code and the error text.
  std::int32_t SelectRows(int sheet, std::u16string& error);
  std::int32_t NextRow(int sheet, std::u16string& error);
  std::int32_t PreviousRow(int sheet, std::u16string& error);
  std::int32_t CloseCursor(int sheet, std::u16string& error);
  bool TransferRow(int sheet, std::u16string& error);
  void GetErrorText(int sheet, std::u16string& error);
  std::int32_t InsertRow(int sheet, std::u16string& error);
  std::int32_t UpdateRows(int sheet, std::u16string& error);
  std::int32_t DeleteRows(int sheet, std::u16string& error);

  // What tests read.
  int SheetCount() const { return static_cast<int>(m_sheets.size()); }
  const CXdbSheet& Sheet(int sheet) const { return *m_sheets[static_cast<std::size_t>(sheet)]; }

 private:
  // The texts of header fields 1, 5 and 7 evaluated again, and the connection sheet read.
  void SetUpTexts(int sheet);
  // The header field's text with its fields expanded and trimmed; one that does not expand is
  // the empty text, an error with its line.
  std::u16string EvaluatedField(int sheet, int field);
  void Connect(CXdbSheet& sheet);
  std::int32_t RunAction(int sheet, std::uint32_t messageId, std::u16string& error);
  void Report(const CXdbSheet& sheet, std::int32_t result, const std::u16string& error);
  // The checked table and columns of a statement, and the parameters of the column tags;
  // false with the result's error text when refused.
  bool BuildRow(int sheet, std::int32_t failure, std::u16string& table, std::vector<std::u16string>& columns,
                XdbStatement& statement, std::u16string& error);
  bool BoundCondition(const CXdbSheet& sheet, XdbStatement& statement, std::u16string& error);
  // The bound condition of an update or delete, which may not be empty.
  bool RequiredCondition(const CXdbSheet& sheet, XdbStatement& statement, std::u16string& error);
  std::u16string HeaderText(int sheet, int field);
  TagAddressKey HeaderTag(int sheet, int field);
  std::int32_t Failed(int sheet, std::int32_t code, std::u16string& error);

  CXdbSheetArray m_sheets;
  bool m_busy = false;
};

// Makes this task the one the task manager creates for XDB.
void InstallXdbTask();

}  // namespace zorvik
