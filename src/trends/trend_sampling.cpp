// The trend task's samples, day files and managed history files.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <filesystem>

#include "platform/corelib/corelib_tag_reads.h"
#include "platform/win/clock.h"
#include "trends/trend_task.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The messages behind LogThrottle::Due say "once a minute" in their text, so a change here needs
// those texts changed too.
constexpr std::uint32_t kSampleFailureIntervalMs = 60000;
constexpr int kNameSize = 256;

std::time_t NowSeconds() { return std::chrono::system_clock::to_time_t(WallTime()); }

FileTime NowFileTime() { return TimePointToFileTime(WallTime()).value_or(FileTime{}); }

std::filesystem::path PathOf(const std::u16string& path) { return Utf16ToUtf8(path); }


}  // namespace

// --- Names and dates ------------------------------------------------------------------------

void CTrendTask::MakeHistoryFileName(int groupNumber) {
  // Takes a group number counted from 1, while most methods here take an index from 0. The result
  // lands in the shared m_dayFileName, which the next call for another group overwrites.
  const HistoryDate today = LocalDateOf(NowSeconds());
  m_year = today.year;
  m_month = today.month;
  m_day = today.day;
  m_dayFileName = APAppHstPath(HistoryDayFileName(groupNumber, today));
}

// A group out of range gets a reference to one static empty list, so callers may bind the result
// without a check.
const std::vector<std::u16string>& CTrendTask::RowNames(int group) const {
  static const std::vector<std::u16string> kNone;
  return group >= 0 && static_cast<std::size_t>(group) < m_rowNames.size() ? m_rowNames[static_cast<std::size_t>(group)]
                                                                             : kNone;
}

// Keys are upper-cased, so look-ups must be too. Of two rows with the same name, try_emplace keeps
// the first.
std::unordered_map<std::u16string, int> CTrendTask::RowsByName(int group) const {
  std::unordered_map<std::u16string, int> rows;
  const std::vector<std::u16string>& names = RowNames(group);
  const int count = GetSheetRowCount(group);
  for (int row = 0; row < count; ++row) {
    if (static_cast<std::size_t>(row) < names.size()) {
      rows.try_emplace(ToUpperWide(names[static_cast<std::size_t>(row)]), row);
    } else {
      // Rows beyond the cached names take their name from the row's tag. The zeroed buffer gives
      // an empty name if nothing is written to it.
      const auto* key = static_cast<const TagAddressKey*>(GetBodyCell(group, row, kColumnTag));
      std::array<char16_t, kTrendNameBufferSize> name{};
      DBGetVarName(key != nullptr ? *key : TagAddressKey{}, name.data(), static_cast<int>(name.size()));
      rows.try_emplace(ToUpperWide(std::u16string_view(name.data())), row);
    }
  }
  return rows;
}

double CTrendTask::BodyNumber(int group, int row, int column) const {
  const auto* value = static_cast<const double*>(GetBodyCell(group, row, column));
  return value != nullptr ? *value : 0.0;
}

// Asking also takes the turn: a true answer starts a new interval, so call it only when about to
// log. Refused calls do not lengthen the interval, and `logged` lets the first call through
// whatever the tick.
bool CTrendTask::LogThrottle::Due() {
  const std::uint32_t now = TickCount();
  if (logged && TicksBetween(tick, now) < kSampleFailureIntervalMs) return false;
  logged = true;
  tick = now;
  return true;
}

// All groups share this one throttle, so a failure of one group can keep another group's out of
// the log for that minute.
void CTrendTask::TraceSampleFailure(std::u16string_view text) {
  if (!m_sampleFailureLog.Due()) return;
  LogLine(LogLevel::Error, FormatWide(u"Task %s: %s (such failures are logged once a minute)", m_name, text));
}

// --- Messages ---------------------------------------------------------------------------------

void CTrendTask::OnTrigger(int group) {
  TraceDataLog(FormatWide(u"Trend save group:%d\n", group + 1).c_str(), 0);
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER 1", 0);
  if (HeaderInt(group, kFieldStoreSamples) != 0) {
    TraceDataLog(u"TaskProc UM_TRD_TRIGGER 2", 0);
    MakeHistoryFileName(group + 1);
    TraceDataLog(u"TaskProc UM_TRD_TRIGGER 3", 0);
    // The name was made from the current date just above, so a sample taken after midnight goes
    // into the new day's file even before OnNewDay has run.
    SampleGroup(m_dayFileName, group, false);
    TraceDataLog(u"TaskProc UM_TRD_TRIGGER 4", 0);
  }
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER 5", 0);
  // Independent of kFieldStoreSamples: a group that stores no day samples can still record a
  // batch.
  if (Batch(group).State != 0) SampleBatch(group);
}

std::intptr_t CTrendTask::OnTriggerTag(int group, int row) {
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER_TAG 2", 0);
  // A historian group hands over the changed tag alone, with no dead band. Other formats only
  // decide here whether to sample the whole group through OnTrigger, and answer 0 either way.
  if (HeaderInt(group, kFieldStorageFormat) == kTrendFormatHistorian) {
    if (IsDisabled(group)) return 0;
    return TRXHAdd(group, row, 0, 0);
  }
  if (row >= GetSheetRowCount(group)) return 0;
  const auto* key = static_cast<const TagAddressKey*>(GetBodyCell(group, row, kColumnTag));
  double value = 0;
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER_TAG 3", 0);
  if (key != nullptr) CVReadDouble(*key, value);
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER_TAG 4", 0);
  // The comparison is with the last sampled value, not the last change, so slow drift adds up.
  // With band 2 and 2.5 stored, 4.4 (1.9 away) stores nothing and 0.4 (2.1 away) does. With band 0
  // every difference triggers, and an equal value still does not.
  const double deadBand = BodyNumber(group, row, kColumnDeadBand);
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER_TAG 5", 0);
  const double stored = BodyNumber(group, row, kColumnLastValue);
  TraceDataLog(u"TaskProc UM_TRD_TRIGGER_TAG 6", 0);
  // A NaN difference is not below the band: it triggers.
  if (!(std::fabs(value - stored) < deadBand) && value != stored) OnTrigger(group);
  return 0;
}

void CTrendTask::OnNewDay() {
  // The date tag's first value after the start also arrives here, and is no day change.
  const HistoryDate today = LocalDateOf(NowSeconds());
  if (today == m_dayChangeDate) return;
  m_dayChangeDate = today;
  TraceDataLog(u"TaskProc UM_TRD_NEW_DAY 1", 0);
  // Done before the deletion below: a deleted file keeps its disk space for as long as a
  // descriptor holds it open.
  ReleaseHeldDayFiles();
  // Moves the date fields on even if no group below needs a file name.
  MakeHistoryFileName(1);
  TraceDataLog(u"TaskProc UM_TRD_NEW_DAY 2", 0);
  DeleteOldHistory();
  TraceDataLog(u"TaskProc UM_TRD_NEW_DAY 3", 0);
  // Managed files move first: the day files they make are of their own layout.
  for (auto& [group, file] : m_managedFiles) {
    MakeHistoryFileName(group + 1);
    if (PathOf(m_dayFileName) != file->Path()) OpenManagedFile(group);
  }
  CreateDayFiles();
  TraceDataLog(u"TaskProc UM_TRD_NEW_DAY 4", 0);
}

// --- Samples ----------------------------------------------------------------------------------

bool CTrendTask::IsDisabled(int group) const {
  // A tag number of 0 means no disable tag is set, which leaves the group enabled.
  const TagAddressKey disable = HeaderTag(group, kFieldDisableTag);
  return disable.tag != 0 && CVReadBool(disable) != 0;
}

// Stores at most one day sample and one batch sample per group and cycle. Returns 1 when the
// sample was stored or the flag was already set, 0 when nothing was stored.
int CTrendTask::SampleGroup(const std::u16string& fileName, int group, bool batch) {
  if (group < 0 || static_cast<std::size_t>(group) >= m_sampledDay.size() ||
      static_cast<std::size_t>(group) >= m_sampledBatch.size())
    return 0;
  const int format = HeaderInt(group, kFieldStorageFormat);
  std::uint16_t& flag = batch ? m_sampledBatch[static_cast<std::size_t>(group)] : m_sampledDay[static_cast<std::size_t>(group)];
  if (flag != 0) return 1;
  // Set before the disabled test and before any write, so a second call in the cycle returns 1
  // even if the first one stored nothing.
  flag = 1;
  // A database group has one TRDBAdd for both day and batch, so whichever comes first uses up both
  // flags.
  if (format == kTrendFormatDatabase) m_sampledDay[static_cast<std::size_t>(group)] = m_sampledBatch[static_cast<std::size_t>(group)] = 1;
  if (IsDisabled(group)) return 0;
  const int rows = GetSheetRowCount(group);
  if (rows == 0) return 0;
  switch (format) {
    case kTrendFormatDatabase:
      return TRDBAdd(group);
    case kTrendFormatHistorian: {
      // Read once, so that all rows of the sample carry the same time. The first row refused ends
      // the loop with 0; the rows before it have already been handed over.
      const FileTime now = NowFileTime();
      for (int row = 0; row < rows; ++row)
        if (TRXHAdd(group, row, now.LowDateTime(), now.HighDateTime()) == 0) return 0;
      return 1;
    }
    default:
      // Managed files replace only the day file. A batch of a managed group still goes through
      // SampleBinary into the file named by the caller.
      if (!batch && m_managedFiles.count(group) != 0) return SampleManaged(group);
      return SampleBinary(fileName, group);
  }
}

CTrendTask::HeldFolder::~HeldFolder() {
  if (fd >= 0) ::close(fd);
}

// The map holds weak references: the held day files own the folder, and its descriptor closes with
// the last of them. A stale folder is replaced in its slot, while files opened under the old one
// keep it until they are let go.
std::shared_ptr<CTrendTask::HeldFolder> CTrendTask::HoldFolder(const std::filesystem::path& path) {
  std::weak_ptr<HeldFolder>& slot = m_heldFolders[path.native()];
  if (std::shared_ptr<HeldFolder> held = slot.lock(); held != nullptr && !held->stale) return held;
  auto folder = std::make_shared<HeldFolder>();
  // O_PATH is enough, since the descriptor serves only fstat and fstatat, never reading.
  folder->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (folder->fd < 0 || ::fstat(folder->fd, &info) != 0) return nullptr;
  folder->path = path;
  folder->device = info.st_dev;
  folder->inode = info.st_ino;
  folder->modified = info.st_mtim;
  folder->checkedCycle = m_cycle;
  slot = folder;
  return folder;
}

// Tells whether the open descriptor is still the file its path names, and sets `size` only when it
// is. The folder is examined once per cycle for all its files; each file then costs one further
// call.
bool CTrendTask::HeldFileStands(HeldDayFile& file, off_t& size) {
  HeldFolder& folder = *file.folder;
  struct stat info {};
  if (folder.checkedCycle != m_cycle && !folder.stale) {
    folder.checkedCycle = m_cycle;
    // Another device or inode under the same path means the folder was moved away or made anew.
    // `stale` is never taken back: the files are opened again with a new HeldFolder.
    folder.stale = ::stat(folder.path.c_str(), &info) != 0 || info.st_dev != folder.device || info.st_ino != folder.inode;
    // The system's clock, not WallTime(), because it is compared with a file time that the system
    // set.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Settled means the same modification time as at the last look, and more than a second old. At
    // second 100, a time of 98 qualifies and 99 does not: file times are coarse, so a further
    // change so soon could leave the same time.
    folder.namesSettled = !folder.stale && info.st_mtim.tv_sec == folder.modified.tv_sec &&
                          info.st_mtim.tv_nsec == folder.modified.tv_nsec && now.tv_sec - info.st_mtim.tv_sec > 1;
    folder.modified = info.st_mtim;
  }
  if (folder.stale) return false;
  // The link count alone would miss a rename, which leaves the file its link. A rename changes the
  // folder's modification time, though, and so leads to the look-up by name below.
  if (folder.namesSettled) {
    // Deleted or replaced, the file has no link left.
    if (::fstat(file.writer.Descriptor(), &info) != 0 || info.st_nlink == 0) return false;
  } else if (::fstatat(folder.fd, file.baseName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
             info.st_dev != file.device || info.st_ino != file.inode) {
    return false;
  }
  // A file cut inside its header must pass through OpenDayFile again. One cut among its records
  // stays held, and its present size is where the next record goes.
  if (info.st_size < file.header.headerLength) return false;
  size = info.st_size;
  return true;
}

// Returns the open file for a sample, or null once the failure has been reported; `size` receives
// its present end. m_lastHeld spares the map look-up when a group samples the same file again,
// while a group alternating between day and batch file goes through the map.
CTrendTask::HeldDayFile* CTrendTask::HoldDayFile(const std::u16string& fileName, int group, off_t& size) {
  const auto slot = static_cast<std::size_t>(group);
  if (m_lastHeld.size() <= slot) m_lastHeld.resize(slot + 1, nullptr);
  std::list<HeldDayFile>::iterator held = m_heldDayFileOrder.end();
  if (HeldDayFile* last = m_lastHeld[slot]; last != nullptr && last->name == fileName) {
    held = last->self;
  } else if (const auto found = m_heldDayFiles.find(fileName); found != m_heldDayFiles.end()) {
    held = found->second;
  }
  // A file held for another group does not serve either, as its lastValues point into that group's
  // cells.
  if (held != m_heldDayFileOrder.end()) {
    // The file is looked at for every sample: one deleted, replaced or cut below its header is
    // let go and opened afresh.
    if (held->group == group && HeldFileStands(*held, size)) {
      held->sampled = true;
      m_lastHeld[slot] = &*held;
      return &*held;
    }
    // The old entry has to go first: the emplace at the end would not replace an entry of the same
    // name.
    ReleaseHeldDayFile(fileName);
  }
  // The new entry is built in a list of its own, so a failed open leaves the held files as they
  // were. The later splice moves the node without moving the object, which keeps its addresses
  // valid.
  std::list<HeldDayFile> room;
  std::u16string failure;
  if (!OpenDayFile(fileName, group, room, size, failure)) {
    // Out of descriptors: the less recently sampled half of the held files goes, and the file
    // is tried once more.
    if ((errno != EMFILE && errno != ENFILE) || m_heldDayFileOrder.empty()) {
      TraceSampleFailure(failure);
      return nullptr;
    }
    // Rounds down: of 7 held files 3 stay, and a single one goes. The closed files are opened
    // again by their groups' next samples.
    for (std::size_t keep = m_heldDayFileOrder.size() / 2; m_heldDayFileOrder.size() > keep;)
      ReleaseLeastRecentlySampled();
    if (m_descriptorShortageLog.Due())
      LogLine(LogLevel::Warning,
              FormatWide(u"Task %s: the process ran out of file descriptors; %d history files held open are kept, "
                         u"the others were closed (logged once a minute)",
                         m_name, static_cast<int>(m_heldDayFileOrder.size())));
    if (!OpenDayFile(fileName, group, room, size, failure)) {
      TraceSampleFailure(failure);
      return nullptr;
    }
  }
  while (!m_heldDayFileOrder.empty() && m_heldDayFileOrder.size() >= m_heldDayFileLimit) ReleaseLeastRecentlySampled();
  // The new file goes to the front without being marked as sampled; only a later sample that finds
  // it still held does that.
  m_heldDayFileOrder.splice(m_heldDayFileOrder.begin(), room);
  HeldDayFile& file = m_heldDayFileOrder.front();
  // A list iterator survives splicing, so `self` stays right when the entry is moved to the front
  // again.
  file.self = m_heldDayFileOrder.begin();
  m_heldDayFiles.emplace(fileName, file.self);
  m_lastHeld[slot] = &file;
  return &file;
}

// Fills the one entry of `room` with everything a sample needs. On false, `failure` holds the text
// and errno the reason; HoldDayFile tries again only for EMFILE and ENFILE, so failures that
// concern the file's content set errno to 0.
bool CTrendTask::OpenDayFile(const std::u16string& fileName, int group, std::list<HeldDayFile>& room, off_t& size,
                             std::u16string& failure) {
  // On the second try this drops the half-filled entry of the first, together with what it had
  // opened.
  room.clear();
  HeldDayFile& file = room.emplace_back();
  std::filesystem::path path = PathOf(fileName);
  struct stat info {};
  std::string reason;
  if (::stat(path.c_str(), &info) != 0) {
    // Only a shortage of descriptors ends the attempt here. After another failure the Open below
    // fails in turn and supplies the message.
    if (!CreateHistoryFile(path, RowNames(group)) && (errno == EMFILE || errno == ENFILE)) {
      // Kept aside because building the message may change errno, which the caller reads.
      const int error = errno;
      failure = FormatWide(u"trend group %d: history file %s cannot be made: %hs", group + 1, fileName,
                           std::system_category().message(error));
      errno = error;
      return false;
    }
  }
  if (!file.writer.Open(path, reason)) {
    const int error = errno;
    failure = FormatWide(u"trend group %d: history file %s cannot be written: %hs", group + 1, fileName, reason);
    errno = error;
    return false;
  }
  errno = 0;
  ::fstat(file.writer.Descriptor(), &info);
  // Only a beginning of the header this group would write counts as a file this run-time made.
  const std::vector<std::u16string>& names = RowNames(group);
  // A group with no names, or with more than a header may have, has no header to complete from;
  // the file must then already have a whole one.
  const bool ownNames = !names.empty() && names.size() <= static_cast<std::size_t>(kHistoryMaxTags);
  switch (ownNames ? file.writer.CompleteHeader(HistoryHeaderV2Bytes(names), reason)
                   : HistoryFileV2Writer::HeaderRepair::kNone) {
    case HistoryFileV2Writer::HeaderRepair::kNone:
      break;
    // The repair lengthened the file, so its size is read again: the first record has to follow
    // the completed header.
    case HistoryFileV2Writer::HeaderRepair::kCompleted:
      LogLine(LogLevel::Warning,
              FormatWide(u"Task %s: trend group %d: history file %s ended inside its header; the header was written",
                         m_name, group + 1, fileName));
      ::fstat(file.writer.Descriptor(), &info);
      break;
    case HistoryFileV2Writer::HeaderRepair::kFailed:
      failure =
          FormatWide(u"trend group %d: history file %s: its header cannot be written: %hs", group + 1, fileName, reason);
      errno = 0;
      return false;
  }
  // From here on the file's own header decides the columns, not the group's present tag list, so a
  // file begun with other tags keeps its layout.
  std::optional<HistoryHeaderV2> header = file.writer.ReadHeader(reason);
  if (!header) {
    failure = FormatWide(u"trend group %d: history file %s: %hs; nothing stored", group + 1, fileName, reason);
    errno = 0;
    return false;
  }
  file.folder = HoldFolder(path.parent_path());
  if (file.folder == nullptr) {
    const int error = errno;
    failure = FormatWide(u"trend group %d: the folder of history file %s cannot be opened: %hs", group + 1, fileName,
                         std::system_category().message(error));
    errno = error;
    return false;
  }
  file.baseName = path.filename().native();
  file.name = fileName;
  file.header = std::move(*header);
  file.path = std::move(path);
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.group = group;
  // Ties each column of the file to a tag and to a sheet row by name. For a file with TEMP and
  // GONE, where GONE no longer exists, `keys` holds TEMP and `positions` holds 0; column 1 gets no
  // key and stays 0 in every record.
  const std::unordered_map<std::u16string, int> rows = RowsByName(group);
  for (std::size_t position = 0; position < file.header.names.size(); ++position) {
    const std::u16string& name = file.header.names[position];
    if (TagAddressKey tag; DBGetVar(tag, name) != 0) {
      file.keys.push_back(tag);
      file.positions.push_back(position);
    }
    // These are pointers into the sheet's cells, so a held file must not outlive them.
    if (const auto found = rows.find(ToUpperWide(name)); found != rows.end())
      if (auto* cell = static_cast<double*>(GetBodyCell(group, found->second, kColumnLastValue)))
        file.lastValues.emplace_back(position, cell);
  }
  // With every name resolved, key n belongs to column n. An empty `positions` tells SampleBinary
  // to copy straight across.
  if (file.keys.size() == file.header.names.size()) file.positions.clear();
  size = info.st_size;
  return true;
}

// Does nothing for a name that is not held. `fileName` may be the entry's own name, as
// ReleaseLeastRecentlySampled passes it, so it must not be read after the list erase, which comes
// last.
void CTrendTask::ReleaseHeldDayFile(const std::u16string& fileName) {
  const auto held = m_heldDayFiles.find(fileName);
  if (held == m_heldDayFiles.end()) return;
  const std::list<HeldDayFile>::iterator file = held->second;
  m_heldDayFiles.erase(held);
  if (const auto slot = static_cast<std::size_t>(file->group); slot < m_lastHeld.size() && m_lastHeld[slot] == &*file)
    m_lastHeld[slot] = nullptr;
  m_heldDayFileOrder.erase(file);
}

// Needs at least one held file. Each pass clears a mark, so the loop ends after one round at the
// latest. With files 1 to 4 taken up in that order and 1 and 3 sampled again, the first call moves
// 1 to the front and closes 2, the next moves 3 and closes 4.
void CTrendTask::ReleaseLeastRecentlySampled() {
  // A file sampled since it was last passed here gets a second chance at the front, unmarked;
  // every file ahead of it is passed before it comes back.
  while (m_heldDayFileOrder.back().sampled) {
    HeldDayFile& file = m_heldDayFileOrder.back();
    file.sampled = false;
    m_heldDayFileOrder.splice(m_heldDayFileOrder.begin(), m_heldDayFileOrder, file.self);
  }
  ReleaseHeldDayFile(m_heldDayFileOrder.back().name);
}

void CTrendTask::ReleaseHeldDayFiles() {
  m_heldDayFiles.clear();
  m_lastHeld.clear();
  m_heldDayFileOrder.clear();
  m_heldFolders.clear();
}

int CTrendTask::SampleBinary(const std::u16string& fileName, int group) {
  // A batch name can expand to nothing; such a sample fails without a log line.
  if (fileName.empty()) return 0;
  off_t size = 0;
  HeldDayFile* const file = HoldDayFile(fileName, group, size);
  if (file == nullptr) return 0;
  static_assert(sizeof(float) == 4 && sizeof(std::uint32_t) == 4);
  // Both vectors are members, so their memory is reused from sample to sample. The record is one
  // time word followed by a float per column: 24 bytes for 5 tags.
  std::vector<float>& record = m_sampleRecord;
  record.assign(file->header.names.size() + 1, 0.0f);  // a vanished tag stores 0
  float* const values = record.data() + 1;
  std::vector<double>& read = m_sampleReads;
  read.resize(file->keys.size());
  CVReadDoubles(file->keys, read);
  if (file->positions.empty()) {
    for (std::size_t key = 0; key < read.size(); ++key) values[key] = static_cast<float>(read[key]);
  } else {
    for (std::size_t key = 0; key < read.size(); ++key) values[file->positions[key]] = static_cast<float>(read[key]);
  }
  // The sheet gets the value after its conversion to float, as the file holds it, and OnTriggerTag
  // measures the next change from there.
  for (const auto& [position, cell] : file->lastValues) *cell = FixedSixValue(values[position]);
  // Keeps the low 32 bits: 0x100000000 + 10 seconds is stored as 10.
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(NowSeconds()));
  // Copied as bits into the float slot; a conversion to float would round the seconds.
  std::memcpy(record.data(), &seconds, 4);  // little-endian like the platform
  std::string reason;
  if (!file->writer.AppendRecordAt(
          file->header, size,
          std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size() * sizeof(float)), reason)) {
    TraceSampleFailure(FormatWide(u"trend group %d: history file %s: the record cannot be written: %hs", group + 1,
                                  fileName, reason));
    // The next sample then opens the file afresh and reads its header and size again instead of
    // relying on the state after a failed write.
    ReleaseHeldDayFile(fileName);
    return 0;
  }
  return 1;
}

// Works on m_dayFileName, not on a name passed in, so MakeHistoryFileName must have run for this
// group just before.
int CTrendTask::SampleManaged(int group) {
  CHistoryFile* file = ManagedFile(group);
  // The record goes into the file of its own date.
  if (file == nullptr || PathOf(m_dayFileName) != file->Path()) {
    if (!OpenManagedFile(group)) return 0;
    file = ManagedFile(group);
  }
  const int rows = GetSheetRowCount(group);
  // Values stand in sheet row order, and a row without a tag cell keeps its 0.
  std::vector<double> values(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    const auto* key = static_cast<const TagAddressKey*>(GetBodyCell(group, row, kColumnTag));
    if (key != nullptr) CVReadDouble(*key, values[static_cast<std::size_t>(row)]);
    if (auto* last = static_cast<double*>(GetBodyCell(group, row, kColumnLastValue)))
      *last = FixedSixValue(static_cast<float>(values[static_cast<std::size_t>(row)]));
  }
  if (file->WriteRecord(values)) return 1;
  TraceSampleFailure(FormatWide(u"trend group %d: the record cannot be written to %hs", group + 1, file->Path().string()));
  return 0;
}

// --- Day files --------------------------------------------------------------------------------

void CTrendTask::CreateDayFiles() {
  // The first group of another format ends the loop, while a group that stores no samples is only
  // skipped. With formats 0, 1, 0 the third group gets no file here; its first sample makes it.
  for (int group = 0; group < m_sheetCount; ++group) {
    if (HeaderInt(group, kFieldStorageFormat) != kTrendFormatDayFiles) break;
    if (HeaderInt(group, kFieldStoreSamples) == 0) continue;
    MakeHistoryFileName(group + 1);
    std::error_code error;
    // An existing file is left alone, so a restart during the day goes on adding to it. The
    // error_code overload keeps a failed look-up from throwing.
    if (GetSheetRowCount(group) > 0 && !std::filesystem::exists(PathOf(m_dayFileName), error))
      CreateHistoryFile(PathOf(m_dayFileName), RowNames(group));
  }
}

void CTrendTask::DeleteOldHistory() {
  const std::time_t now = NowSeconds();
  // Unlike CreateDayFiles, this passes over no format: each group with a nonzero lifetime is
  // handled, and a historian group takes the file branch too.
  for (int group = 0; group < m_sheetCount; ++group) {
    const int lifetime = HeaderInt(group, kFieldLifetime);
    if (lifetime == 0) continue;
    if (HeaderInt(group, kFieldStorageFormat) == kTrendFormatDatabase)
      TRDBDeleteOld(group, lifetime);
    else
      DeleteOldHistoryFiles(PathOf(APGetAppHstPath()), group + 1, lifetime, now);
  }
}

// The map keeps ownership. The pointer is good only until OpenManagedFile replaces the group's
// entry.
CHistoryFile* CTrendTask::ManagedFile(int group) const {
  const auto found = m_managedFiles.find(group);
  return found != m_managedFiles.end() ? found->second.get() : nullptr;
}

// Opens the file m_dayFileName names, so that must have been made for this group. The wanted names
// go in before Open, in sheet order and upper case.
bool CTrendTask::OpenManagedFile(int group) {
  auto file = std::make_unique<CHistoryFile>();
  std::vector<std::u16string>& wanted = file->WantedNames();
  for (const std::u16string& name : RowNames(group)) wanted.push_back(ToUpperWide(name));
  m_managedFiles.erase(group);
  // Lets go of the same file if the version-2 sampler holds it, before it is opened here for
  // writing.
  ReleaseHeldDayFile(m_dayFileName);
  if (!file->Open(PathOf(m_dayFileName), CHistoryFile::kModeWrite)) {
    TraceSampleFailure(FormatWide(u"trend group %d: history file %s cannot be opened for writing", group + 1,
                                  m_dayFileName));
    return false;
  }
  // Marks a break in the data, so that records already in the file do not seem to run on into the
  // ones that follow.
  file->AppendGapRecord();
  m_managedFiles[group] = std::move(file);
  return true;
}

void CTrendTask::OpenManagedFiles() {
  // Stops and skips by the same rules as CreateDayFiles; keep the two loops alike. A file that
  // fails to open is reported, and the remaining groups still get theirs.
  for (int group = 0; group < m_sheetCount; ++group) {
    if (HeaderInt(group, kFieldStorageFormat) != kTrendFormatDayFiles) break;
    if (HeaderInt(group, kFieldStoreSamples) == 0) continue;
    MakeHistoryFileName(group + 1);
    OpenManagedFile(group);
  }
}

}  // namespace zorvik
