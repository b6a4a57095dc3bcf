// A small stand-alone fuzzing driver for the compilers that have no libFuzzer (the GCC builds
// of ./test.sh). It replays every seed of the corpus, then mutates the seeds at random for a
// bounded time or number of runs. The sanitizers find the faults; when one aborts the process,
// the input that caused it is written to "crash-<hash>" in the working folder, so that
// `<target> crash-<hash>` replays it. Built with clang and -fsanitize=fuzzer, the same targets
// link with libFuzzer instead (tools/fuzz.sh).
//
//   <target> [-seconds=N] [-runs=N] [-seed=N] [-max_len=N] CORPUS_DIR_OR_FILE...
//
// ZORVIK_FUZZ_SECONDS and ZORVIK_FUZZ_SEED stand in for -seconds and -seed when given. Without
// a seed each run takes a new one, so that short runs add up rather than repeat themselves;
// the seed is printed, and `-seed=N` replays the run. Inputs may grow to -max_len, or to twice
// the largest seed where that is more, so that a corpus of large messages is not cut short.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/discarded_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present only in a sanitizer build; the plain build has no death report to hook into.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

// The input being run, for the crash report; written only by the one fuzzing thread.
const Input* g_current = nullptr;
// Where the crash report goes: the working folder the run was started in.
std::string g_reportFolder;

void SaveCurrentInput() {
  if (g_current == nullptr) return;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a: a stable name for the same input
  for (const uint8_t byte : *g_current) hash = (hash ^ byte) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(hash));
  if (FILE* file = std::fopen((g_reportFolder + name).c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), file);
    std::fclose(file);
    std::fprintf(stderr, "fuzz: the failing input is saved as %s (%zu bytes)\n", name, g_current->size());
  }
}

void OnTerminate() {
  SaveCurrentInput();
  std::abort();
}

struct Options {
  double seconds = 10;
  uint64_t runs = UINT64_MAX;
  std::optional<uint64_t> seed;
  size_t maxLength = 4096;
  std::vector<std::filesystem::path> corpus;
};

bool ParseNumber(std::string_view text, double& out) {
  char* end = nullptr;
  const std::string copy(text);
  out = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0' && out >= 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  if (const char* seconds = std::getenv("ZORVIK_FUZZ_SECONDS")) {
    if (!ParseNumber(seconds, options.seconds)) return false;
  }
  if (const char* seed = std::getenv("ZORVIK_FUZZ_SEED")) options.seed = std::strtoull(seed, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    double number = 0;
    auto value = [&](std::string_view prefix) {
      return argument.starts_with(prefix) && ParseNumber(argument.substr(prefix.size()), number);
    };
    if (value("-seconds=") || value("-max_total_time=")) {
      options.seconds = number;
    } else if (value("-runs=")) {
      options.runs = static_cast<uint64_t>(number);
    } else if (value("-seed=")) {
      options.seed = static_cast<uint64_t>(number);
    } else if (value("-max_len=")) {
      options.maxLength = std::max<size_t>(1, static_cast<size_t>(number));
    } else if (argument.starts_with("-")) {
      std::cerr << "fuzz: unknown option " << argument << "\n";
      return false;
    } else {
      options.corpus.emplace_back(argument);
    }
  }
  return true;
}

std::vector<Input> LoadCorpus(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& path : paths) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path, error)) {
      files.push_back(path);
    } else {
      std::cerr << "fuzz: no corpus at " << path << "\n";
    }
  }
  std::sort(files.begin(), files.end());  // the same order on every machine
  std::vector<Input> corpus;
  for (const auto& file : files) {
    std::ifstream stream(file, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  return corpus;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : random_(seed) {}

  Input Mutate(const std::vector<Input>& corpus, size_t maxLength) {
    Input input = corpus.empty() ? Input{} : corpus[Below(corpus.size())];
    const size_t steps = 1 + Below(4);
    for (size_t step = 0; step < steps; ++step) MutateOnce(input, corpus);
    if (input.size() > maxLength) input.resize(maxLength);
    return input;
  }

 private:
  size_t Below(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }

  // Values at the edges of the integer types and the characters that separate fields in the
  // system's texts: they reach the interesting branches far more often than random bytes.
  uint8_t InterestingByte() {
    static constexpr uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, '0', '9', '-', '.', '"', '\'',
                                         '\\', '/', '|', '\t', '\n', '\r', ' ', '{', '}', '[', ']', '(',
                                         ')', '=', ';', ',', '@', '%', '*', '>'};
    return kBytes[Below(std::size(kBytes))];
  }

  void MutateOnce(Input& input, const std::vector<Input>& corpus) {
    switch (Below(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[Below(input.size())] ^= static_cast<uint8_t>(1u << Below(8));
        break;
      case 1:  // set a random byte
        if (!input.empty()) input[Below(input.size())] = Byte();
        break;
      case 2:  // set an interesting byte
        if (!input.empty()) input[Below(input.size())] = InterestingByte();
        break;
      case 3: {  // insert a few bytes
        const size_t at = Below(input.size() + 1);
        const size_t count = 1 + Below(8);
        for (size_t i = 0; i < count; ++i) {
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), Below(2) ? Byte() : InterestingByte());
        }
        break;
      }
      case 4: {  // erase a range
        if (input.empty()) break;
        const size_t at = Below(input.size());
        const size_t count = 1 + Below(std::min<size_t>(16, input.size() - at));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 5: {  // repeat a range
        if (input.empty()) break;
        const size_t at = Below(input.size());
        const size_t count = 1 + Below(std::min<size_t>(64, input.size() - at));
        const Input part(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + count));
        const size_t to = Below(input.size() + 1);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(to), part.begin(), part.end());
        break;
      }
      case 6: {  // splice in a piece of another seed
        if (corpus.empty()) break;
        const Input& other = corpus[Below(corpus.size())];
        if (other.empty()) break;
        const size_t from = Below(other.size());
        const size_t count = 1 + Below(other.size() - from);
        const size_t to = Below(input.size() + 1);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(to), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      default:  // cut the tail
        if (!input.empty()) input.resize(Below(input.size()));
        break;
    }
  }

  std::mt19937_64 random_;
};

void Run(const Input& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: " << argv[0] << " [-seconds=N] [-runs=N] [-seed=N] [-max_len=N] CORPUS...\n";
    return 2;
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SaveCurrentInput);
  std::set_terminate(OnTerminate);

  // Rejecting bad input is what a target does all day: its log lines would only fill the disk
  // and the terminal. Only what the run finds is written.
  zorvik::DiscardLogLines();
  const std::vector<Input> corpus = LoadCorpus(options.corpus);
  // The targets write their files into the working folder. Each run works in a folder of its
  // own there, removed at the end, so that runs leave nothing behind but a failing input (and,
  // after a failure, the files of that run).
  std::error_code error;
  const std::filesystem::path home = std::filesystem::current_path();
  const std::filesystem::path scratch = home / ("run-" + std::to_string(getpid()));
  g_reportFolder = home.string() + "/";
  if (!std::filesystem::create_directories(scratch, error) && error) {
    std::cerr << "fuzz: cannot make the folder " << scratch << ": " << error.message() << "\n";
    return 1;
  }
  std::filesystem::current_path(scratch);
  for (const Input& seed : corpus) Run(seed);

  const uint64_t seed = options.seed ? *options.seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  size_t maxLength = options.maxLength;
  for (const Input& input : corpus) maxLength = std::max(maxLength, 2 * input.size());
  Mutator mutator(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
  uint64_t runs = 0;
  while (runs < options.runs && std::chrono::steady_clock::now() < deadline) {
    const Input input = mutator.Mutate(corpus, maxLength);
    Run(input);
    ++runs;
  }
  std::cout << "fuzz: " << corpus.size() << " seeds, " << runs << " mutated inputs, seed " << seed << "\n";
  std::filesystem::current_path(home);
  std::filesystem::remove_all(scratch, error);
  return 0;
}
