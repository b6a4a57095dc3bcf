/*
 * Reports a fatal signal before the process dies of it. Code that enters foreign territory leaves
 * a CrashNote on its thread's chain; when a signal arrives, the handler asks the innermost note
 * what was running, writes one line to the log and to standard error, writes a dump file if a
 * folder is set, and raises the signal again with its default action. Handlers are installed once,
 * and the dump folder can be changed later through an atomic pointer.
 */
#include "platform/corelib/fatal_signal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/corelib/runtime_log.h"

namespace zorvik {
namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// A handler stuck on a lock the faulting code held still ends the process.
constexpr unsigned kLastWordsSeconds = 5;
constexpr int kMaxSignalFrames = 64;
// Includes the terminator, so a folder keeps at most 4095 characters.
constexpr std::size_t kFolderChars = 4096;

// Head of this thread's chain of notes, linked through outer_; null when no note is alive.
thread_local const CrashNote* t_innermost = nullptr;

// Two buffers: a new folder is written into the one not published, then published.
std::array<std::array<char, kFolderChars>, 2> g_dumpFolders{};
// Points into one of the two buffers above, or is null until a folder is set.
std::atomic<const char*> g_dumpFolder{nullptr};
std::atomic<bool> g_ending{false};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV, invalid memory access";
    case SIGBUS:
      return "SIGBUS, bus error";
    case SIGFPE:
      return "SIGFPE, arithmetic error";
    case SIGILL:
      return "SIGILL, illegal instruction";
    case SIGABRT:
      return "SIGABRT, aborted";
  }
  return "fatal signal";
}

// write may take only part of the text, so the loop goes on from where it stopped. A negative
// descriptor writes nothing, and a failed write gives up without a report.
void WriteAll(int fd, const char* text, std::size_t length) {
  while (fd >= 0 && length > 0) {
    const ssize_t written = ::write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

void OnFatalSignal(int signal, siginfo_t* info, void* /*context*/) {
  // A second thread that faults meanwhile waits for the first to end the process.
  if (g_ending.exchange(true)) {
    // pause returns after a handled signal, hence the loop. If the first thread gets stuck, its
    // alarm ends the process and this wait with it.
    for (;;) ::pause();
  }
  ::alarm(kLastWordsSeconds);

  // Stays as it is when the thread has no note, since DescribeCurrent then leaves the buffer
  // alone.
  char doing[512] = "the run-time's own code";
  CrashNote::DescribeCurrent(doing, sizeof doing);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const int milliseconds = static_cast<int>(now.tv_nsec / 1'000'000);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);

  // An empty path means no dump file from here on. The folder and the file name are joined without
  // a separator, so the folder must end with one; the extra 64 characters hold the name.
  char dumpPath[kFolderChars + 64] = "";
  if (const char* folder = g_dumpFolder.load(); folder != nullptr && *folder != '\0')
    std::snprintf(dumpPath, sizeof dumpPath, "%sCrash_%04d%02d%02d_%02d%02d%02d_%03d_%d.txt", folder,
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  milliseconds, static_cast<int>(::getpid()));

  char line[sizeof dumpPath + 1024];
  std::snprintf(line, sizeof line, "%s Error: Fatal signal %d (%s) in %s: the process ends%s%s%s\n", stamp, signal,
                SignalName(signal), doing, *dumpPath != '\0' ? " (dump file " : "", dumpPath,
                *dumpPath != '\0' ? ")" : "");
  // Both lines go out before the dump is tried, so they are there even if the stack walk hangs.
  WriteText(RuntimeLogDescriptor(), line);
  WriteText(STDERR_FILENO, line);

  if (*dumpPath != '\0') {
    // O_EXCL leaves an existing file alone; if the open fails, the dump is dropped and the process
    // still ends with the signal.
    const int dump = ::open(dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (dump >= 0) {
      char head[1024];
      std::snprintf(head, sizeof head,
                    "Zorvik crash dump\nTime: %s\nProcess: %d, thread %ld\nSignal: %d (%s), address %p\n"
                    "Running: %s\nStack of the thread:\n",
                    stamp, static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)), signal,
                    SignalName(signal), info != nullptr ? info->si_addr : nullptr, doing);
      WriteText(dump, head);
      // backtrace_symbols_fd writes straight to the descriptor, while backtrace_symbols would
      // allocate memory, which may be impossible after a heap fault.
      void* frames[kMaxSignalFrames];
      ::backtrace_symbols_fd(frames, ::backtrace(frames, kMaxSignalFrames), dump);
      ::close(dump);
    }
  }

  // Ends with the signal itself: its default action, as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

}  // namespace

CrashNote::CrashNote(Describe describe, const void* subject, const void* detail) noexcept
    : describe_(describe), subject_(subject), detail_(detail), outer_(t_innermost) {
  t_innermost = this;
}

// Restores the note that was innermost before, so notes must end in reverse order and on the
// thread that made them.
CrashNote::~CrashNote() { t_innermost = outer_; }

void CrashNote::DescribeCurrent(char* out, std::size_t size) {
  if (const CrashNote* note = t_innermost; note != nullptr && size > 0) note->describe_(note->subject_, note->detail_, out, size);
}

// Needs room for the character and the terminator: a size of 4 holds three characters. A size of 0
// writes nothing.
void CrashText::PutChar(char ch) {
  if (used_ + 1 >= size_) return;
  out_[used_++] = ch;
  out_[used_] = '\0';
}

CrashText& CrashText::Put(const char* text) {
  for (; *text != '\0'; ++text) PutChar(static_cast<unsigned char>(*text) < 0x80 ? *text : '?');
  return *this;
}

// Control characters become '?' too, so a line break in a name cannot split the log line. A
// surrogate pair gives two.
CrashText& CrashText::Put(std::u16string_view text) {
  for (const char16_t ch : text) PutChar(ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?');
  return *this;
}

void InstallFatalSignalHandlers() {
  // The first backtrace loads what it needs; in the handler it must not.
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction action {};
  // SA_SIGINFO selects this three-argument form, which brings the fault address for the dump.
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

// Calls alternate between the buffers, and the pointer is stored only after the terminator is in
// place, so the handler finds a complete text.
void SetCrashDumpFolder(std::string_view folder) {
  static std::atomic<std::size_t> next{0};
  std::array<char, kFolderChars>& buffer = g_dumpFolders[next.fetch_add(1) % g_dumpFolders.size()];
  const std::size_t length = std::min(folder.size(), buffer.size() - 1);
  std::copy_n(folder.data(), length, buffer.data());
  buffer[length] = '\0';
  g_dumpFolder.store(buffer.data());
}

}  // namespace zorvik
