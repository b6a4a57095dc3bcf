// A file replaced in pieces must come out byte for byte whatever the pieces' sizes, and a write
// that fails part way must leave the old file alone.
#include "util/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/test_files.h"
#include "util/descriptor_closer.h"

namespace zorvik {
namespace {

using test::ReadFileText;
using test::TempFolder;
using test::WriteFileText;

// Bytes that show a piece written twice, dropped or out of place.
std::string Pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) * 131 >> 3);
  return bytes;
}

std::size_t EntriesIn(const TempFolder& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder.path()), {}));
}

TEST(AtomicFileWriterTest, PiecesOfAnySizeGiveTheSameBytesAndTheOldModeIsKept) {
  constexpr std::size_t kKiB = 1024;
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
  } const cases[] = {
      {"many small pieces", std::vector<std::size_t>(40, 64 * kKiB)},
      {"pieces of odd and empty sizes", {1, 300 * kKiB, 7, 1024 * kKiB + 3, 0, 5}},
      {"one large piece", {1300 * kKiB}},
      {"an empty file", {}},
  };
  TempFolder folder;
  const auto file = folder / "data.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileText(file, "the old content");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    std::string expected;
    std::error_code error;
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(file, error)) << error.message();
    for (std::size_t size : c.pieces) {
      const std::string piece = Pattern(size, expected.size());
      expected += piece;
      ASSERT_TRUE(writer.Write(piece, error)) << error.message();
    }
    EXPECT_EQ(ReadFileText(file), "the old content") << "untouched until the commit";
    ASSERT_TRUE(writer.Commit(error)) << error.message();
    EXPECT_EQ(ReadFileText(file), expected);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(EntriesIn(folder), 1u) << "nothing left beside it";
  }
  // The whole-file form goes the same way.
  const std::string whole = Pattern(900 * kKiB, 3);
  std::error_code error;
  ASSERT_TRUE(WriteFileAtomically(file, whole, error)) << error.message();
  EXPECT_EQ(ReadFileText(file), whole);
}

TEST(AtomicFileWriterTest, AWriteThatFailsPartWayKeepsTheOldFileAndLeavesNothingBeside) {
  TempFolder folder;
  const auto file = folder / "data.bin";
  WriteFileText(file, "the old content");

  // The temporary file cannot grow past 600 KiB: the seventh piece of 100 KiB fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 600 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code error;
  bool opened = false;
  bool committed = false;
  int written = 0;
  {
    AtomicFileWriter writer;
    opened = writer.Open(file, error);
    const std::string piece = Pattern(100 * 1024, 0);
    while (opened && written < 20 && writer.Write(piece, error)) ++written;
    // A commit after the failure does not rename anything over the old file.
    std::error_code ignored;
    committed = opened && writer.Commit(ignored);
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(opened);
  EXPECT_EQ(written, 6);
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_FALSE(committed);
  EXPECT_EQ(ReadFileText(file), "the old content");
  EXPECT_EQ(EntriesIn(folder), 1u);
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The replaced file's descriptor is closed on another thread: the path must show the new
// content at once, and the descriptors waiting there must stay within the closer's bound.
TEST(AtomicFileWriterConcurrency, ManyReplacementsShowTheNewContentAndHoldNoMoreThanTheBound) {
  TempFolder folder;
  const auto file = folder / "data.txt";
  WriteFileText(file, "content 0");
  const std::size_t before = OpenDescriptors();
  std::size_t most = before;
  for (int i = 1; i <= 300; ++i) {
    const std::string content = "content " + std::to_string(i);
    std::error_code error;
    ASSERT_TRUE(WriteFileAtomically(file, content, error)) << error.message();
    ASSERT_EQ(ReadFileText(file), content);
    most = std::max(most, OpenDescriptors());
  }
  EXPECT_LE(most, before + DescriptorCloser::kSharedBound);
  EXPECT_EQ(EntriesIn(folder), 1u);
  EXPECT_TRUE(test::Eventually([&] { return OpenDescriptors() <= before; })) << "every replaced file closed in the end";
}

// Whether queued, closed in place when the queue is full, or still waiting at destruction,
// every descriptor handed over ends up closed: the read end of each pipe sees its end.
TEST(DescriptorCloserConcurrency, EveryDescriptorHandedOverIsClosed) {
  std::vector<int> readEnds;
  {
    DescriptorCloser closer(4);
    for (int i = 0; i < 64; ++i) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      readEnds.push_back(ends[0]);
      closer.CloseLater(ends[1]);
    }
  }
  for (int fd : readEnds) {
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the write end is closed";
    ::close(fd);
  }
}

}  // namespace
}  // namespace zorvik
