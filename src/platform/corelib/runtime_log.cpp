#include "platform/corelib/runtime_log.h"

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/atomic_file.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/fatal_signal.h"
#include "platform/win/clock.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/discarded_log.h"
#include "util/held_log_lines.h"
#include "util/client_scope.h"
#include "util/log_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr int kCategoryCount = 64;
constexpr char16_t kLogSection[] = u"LogDebug";
constexpr char16_t kDataLogSection[] = u"DataLog";

// One file per local day, "<prefix>_YYYYMMDD.log" in the folder, appended to line by line.
// The trace file's descriptor for a fatal signal's handler, which takes no lock.
std::atomic<int> g_traceDescriptor{-1};

class DayFile {
 public:
  // `published`: the descriptor of the open day file is kept there too.
  DayFile(const char* prefix, std::atomic<int>* published = nullptr) : prefix_(prefix), published_(published) {}

  void Open(fs::path folder) {
    Close();
    folder_ = std::move(folder);
  }

  void Close() {
    Publish(-1);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    day_ = 0;
    folder_.clear();
    reported_ = false;
  }

  bool HasFolder() const { return !folder_.empty(); }

  // False when there is no folder or the line cannot be written.
  bool Append(const std::tm& local, std::string_view line) {
    if (folder_.empty()) return false;
    const long day = (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (day != day_ && !OpenDay(day)) return false;
    if (WriteAllBytes(fd_, line)) return true;
    Report("cannot be written");
    return false;
  }

 private:
  bool OpenDay(long day) {
    Publish(-1);
    if (fd_ >= 0) ::close(fd_);
    std::error_code error;
    fs::create_directories(folder_, error);
    char name[64];
    std::snprintf(name, sizeof name, "%s_%08ld.log", prefix_, day);
    path_ = folder_ / name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    day_ = fd_ >= 0 ? day : 0;
    if (fd_ < 0) Report("cannot be opened");
    Publish(fd_);
    return fd_ >= 0;
  }

  void Publish(int fd) {
    if (published_ != nullptr) published_->store(fd);
  }

  // Told once per file; the lines themselves then go to standard error.
  void Report(const char* what) {
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "zorvik: the log file %s %s (%s); log lines go to standard error\n",
                 path_.c_str(), what, std::strerror(errno));
  }

  const char* prefix_;
  std::atomic<int>* published_;
  fs::path folder_;
  fs::path path_;
  int fd_ = -1;
  long day_ = 0;
  bool reported_ = false;
};

// Lines caused by one client (written under its ClientScope) are limited per window, in all
// and per message; what was dropped is counted in one line per client and window.
constexpr std::uint32_t kSourceWindowMs = 60000;
constexpr int kSourceLinesPerWindow = 300;
constexpr int kSourceMessageLinesPerWindow = 60;
// Windows that ended are looked for at most this often.
constexpr std::uint32_t kSourceSweepMs = 1000;

struct SourceWindow {
  std::uint64_t client = 0;
  std::uint32_t start = 0;
  int lines = 0;
  std::uint64_t dropped = 0;
  // At most kSourceLinesPerWindow keys: one is added only with a line that is written.
  std::unordered_map<std::uint64_t, int> messages;
};

struct SourceLimiter {
  std::unordered_map<std::uint64_t, SourceWindow> windows;
  std::uint32_t lastSweep = 0;
};

std::u16string DroppedLine(const SourceWindow& window) {
  return BoundedLogLine(u"Warning: ", FormatWide(u"Log: %llu line(s) caused by client %llu dropped in the last minute "
                                                 u"(at most %d a minute, %d of one message)",
                                                 window.dropped, window.client, kSourceLinesPerWindow,
                                                 kSourceMessageLinesPerWindow));
}

// Whether a line of `client` (none: nobody in particular) with `text` is written; the counts
// of windows that ended go to `counts` (state lock). `now` is the tick count.
bool AdmitLine(SourceLimiter& limiter, std::optional<std::uint64_t> client, std::u16string_view text,
               std::uint32_t now, std::vector<std::u16string>& counts) {
  if (TicksBetween(limiter.lastSweep, now) >= kSourceSweepMs) {
    limiter.lastSweep = now;
    for (auto it = limiter.windows.begin(); it != limiter.windows.end();) {
      if (TicksBetween(it->second.start, now) < kSourceWindowMs) {
        ++it;
        continue;
      }
      if (it->second.dropped > 0) counts.push_back(DroppedLine(it->second));
      it = limiter.windows.erase(it);
    }
  }
  if (!client) return true;
  auto [it, added] = limiter.windows.try_emplace(*client);
  SourceWindow& window = it->second;
  if (added) {
    window.client = *client;
    window.start = now;
  }
  if (window.lines >= kSourceLinesPerWindow) {
    ++window.dropped;
    return false;
  }
  int& repeats = window.messages[LogMessageKey(text)];
  if (repeats >= kSourceMessageLinesPerWindow) {
    ++window.dropped;
    return false;
  }
  ++repeats;
  ++window.lines;
  return true;
}

// Trace lines written before the log has its folder (the start-up before the project is
// open) wait here for it instead of going to the terminal; at most this many.
constexpr std::size_t kMaxEarlyLines = 1000;

struct LogState {
  std::mutex lock;  // the files, the switches and the hook; never held while calling out
  DayFile trace{"Zorvik", &g_traceDescriptor};
  std::vector<std::string> earlyTrace;
  std::size_t earlyDropped = 0;
  bool stopped = false;  // after a stop, lines without a log file go to standard error again
  DayFile data{"DataLog"};
  bool stderrByFlag = false;
  bool stderrBySetting = false;
  std::unordered_map<std::u16string, int> dataLogLevels;  // lower-case task name -> level
  std::shared_ptr<EventLoggerHook> events;
  SourceLimiter sources;

  std::mutex lifecycle;  // start and stop; the diagnostic sink is swapped outside `lock`
  LogSink previousSink;
  bool sinkInstalled = false;
};

// Never destroyed: threads and static destructors may still log while the process exits.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

std::atomic<std::uint64_t> categories{0};
// The deepest detail level traced per category (CVTraceExt).
std::array<std::atomic<int>, kCategoryCount> categoryLevels{};
// Moves on whenever the data-log levels are forgotten, so that the threads' cached answers
// (CVTraceLogTaskIsEnable) are asked again.
std::atomic<std::uint64_t> dataLogGeneration{1};

// Under the state's lock: one line, time-stamped, into its file or the early lines.
void WriteLocked(LogState& state, DayFile LogState::*file, const LocalTime& now, std::u16string_view body,
                 bool toStderr) {
  const std::string line = FormatLocalTime(now) + " " + Utf16ToUtf8(body) + "\n";
  // Before the log has its folder the line waits for it, and standard error gets it only when
  // asked: the terminal shows errors only. After a stop a line without a file goes there.
  if (file == &LogState::trace && !state.trace.HasFolder() && !state.stopped) {
    if (state.earlyTrace.size() < kMaxEarlyLines)
      state.earlyTrace.push_back(line);
    else
      ++state.earlyDropped;
    if (toStderr) WriteAllBytes(STDERR_FILENO, line);
    return;
  }
  const bool written = (state.*file).Append(now.fields, line);
  if (!written || toStderr) WriteAllBytes(STDERR_FILENO, line);
}

// Every line of the run-time log comes here: it is bounded and escaped, and limited for the
// client that caused it. `toTerminal`: the line goes to standard error too (an error: the
// terminal shows errors).
void Emit(DayFile LogState::*file, std::u16string_view prefix, std::u16string_view text, bool toTerminal = false) {
  if (LogLinesDiscarded()) return;
  const std::optional<std::uint64_t> client = CurrentClientId();
  if (HeldLogLines* held = HeldLogLines::OfThisThread()) {
    held->Keep([file, prefix = std::u16string(prefix), text = std::u16string(text), toTerminal, client] {
      std::optional<ClientScope> scope;
      if (client) scope.emplace(*client);
      Emit(file, prefix, text, toTerminal);
    }, text);
    return;
  }
  LogState& state = State();
  std::vector<std::u16string> counts;
  // The clock is read before the lock: a clock set by hand has a lock of its own, and its
  // holder may be logging.
  const std::uint32_t tick = TickCount();
  const LocalTime now = LocalNow();
  std::lock_guard guard(state.lock);
  const bool admitted = AdmitLine(state.sources, client, text, tick, counts);
  const bool toStderr = toTerminal || state.stderrByFlag || state.stderrBySetting;
  for (const std::u16string& count : counts)
    WriteLocked(state, &LogState::trace, now, count, state.stderrByFlag || state.stderrBySetting);
  if (admitted) WriteLocked(state, file, now, BoundedLogLine(prefix, text), toStderr);
}

// Called with the state's lock held, once the trace has its folder.
void WriteEarlyTrace(LogState& state, const LocalTime& now) {
  for (const std::string& line : state.earlyTrace) state.trace.Append(now.fields, line);
  if (state.earlyDropped > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "%s Warning: %zu earlier log lines were dropped\n", FormatLocalTime(now).c_str(),
                  state.earlyDropped);
    state.trace.Append(now.fields, text);
  }
  state.earlyTrace.clear();
  state.earlyDropped = 0;
}

std::shared_ptr<EventLoggerHook> EventHook() {
  std::lock_guard guard(State().lock);
  return State().events;
}

std::u16string_view LevelPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return u"Debug: ";
    case LogLevel::Info:
      return u"";
    case LogLevel::Warning:
      return u"Warning: ";
    case LogLevel::Error:
      return u"Error: ";
  }
  return u"";
}

// Whether the data log is on for the task registered under `taskId` (by the name it registered
// with), or for `taskName` when the id names no task.
bool DataLogIsOn(int taskId, std::u16string_view taskName) {
  std::u16string registered;
  if (CoreLibrary* library = CoreLibrary::Running())
    if (MessageQueue* queue = library->Queues().Find(taskId)) registered = queue->TaskName();
  return CVTraceLogTaskIsEnable(registered.empty() ? taskName : registered) != 0;
}

}  // namespace

LocalTime LocalNow() {
  const auto wall = WallTime();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(wall);
  LocalTime now;
  now.milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall - seconds).count());
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  localtime_r(&time, &now.fields);
  return now;
}

std::string FormatLocalTime(const LocalTime& time) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.fields.tm_year + 1900,
                time.fields.tm_mon + 1, time.fields.tm_mday, time.fields.tm_hour,
                time.fields.tm_min, time.fields.tm_sec, time.milliseconds);
  return text;
}

void ReloadRuntimeLogSettings() {
  std::uint64_t mask = 0;
  for (int category = 0; category < kCategoryCount; ++category) {
    const std::u16string key = FormatWide(u"Category%d", category);
    const int level = CVGetPrivateProfileInt(kLogSection, key.c_str(), 0);
    if (level != 0) mask |= 1ULL << category;
    categoryLevels[static_cast<std::size_t>(category)].store(level, std::memory_order_relaxed);
  }
  const bool toStderr = CVGetPrivateProfileInt(kLogSection, u"StdErr", 0) != 0;
  LogState& state = State();
  {
    std::lock_guard guard(state.lock);
    state.stderrBySetting = toStderr;
    state.dataLogLevels.clear();
    dataLogGeneration.fetch_add(1, std::memory_order_acq_rel);
  }
  categories.store(mask, std::memory_order_relaxed);
}

void StartRuntimeLog() {
  LogState& state = State();
  std::lock_guard life(state.lifecycle);
  ReloadRuntimeLogSettings();
  const fs::path folder = Utf16ToUtf8(GetAppFolder(AppFolder::Log));
  SetCrashDumpFolder(Utf16ToUtf8(GetAppFolder(AppFolder::Dump)));
  {
    const LocalTime now = LocalNow();
    std::lock_guard guard(state.lock);
    state.trace.Open(folder);
    state.data.Open(folder);
    WriteEarlyTrace(state, now);
    state.stopped = false;
  }
  if (!state.sinkInstalled) {
    state.previousSink = SetLogSink([](LogLevel level, std::u16string_view line) {
      Emit(&LogState::trace, LevelPrefix(level), line, level == LogLevel::Error);
    });
    state.sinkInstalled = true;
  }
}

int RuntimeLogDescriptor() { return g_traceDescriptor.load(); }

void StopRuntimeLog() {
  LogState& state = State();
  std::lock_guard life(state.lifecycle);
  if (state.sinkInstalled) {
    SetLogSink(std::move(state.previousSink));
    state.previousSink = nullptr;
    state.sinkInstalled = false;
  }
  const LocalTime now = LocalNow();
  std::lock_guard guard(state.lock);
  // What the running windows dropped is told before the file closes.
  for (const auto& [id, window] : state.sources.windows)
    if (window.dropped > 0) WriteLocked(state, &LogState::trace, now, DroppedLine(window), false);
  state.sources = SourceLimiter{};
  state.trace.Close();
  state.data.Close();
  state.stopped = true;
  state.dataLogLevels.clear();
  dataLogGeneration.fetch_add(1, std::memory_order_acq_rel);
  state.stderrBySetting = false;
  categories.store(0, std::memory_order_relaxed);
  for (std::atomic<int>& level : categoryLevels) level.store(0, std::memory_order_relaxed);
}

int CVGetLogDebug(int category) {
  if (category < 0 || category >= kCategoryCount) return 0;
  return static_cast<int>((categories.load(std::memory_order_relaxed) >> category) & 1);
}

void CVTrace(std::u16string_view text) { Emit(&LogState::trace, u"", text); }

int CVGetLogDebugExt(int category, int level) {
  if (level <= 0) return 1;
  if (category < 0 || category >= kCategoryCount) return 0;
  return categoryLevels[static_cast<std::size_t>(category)].load(std::memory_order_relaxed) >= level ? 1 : 0;
}

void CVTraceExt(int category, int level, int severity, std::u16string_view text) {
  if (CVGetLogDebugExt(category, level) == 0) return;
  const std::u16string_view mark = severity == 0 ? u"Error: " : severity == 1 ? u"Warning: " : u"";
  Emit(&LogState::trace, mark, text);
}

void CVTraceDebug(std::u16string_view text) { Emit(&LogState::trace, u"Debug: ", text); }

void CVTraceDebugEx(std::u16string_view text, std::u16string_view buffer, int withBuffer) {
  if (withBuffer == 0 || buffer.empty()) return CVTraceDebug(text);
  CVTraceDebug(std::u16string(text).append(u" => ").append(buffer));
}

void SetLogToStandardError(bool on) {
  std::lock_guard guard(State().lock);
  State().stderrByFlag = on;
}

namespace {

// The data-log level of a task ([DataLog] of the core settings), kept until the settings reload.
int DataLogLevel(std::u16string_view taskName) {
  LogState& state = State();
  const std::u16string name = ToLowerWide(taskName);
  int enabledUpTo = 0;
  bool known = false;
  {
    std::lock_guard guard(state.lock);
    const auto it = state.dataLogLevels.find(name);
    if (it != state.dataLogLevels.end()) {
      enabledUpTo = it->second;
      known = true;
    }
  }
  if (!known) {
    enabledUpTo = CVGetPrivateProfileInt(kDataLogSection, std::u16string(taskName).c_str(), 0);
    std::lock_guard guard(state.lock);
    state.dataLogLevels.emplace(name, enabledUpTo);
  }
  return enabledUpTo;
}

}  // namespace

int CVTraceLogTaskIsEnable(std::u16string_view taskName, int level) {
  // A task asks for its own name at every checkpoint: each thread keeps its last answer (in
  // plain storage, which thread-local access reaches without a guard).
  struct LastAnswer {
    std::uint64_t generation;
    std::size_t length;
    std::array<char16_t, 32> taskName;
    int enabledUpTo;
  };
  thread_local LastAnswer last{};
  const std::uint64_t generation = dataLogGeneration.load(std::memory_order_acquire);
  const bool cached = last.generation == generation && last.length == taskName.size() &&
                      std::equal(taskName.begin(), taskName.end(), last.taskName.begin());
  if (cached) return last.enabledUpTo > 0 && level <= last.enabledUpTo ? 1 : 0;
  const int enabledUpTo = DataLogLevel(taskName);
  if (taskName.size() <= last.taskName.size()) {
    std::copy(taskName.begin(), taskName.end(), last.taskName.begin());
    last.length = taskName.size();
    last.enabledUpTo = enabledUpTo;
    last.generation = generation;
  }
  return enabledUpTo > 0 && level <= enabledUpTo ? 1 : 0;
}

void CVTraceDataLogTask(int taskId, std::u16string_view taskName,
                        std::span<const std::uint8_t> data) {
  if (!DataLogIsOn(taskId, taskName)) return;
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text = FormatWide(u"%s (%d), %u bytes:", taskName, taskId, data.size());
  // The line holds no more than this many bytes anyway.
  data = data.first(std::min(data.size(), kLogLineChars / 3 + 1));
  text.reserve(text.size() + data.size() * 3);
  for (const std::uint8_t byte : data) {
    text += u' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  Emit(&LogState::data, u"", text);
}

void CVTraceDataLogTask(int taskId, std::u16string_view taskName, const CByteBuffer& buffer) {
  CVTraceDataLogTask(taskId, taskName,
                     std::span<const std::uint8_t>(buffer.GetData(), buffer.GetWrittenLength()));
}

void CVTraceDataLogTask(int taskId, std::u16string_view taskName, std::u16string_view text) {
  if (!DataLogIsOn(taskId, taskName)) return;
  Emit(&LogState::data, u"", FormatWide(u"%s (%d): %s", taskName, taskId, text));
}

std::shared_ptr<EventLoggerHook> SetEventLoggerHook(std::shared_ptr<EventLoggerHook> hook) {
  std::lock_guard guard(State().lock);
  std::swap(State().events, hook);
  return hook;
}

int EVIsEnabledEventLogger() {
  if (const auto hook = EventHook()) return hook->IsEnabled() ? 1 : 0;
  return APGetInt(u"History", u"EventLogger", 0) != 0 ? 1 : 0;
}

int EVIsEnabledEventType(int type) {
  if (const auto hook = EventHook()) return hook->IsTypeEnabled(type) ? 1 : 0;
  const auto enabled = static_cast<std::uint32_t>(APGetInt(u"History", u"EventTypes", -1));
  return EVIsEnabledEventLogger() != 0 && type >= 1 && type <= 32 && (enabled >> (type - 1) & 1) != 0 ? 1 : 0;
}

void EVGenerateGeneralEvent(int type, std::u16string_view text) {
  Emit(&LogState::trace, FormatWide(u"Event %d: ", type), text);
  if (const auto hook = EventHook()) {
    hook->GenerateGeneralEvent(type, text);
    return;
  }
  CEventRecord record;
  record.EventType = static_cast<std::uint16_t>(type);
  record.EventTime = GetSystemTimeAsFileTime();
  record.Message = text;
  EVGenerateEvent(record);
}

}  // namespace zorvik
