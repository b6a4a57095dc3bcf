// CVGenerateDumpFile: the text dump of a caught exception.
#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "util/atomic_file.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/runtime_log.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The count includes the dump just written, since pruning runs after the write.
constexpr std::size_t kKeptDumpFiles = 100;
// A deeper stack is cut here; the innermost calls are the ones kept.
constexpr int kMaxFrames = 64;
// Prefix and suffix both build the name and pick the files to prune, so a dump named otherwise
// would never be deleted.
constexpr std::string_view kDumpPrefix = "Exception_";
constexpr std::string_view kDumpSuffix = ".txt";

// The demangler allocates its result with malloc, hence std::free as the deleter. A name it cannot
// read is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// "<type>: <what>" of the exception.
std::string Describe(const std::exception_ptr& exception) {
  // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
  if (!exception) return "no exception";
  try {
    // An exception_ptr gives no direct access to its object; throwing it again lets the handlers
    // below see its type.
    std::rethrow_exception(exception);
  } catch (const std::exception& caught) {
    // typeid on the reference gives the type actually thrown, so a std::runtime_error is not
    // reported as its base class.
    return Demangle(typeid(caught).name()) + ": " + caught.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return (type ? Demangle(type->name()) : std::string("unknown")) +
           ": an exception not derived from std::exception";
  }
}

// One line per frame of the calling code: "module(function+offset) [address]", the
// function's name demangled where the symbol is known.
std::string StackTrace() {
  // By the time an exception is caught its own stack has been unwound, so these frames show where
  // the dump was asked for, this function among them.
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // The strings lie in the same block as the array, so one free releases them all. If that block
  // cannot be allocated, each frame is printed as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols.get()[i] : "?";
    const std::size_t open = frame.find('(');
    const std::size_t plus = frame.find('+', open);
    // A frame without a function name, such as "module(+0x1a)", has the plus right after the
    // bracket and is left as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
      frame.replace(open + 1, plus - open - 1,
                    Demangle(frame.substr(open + 1, plus - open - 1).c_str()));
    char number[16];
    std::snprintf(number, sizeof number, "  #%-2d ", i);
    trace += number + frame + "\n";
  }
  return trace;
}

// Deletes the oldest dump files beyond the number kept; their names sort by time.
void PruneDumpFiles(const fs::path& folder) {
  std::vector<fs::path> dumps;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kDumpPrefix) && name.ends_with(kDumpSuffix)) dumps.push_back(it->path());
  }
  if (dumps.size() <= kKeptDumpFiles) return;
  // The names begin with a zero-padded date and time, so text order is time order down to the
  // millisecond.
  std::sort(dumps.begin(), dumps.end());
  // With 103 dumps, i runs from 0 to 2 and the three oldest go. A file that cannot be removed does
  // not stop the rest.
  for (std::size_t i = 0; i + kKeptDumpFiles < dumps.size(); ++i) fs::remove(dumps[i], error);
}

}  // namespace

std::u16string CVGenerateDumpFile(const std::exception_ptr& exception) {
  // Tells apart dumps made by this process within one millisecond; the process id in the name does
  // the same between processes. It is atomic because several threads may be dumping at once.
  static std::atomic<unsigned> sequence{0};
  // Taken before anything can fail, so that each return below can still tell the caller what the
  // exception was.
  const std::string description = Describe(exception);
  const std::u16string folder = GetAppFolder(AppFolder::Dump);
  if (folder.empty()) return Utf8ToUtf16(description + " (no project is open: no dump file)");

  const LocalTime now = LocalNow();
  char name[96];
  // tm_year counts from 1900 and tm_mon from 0. A name looks like
  // "Exception_20260305_140709_042_1234_0.txt"; the fixed-width fields are what PruneDumpFiles
  // sorts by.
  std::snprintf(name, sizeof name, "%.*s%04d%02d%02d_%02d%02d%02d_%03d_%d_%u%.*s",
                static_cast<int>(kDumpPrefix.size()), kDumpPrefix.data(), now.fields.tm_year + 1900,
                now.fields.tm_mon + 1, now.fields.tm_mday, now.fields.tm_hour, now.fields.tm_min,
                now.fields.tm_sec, now.milliseconds, static_cast<int>(::getpid()),
                sequence.fetch_add(1), static_cast<int>(kDumpSuffix.size()), kDumpSuffix.data());
  const fs::path path = fs::path(Utf16ToUtf8(folder)) / name;

  const std::string content =
      "Zorvik exception dump\n"
      "Time: " +
      FormatLocalTime(now) + "\n" + "Process: " + std::to_string(::getpid()) + ", thread " +
      std::to_string(::syscall(SYS_gettid)) + "\n" + "Project: " + Utf16ToUtf8(APGetAppIniPath()) +
      "\n" + "Exception: " + description + "\n" + "Stack of the code that caught it:\n" +
      StackTrace();
  std::error_code error;
  if (!WriteFileAtomically(path, content, error)) {
    LogLine(LogLevel::Error, FormatWide(u"Dump file \"%hs\" cannot be written (%hs)", path.string(),
                                        error.message()));
    return Utf8ToUtf16(description + " (the dump file cannot be written)");
  }
  // Reached after a successful write alone, so a failed dump costs no older one.
  PruneDumpFiles(path.parent_path());
  return Utf8ToUtf16(description + " (dump file " + path.string() + ")");
}

int CVGenerateDumpFile(const std::exception_ptr& exception, char16_t* buffer, int size) {
  // The result is 1 even when no dump file was written; the text says which case it was.
  CopyToBuffer(CVGenerateDumpFile(exception), buffer, size);
  return 1;
}

}  // namespace zorvik
