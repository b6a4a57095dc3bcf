#include "platform/win/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/clock.h"
#include "testing/peer_process.h"
#include "testing/captured_log.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kTaskMappingSize = 512;

// A mapping name of this test run, so parallel runs do not meet.
std::u16string TestName(std::u16string_view base) {
  return std::u16string(base) + Utf8ToUtf16(std::to_string(getpid()));
}

void WriteText(std::uint8_t* at, std::u16string_view text) {
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char16_t ch = i < text.size() ? text[i] : u'\0';
    at[2 * i] = static_cast<std::uint8_t>(ch);
    at[2 * i + 1] = static_cast<std::uint8_t>(ch >> 8);
  }
}

std::u16string ReadText(const std::uint8_t* at, std::size_t maxChars) {
  std::u16string text;
  for (std::size_t i = 0; i < maxChars; ++i) {
    const char16_t ch = static_cast<char16_t>(at[2 * i] | (at[2 * i + 1] << 8));
    if (ch == 0) break;
    text.push_back(ch);
  }
  return text;
}

// The object behind a mapping name, seen from outside; empty when there is none.
std::optional<struct stat> ObjectInfo(std::u16string_view name) {
  const int fd = shm_open(SharedMemory::ObjectName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool read = fstat(fd, &info) == 0;
  close(fd);
  return read ? std::optional<struct stat>(info) : std::nullopt;
}

bool NameExists(std::u16string_view name) { return ObjectInfo(name).has_value(); }

// The second process: opens the mapping the first one made, reads the task name and answers.
TEST(SharedMemoryPeer, AnswersInMapping) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  const std::u16string name = Utf8ToUtf16(test::PeerSetting("ZORVIK_PEER_MAPPING"));
  bool existed = false;
  std::optional<SharedMemory> mapping = SharedMemory::Create(name, kTaskMappingSize, existed);
  ASSERT_TRUE(mapping);
  EXPECT_TRUE(existed);
  EXPECT_EQ(ReadText(mapping->data(), 256), u"OPCCLIENT");
  EXPECT_FALSE(SharedMemory::Open(name, kTaskMappingSize * 2, false));
  WriteText(mapping->data() + 256, u"seen");
}

TEST(SharedMemoryConcurrency, CreatedByOneProcessIsReadAndAnsweredByAnother) {
  const std::u16string name = TestName(u"ZorvikManageTaskFileMapping");
  bool existed = true;
  std::optional<SharedMemory> mapping = SharedMemory::Create(name, kTaskMappingSize, existed);
  ASSERT_TRUE(mapping);
  EXPECT_FALSE(existed);
  ASSERT_EQ(mapping->size(), kTaskMappingSize);
  WriteText(mapping->data(), u"OPCCLIENT");

  EXPECT_EQ(test::RunPeer("SharedMemoryPeer.AnswersInMapping",
                          {"ZORVIK_PEER_MAPPING=" + Utf16ToUtf8(name)}),
            0);
  EXPECT_EQ(ReadText(mapping->data() + 256, 128), u"seen");
  EXPECT_TRUE(NameExists(name)) << "an opener must not remove the creator's name";
}

TEST(SharedMemory, NewObjectIsZeroFilledAndPrivate) {
  const std::u16string name = TestName(u"ZorvikExternTaskFileMapping");
  bool existed = true;
  std::optional<SharedMemory> mapping = SharedMemory::Create(name, 2568, existed);
  ASSERT_TRUE(mapping);
  for (std::size_t i = 0; i < mapping->size(); ++i) ASSERT_EQ(mapping->data()[i], 0) << i;
  const std::optional<struct stat> info = ObjectInfo(name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->st_mode & 0777, 0600u);
}

// Sizes asked of an existing 512-byte object: larger fails and leaves it at 512.
TEST(SharedMemory, ExistingObjectIsNeverGrown) {
  const std::u16string name = TestName(u"ZorvikTagListFileMapping");
  bool existed = false;
  std::optional<SharedMemory> creator = SharedMemory::Create(name, 512, existed);
  ASSERT_TRUE(creator);
  creator->data()[511] = 0x5A;

  struct Case {
    bool create;
    std::size_t size;
    bool opens;
    std::size_t mapped;
  } cases[] = {
      {true, 512, true, 512},  {true, 1024, false, 0},  {true, 0, false, 0},
      {false, 512, true, 512}, {false, 256, true, 256}, {false, 0, true, 512},
      {false, 513, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.create ? "create " : "open ") << c.size);
    std::optional<SharedMemory> other = c.create ? SharedMemory::Create(name, c.size, existed)
                                                 : SharedMemory::Open(name, c.size, true);
    ASSERT_EQ(other.has_value(), c.opens);
    if (!other) continue;
    EXPECT_EQ(other->size(), c.mapped);
    if (c.create) {
      EXPECT_TRUE(existed);
    }
    if (c.mapped == 512) {
      EXPECT_EQ(other->data()[511], 0x5A);
    }
  }
  const std::optional<struct stat> info = ObjectInfo(name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->st_size, 512);
}

// The lifetime the requesters rely on: the creator's close removes the name, an opener's
// does not, and a creator may choose to keep it.
TEST(SharedMemory, CreatorRemovesNameOnClose) {
  const std::u16string name = TestName(u"ZorvikMemberListFileMapping");
  bool existed = false;
  {
    std::optional<SharedMemory> creator = SharedMemory::Create(name, 776, existed);
    ASSERT_TRUE(creator);
    { std::optional<SharedMemory> opener = SharedMemory::Open(name, 0, false); }
    EXPECT_TRUE(NameExists(name));
    SharedMemory moved = std::move(*creator);  // the duty moves with the mapping
    creator.reset();
    EXPECT_TRUE(NameExists(name));
  }
  EXPECT_FALSE(NameExists(name));
  EXPECT_FALSE(SharedMemory::Open(name, 0, false)) << "a task command finds no request";

  {
    std::optional<SharedMemory> keeper = SharedMemory::Create(name, 776, existed);
    ASSERT_TRUE(keeper);
    keeper->SetUnlinkOnClose(false);
  }
  EXPECT_TRUE(NameExists(name));
  std::optional<SharedMemory> again = SharedMemory::Create(name, 776, existed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  again->Unlink();
  EXPECT_FALSE(NameExists(name));
}

TEST(SharedMemory, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  const std::u16string name = TestName(u"ZorvikTagNameListFileMapping");
  const std::string objectName = SharedMemory::ObjectName(name);
  const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 512), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  bool existed = false;
  EXPECT_FALSE(SharedMemory::Create(name, 512, existed));
  EXPECT_FALSE(SharedMemory::Open(name, 512, false));
  shm_unlink(objectName.c_str());
}

// Two start-ups racing for one name: the second Create comes between the first one's making
// of the object and its sizing (played here by hand). It waits for the size and maps the
// whole object; one whose creator never sizes it fails without saying "existed".
TEST(SharedMemoryConcurrency, ACreateBetweenAnotherCreatesTwoStepsWaitsForTheSize) {
  const std::u16string name = TestName(u"ZorvikSizingMapping");
  const std::string objectName = SharedMemory::ObjectName(name);
  {
    const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The rest of the first Create comes once the second waits for the size, on a clock moved by
    // hand: however late this thread runs, the wait's bound has not passed.
    ManualClock clock;
    ScopedClock scoped(clock);
    std::thread creator([fd, &clock] {
      clock.WaitForSleepers(1);
      EXPECT_EQ(ftruncate(fd, kTaskMappingSize), 0);
      clock.Advance(1);
    });
    bool existed = false;
    std::optional<SharedMemory> mapping = SharedMemory::Create(name, kTaskMappingSize, existed);
    creator.join();
    close(fd);
    ASSERT_TRUE(mapping);
    EXPECT_TRUE(existed);
    EXPECT_EQ(mapping->size(), kTaskMappingSize);
    shm_unlink(objectName.c_str());
  }
  {
    const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ManualClock clock;
    ScopedClock scoped(clock);
    test::CapturedLog log;
    std::atomic<bool> returned{false};
    std::thread time([&] {
      while (!returned.load()) {
        clock.Advance(10);
        std::this_thread::yield();
      }
    });
    bool existed = true;
    const std::optional<SharedMemory> mapping = SharedMemory::Create(name, kTaskMappingSize, existed);
    returned = true;
    time.join();
    close(fd);
    EXPECT_FALSE(mapping);
    EXPECT_FALSE(existed);
    EXPECT_GE(clock.TickCount(), 1000u) << "it waited for the size";
    EXPECT_TRUE(log.Has({u"has 0 bytes"}));
    shm_unlink(objectName.c_str());
  }
}

TEST(SharedMemory, NamesBecomeOneSafeComponentScopedToTheUserSession) {
  const std::string scope = SharedMemory::ObjectName(u"x").substr(2);  // ".u<uid>-<hash>"
  EXPECT_EQ(scope.rfind(".u" + std::to_string(geteuid()) + "-", 0), 0u) << scope;
  EXPECT_EQ(SharedMemory::ObjectName(u"ZorvikManageTaskFileMapping"),
            "/ZorvikManageTaskFileMapping" + scope);
  EXPECT_EQ(SharedMemory::ObjectName(u"Global\\a/b"), "/Global%5Ca%2Fb" + scope);
  EXPECT_EQ(SharedMemory::ObjectName(u".."), "/%2E." + scope);
  EXPECT_NE(SharedMemory::ObjectName(u"a b"), SharedMemory::ObjectName(u"a%20b"));

  // Another runtime folder is another session: its processes never meet this one's objects.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/other-session", 1);
  const std::string otherScope = SharedMemory::ObjectName(u"x").substr(2);
  if (saved) setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  EXPECT_NE(otherScope, scope);
  EXPECT_EQ(SharedMemory::ObjectName(u"x").substr(2), scope);

  bool existed = false;
  EXPECT_FALSE(SharedMemory::Create(u"", 16, existed));
  EXPECT_FALSE(SharedMemory::Create(std::u16string(300, u'x'), 16, existed));
}

}  // namespace
}  // namespace zorvik
