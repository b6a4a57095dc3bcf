// The requests of other processes through named shared memory and a message to the main
// window: task commands (start, query, stop a task by name) and tag-database queries. The
// mappings are an inter-process format: names, sizes and layouts here are binding; texts are
// UTF-16LE and zero-terminated; numbers are little-endian.
//
// The requester creates and fills the mapping, keeps it open while it sends the message, and
// closes it after the answer. The main window only opens mappings that exist and never trusts
// a terminator: every text is read within its field.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/execution_tasks_dialog.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/shared_memory.h"

namespace zorvik {

class CZorvikApp;

inline constexpr std::uint32_t UM_MAIN_EXPORT_TAGS = 0x586;

inline constexpr std::u16string_view kExternTaskMapping = u"ZorvikExternTaskFileMapping";
inline constexpr std::u16string_view kTagListMapping = u"ZorvikTagListFileMapping";
inline constexpr std::u16string_view kTagNameListMapping = u"ZorvikTagNameListFileMapping";
inline constexpr std::u16string_view kMemberListMapping = u"ZorvikMemberListFileMapping";

// The query block.
inline constexpr std::size_t kQueryBlockSize = 2568;
inline constexpr std::size_t kQueryCommandOffset = 0;
inline constexpr std::size_t kQueryNameOffset = 4;
inline constexpr std::size_t kQueryNameSize = 512;
inline constexpr std::size_t kQueryTextOffset = 516;
inline constexpr std::size_t kQueryTextSize = 2052;
// Records of the list mappings.
inline constexpr std::size_t kTagRecordSize = 1292;
inline constexpr std::size_t kTagRecordSizeOffset = 512;
inline constexpr std::size_t kTagRecordTypeOffset = 516;
inline constexpr std::size_t kTagRecordClassOffset = 520;
inline constexpr std::size_t kTagRecordTailOffset = 1032;
inline constexpr std::size_t kMemberRecordSize = 776;
inline constexpr std::size_t kMemberRecordTypeOffset = 512;
inline constexpr std::size_t kMemberRecordDescriptionOffset = 516;
inline constexpr std::size_t kTagNameRecordSize = 512;
inline constexpr std::size_t kNameFieldSize = 512;  // 255 characters and the terminator

// Result codes of UM_MAIN_EXPORT_TAGS.
enum ExportResult : std::intptr_t {
  kExportDone = 0,
  kExportNoQueryBlock = 1,
  kExportQueryBlockNotMapped = 2,
  kExportNoSuchTag = 3,
  kExportNoListOrClass = 4,
  kExportListNotMapped = 5,
  kExportNotFound = 6,
  // A tag query's write the tag did not take; the text field holds the reason.
  kExportWriteRefused = 7,
};

// Little-endian fields of a mapping.
void PutMappingText(std::uint8_t* field, std::size_t fieldBytes, std::u16string_view text,
                    std::size_t maxChars = SIZE_MAX);
// The text up to its terminator or the field's end, at most `maxChars` characters.
std::u16string GetMappingText(const std::uint8_t* field, std::size_t fieldBytes, std::size_t maxChars = SIZE_MAX);
void PutMappingInt32(std::uint8_t* at, std::int32_t value);
std::int32_t GetMappingInt32(const std::uint8_t* at);

// A requester's mapping as the main window opens it: missing (the requester holds none), too
// small for what the command needs, or mapped for writing.
struct RequesterMapping {
  enum class State { Mapped, Missing, TooSmall } state = State::Missing;
  std::optional<SharedMemory> memory;
};
RequesterMapping OpenRequesterMapping(std::u16string_view name, std::size_t size);

// The main window's side: UM_MAIN_MANAGE_TASK and UM_MAIN_EXPORT_TAGS. A nonzero lParam of a
// task command must be a text handed over by this process (message_parameters.h).
std::intptr_t ManageTaskCommand(CZorvikApp& app, std::uintptr_t command, std::intptr_t lParam);
std::intptr_t ExportTags(std::uint64_t recordCount);

// The requester's side of a tag query: command 0 reads the tag's value as text into the text
// field, command 1 writes the text into the tag. The instance's result (ExportResult) and the
// text field after it; empty when no instance answered. Requesters of this user take turns.
inline constexpr std::chrono::milliseconds kTagQueryTimeout{10000};
inline constexpr std::uint32_t kTagQueryRead = 0;
inline constexpr std::uint32_t kTagQueryWrite = 1;
// The longest value a query reads or writes; a longer text is cut to it.
inline constexpr std::size_t kTagQueryValueChars = 1024;
struct TagQueryReply {
  std::intptr_t result = kExportNoSuchTag;
  std::u16string text;
};
std::optional<TagQueryReply> SendTagQuery(std::uint32_t command, std::u16string_view name,
                                          std::u16string_view text = {},
                                          std::chrono::milliseconds timeout = kTagQueryTimeout);

// Starting waits for the task's threads (each up to 60 s, BGTASK has several): a requester
// waits this long for the answer.
inline constexpr std::chrono::milliseconds kTaskCommandTimeout{120000};

// The requester's side of a task command: the name goes into the mapping, the command to the
// running instance's main window. Requesters of this user take turns (a lock file in the
// runtime folder), since they all write the one mapping. Empty when no instance answered.
std::optional<std::intptr_t> SendTaskCommand(std::uintptr_t command, std::u16string_view taskName,
                                             std::chrono::milliseconds timeout = kTaskCommandTimeout);

// The terminal's requests (zorvik tasks|start|stop|exit) to the running instance. Each carries
// its task name by value (UTF-16LE copy data) and gets its own answer, so that commands of
// several terminals at once never meet. The id lies in the application's private range.
inline constexpr std::uint32_t UM_MAIN_TERMINAL_COMMAND = 0x8001;  // WM_APP + 1

enum class TerminalCommand : std::uintptr_t { List = 0, Start = 1, Stop = 2, Exit = 3 };

// The result of a terminal command; the answer text goes with it as data.
enum TerminalResult : std::intptr_t {
  kTerminalFailed = 0,          // the task did not start or stop (the run-time log says why)
  kTerminalDone = 1,            // List: the data is the table
  kTerminalRefused = 2,         // the user lacks the right
  kTerminalUnknownTask = 3,
  kTerminalAlreadyRunning = 4,  // nothing done
  kTerminalNotRunning = 5,      // nothing done
  kTerminalNotStoppable = 6,    // TCPSERVER stays (as in the Execution Tasks list)
  kTerminalNoTasks = 7,         // List: the data is the core settings file without [RuntimeTasks]
  kTerminalBadRequest = 8,
  kTerminalGaveUpThread = 9,    // stopped, but a thread that would not end was given up
  kTerminalStopping = 10,       // nothing done: a stop of the task still finishes it
};

// What the main window's mailbox thread lends to the UI thread for one terminal command.
struct TerminalRequest {
  TerminalCommand command = TerminalCommand::List;
  std::u16string taskName;
  int senderPid = 0;
  std::u16string answer;  // filled by the UI thread
  // Set by the UI thread for a stop: its long half, which the mailbox thread runs once the UI
  // thread is free again; its result is the command's.
  std::function<std::intptr_t()> finish;
};

// The main window's side (UI thread).
std::intptr_t RunTerminalCommand(CZorvikApp& app, TerminalRequest& request);

// The terminal's side: the instance's result and answer text; empty when no instance answered.
struct TerminalReply {
  std::intptr_t result = kTerminalFailed;
  std::u16string text;
};
std::optional<TerminalReply> SendTerminalCommand(TerminalCommand command, std::u16string_view taskName,
                                                 std::chrono::milliseconds timeout = kTaskCommandTimeout);

// The terminal's recipe command (zorvik recipe load|save|delete|init NAME): the recipe command
// of the main window, with the worksheet name as data. The command's result code; empty when no
// instance answered.
std::optional<std::intptr_t> SendRecipeCommand(int command, std::u16string_view sheetName,
                                               std::chrono::milliseconds timeout = kTaskCommandTimeout);
// The terminal's report command (zorvik report print|disk NAME), in the same way.
std::optional<std::intptr_t> SendReportCommand(int command, std::u16string_view reportName,
                                               std::chrono::milliseconds timeout = kTaskCommandTimeout);

}  // namespace zorvik
