// The last words of a process that a fatal signal ends (a driver library that dereferences
// null, an abort): one log line naming what the faulting thread was doing, and a dump file
// with its stack, before the process ends with the signal.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvik {

// What this thread does in code that is not the run-time's own, for as long as the note lives
// (notes nest). `describe` runs inside the signal handler: it may only read memory and write
// at most `size` bytes, terminated, into `out`.
class CrashNote {
 public:
  using Describe = void (*)(const void* subject, const void* detail, char* out, std::size_t size);
  CrashNote(Describe describe, const void* subject, const void* detail) noexcept;
  ~CrashNote();
  CrashNote(const CrashNote&) = delete;
  CrashNote& operator=(const CrashNote&) = delete;

  // What the innermost note of this thread describes; `out` is left alone without one.
  static void DescribeCurrent(char* out, std::size_t size);

 private:
  Describe describe_;
  const void* subject_;
  const void* detail_;
  const CrashNote* outer_;
};

// Text written into a fixed buffer, always terminated, cut at its size; characters outside
// ASCII become '?'. For the notes' `describe`: it reads memory only.
class CrashText {
 public:
  CrashText(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  CrashText& Put(const char* text);
  CrashText& Put(std::u16string_view text);

 private:
  void PutChar(char ch);
  char* out_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// Installs the handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Once, at start-up.
void InstallFatalSignalHandlers();

// The folder the dump files go to ("" for none); the log sets it as the project opens.
void SetCrashDumpFolder(std::string_view folder);

}  // namespace zorvik
