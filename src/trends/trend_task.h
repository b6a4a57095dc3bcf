// CTrendTask: the run-time task "Trend" of the background task group. At start it collects
// the tag elements that the tags database marks for each trend group ("history.group"),
// turns each trend worksheet ("trendNNN.trd") into a group of those tags for the core
// library's history engine, keeps one batch record per group and arms the tag-change
// messages that trigger sampling, batches and resets; its cycle takes the messages waiting at
// the start of the cycle.
//
// Contract:
// - Worksheet rows come only from the marked tags: the worksheet's own rows give labels. At
//   most kMaxTagsPerGroup rows per group; each tag beyond is traced and dropped.
// - A group is set up for every worksheet index, also when its file cannot be read.
// - Finish disarms exactly the (tag, message) pairs that the set-up armed.
// - A message whose group index is not below the worksheet count is ignored with a log line.
// - The busy flag and the sampled-in-this-cycle flags are cleared at the end of every cycle,
//   also when a handler throws.
// - A trigger samples a group once per cycle into its day file (version 2), the trend
//   database or the historian. In managed history mode ([Trend] UseHstMgt=1) a group's day
//   samples are version-3 records of the CHistoryFile it holds; that file moves to the new
//   day's file (a gap record first) when the date changes, so every record lies in the file
//   of its date.
// - Sampling failures (a missing or read-only history folder, a damaged file) store nothing
//   and are logged at most once a minute.
// - While a group's batch start value is above 0, each trigger also stores a batch sample: into
//   the batch file of the recording name (version 2, confined to the project folder) or as a
//   batch of the trend database.
//
// Threads: construction, StartTask (with LoadSheet and InitSheet), Finish (with ExitSheet)
// and the destructor run on the caller's thread; the cycle and TaskProc on the task thread.
// Finish stops the thread before it touches groups or batches, so nothing is shared. During
// StartTask, workers load the worksheets and make the group records, each group's own cells
// and lists only, reading the tags database; they end before the groups reach the engine.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/task_factories.h"
#include "platform/corelib/corelib.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_file.h"
#include "trends/trend_records.h"
#include "util/held_log_lines.h"

namespace zorvik {

// Task messages of the trend task.
inline constexpr std::uint32_t UM_TRD_TRIGGER = 1024;
inline constexpr std::uint32_t UM_TRD_NEW_DAY = 1025;
inline constexpr std::uint32_t UM_TRD_TRIGGER_TAG = 1026;
inline constexpr std::uint32_t UM_TRD_START_STOP_BATCH = 1027;
inline constexpr std::uint32_t UM_TRD_CHANGE_BATCH_NAME = 1028;
inline constexpr std::uint32_t UM_TRD_DELETE_BATCH = 1029;
inline constexpr std::uint32_t UM_TRD_RESET_TREND_GROUP = 1030;

class CTrendTask : public CTrendTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"Trend";
  static constexpr char16_t kSheetPrefix[] = u"trend";
  static constexpr char16_t kSheetExtension[] = u".trd";
  static constexpr char16_t kHeaderLetters[] = u"SRRTITRVSIISSTSTEI";
  static constexpr char16_t kBodyLetters[] = u"GFSFI";
  static constexpr int kMaxTagsPerGroup = 240;
  static constexpr int kMaxEventTags = 64;
  static constexpr std::uint32_t kTooManyTagsString = 118;
  static constexpr std::uint16_t kDateTagNumber = 6;
  static constexpr char16_t kDateTagName[] = u"Date";
  static constexpr char16_t kHistorianLoggingTag[] = u"XH__NotHistoricalLogging";

  // Header fields of a trend worksheet.
  enum Field {
    kFieldDescription = 0,
    kFieldTriggerOnTag = 1,
    kFieldSampleOnChange = 2,
    kFieldDisableTag = 3,
    kFieldLifetime = 4,
    kFieldTriggerTag = 5,
    kFieldStoreSamples = 6,
    kFieldBatchStart = 7,
    kFieldBatchName = 8,
    kFieldGroupWord9 = 9,
    kFieldStorageFormat = 10,
    kFieldBatchExistsTag = 13,
    kFieldBatchDescription = 14,
    kFieldDeleteBatchTag = 15,
    kFieldExpression = 16,
    kFieldGroupWord17 = 17,
  };
  // Body columns.
  enum Column { kColumnTag = 0, kColumnDeadBand = 1, kColumnLabel = 2, kColumnLastValue = 3 };

  // A (tag, message) pair armed for a group.
  struct ArmedEvent {
    TagAddressKey tag;
    TaskMessage record;
  };

  CTrendTask();
  ~CTrendTask() override = default;

  // --- Task life ---
  // Marked tags, thread, registration, worksheets, the day message, the historian flag and
  // the groups; false (nothing armed) when the thread, the registration or the worksheets fail.
  bool StartTask(bool createThread) override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  void Finish() override;
  bool LoadSheet(int& sheetNumber, SheetSearchHandle& search) override;
  // The worksheets are loaded, and each group's record made, on a pool of workers: the groups
  // are independent until they reach the engine. What they log comes out in group order, as
  // one after the other would have.
  bool LoadSheets() override;
  // Hands the group to the engine and arms it; its record is made now unless LoadSheets made it.
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;

  // --- Batches ---
  // Name, description and exists flag of the group's batch from their worksheet texts.
  void ChangeBatchName(int group);
  // Follows the batch start value: the recording name and, for database groups, the batch.
  void StartStopBatch(int group);
  void DeleteBatch(int group);

  // --- Sampling and day files ---
  // The day-file path of group `groupNumber` for today; today's date is kept.
  void MakeHistoryFileName(int groupNumber);
  // One sample of group `group` into `fileName` (day or batch kind); 1 stored or already
  // stored in this cycle, 0 not stored.
  int SampleGroup(const std::u16string& fileName, int group, bool batch);
  // Today's missing day files of the groups before the first not kept in day files.
  void CreateDayFiles();
  void DeleteOldHistory();
  // Managed history mode: one version-3 file per day-file group, a gap record first.
  void OpenManagedFiles();
  const std::u16string& DayFileName() const { return m_dayFileName; }
  HistoryDate CurrentDate() const { return {m_year, m_month, m_day}; }
  bool IsManagedMode() const { return m_managedHistory; }
  CHistoryFile* ManagedFile(int group) const;

  // The label made of a tag element's name: "[" , "]." , "]" and "." become "_", and a "_"
  // that the replacements left at the end goes.
  static std::u16string LabelOfName(std::u16string_view name);
  // The same into `label`, whose room is reused.
  static void LabelOfName(std::u16string_view name, std::u16string& label);

  // What the steps of the later handlers and the tests read.
  const std::unordered_map<int, std::vector<TagAddressKey>>& MarkedTags() const { return m_markedTags; }
  void CollectMarkedTags();
  const std::vector<ArmedEvent>& ArmedEvents(int group) const;
  std::vector<CTrendBatchInfo>& Batches() { return m_batches; }
  // The batch record of a group, the array grown to hold it.
  CTrendBatchInfo& Batch(int group);
  const std::vector<std::uint16_t>& SampledDay() const { return m_sampledDay; }
  const std::vector<std::uint16_t>& SampledBatch() const { return m_sampledBatch; }
  bool IsBusy() const { return m_busy; }

 protected:
  // The header cell of a group as a value of its letter; the value's default for a missing cell.
  std::int32_t HeaderInt(int group, int field) const;
  std::u16string HeaderText(int group, int field) const;
  TagAddressKey HeaderTag(int group, int field) const;
  // The group index a message names; -1 for a message without one.
  static int MessageGroup(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam);

  std::vector<std::uint16_t> m_sampledDay;
  std::vector<std::uint16_t> m_sampledBatch;

 private:
  // The label a row of the worksheet's own body gives each tag name (upper case): the first
  // row naming it counts (a row that names no tag was logged when the sheet was read).
  std::unordered_map<std::u16string, std::u16string> OwnLabels(int group);
  // `rowEvents`: the row events that MakeGroupRecord made.
  void ArmGroup(int group, std::vector<EventToArm>& rowEvents);
  void Arm(int group, const TagAddressKey& tag, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam);
  void ReportArmFailure(int group, const TagAddressKey& tag, std::uint32_t messageId) const;
  TaskMessage MakeRecord(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) const;

  // The names of the group's row tags.
  const std::vector<std::u16string>& RowNames(int group) const;
  void OnTrigger(int group);
  std::intptr_t OnTriggerTag(int group, int row);
  void OnNewDay();
  bool IsDisabled(int group) const;
  // Writes the exists flag to the batch-exists tag, when the group has one.
  void WriteBatchStatus(int group);
  // The batch sample of a trigger, into the file of the recording name.
  void SampleBatch(int group);
  int SampleBinary(const std::u16string& fileName, int group);
  // A version-2 file the sampler keeps open from one sample to the next, under its writer
  // lock, with its header and what its names resolve to. It is used again only while its
  // path names the same file with at least its header.
  // The folder of held files, open (O_PATH) while one of them is held, and looked up by its
  // path once a cycle: a folder renamed or replaced lets its files go. While its modification
  // time stays where it was a cycle before and lies over a second back, no name in it has
  // changed (a change would give a later time), and a held file is looked at through its own
  // descriptor (still linked, at least its header); else by its name in the folder.
  struct HeldFolder {
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();
    std::filesystem::path path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t checkedCycle = 0;
    timespec modified{};        // as last looked at
    bool namesSettled = false;  // in this cycle
    bool stale = false;         // no longer the folder at its path
  };
  struct HeldDayFile {
    std::u16string name;  // as sampled, its key
    std::list<HeldDayFile>::iterator self;  // its place in the order of release
    bool sampled = false;  // since it was taken up or last passed by a release
    HistoryFileV2Writer writer;
    HistoryHeaderV2 header;
    std::filesystem::path path;
    std::shared_ptr<HeldFolder> folder;
    std::string baseName;  // in the folder
    dev_t device = 0;
    ino_t inode = 0;
    int group = -1;
    std::vector<TagAddressKey> keys;      // of the names that still name a tag
    // The record position of each of those keys; empty when every name names a tag, each at
    // its own position.
    std::vector<std::size_t> positions;
    // Column 3 of the row whose tag has the stored name, by record position. The body cells
    // stay where they are while the task runs, and held files go before its worksheets.
    std::vector<std::pair<std::size_t, double*>> lastValues;
  };
  // The held file of that name, made (exclusively) when missing and opened when not held, with
  // its size now; null (logged) when it cannot be written.
  HeldDayFile* HoldDayFile(const std::u16string& fileName, int group, off_t& size);
  // Opens the file into `room` (made one element); false, with errno and the text to log, when
  // it cannot be held.
  bool OpenDayFile(const std::u16string& fileName, int group, std::list<HeldDayFile>& room, off_t& size,
                   std::u16string& failure);
  void ReleaseHeldDayFile(const std::u16string& fileName);
  // One of the held files (there is one) sampled least lately, found without moving each
  // file as it is sampled.
  void ReleaseLeastRecentlySampled();
  void ReleaseHeldDayFiles();
  // The folder of `path`, opened when not held; null when it cannot be opened.
  std::shared_ptr<HeldFolder> HoldFolder(const std::filesystem::path& path);
  // Whether the held file is still the one at its path, with at least its header: its size then.
  bool HeldFileStands(HeldDayFile& file, off_t& size);
  int SampleManaged(int group);
  // Holds group `group`'s version-3 file for the day file named now, a gap record first.
  bool OpenManagedFile(int group);
  // A log line at most once a minute.
  void TraceSampleFailure(std::u16string_view text);
  double BodyNumber(int group, int row, int column) const;

  std::unordered_map<int, std::vector<TagAddressKey>> m_markedTags;
  // Per group: the name of each row's tag as the database gives it, made at loading.
  std::vector<std::vector<std::u16string>> m_rowNames;
  // The row of each row tag's name (upper case), the first row naming it; made when a day
  // file is taken up, which is rare next to the set-up of every row.
  std::unordered_map<std::u16string, int> RowsByName(int group) const;
  // What loading a worksheet and making its group's record reuse from one group to the next:
  // the marked-tag lists keep the room of their texts, and the record that of its rows (a
  // group of 240 rows takes over 100 KB, which the heap would otherwise hand back and fault
  // in again each time).
  struct GroupScratch {
    std::vector<CTrendMarkedTag> marked;
    std::vector<TagAddressKey> markedKeys;
    CTrendGroup record;
  };
  // What the start makes of a group on a worker, for InitSheet to hand over in group order.
  struct PreparedGroup {
    bool ready = false;
    HeldLogLines loadLines;    // written at the end of LoadSheets
    HeldLogLines recordLines;  // written by InitSheet
    TrendGroupDescription description;
    std::u16string trace;
    std::vector<EventToArm> rowEvents;  // one per row when the group samples on row changes
    std::exception_ptr failure;
  };
  bool LoadGroupSheet(int& sheetNumber, SheetSearchHandle& search, GroupScratch& scratch);
  // The group's record made from its sheet; what the engine takes of it, and its trace line.
  void MakeGroupRecord(int group, CTrendGroup& record, PreparedGroup& prepared);
  GroupScratch m_scratch;
  // Per group, made by LoadSheets and used up by InitSheet.
  std::vector<PreparedGroup> m_preparedGroups;
  bool m_managedHistory = false;
  std::unordered_map<int, std::unique_ptr<CHistoryFile>> m_managedFiles;
  // The held files, the next to go last, and by file name. They are let go at the day change
  // and at the start and end of the task; beyond m_heldDayFileLimit one sampled least lately
  // goes.
  std::list<HeldDayFile> m_heldDayFileOrder;
  std::unordered_map<std::u16string, std::list<HeldDayFile>::iterator> m_heldDayFiles;
  // By group, the held file it sampled last: found again without the look-up by name.
  std::vector<HeldDayFile*> m_lastHeld;
  std::size_t m_heldDayFileLimit = 0;
  // Room for a sample, shared by every held file so that it stays in the cache however many
  // files are sampled: the tag values read, and the record (the time word, then the floats).
  std::vector<double> m_sampleReads;
  std::vector<float> m_sampleRecord;
  std::unordered_map<std::string, std::weak_ptr<HeldFolder>> m_heldFolders;  // by path
  std::uint64_t m_cycle = 0;  // counts the task's cycles
  int m_year = 0;
  int m_month = 0;
  int m_day = 0;
  // The local date of the start or of the last day change handled.
  HistoryDate m_dayChangeDate;
  std::u16string m_dayFileName;
  // What is logged at most once a minute.
  struct LogThrottle {
    bool Due();
    bool logged = false;
    std::uint32_t tick = 0;
  };
  LogThrottle m_sampleFailureLog;
  LogThrottle m_descriptorShortageLog;
  std::vector<CTrendBatchInfo> m_batches;
  std::vector<std::vector<ArmedEvent>> m_armedEvents;
  // The history's trend update tags, read at the first group of a start: the history keeps
  // one setting for all its groups, and a start arms up to 100 of them.
  std::optional<std::vector<TagAddressKey>> m_updateTags;
  bool m_busy = false;
};

// Makes the trend task of this subsystem the one the task manager creates.
void InstallTrendTask();

}  // namespace zorvik
