/*
 * Holds both ends of the requests that other processes make of the main window. The Send functions
 * put a request into a named mapping or into the data of a message, send it and read back the
 * result; ManageTaskCommand, ExportTags and RunTerminalCommand carry requests out. Tag queries are
 * answered in the block that brought them, while longer lists go to a second mapping that must
 * already exist. Requests through a mapping share one fixed name, so their senders take turns, and
 * the turn has to cover everything from filling the mapping to reading the answer. Fields in
 * mappings have fixed sizes and hold little-endian numbers and zero-padded UTF-16 text.
 */
#include "core/process_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/main_frame.h"
#include "core/message_parameters.h"
#include "core/resource_strings.h"
#include "core/task_base.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
#include "util/diagnostic_log.h"
#include "util/held_log_lines.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// These limits leave out the terminator, so buffers are declared one character longer;
// kVarNameChars is the exception and is the size of the whole buffer.
constexpr std::size_t kMaxNameChars = 255;
constexpr int kValueChars = static_cast<int>(kTagQueryValueChars);
constexpr std::size_t kMaxMemberDescriptionChars = 129;
constexpr int kVarNameChars = 1028;

// The project's tags: the numbers after the built-in and soft-PLC tags up to the total.
struct UserTags {
  int first = 0;
  int last = 0;
  // Both ends are included: 10 to 12 gives 3, while a project without tags of its own, say 13 to
  // 12, gives 0.
  int Count() const { return std::max(0, last - first + 1); }
};
UserTags GetUserTags() { return {CVGetAppTagsFirstIndex(), CVGetTotalCount()}; }

std::u16string TagName(int tagNumber) {
  // The zeroed buffer makes the name empty when the lookup writes nothing.
  char16_t name[kMaxNameChars + 1] = {};
  DBGetTagName(tagNumber, name, static_cast<int>(std::size(name)));
  return name;
}

// The member count of a class tag's class (`type` above 3), 0 for any other tag.
int ClassMemberCount(int type) {
  // Class types follow the built-in ones, so type 4 is class 1 and type 5 is class 2.
  return type > static_cast<int>(TagType::String) ? DBClassGetMemberCount(type - 3) : 0;
}

// A list mapping with room for `records` records of `recordSize` bytes, or the failing code.
struct ListMapping {
  // Holds a mapping only on success; without one, failure is the code to return to the requester.
  std::optional<SharedMemory> memory;
  std::intptr_t failure = kExportDone;
};
ListMapping OpenList(std::u16string_view name, std::uint64_t records, std::size_t recordSize) {
  // The record count comes from the requester. Dividing the limit avoids a product that wraps
  // round to a small size, which would pass the size check and let the records run past the end of
  // the mapping.
  if (records > std::numeric_limits<std::size_t>::max() / recordSize) {
    LogLine(LogLevel::Error, FormatWide(u"Tag query: %u records do not fit into \"%s\"",
                                        records, name));
    return {std::nullopt, kExportListNotMapped};
  }
  // A count of 0 needs no room, so a mapping of whatever size will do, but it must still exist.
  RequesterMapping mapping = OpenRequesterMapping(name, static_cast<std::size_t>(records) * recordSize);
  switch (mapping.state) {
    case RequesterMapping::State::Missing:
      return {std::nullopt, kExportNoListOrClass};
    case RequesterMapping::State::TooSmall:
      return {std::nullopt, kExportListNotMapped};
    case RequesterMapping::State::Mapped:
      break;
  }
  return {std::move(mapping.memory), kExportDone};
}

// Fills one record of kTagRecordSize bytes; the caller has made sure that the room is there. Size
// and type start at 0, which is what the record shows if a lookup sets nothing.
void WriteTagRecord(std::uint8_t* record, int tagNumber) {
  int size = 0;
  DBGetTagSize(tagNumber, size);
  int type = 0;
  std::u16string className;
  DBGetTagType(tagNumber, type, &className);
  PutMappingText(record, kNameFieldSize, TagName(tagNumber));
  PutMappingInt32(record + kTagRecordSizeOffset, size);
  PutMappingInt32(record + kTagRecordTypeOffset, type);
  PutMappingText(record + kTagRecordClassOffset, kNameFieldSize,
                 type > static_cast<int>(TagType::String) ? className : std::u16string());
  // An empty text zeroes the rest of the record, so nothing that stood in the mapping before is
  // left in it.
  PutMappingText(record + kTagRecordTailOffset, kTagRecordSize - kTagRecordTailOffset, u"");
}

// Members are numbered from 1, so the caller passes its record index plus one.
void WriteMemberRecord(std::uint8_t* record, int classNumber, int member) {
  char16_t text[kMaxNameChars + 1] = {};
  DBClassGetMemberName(classNumber, member, text, static_cast<int>(std::size(text)));
  PutMappingText(record, kNameFieldSize, text);
  int type = 0;
  DBClassGetMemberType(classNumber, member, type);
  PutMappingInt32(record + kMemberRecordTypeOffset, type);
  char16_t description[kMaxMemberDescriptionChars + 1] = {};
  DBClassGetMemberDescription(classNumber, member, description, static_cast<int>(std::size(description)));
  PutMappingText(record + kMemberRecordDescriptionOffset, kMemberRecordSize - kMemberRecordDescriptionOffset,
                 description, kMaxMemberDescriptionChars);
}

// Command 6: every element and member of the user tags.
int ElementCount(const UserTags& tags) {
  int count = 0;
  for (int tag = tags.first; tag <= tags.last; ++tag) {
    int type = 0;
    std::u16string className;
    if (DBGetTagType(tag, type, &className) == 0) continue;
    int members = 0;
    int classNumber = 0;
    if (type > static_cast<int>(TagType::String) && DBClassFindName(className, classNumber) != 0)
      members = DBClassGetMemberCount(classNumber);
    // A size is the highest position, counted from 0, hence the + 1. A plain tag of size 0 adds 1,
    // and a tag of size 9 whose class has 3 members adds 10 * 3 = 30. A class that is not found,
    // or has no members, counts once for each position. Names beginning with "_" are counted here
    // although command 7 leaves them out.
    count += (std::max(0, DBGetTagSize(tag)) + 1) * std::max(1, members);
  }
  return count;
}

// Command 7: the full names, skipping empty ones and those beginning with "_".
void WriteTagNames(std::uint8_t* records, std::uint64_t recordCount, const UserTags& tags) {
  // Counts records written, not names looked at, so skipped names leave no gaps. All three loops
  // test it, which ends the whole walk as soon as the list is full.
  std::uint64_t written = 0;
  for (int tag = tags.first; tag <= tags.last && written < recordCount; ++tag) {
    int type = 0;
    if (DBGetTagType(tag, type) == 0) continue;
    const bool isClass = type > static_cast<int>(TagType::String);
    const int members = isClass ? ClassMemberCount(type) : 0;
    const int size = std::max(0, DBGetTagSize(tag));
    for (int position = 0; position <= size && written < recordCount; ++position) {
      // A plain tag makes one pass with member 0; a class with 3 members runs from 1 to 3, and a
      // class without members makes no pass at all.
      for (int member = isClass ? 1 : 0; member <= (isClass ? members : 0) && written < recordCount; ++member) {
        TagAddressKey key;
        key.tag = static_cast<std::uint16_t>(tag);
        // The key holds an element's position negated: position 2 is stored as -2.
        key.index = static_cast<std::int16_t>(-position);
        key.member = static_cast<std::uint16_t>(member & kMemberMask);
        char16_t name[kVarNameChars] = {};
        DBGetVarName(key, name, kVarNameChars);
        if (name[0] == u'\0' || name[0] == u'_') continue;
        PutMappingText(records + written * kTagNameRecordSize, kTagNameRecordSize, name);
        ++written;
      }
    }
  }
}

// Carries out the query in the block and returns its result code. Counts, values and reasons for a
// refused write replace the text field of the same block, so the request's text has to be read
// before an answer is written. A path that writes no answer leaves the request's text standing
// there.
std::intptr_t RunQuery(std::uint8_t* block, std::uint64_t recordCount) {
  // Read as unsigned, a negative command becomes a huge number: it misses the test for commands 0
  // and 1 below and ends in the default case.
  const auto command = static_cast<std::uint32_t>(GetMappingInt32(block + kQueryCommandOffset));
  const std::u16string name = GetMappingText(block + kQueryNameOffset, kQueryNameSize, kMaxNameChars);
  std::uint8_t* text = block + kQueryTextOffset;
  const auto answer = [text](int count) { PutMappingText(text, kQueryTextSize, FormatWide(u"%d", count)); };
  const UserTags tags = GetUserTags();

  // A requester's mistake is answered to it; the log keeps it as information only.
  TagAddressKey key;
  std::u16string reason;
  // Only commands 0 and 1 name a variable to read or write; the lookup fills key for both. The
  // test of the command comes first, so other commands skip the lookup, whose failure would
  // otherwise end them.
  if (command <= 1 && (DBGetVarExplained(key, name, reason) == 0 || key.tag == 0)) {
    LogLine(LogLevel::Info, FormatWide(u"Tag query %u: \"%s\" is no tag%s%s", command, name,
                                       reason.empty() ? u"" : u": ", reason));
    return kExportNoSuchTag;
  }
  switch (command) {
    case 0: {
      char16_t value[kValueChars + 1] = {};
      CVReadString(key, value, kValueChars + 1);
      PutMappingText(text, kQueryTextSize, value);
      return kExportDone;
    }
    case 1: {
      // The requester learns why a value was refused: the library's own reason, which the log keeps too.
      HeldLogLines held;
      int written = 0;
      {
        // The scope covers the write alone: it is closed before the held lines are read or
        // released and before the refusal is logged.
        const HeldLogLines::Scope scope(held);
        written = CVWriteString(key, GetMappingText(text, kQueryTextSize, kTagQueryValueChars), -1);
      }
      if (written != 0) {
        held.Release();
        return kExportDone;
      }
      // The last held line is taken as the reason, with a general text in its place when the write
      // logged nothing.
      const std::u16string refusal = held.Texts().empty() ? u"the value was refused" : held.Texts().back();
      LogLine(LogLevel::Info, FormatWide(u"Tag query 1: %s", refusal));
      PutMappingText(text, kQueryTextSize, refusal);
      return kExportWriteRefused;
    }
    case 2:
      answer(tags.Count());
      return kExportDone;
    case 3: {
      ListMapping list = OpenList(kTagListMapping, recordCount, kTagRecordSize);
      if (!list.memory) return list.failure;
      // The list gets no more records than the requester made room for, yet the answer gives the
      // full count: with room for 10 and 25 tags, 10 records are written and 25 is answered, which
      // tells the requester how much room it needs.
      const std::uint64_t records = std::min<std::uint64_t>(recordCount, static_cast<std::uint64_t>(tags.Count()));
      for (std::uint64_t i = 0; i < records; ++i)
        WriteTagRecord(list.memory->data() + i * kTagRecordSize, tags.first + static_cast<int>(i));
      answer(tags.Count());
      return kExportDone;
    }
    case 4:
    // Command 4 gives just the member count; command 5 also fills the member list. An unknown
    // class has a different code for each of them.
    case 5: {
      int classNumber = 0;
      if (DBClassFindName(name, classNumber) == 0) {
        LogLine(LogLevel::Info, FormatWide(u"Tag query %u: no class \"%s\"", command, name));
        return command == 4 ? kExportNoListOrClass : kExportNotFound;
      }
      const int members = DBClassGetMemberCount(classNumber);
      if (command == 5) {
        ListMapping list = OpenList(kMemberListMapping, recordCount, kMemberRecordSize);
        if (!list.memory) return list.failure;
        const std::uint64_t records = std::min<std::uint64_t>(recordCount, static_cast<std::uint64_t>(members));
        for (std::uint64_t i = 0; i < records; ++i)
          WriteMemberRecord(list.memory->data() + i * kMemberRecordSize, classNumber, static_cast<int>(i) + 1);
      }
      answer(members);
      return kExportDone;
    }
    case 6:
      answer(ElementCount(tags));
      return kExportDone;
    case 7: {
      ListMapping list = OpenList(kTagNameListMapping, recordCount, kTagNameRecordSize);
      if (!list.memory) return list.failure;
      // No count is answered here, and the mapping behind the last written record is left as it
      // was.
      WriteTagNames(list.memory->data(), recordCount, tags);
      return kExportDone;
    }
    case 8: {
      const int tag = DBAddressTag(name, &key);
      if (tag == 0) {
        LogLine(LogLevel::Info, FormatWide(u"Tag query 8: \"%s\" is no tag", name));
        return kExportNotFound;
      }
      // Room for one record is required even when recordCount is 0, though nothing is written
      // then.
      ListMapping list = OpenList(kTagListMapping, 1, kTagRecordSize);
      if (!list.memory) return list.failure;
      if (recordCount >= 1) WriteTagRecord(list.memory->data(), tag);
      return kExportDone;
    }
    default:
      LogLine(LogLevel::Error, FormatWide(u"Tag query: unknown command %u", command));
      return kExportDone;
  }
}

}  // namespace

// Writes at most fieldBytes / 2 - 1 characters and zeroes the rest, so the field always ends in a
// terminator: 8 bytes take 3 characters, and longer text is cut. fieldBytes must be at least 2,
// since the subtraction would wrap below that. Writing byte by byte keeps the field little-endian
// on every host.
void PutMappingText(std::uint8_t* field, std::size_t fieldBytes, std::u16string_view text, std::size_t maxChars) {
  const std::size_t length = std::min({text.size(), fieldBytes / 2 - 1, maxChars});
  for (std::size_t i = 0; i < length; ++i) {
    field[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    field[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  std::fill(field + 2 * length, field + fieldBytes, std::uint8_t{0});
}

// Stops at a zero character, at the end of the field or at maxChars, whichever comes first, so a
// field that another process filled to the brim without a terminator is not read past its end. An
// odd last byte is ignored.
std::u16string GetMappingText(const std::uint8_t* field, std::size_t fieldBytes, std::size_t maxChars) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < fieldBytes && text.size() < maxChars; i += 2) {
    const auto ch = static_cast<char16_t>(field[i] | field[i + 1] << 8);
    if (ch == u'\0') break;
    text += ch;
  }
  return text;
}

// The cast keeps the bit pattern, so -1 is stored as four bytes of FF and GetMappingInt32 gives -1
// back.
void PutMappingInt32(std::uint8_t* at, std::int32_t value) {
  PutLittleEndian(at, static_cast<std::uint32_t>(value), 4);
}

std::int32_t GetMappingInt32(const std::uint8_t* at) { return static_cast<std::int32_t>(GetLittleEndian(at, 4)); }

// Opens a mapping that a requester has made and checks its size before a caller may touch it. The
// memory is present only in the Mapped state.
RequesterMapping OpenRequesterMapping(std::u16string_view name, std::size_t size) {
  RequesterMapping mapping;
  mapping.memory = SharedMemory::Open(name, 0, true);
  if (!mapping.memory) return mapping;
  if (mapping.memory->size() < size) {
    LogLine(LogLevel::Error, FormatWide(u"Shared memory \"%s\" has %u bytes; %u are needed", name,
                                        mapping.memory->size(), size));
    // The mapping is dropped here so that a caller cannot use one that is too small by overlooking
    // the state.
    mapping.memory.reset();
    mapping.state = RequesterMapping::State::TooSmall;
    return mapping;
  }
  mapping.state = RequesterMapping::State::Mapped;
  return mapping;
}

// Answers 1 for success, or for a running task in a query, and 0 otherwise. The name comes from
// the mapping when lParam is 0; any other lParam must be a text handed over in this process.
// Taking that text uses it up, so it is freed even if the command then fails or is unknown.
std::intptr_t ManageTaskCommand(CZorvikApp& app, std::uintptr_t command, std::intptr_t lParam) {
  std::u16string name;
  const bool fromMapping = lParam == 0;
  if (fromMapping) {
    const RequesterMapping mapping = OpenRequesterMapping(kManageTaskMapping, kManageTaskMappingSize);
    if (mapping.state != RequesterMapping::State::Mapped) return 0;
    name = GetMappingText(mapping.memory->data(), kManageTaskMappingSize, kMaxNameChars);
  } else if (std::optional<std::u16string> text = TakeHandedText(lParam)) {
    name = std::move(*text);
  } else {
    LogLine(LogLevel::Error, u"Task command: its name is no text handed over by this process; refused");
    return 0;
  }
  // Only requests of other processes come through the mapping; the tasks of this process
  // (the viewer request, a driver's stop) carry no rights check.
  switch (command) {
    case kManageTaskStart:
      if (fromMapping && app.IsActionAllowed(kActionRunOrStartTask, 0, 0) == 0) return 0;
      return app.StartTask(name, true) ? 1 : 0;
    case kManageTaskQuery:
      return app.IsTaskRunning(name) ? 1 : 0;
    case kManageTaskStop:
      if (fromMapping && app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) return 0;
      // Tried only for requests from this process; when it returns false, the ordinary stop
      // follows.
      if (!fromMapping && app.StopFailedDriverTask(name)) return 1;
      app.StopTask(name);
      // The result is the state after the stop, so stopping a task that was not running also
      // answers 1.
      return app.IsTaskRunning(name) ? 0 : 1;
    default:
      return 0;
  }
}

std::intptr_t ExportTags(std::uint64_t recordCount) {
  // Stays open until RunQuery has returned, because the answer is written into this same block.
  RequesterMapping query = OpenRequesterMapping(kExternTaskMapping, kQueryBlockSize);
  switch (query.state) {
    case RequesterMapping::State::Missing:
      return kExportNoQueryBlock;
    case RequesterMapping::State::TooSmall:
      return kExportQueryBlockNotMapped;
    case RequesterMapping::State::Mapped:
      break;
  }
  return RunQuery(query.memory->data(), recordCount);
}

namespace {

// A mapping is one for every requester of this user, and its creator removes it: requesters
// take turns through a lock file beside the instance's mailbox, for the life of this object.
class RequesterTurn {
 public:
  explicit RequesterTurn(std::u16string_view mapping) {
    std::optional<std::filesystem::path> lockPath = MailboxSocketPath(mapping, false);
    if (!lockPath) return;
    lockPath->replace_extension(".lock");
    // Each object opens the file anew, and flock ties the lock to that opening, so two threads of
    // one process also wait for each other.
    m_fd = ::open(lockPath->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A signal can interrupt the wait, in which case it is taken up again; other errors end the
    // loop.
    while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RequesterTurn() {
    // Closing the descriptor gives up the lock. The file itself stays, so that those waiting and
    // those who come later lock the same one.
    if (m_fd >= 0) ::close(m_fd);
  }
  RequesterTurn(const RequesterTurn&) = delete;
  RequesterTurn& operator=(const RequesterTurn&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace

// Gives nothing when the block cannot be made or no result comes back; a query that was refused
// still gives a reply, with its code. The list mappings of commands 3, 5, 7 and 8 are not made
// here.
std::optional<TagQueryReply> SendTagQuery(std::uint32_t command, std::u16string_view name, std::u16string_view text,
                                          std::chrono::milliseconds timeout) {
  // Declared before the block and so destroyed after it: the mapping is gone before the next
  // requester gets its turn.
  const RequesterTurn turn(kExternTaskMapping);
  bool existed = false;
  std::optional<SharedMemory> block = SharedMemory::Create(kExternTaskMapping, kQueryBlockSize, existed);
  if (!block) return std::nullopt;
  // The block is filled before the message goes out, since the receiver reads it while this call
  // waits for the result.
  PutMappingInt32(block->data() + kQueryCommandOffset, static_cast<std::int32_t>(command));
  PutMappingText(block->data() + kQueryNameOffset, kQueryNameSize, name);
  PutMappingText(block->data() + kQueryTextOffset, kQueryTextSize, text);
  MailboxMessage message;
  message.message = UM_MAIN_EXPORT_TAGS;
  const std::optional<std::intptr_t> result = SendProcessMessage(kMainWindowClass, message, timeout);
  if (!result) return std::nullopt;
  // Read while the block and the turn are still held. After a code that brings no answer, this can
  // be the request's own text.
  return TagQueryReply{*result, GetMappingText(block->data() + kQueryTextOffset, kQueryTextSize)};
}

// The command travels in wParam and the name in the mapping, which ManageTaskCommand reads when
// lParam is 0. As in SendTagQuery, the turn is taken first and outlives the mapping.
std::optional<std::intptr_t> SendTaskCommand(std::uintptr_t command, std::u16string_view taskName,
                                             std::chrono::milliseconds timeout) {
  const RequesterTurn turn(kManageTaskMapping);
  bool existed = false;
  std::optional<SharedMemory> mapping = SharedMemory::Create(kManageTaskMapping, kManageTaskMappingSize, existed);
  if (!mapping) return std::nullopt;
  PutMappingText(mapping->data(), kManageTaskMappingSize, taskName);
  MailboxMessage message;
  message.message = UM_MAIN_MANAGE_TASK;
  message.wParam = command;
  return SendProcessMessage(kMainWindowClass, message, timeout);
}

// Returns the code for the terminal, puts any text for it into request.answer, and leaves the rest
// of a stop that takes longer in request.finish.
std::intptr_t RunTerminalCommand(CZorvikApp& app, TerminalRequest& request) {
  const std::u16string& name = request.taskName;
  // A refused command is answered to its terminal; the log keeps it as information only.
  const auto refuse = [&](std::u16string_view what) {
    LogLine(LogLevel::Info,
            FormatWide(u"Terminal command of process %d: %s refused: the user lacks the right", request.senderPid, what));
    return kTerminalRefused;
  };
  switch (request.command) {
    case TerminalCommand::List: {
      AppTaskControl tasks(app);
      CExecutionTasksDlg dialog(tasks, false);
      // The dialog serves as the source of the table here: it is set up by a direct call, and its
      // items are then read.
      dialog.OnInitDialog();
      if (dialog.Items().empty()) {
        // With no tasks to list, the terminal gets the settings path instead of a table.
        request.answer = app.m_coreSettingsPath;
        return kTerminalNoTasks;
      }
      request.answer = dialog.RenderTable();
      return kTerminalDone;
    }
    case TerminalCommand::Start:
    case TerminalCommand::Stop: {
      const bool start = request.command == TerminalCommand::Start;
      if (!IsTaskName(name)) {
        LogLine(LogLevel::Info, FormatWide(u"Terminal command of process %d: unknown task '%s'", request.senderPid, name));
        return kTerminalUnknownTask;
      }
      // Asked before the running state, so a task on its way down is reported as stopping and not
      // as running or stopped.
      if (app.IsTaskStopping(name)) return kTerminalStopping;
      // Each start of VIEWER starts one more viewer.
      const bool running = app.IsTaskRunning(name);
      if (start && running && !EqualsNoCase(name, u"VIEWER")) return kTerminalAlreadyRunning;
      if (!start && !running) return kTerminalNotRunning;
      if (!start && CExecutionTasksDlg::MayNotBeStopped(name)) return kTerminalNotStoppable;
      // The right is checked after the name and the state, so a request with nothing to do gets
      // the code that says why, not a refusal.
      if (app.IsActionAllowed(start ? kActionRunOrStartTask : kActionCloseOrStopTask, 0, 0) == 0)
        return refuse(FormatWide(start ? u"start of task '%s'" : u"stop of task '%s'", name));
      CVTrace(FormatWide(start ? u"Task '%s' is started by a terminal command (process %d)"
                               : u"Task '%s' is stopped by a terminal command (process %d)",
                         name, request.senderPid));
      if (start) {
        const bool created = app.StartTask(name, true);
        // A start that reports success must also leave the task running; for VIEWER the report
        // alone is enough.
        return created && (EqualsNoCase(name, u"VIEWER") || app.IsTaskRunning(name)) ? kTerminalDone
                                                                                    : kTerminalFailed;
      }
      const std::shared_ptr<TaskStop> stop = app.BeginStop(name);
      // The viewer is asked to end and goes in its own time.
      if (EqualsNoCase(name, u"VIEWER")) return kTerminalDone;
      // With no stop object there is nothing left to finish, and whether the task still runs
      // decides the result.
      if (stop == nullptr) return app.IsTaskRunning(name) ? kTerminalFailed : kTerminalDone;
      // Run is stored, not called, here. The lambda holds its own shared pointer, so the stop
      // lives on after this function returns, and the code from finish can differ from the one
      // returned below.
      request.finish = [stop] { return stop->Run() ? kTerminalGaveUpThread : kTerminalDone; };
      return kTerminalDone;
    }
    case TerminalCommand::Exit:
      // Without a main window there is nothing to ask to close, so this comes before the rights
      // check.
      if (app.MainFrame() == nullptr) return kTerminalFailed;
      if (app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) {
        CZorvikApp::CEMessageBox(CZorvikApp::Translated(LoadResourceString(176)), kMbOk);
        return refuse(u"close of the run-time");
      }
      // The result says that the close was requested; nothing here waits for it to take place.
      app.MainFrame()->RequestClose(
          FormatWide(u"the terminal command 'zorvik exit' of process %d", request.senderPid));
      return kTerminalDone;
  }
  // Each case above returns, so only a command value that matches none of them gets here.
  return kTerminalBadRequest;
}

namespace {
// A message to the main window with a text as data (UTF-16LE, terminated).
MailboxMessage TextMessage(std::uint32_t id, std::uint64_t wParam, std::u16string_view text) {
  MailboxMessage message;
  message.message = id;
  message.wParam = wParam;
  CopyData data;
  // Two bytes for each character and two for the terminator let PutMappingText store the text
  // uncut: "VIEWER" takes 14 bytes. An empty text still gets the 2 bytes that PutMappingText
  // needs.
  data.bytes.resize(2 * text.size() + 2);
  PutMappingText(data.bytes.data(), data.bytes.size(), text);
  message.copyData = std::move(data);
  return message;
}
}  // namespace

// The name travels inside the message and not in a shared mapping, so no turn has to be taken; the
// same holds for reports and terminal commands.
std::optional<std::intptr_t> SendRecipeCommand(int command, std::u16string_view sheetName,
                                               std::chrono::milliseconds timeout) {
  return SendProcessMessage(kMainWindowClass,
                            TextMessage(UM_MAIN_RECIPE_COMMAND, static_cast<std::uint64_t>(command), sheetName), timeout);
}

std::optional<std::intptr_t> SendReportCommand(int command, std::u16string_view reportName,
                                               std::chrono::milliseconds timeout) {
  return SendProcessMessage(kMainWindowClass,
                            TextMessage(UM_MAIN_REPORT_COMMAND, static_cast<std::uint64_t>(command), reportName), timeout);
}

std::optional<TerminalReply> SendTerminalCommand(TerminalCommand command, std::u16string_view taskName,
                                                 std::chrono::milliseconds timeout) {
  const MailboxMessage message =
      TextMessage(UM_MAIN_TERMINAL_COMMAND, static_cast<std::uint64_t>(command), taskName);
  const std::optional<MailboxReply> reply = SendProcessMessageForReply(kMainWindowClass, message, timeout);
  if (!reply) return std::nullopt;
  // The answer comes back as bytes of the reply; empty data gives an empty text.
  return TerminalReply{reply->result, GetMappingText(reply->data.data(), reply->data.size())};
}

}  // namespace zorvik
