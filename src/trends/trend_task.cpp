/*
 * Runs the trend groups: it gathers the tags marked for each group, rebuilds each group's
 * worksheet from them, and arms the tag events that later ask for samples, batch changes and
 * resets. StartTask drives set-up in a fixed order: collect the marks, register, load the sheets
 * (on a thread pool if there are several), then arm group by group on the calling thread. After
 * that TaskMain drains the message queue into TaskProc, which finds the group in the message
 * parameters and calls its handler. Groups are indexed from 0, while sheet numbers and group marks
 * count from 1. Finish disarms and closes what the start set up.
 */
#include "trends/trend_task.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/resource_strings.h"
#include "core/thread_pool.h"
#include "core/zorvik_app.h"
#include "platform/expr/expression_engine.h"
#include "util/descriptor_limit.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kMessagePriority = 999;
// The settings word holds the kept flag in bit 5 and a 12-bit group number from bit 6 up. For
// example 0xE0 is 32 + 192: the flag is set and 192 >> 6 gives group 3. The highest number that
// fits is 4095.
constexpr std::uint32_t kHistoryKeptBit = 1u << 5;
constexpr int kHistoryGroupShift = 6;
constexpr std::uint32_t kHistoryGroupMask = 0xFFF;

std::unique_ptr<CTrendTaskBase> MakeCTrendTask() { return std::make_unique<CTrendTask>(); }

// The trend group number that the element's history settings mark it for; 0 for none.
int HistoryGroupOf(const TagAddressKey& key) {
  TagRecord settings;
  // A group number without the kept flag counts as no mark, just as an address the lookup rejects
  // does.
  if (CVFindVar(key, nullptr, &settings, 1) == 0 || (settings.bits & kHistoryKeptBit) == 0) return 0;
  return static_cast<int>((settings.bits >> kHistoryGroupShift) & kHistoryGroupMask);
}

// Runs `done` when the scope ends, also by an exception.
template <typename Done>
class AtScopeEnd {
 public:
  // `done` runs in a destructor, so it must not throw: that would end the process. Copying is
  // deleted so that one guard runs it once.
  explicit AtScopeEnd(Done done) : m_done(std::move(done)) {}
  ~AtScopeEnd() { m_done(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Done m_done;
};

// The element's name in `name`, whose room is reused from one row to the next.
void NameInto(const TagAddressKey& key, std::array<char16_t, kTrendNameBufferSize>& name) {
  // Terminated by the call when it gives a name; the rest of the buffer is never read.
  name[0] = u'\0';
  DBGetVarName(key, name.data(), static_cast<int>(name.size()));
}

// Gives an empty string if the database has no name for the key, because NameInto puts a
// terminator first.
std::u16string NameOf(const TagAddressKey& key) {
  std::array<char16_t, kTrendNameBufferSize> name;
  NameInto(key, name);
  return std::u16string(name.data());
}

// Room for `more` elements in one step (an array's positions come in one run), still growing
// geometrically so that many short runs stay linear.
void ReserveMore(std::vector<TagAddressKey>& list, std::size_t more) {
  // With 10 elements in a capacity of 16, asking for 5 more changes nothing, while asking for 9
  // more reserves max(19, 32) = 32. Reserving just the 19 each time could reallocate on every
  // short run.
  if (list.capacity() - list.size() >= more) return;
  list.reserve(std::max(list.size() + more, 2 * list.capacity()));
}

}  // namespace

void InstallTrendTask() { SetTrendTaskFactory(&MakeCTrendTask); }

CTrendTask::CTrendTask() {
  m_name = kTaskName;
  SetSheetNaming(kSheetPrefix, kSheetExtension, 0);
  SetHeaderFields(kHeaderLetters);
  SetBodyColumns(kBodyLetters);
}

// --- Cells --------------------------------------------------------------------------------

std::int32_t CTrendTask::HeaderInt(int group, int field) const {
  // The cast is unchecked: `field` must be one whose cell holds a 32-bit integer. A missing cell
  // reads as 0, so callers cannot tell it from a zero that was entered.
  const auto* value = static_cast<const std::int32_t*>(GetHeaderCell(group, field));
  return value != nullptr ? *value : 0;
}

std::u16string CTrendTask::HeaderText(int group, int field) const {
  const auto* value = static_cast<const std::u16string*>(GetHeaderCell(group, field));
  return value != nullptr ? *value : std::u16string();
}

// As with the other two readers, the field must hold exactly this type. The batch start field does
// not qualify, since its cell is a CSheetCellValue; ArmGroup reads that one itself.
TagAddressKey CTrendTask::HeaderTag(int group, int field) const {
  const auto* value = static_cast<const TagAddressKey*>(GetHeaderCell(group, field));
  return value != nullptr ? *value : TagAddressKey{};
}

// --- Marked tags and worksheets -------------------------------------------------------------

void CTrendTask::CollectMarkedTags() {
  // Tag numbers start at 1, as 0 stands for no tag. The lists filled here are keyed by group
  // index, so a mark for group 1 goes to list 0. LoadGroupSheet later turns each list into rows in
  // the same order.
  const int total = CVGetTotalCount();
  for (int number = 1; number <= total; ++number) {
    TagAddressKey key;
    key.tag = static_cast<std::uint16_t>(number);
    const TagDefinition* definition = nullptr;
    if (CVFindVar(key, &definition, nullptr, 1) == 0 || definition == nullptr) continue;
    const bool isClass = (definition->bits & TagDefinition::kClassBit) != 0;
    // A negative size is taken as 0, which still leaves position 0, so a plain tag gives one key.
    const int size = std::max(DBGetTagSize(number), 0);
    const int members = isClass ? DBClassGetMemberCount(definition->classNumber) : 0;
    // The tags database keeps history settings per tag and class member, alike for every
    // array position: position 0 tells each member's group for all of them.
    std::vector<std::pair<std::uint16_t, std::vector<TagAddressKey>*>> markedMembers;
    // A tag that is not of a class runs this once, with member 0. A class tag starts at member 1,
    // and one without members adds nothing.
    for (int member = isClass ? 1 : 0; member <= members; ++member) {
      key.index = 0;
      key.member = static_cast<std::uint16_t>(member) & kMemberMask;
      // These pointers are held while later members may add further groups to m_markedTags, so it
      // must stay a container whose values do not move on insertion.
      if (const int group = HistoryGroupOf(key); group != 0) markedMembers.emplace_back(key.member, &m_markedTags[group - 1]);
    }
    for (const auto& [member, list] : markedMembers) ReserveMore(*list, static_cast<std::size_t>(size) + 1);
    // Positions are the outer loop, so the members of one position stay together. For size 2 with
    // members 1 and 3 marked for the same group, the list gets 0/1, 0/3, -1/1, -1/3, -2/1, -2/3 as
    // index/member: array positions are stored negated.
    for (int position = 0; position <= size && !markedMembers.empty(); ++position) {
      key.index = static_cast<std::int16_t>(-position);
      for (const auto& [member, list] : markedMembers) {
        key.member = member;
        list->push_back(key);
      }
    }
  }
}

std::u16string CTrendTask::LabelOfName(std::u16string_view name) {
  std::u16string label;
  LabelOfName(name, label);
  return label;
}

// "Tank[2].Temp" becomes "Tank_2_Temp", and "Level[1]" first becomes "Level_1_" and then loses its
// last underscore to give "Level_1".
void CTrendTask::LabelOfName(std::u16string_view name, std::u16string& label) {
  // One pass: "]." becomes one "_", and each other bracket or dot one "_" of its own.
  // Written in place: the label is never longer than the name.
  label.resize(name.size());
  char16_t* const out = label.data();
  std::size_t length = 0;
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char16_t c = name[at];
    // `c` was read before the step, so the pair is written as the bracket's underscore and the dot
    // is passed over.
    if (c == u']' && at + 1 < name.size() && name[at + 1] == u'.') ++at;
    out[length++] = c == u'[' || c == u']' || c == u'.' ? u'_' : c;
  }
  // Drops a final underscore only if it replaced a bracket or dot. A name that itself ends in one,
  // such as "Temp_", keeps it.
  if (!name.empty() && name.back() != u'_' && length > 0 && out[length - 1] == u'_') --length;
  label.resize(length);
}

// Collects the labels entered in the sheet's own rows, keyed by upper-case tag name so that the
// match ignores case. It reads the body as loaded, so it must run before MakeSheetBody replaces
// those rows.
std::unordered_map<std::u16string, std::u16string> CTrendTask::OwnLabels(int group) {
  std::unordered_map<std::u16string, std::u16string> labels;
  const int rows = GetSheetRowCount(group);
  for (int row = 0; row < rows; ++row) {
    const auto* key = static_cast<const TagAddressKey*>(GetBodyCell(group, row, kColumnTag));
    // A name that named no tag was logged with its line when the sheet was read.
    if (key == nullptr || key->tag == 0) continue;
    const auto* label = static_cast<const std::u16string*>(GetBodyCell(group, row, kColumnLabel));
    // The first row that names a tag wins, even if its label is empty: a later row for the same
    // tag is not looked at. LoadGroupSheet treats an empty label as none and keeps the one derived
    // from the name.
    labels.try_emplace(ToUpperWide(NameOf(*key)), label != nullptr ? *label : std::u16string());
  }
  return labels;
}

// The way in for loading a single sheet. It uses the task's own scratch, so it must not run on
// several threads at once; LoadSheets gives each worker a scratch of its own instead.
bool CTrendTask::LoadSheet(int& sheetNumber, SheetSearchHandle& search) {
  return LoadGroupSheet(sheetNumber, search, m_scratch);
}

// Loads each sheet and makes its group record ahead of InitSheet, on several threads if a pool is
// there. Workers share no scratch and write only to their group's slot; log lines and failures are
// kept in that slot and dealt with in group order afterwards. Returns false if there are no
// sheets.
bool CTrendTask::LoadSheets() {
  const int count = PrepareSheetTables();
  if (count == 0) return false;
  // Cleared before resizing so that each slot starts fresh; resizing alone would keep the `ready`
  // flags and failures of an earlier load.
  m_preparedGroups.clear();
  m_preparedGroups.resize(static_cast<std::size_t>(count));
  // Must be done before the workers start. LoadGroupSheet grows this table when it is too short,
  // and doing so while other workers hold references into it would break them.
  if (m_rowNames.size() < static_cast<std::size_t>(count)) m_rowNames.resize(static_cast<std::size_t>(count));
  CMyThreadPool* pool = count > 1 ? TaskStartPool() : nullptr;
  const auto scratch = std::make_unique<GroupScratch[]>(pool != nullptr ? pool->GetThreadCount() : 1);
  const auto prepare = [&](int group, int worker) {
    PreparedGroup& prepared = m_preparedGroups[static_cast<std::size_t>(group)];
    GroupScratch& room = scratch[static_cast<std::size_t>(worker)];
    try {
      // Lines logged by this worker are held with the group, so the log does not depend on which
      // thread gets there first. Loading and record making have separate holders because their
      // lines are released at different times: here and in InitSheet.
      const HeldLogLines::Scope held(prepared.loadLines);
      int sheetNumber = group + 1;
      SheetSearchHandle search;
      LoadGroupSheet(sheetNumber, search, room);
    } catch (...) {
      // Kept rather than thrown, so the other groups still load and the choice of which failure to
      // report does not depend on timing.
      prepared.failure = std::current_exception();
      return;
    }
    try {
      const HeldLogLines::Scope held(prepared.recordLines);
      MakeGroupRecord(group, room.record, prepared);
      prepared.ready = true;
    } catch (...) {
      // Made again by InitSheet, which then fails where one group after the other would.
      prepared.recordLines = HeldLogLines();
    }
  };
  if (pool != nullptr)
    RunOnWorkers(*pool, count, prepare);
  else
    for (int group = 0; group < count; ++group) prepare(group, 0);
  // Written as loading one sheet after the other would have, up to a sheet that failed.
  for (PreparedGroup& prepared : m_preparedGroups) {
    // If group 2 of 0 to 3 failed, the lines of groups 0, 1 and 2 are released and then its
    // exception is thrown; group 3 is not reached, even if it loaded or failed as well.
    prepared.loadLines.Release();
    if (prepared.failure) {
      // Copied first, because clearing the vector destroys the slot that holds it.
      const std::exception_ptr failure = prepared.failure;
      m_preparedGroups.clear();
      std::rethrow_exception(failure);
    }
  }
  return true;
}

// Reads one sheet and then replaces its body with a row for each tag marked for the group. Of the
// rows in the sheet only the labels survive, and only for marked tags. May run on several threads
// for different groups, each with its own scratch.
bool CTrendTask::LoadGroupSheet(int& sheetNumber, SheetSearchHandle& search, GroupScratch& scratch) {
  // Taken before the base call, which gets `sheetNumber` by reference and could change it.
  const int number = sheetNumber;
  KTTaskExt::LoadSheet(sheetNumber, search);
  const int group = number - 1;
  if (group < 0) return false;
  // The list is kept from group to group with the room of its texts, so that its rows are
  // filled in place: groups of alike names then make no allocation here.
  std::vector<CTrendMarkedTag>& marked = scratch.marked;
  std::vector<TagAddressKey>& markedKeys = scratch.markedKeys;
  // Only the first markedCount entries of `marked` belong to this group. Those after it are left
  // from earlier groups, so loops must not run to marked.size().
  std::size_t markedCount = 0;
  markedKeys.clear();
  if (const auto list = m_markedTags.find(group); list != m_markedTags.end()) {
    const std::unordered_map<std::u16string, std::u16string> ownLabels = OwnLabels(group);
    markedKeys.reserve(list->second.size());
    std::array<char16_t, kTrendNameBufferSize> nameBuffer;
    for (const TagAddressKey& key : list->second) {
      TagRecord settings;
      // Skipping here leaves out both the entry and its key, which keeps `marked` and `markedKeys`
      // in step: index i means the same tag in both.
      if (CVFindVar(key, nullptr, &settings, 1) == 0) continue;
      NameInto(key, nameBuffer);
      const std::u16string_view name(nameBuffer.data());
      if (markedCount == marked.size()) marked.emplace_back(u"", 0, u"");
      CTrendMarkedTag& tag = marked[markedCount++];
      tag.TagName.assign(name);
      tag.DeadBand = settings.historyDeadband;
      LabelOfName(name, tag.Label);
      if (!ownLabels.empty())
        if (const auto own = ownLabels.find(ToUpperWide(name)); own != ownLabels.end() && !own->second.empty())
          tag.Label = own->second;
      markedKeys.push_back(key);
    }
  }
  m_rowCounts[static_cast<std::size_t>(group)] = 0;
  const bool rowsKept = HeaderInt(group, kFieldStorageFormat) != kTrendFormatEcho;
  // Storage format 2 keeps no rows: each tag is written into the first row and dropped.
  const std::size_t rowsWritten = std::min(markedCount, rowsKept ? std::size_t{kMaxTagsPerGroup} : std::size_t{1});
  MakeSheetBody(group, static_cast<int>(rowsWritten), kColumnLastValue + 1);
  // Does nothing when called from LoadSheets, which has sized the table already; it is needed for
  // a sheet loaded on its own.
  if (m_rowNames.size() <= static_cast<std::size_t>(group)) m_rowNames.resize(static_cast<std::size_t>(group) + 1);
  std::vector<std::u16string>& rowNames = m_rowNames[static_cast<std::size_t>(group)];
  rowNames.clear();
  int rows = 0;
  // The members of an array share their dead band: its cell value, the number its six-decimal
  // text reads as, is made once for a run of them.
  double deadBandOfText = 0;
  double deadBandCell = 0;
  for (std::size_t i = 0; i < markedCount; ++i) {
    const CTrendMarkedTag& tag = marked[i];
    // Each tag over the limit is traced by name and left out. The format that keeps no rows never
    // gets here, because its row counter stays at 0.
    if (rows >= kMaxTagsPerGroup) {
      CVTrace(FormatWide(LoadResourceString(kTooManyTagsString), kMaxTagsPerGroup, number, tag.TagName));
      continue;
    }
    // The key is the one the database names the tag by, so it is what the name resolves to.
    SetBodyTag(group, rows, kColumnTag, markedKeys[i]);
    if (tag.DeadBand != deadBandOfText) {
      deadBandOfText = tag.DeadBand;
      deadBandCell = tag.DeadBand > 0 ? WideToDouble(FixedSixText(tag.DeadBand)) : 0;
    }
    SetBodyNumber(group, rows, kColumnDeadBand, deadBandCell);
    SetBodyCell(group, rows, kColumnLabel, tag.Label);
    SetBodyNumber(group, rows, kColumnLastValue, 0);
    // Names are added only together with a counted row, so rowNames[row] always names the tag of
    // that row. Without this step the next tag overwrites row 0 and the group ends with a row
    // count of 0.
    if (rowsKept) {
      rowNames.push_back(tag.TagName);
      ++rows;
    }
  }
  m_rowCounts[static_cast<std::size_t>(group)] = static_cast<std::uint16_t>(rows);
  return true;
}

// --- Group set-up ---------------------------------------------------------------------------

void CTrendTask::InitSheet(int sheetIndex) {
  const int group = sheetIndex;
  PreparedGroup madeNow;
  PreparedGroup* prepared = &madeNow;
  if (group >= 0 && static_cast<std::size_t>(group) < m_preparedGroups.size() &&
      m_preparedGroups[static_cast<std::size_t>(group)].ready) {
    prepared = &m_preparedGroups[static_cast<std::size_t>(group)];
    // Released here rather than after loading, so that a group's record lines stand next to the
    // lines of its set-up.
    prepared->recordLines.Release();
  } else {
    MakeGroupRecord(group, m_scratch.record, madeNow);
  }
  TRSetGroup(group, prepared->description);
  CVTrace(prepared->trace);
  // Moved out before the slot is reset. The reset frees its texts and clears `ready`, so setting
  // up the same group again makes a new record from the cells instead of using an emptied one.
  std::vector<EventToArm> rowEvents = std::move(prepared->rowEvents);
  *prepared = PreparedGroup{};
  ArmGroup(group, rowEvents);
  // A batch whose start value is already on starts with the task.
  ChangeBatchName(group);
  StartStopBatch(group);
  const auto needed = static_cast<std::size_t>(group) + 1;
  for (std::vector<std::uint16_t>* flags : {&m_sampledDay, &m_sampledBatch}) {
    if (flags->size() >= needed) continue;
    flags->resize(needed);
    (*flags)[needed - 1] = 0;
  }
}

// Turns the group's cells into the texts and row events that InitSheet uses. It may run on a
// worker, so its results go only into `record` and `prepared`; handing the description to
// TRSetGroup and arming the events are left to InitSheet. `record` is mere working room, cleared
// at both ends so its storage can serve the next group.
void CTrendTask::MakeGroupRecord(int group, CTrendGroup& record, PreparedGroup& prepared) {
  const int rows = GetSheetRowCount(group);
  record.Clear();
  record.Compiled.fill(0);
  record.Description = HeaderText(group, kFieldDescription);
  record.DisableTag = HeaderTag(group, kFieldDisableTag);
  record.StorageFormat = HeaderInt(group, kFieldStorageFormat);
  record.Field9 = HeaderInt(group, kFieldGroupWord9);
  record.Field17 = HeaderInt(group, kFieldGroupWord17);
  record.Lifetime = HeaderInt(group, kFieldLifetime);
  const std::u16string expression = HeaderText(group, kFieldExpression);
  std::u16string message;
  // A result other than 0 means failure. It is logged and the group carries on, so a bad
  // expression does not stop the start.
  if (MTCompileUnlogged(expression.c_str(), record.Compiled.data(), kTrendCompiledSize, message) != 0)
    LogHeaderMistake(LogLevel::Error, group, kFieldExpression,
                     FormatWide(u"the expression \"%s\" of trend group %d does not compile: %s; the group gets the "
                                u"empty expression",
                                expression, group + 1, message));
  record.Tags.resize(static_cast<std::size_t>(rows));
  // The row events are made here, off the thread that arms them, from the same cells.
  const bool armRows = HeaderInt(group, kFieldSampleOnChange) != 0;
  std::vector<EventToArm>& rowEvents = prepared.rowEvents;
  rowEvents.clear();
  if (armRows) rowEvents.resize(static_cast<std::size_t>(rows));
  // Made once, as the rows' messages differ only in lParam.
  const TaskMessage rowRecord = armRows ? MakeRecord(UM_TRD_TRIGGER_TAG, 0, 0) : TaskMessage{};
  static const std::vector<std::u16string> kNoNames;
  const std::vector<std::u16string>& rowNames = group >= 0 && static_cast<std::size_t>(group) < m_rowNames.size()
                                                    ? m_rowNames[static_cast<std::size_t>(group)]
                                                    : kNoNames;
  for (int row = 0; row < rows; ++row) {
    CTrendGroupTag& tag = record.Tags[static_cast<std::size_t>(row)];
    tag.GroupIndex = group;
    const auto* label = static_cast<const std::u16string*>(GetBodyCell(group, row, kColumnLabel));
    tag.Label = label != nullptr ? std::u16string_view(*label) : std::u16string_view();
    const auto* key = static_cast<const TagAddressKey*>(GetBodyCell(group, row, kColumnTag));
    const TagAddressKey rowKey = key != nullptr ? *key : TagAddressKey{};
    if (armRows) {
      EventToArm& event = rowEvents[static_cast<std::size_t>(row)];
      event.key = rowKey;
      event.record = rowRecord;
      // Packs the group into the low 16 bits and the row above them: group 2, row 5 gives 2 + 5 *
      // 65536 = 327682. MessageGroup and TaskProc take it apart again, so all three must change
      // together.
      event.record.lParam = static_cast<std::intptr_t>(group) + static_cast<std::intptr_t>(row) * 65536;
    }
    if (static_cast<std::size_t>(row) < rowNames.size())
      tag.SetTag(rowKey, rowNames[static_cast<std::size_t>(row)]);
    else
      tag.SetTag(rowKey);
    tag.RowNumber = row + 1;
  }
  // Both texts are read from the record, so they must be made before it is cleared below.
  prepared.description = record.Describe(group);
  prepared.trace = FormatWide(u"Task '%s': trend group %d \"%s\" has %d tags (storage format %d)", m_name, group + 1,
                              record.Description.view(), rows, record.StorageFormat);
  record.Clear();
}

// Makes the entry on first use, so m_batches may be shorter than the number of groups and other
// readers check its size first. Growing may move the entries: do not keep a reference across a
// call for a higher group. `group` must not be negative.
CTrendBatchInfo& CTrendTask::Batch(int group) {
  const auto at = static_cast<std::size_t>(group);
  if (m_batches.size() <= at) m_batches.resize(at + 1);
  return m_batches[at];
}

// An event is disarmed with the same record it was armed with. Finish builds the record of the
// date event anew through this method, so equal arguments must keep giving an equal record while
// the task is registered.
TaskMessage CTrendTask::MakeRecord(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) const {
  TaskMessage record;
  CVMakeMessage(record, GetTaskId(), messageId, wParam, lParam, kMessagePriority,
                static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  return record;
}

// Only events that were accepted are noted, so ExitSheet disarms exactly those. ArmGroup must have
// made the group's slot in m_armedEvents first.
void CTrendTask::Arm(int group, const TagAddressKey& tag, std::uint32_t messageId, std::uint16_t wParam,
                     std::intptr_t lParam) {
  const TaskMessage record = MakeRecord(messageId, wParam, lParam);
  if (CVPrepareEvent(1, tag, record, 0) == 0) {
    ReportArmFailure(group, tag, messageId);
    return;
  }
  m_armedEvents[static_cast<std::size_t>(group)].push_back({tag, record});
}

void CTrendTask::ReportArmFailure(int group, const TagAddressKey& tag, std::uint32_t messageId) const {
  LogLine(LogLevel::Error, FormatWide(u"Task %s: trend group %d: message %u cannot be armed on \"%s\"", m_name,
                                      group + 1, messageId, NameOf(tag)));
}

// Arms everything the group listens to. The trigger message carries the group in wParam, the row
// messages carry it packed with the row, and the others carry it in lParam, as MessageGroup
// expects. An event that cannot be armed is logged and the rest still are.
void CTrendTask::ArmGroup(int group, std::vector<EventToArm>& rowEvents) {
  if (m_armedEvents.size() <= static_cast<std::size_t>(group)) m_armedEvents.resize(static_cast<std::size_t>(group) + 1);
  const std::intptr_t groupParam = group;
  if (HeaderInt(group, kFieldTriggerOnTag) != 0)
    Arm(group, HeaderTag(group, kFieldTriggerTag), UM_TRD_TRIGGER, static_cast<std::uint16_t>(group), 0);
  if (HeaderInt(group, kFieldSampleOnChange) != 0) {
    // Every row in one call: a group has up to 240 of them.
    CVPrepareEvents(rowEvents, 0);
    std::vector<ArmedEvent>& armed = m_armedEvents[static_cast<std::size_t>(group)];
    armed.reserve(armed.size() + rowEvents.size());
    for (const EventToArm& event : rowEvents) {
      if (event.armed)
        armed.push_back({event.key, event.record});
      else
        ReportArmFailure(group, event.key, event.record.messageId);
    }
  }
  const auto* start = static_cast<const CSheetCellValue*>(GetHeaderCell(group, kFieldBatchStart));
  // The start cell holds either a tag or a fixed value. A tag is watched directly; otherwise a
  // change of any tag in the batch name also asks for a start/stop check, armed further down.
  const bool startIsTag = start != nullptr && start->IsTag();
  if (startIsTag) Arm(group, start->tag, UM_TRD_START_STOP_BATCH, 0, groupParam);
  std::array<TagAddressKey, kMaxEventTags> keys{};
  int count = 0;
  const std::u16string batchName = HeaderText(group, kFieldBatchName);
  // Said here once, with its line; each expansion then leaves it to this.
  std::u16string why;
  if (CVGetVarsInStringUnlogged(batchName.c_str(), keys.data(), kMaxEventTags, &count, why) == 0)
    LogHeaderMistake(LogLevel::Error, group, kFieldBatchName, SheetTextMistake(batchName, why, u"the batch has no name"));
  const std::u16string description = HeaderText(group, kFieldBatchDescription);
  // Expanded only to report a mistake in the text: no key array is passed, so tags in the
  // description arm nothing.
  if (CVGetVarsInStringUnlogged(description.c_str(), nullptr, 0, nullptr, why) == 0)
    LogHeaderMistake(LogLevel::Error, group, kFieldBatchDescription,
                     SheetTextMistake(description, why, u"the batch has no description"));
  for (int i = 0; i < count; ++i) Arm(group, keys[static_cast<std::size_t>(i)], UM_TRD_CHANGE_BATCH_NAME, 0, groupParam);
  if (!startIsTag)
    for (int i = 0; i < count; ++i) Arm(group, keys[static_cast<std::size_t>(i)], UM_TRD_START_STOP_BATCH, 0, groupParam);
  // Asked for once, by the first group armed after a start, and then shared by the others. This
  // overwrites `keys` and `count`, so it must stay behind the loops over the batch name's tags.
  // The clamp keeps the copied range inside the array whatever count is returned.
  if (!m_updateTags) {
    count = std::clamp(TRDBGetUpdateTags(group, keys.data(), kMaxEventTags), 0, kMaxEventTags);
    m_updateTags.emplace(keys.begin(), keys.begin() + count);
  }
  for (const TagAddressKey& updateTag : *m_updateTags) Arm(group, updateTag, UM_TRD_RESET_TREND_GROUP, 0, groupParam);
  const TagAddressKey deleteTag = HeaderTag(group, kFieldDeleteBatchTag);
  if (deleteTag.tag != 0) Arm(group, deleteTag, UM_TRD_DELETE_BATCH, 0, groupParam);
}

const std::vector<CTrendTask::ArmedEvent>& CTrendTask::ArmedEvents(int group) const {
  static const std::vector<ArmedEvent> kNone;
  return group >= 0 && static_cast<std::size_t>(group) < m_armedEvents.size()
             ? m_armedEvents[static_cast<std::size_t>(group)]
             : kNone;
}

// Disarms with the stored tags and records, then empties the list, so a second call does nothing.
// An index that is out of range or was never armed is ignored.
void CTrendTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || sheetIndex >= m_sheetCount || static_cast<std::size_t>(sheetIndex) >= m_armedEvents.size())
    return;
  std::vector<ArmedEvent>& armed = m_armedEvents[static_cast<std::size_t>(sheetIndex)];
  for (const ArmedEvent& event : armed) CVPrepareEvent(0, event.tag, event.record, 0);
  armed.clear();
}

// --- Start, cycle, finish -------------------------------------------------------------------

bool CTrendTask::StartTask(bool createThread) {
  // A task started again begins as a new one: its groups are set up afresh.
  m_batches.clear();
  m_armedEvents.clear();
  m_updateTags.reset();
  m_rowNames.clear();
  ReleaseHeldDayFiles();
  // Half of what the process may open, for the day and batch files it samples; the other
  // half stays for sockets, databases and the files others open.
  m_heldDayFileLimit = std::clamp<std::size_t>(DescriptorLimit() / 2, 16, 65536);
  m_sampledDay.clear();
  m_sampledBatch.clear();
  // Must come before LoadSheets, whose workers only read these lists. They are dropped right after
  // loading, whether the start succeeds or not.
  CollectMarkedTags();
  // Registration comes before loading because the row events prepared there already carry the
  // task's id. If the thread cannot be created, no registration is tried.
  bool started = (!createThread || CreateTaskThread()) &&
                 RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  if (started) {
    ReadCycleSettings();
    // Without a sheet there is nothing to run, so the thread and the registration are taken back
    // and the start fails.
    if (!LoadSheets()) {
      StopThread(true);
      EndRegistration();
      started = false;
    }
  }
  m_markedTags.clear();
  if (!started) return false;
  MakeHistoryFileName(1);
  m_dayChangeDate = CurrentDate();
  TagAddressKey date;
  DBGetVar(date, kDateTagName);
  // This event belongs to no group and is not in m_armedEvents, so Finish has to disarm it
  // separately.
  CVPrepareEvent(1, date, MakeRecord(UM_TRD_NEW_DAY, 0, 0), 0);
  if (APGetInt(u"Options", u"XHApp", 0) == 1) {
    TagAddressKey historian;
    DBGetVar(historian, kHistorianLoggingTag);
    CVWriteInt(historian, 1, 0);
  }
  for (int group = 0; group < m_sheetCount; ++group) InitSheet(group);
  m_managedHistory = APGetInt(u"Trend", u"UseHstMgt", 0) == 1;
  if (m_managedHistory)
    OpenManagedFiles();
  else
    CreateDayFiles();
  return true;
}

void CTrendTask::TaskMain() {
  // A call made while a cycle is still running returns at once, so messages are not handled
  // nested. The guard below frees the flag even if a handler throws; otherwise each later cycle
  // would be skipped.
  if (m_busy) return;
  m_busy = true;
  ++m_cycle;
  const AtScopeEnd cycleEnd([this] {
    // The sampled marks last for one cycle only. The two lists are checked separately, as one can
    // be longer if set-up stopped between growing them.
    for (std::size_t group = 0; group < m_sampledDay.size(); ++group) {
      m_sampledDay[group] = 0;
      if (group < m_sampledBatch.size()) m_sampledBatch[group] = 0;
    }
    m_busy = false;
  });
  const int taskId = GetTaskId();
  // Counted once up front: messages that the handlers cause wait for the next cycle, so tags that
  // trigger each other cannot keep this one going forever.
  const int count = CVGetNumMessages(taskId);
  TaskMessage message;
  for (int i = 0; i < count && CVGetMessage(message, taskId) != 0; ++i)
    TaskProc(0, message.messageId, message.wParam, message.lParam);
}

// Gives -1 for messages that concern no group, which TaskProc lets through.
int CTrendTask::MessageGroup(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) {
  switch (messageId) {
    case UM_TRD_TRIGGER:
      return wParam;
    case UM_TRD_TRIGGER_TAG:
      return static_cast<int>(lParam & 0xFFFF);
    case UM_TRD_START_STOP_BATCH:
    case UM_TRD_CHANGE_BATCH_NAME:
    case UM_TRD_DELETE_BATCH:
    case UM_TRD_RESET_TREND_GROUP:
      // A value outside 16 bits becomes 65536 instead of being cut down to some other group's
      // index. A negative one must not come back as it is: TaskProc checks only the upper bound,
      // so -1 would pass for a message without a group and reach the handler.
      return lParam >= 0 && lParam <= 0xFFFF ? static_cast<int>(lParam) : 0x10000;
    default:
      return -1;
  }
}

std::intptr_t CTrendTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                   std::intptr_t lParam) {
  TraceDataLog(u"TaskProc 1", 0);
  const int group = MessageGroup(messageId, wParam, lParam);
  // Tested before the switch, so the handlers below get a group index under the sheet count. The
  // new-day message and unknown ones have -1 here and pass.
  if (group >= m_sheetCount) {
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: message %u names trend group index %d, but there are %d groups: "
                                          u"ignored",
                                          m_name, messageId, group, m_sheetCount));
    return 0;
  }
  switch (messageId) {
    case UM_TRD_TRIGGER:
      OnTrigger(group);
      return 0;
    case UM_TRD_NEW_DAY:
      OnNewDay();
      return 0;
    case UM_TRD_TRIGGER_TAG:
      // The upper half of the packed value is the row: 327682 >> 16 is 5.
      return OnTriggerTag(group, static_cast<int>((lParam >> 16) & 0xFFFF));
    case UM_TRD_START_STOP_BATCH:
      TraceDataLog(u"TaskProc UM_TRD_START_STOP_BATCH 1", 0);
      StartStopBatch(group);
      TraceDataLog(u"TaskProc UM_TRD_START_STOP_BATCH 2", 0);
      return 0;
    case UM_TRD_CHANGE_BATCH_NAME:
      TraceDataLog(u"TaskProc UM_TRD_CHANGE_BATCH_NAME 1", 0);
      ChangeBatchName(group);
      TraceDataLog(u"TaskProc UM_TRD_CHANGE_BATCH_NAME 2", 0);
      return 0;
    case UM_TRD_DELETE_BATCH:
      TraceDataLog(u"TaskProc UM_TRD_DELETE_BATCH 1", 0);
      DeleteBatch(group);
      TraceDataLog(u"TaskProc UM_TRD_DELETE_BATCH 2", 0);
      return 0;
    case UM_TRD_RESET_TREND_GROUP:
      TraceDataLog(u"TaskProc UM_TRD_RESET_TREND_GROUP 1", 0);
      TRDBReset(group);
      TraceDataLog(u"TaskProc UM_TRD_RESET_TREND_GROUP 2", 0);
      return 0;
    default:
      break;
  }
  TraceDataLog(u"TaskProc 2", 0);
  return CVDefaultTaskProc(window, messageId, wParam, lParam);
}

void CTrendTask::Finish() {
  const int taskId = GetTaskId();
  // A negative id means the task is not registered, so finishing one that never started does
  // nothing.
  if (taskId < 0) return;
  // Stopped first, so that no cycle of the task's thread handles messages while the groups are
  // taken down.
  StopThread(false);
  TagAddressKey date;
  date.tag = kDateTagNumber;
  CVPrepareEvent(0, date, MakeRecord(UM_TRD_NEW_DAY, 0, 0), 0);
  for (int group = 0; group < m_sheetCount; ++group) {
    // A batch still running is ended before its group's events are disarmed. The size is checked
    // because Batch makes entries only on demand.
    if (static_cast<std::size_t>(group) < m_batches.size() && m_batches[static_cast<std::size_t>(group)].State != 0)
      TRDBBatchEnd(group);
    ExitSheet(group);
    if (const auto managed = m_managedFiles.find(group); managed != m_managedFiles.end()) {
      // The gap record has to be added while the file is still open.
      managed->second->AppendGapRecord();
      managed->second->Close();
      m_managedFiles.erase(managed);
    }
  }
  m_managedFiles.clear();
  ReleaseHeldDayFiles();
  // Emptied only after the events are disarmed, so that they cannot put new messages in behind it.
  CVCleanMessageQueue(taskId);
  FinishTask();
}

}  // namespace zorvik
