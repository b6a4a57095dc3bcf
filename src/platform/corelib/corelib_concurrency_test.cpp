// Tag writes, tag-change posts and queue intake from many threads at once. These tests also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tag_reads.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"

namespace zorvik {
namespace {

constexpr int kTags = 16;
constexpr int kWritesPerTag = 500;

TEST(CoreLibraryConcurrency, EveryChangeOfSharedTagsIsPostedOnceToEveryListener) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Values Real[15]\nCounts Integer[15]\n"));
  std::vector<TagAddressKey> keys;
  for (const char16_t* name : {u"Values", u"Counts"}) {
    for (int i = 0; i < kTags / 2; ++i) {
      TagAddressKey key;
      ASSERT_EQ(DBGetVar(key, name), 1);
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
    }
  }
  const int writers[2] = {CVTaskInit(u"W1", 0, 0), CVTaskInit(u"W2", 0, 0)};
  int listeners[3];
  for (int l = 0; l < 3; ++l) {
    listeners[l] = CVTaskInit(u"LISTENER", 0, 0);
    for (int t = 0; t < kTags; ++t) {
      TaskMessage record;
      CVMakeMessage(record, listeners[l], 1024 + l, static_cast<std::uint16_t>(t), t, 999, 0);
      ASSERT_EQ(CVPrepareEvent(1, keys[t], record, 0), 1);
    }
  }
  // A fourth task keeps arming and disarming while the writers run.
  const int churn = CVTaskInit(u"CHURN", 0, 0);
  std::atomic<bool> writing{true};

  // Each writer writes values no one else writes, so every write is a change.
  auto write = [&](int w) {
    for (int i = 1; i <= kWritesPerTag; ++i)
      for (int t = 0; t < kTags; ++t)
        ASSERT_EQ(CVWriteDouble(keys[t], w * 1'000'000 + i, writers[w]), 1);
  };
  // Counts per (listener, tag, source).
  std::atomic<int> unexpected{0};
  auto listen = [&](int l, std::map<std::tuple<int, int, int>, int>& counts) {
    const int expected = 2 * kWritesPerTag * kTags;
    TaskMessage message;
    for (int taken = 0; taken < expected;) {
      if (!CVGetMessage(message, listeners[l])) {
        std::this_thread::yield();
        continue;
      }
      ++taken;
      if (message.messageId != 1024u + l || message.detail != kFieldValue ||
          message.lParam != message.wParam)
        ++unexpected;
      ++counts[{l, static_cast<int>(message.lParam), message.sourceTask}];
    }
  };
  std::map<std::tuple<int, int, int>, int> counts[3];
  std::vector<std::thread> threads;
  for (int l = 0; l < 3; ++l) threads.emplace_back(listen, l, std::ref(counts[l]));
  std::thread churner([&] {
    TaskMessage record;
    CVMakeMessage(record, churn, 1100, 0, 0, 999, 0);
    while (writing.load()) {
      CVPrepareEvent(1, keys[0], record, 0);
      CVPrepareEvent(0, keys[0], record, 0);
    }
  });
  std::thread first(write, 0), second(write, 1);
  first.join();
  second.join();
  writing = false;
  churner.join();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(unexpected.load(), 0);
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(CVGetNumMessages(listeners[l]), 0);
    for (int t = 0; t < kTags; ++t)
      for (int w : writers) EXPECT_EQ((counts[l][{l, t, w}]), kWritesPerTag) << l << " " << t << " " << w;
  }
  TaskMessage message;
  while (CVGetMessage(message, churn)) EXPECT_EQ(message.messageId, 1100u);
}

TEST(CoreLibraryConcurrency, PostersToOneQueueKeepTheirOrderAndLoseNothing) {
  CoreLibrary library;
  const int task = CVTaskInit(u"SINK", 0, 0);
  constexpr int kPosters = 4, kPosts = 5000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      TaskMessage message;
      for (int i = 0; i < kPosts; ++i) {
        CVMakeMessage(message, task, 1024, static_cast<std::uint16_t>(p), i, 999, 0);
        ASSERT_EQ(CVGenerateMessage(message, task), 1);
      }
    });
  }
  int next[kPosters] = {};
  TaskMessage message;
  for (int taken = 0; taken < kPosters * kPosts;) {
    if (!CVGetMessage(message, task)) {
      std::this_thread::yield();
      continue;
    }
    ++taken;
    ASSERT_EQ(message.lParam, next[message.wParam]++);
  }
  for (std::thread& poster : posters) poster.join();
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(next[p], kPosts);
}

TEST(CoreLibraryConcurrency, ReadersNeverSeeValueQualityAndStampOfTwoWritesMixed) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Level Real\nLabel String\n"));
  TagAddressKey level, label;
  ASSERT_EQ(DBGetVar(level, u"Level"), 1);
  ASSERT_EQ(DBGetVar(label, u"Label"), 1);
  // Write n carries quality n % 256 and time stamp n in every part, so a reader can tell.
  ASSERT_EQ(CVWriteDoubleEx(level, 0, 0, FileTime{0}, -1), 1);
  ASSERT_EQ(CVWriteStringEx(label, u"", 0, FileTime{0}, -1), 1);
  constexpr int kWrites = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&, writer] {
      for (int n = writer + 1; n <= kWrites; n += 2) {
        const auto quality = static_cast<std::uint16_t>(n % 256);
        CVWriteDoubleEx(level, n, quality, FileTime{static_cast<std::uint64_t>(n)}, writer);
        CVWriteStringEx(label, std::u16string(static_cast<std::size_t>(n % 50 + 1), u'a' + n % 26), quality,
                        FileTime{static_cast<std::uint64_t>(n)}, writer);
      }
    });
  }
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (!done.load()) {
        double value = 0;
        std::uint16_t quality = 0;
        FileTime time;
        CVReadDoubleExt(level, value, quality, time);
        const auto n = static_cast<std::uint64_t>(value);
        if (time.ticks != n || quality != n % 256) ++mixed;
        char16_t text[64];
        CVReadStringExt(label, text, 64, quality, time);
        const std::u16string_view read(text);
        if (time.ticks != 0 && (quality != time.ticks % 256 || read.size() != time.ticks % 50 + 1)) ++mixed;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  done.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(mixed.load(), 0);
}

// A number is read without the element's lock: each read must still be one whole value a
// writer wrote (both halves of its bits from the same write), and no element goes back to an
// older value, whichever way it is read.
TEST(CoreLibraryConcurrency, NumberReadsSeeWholeWrittenValuesAndNeverAnOlderOne) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Reals Real[7]\nCounts Integer[7]\nFlags Boolean[7]\n"));
  struct Kind {
    const char16_t* name;
    // The value of write n; 0 before the first write.
    double (*value)(int n);
  };
  const std::vector<Kind> kinds = {
      // Low and high words of the bits change with every write.
      {u"Reals", [](int n) { return n * (1.0 + 0x1p-40); }},
      {u"Counts", [](int n) { return static_cast<double>(n) * 65537; }},
      {u"Flags", [](int n) { return static_cast<double>(n % 2); }},
  };
  constexpr int kElements = 8;
  constexpr int kWrites = 3000;
  std::vector<TagAddressKey> keys;
  for (const Kind& kind : kinds) {
    for (int i = 0; i < kElements; ++i) {
      TagAddressKey key;
      ASSERT_EQ(DBGetVar(key, kind.name), 1);
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
    }
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // One writer per kind, every element in turn.
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int n = 1; n <= kWrites; ++n)
        for (int i = 0; i < kElements; ++i)
          CVWriteDouble(keys[k * kElements + static_cast<std::size_t>(i)], kinds[k].value(n), static_cast<int>(k));
    });
  }
  // Readers of the whole list at once and of one element at a time.
  for (const bool many : {true, false}) {
    threads.emplace_back([&, many] {
      std::vector<int> last(keys.size(), 0);
      std::vector<double> values(keys.size());
      while (!done.load()) {
        if (many) {
          CVReadDoubles(keys, values);
        } else {
          for (std::size_t i = 0; i < keys.size(); ++i) CVReadDouble(keys[i], values[i]);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const Kind& kind = kinds[i / kElements];
          if (kind.name == std::u16string_view(u"Flags")) {
            if (values[i] != 0 && values[i] != 1) ++wrong;
            continue;
          }
          int n = last[i];
          while (n <= kWrites && kind.value(n) != values[i]) ++n;
          if (n > kWrites) ++wrong;  // no write gave it, or an older write than one seen before
          else last[i] = n;
        }
      }
    });
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) threads[k].join();
  done.store(true);
  for (std::size_t t = kinds.size(); t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(wrong.load(), 0);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    double value = -1;
    CVReadDouble(keys[k * kElements], value);
    EXPECT_EQ(value, kinds[k].value(kWrites)) << k;
  }
}

TEST(CoreLibraryConcurrency, PlainReadsAndWritesWaitForTheBatchOfAnotherThread) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"A Integer\nB Integer\n"));
  TagAddressKey a, b;
  ASSERT_EQ(DBGetVar(a, u"A"), 1);
  ASSERT_EQ(DBGetVar(b, u"B"), 1);

  // While this thread holds a batch, another thread's plain write and read wait for it; the
  // Unblock read does not.
  CVDatabaseLock();
  ASSERT_EQ(CVWriteInt(a, 5, 1), 1);
  std::atomic<int> stage{0};
  std::atomic<int> seenA{-1};
  std::thread other([&] {
    stage.store(1);
    CVWriteInt(b, 7, 2);
    stage.store(2);
    seenA.store(CVReadInt(a));
  });
  while (stage.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1) << "the plain write went through another thread's batch";
  EXPECT_EQ(CVReadIntUnblock(b), 0);
  ASSERT_EQ(CVWriteInt(a, 6, 1), 1);
  CVDatabaseUnlock();
  other.join();
  EXPECT_EQ(CVReadInt(b), 7);
  EXPECT_EQ(seenA.load(), 6) << "the read saw the whole batch";

  // Batches exclude each other: a reader in its own batch never sees half of one.
  ASSERT_EQ(CVWriteInt(b, 6, 1), 1);
  constexpr int kBatches = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> halfBatches{0};
  std::thread batcher([&] {
    for (int n = 1; n <= kBatches; ++n) {
      CVDatabaseLock();
      CVWriteInt(a, n, 1);
      std::this_thread::yield();
      CVWriteInt(b, n, 1);
      CVDatabaseUnlock();
    }
    done.store(true);
  });
  std::thread reader([&] {
    while (!done.load()) {
      CVDatabaseLock();
      if (CVReadInt(a) != CVReadInt(b)) ++halfBatches;
      CVDatabaseUnlock();
    }
  });
  batcher.join();
  reader.join();
  EXPECT_EQ(halfBatches.load(), 0);

  // An unlock by a thread that holds nothing frees nobody's batch.
  CVDatabaseLock();
  std::thread stranger([] { CVDatabaseUnlock(); });
  stranger.join();
  EXPECT_TRUE(library.UnlockBatch());
  EXPECT_FALSE(library.UnlockBatch());
}

TEST(CoreLibraryConcurrency, TasksEndWhileOthersWriteTheirArmedTags) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Level Real\n"));
  TagAddressKey level;
  ASSERT_EQ(DBGetVar(level, u"Level"), 1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; !done.load(); ++n) CVWriteDouble(level, n, -1);
  });
  for (int round = 0; round < 200; ++round) {
    const int task = CVTaskInit(u"SHORT", 0, 1);
    ASSERT_GE(task, 0);
    TaskMessage record;
    CVMakeMessage(record, task, 1024, 0, 0, 999, 0);
    ASSERT_EQ(CVPrepareEvent(1, level, record, 0), 1);
    ASSERT_EQ(CVTaskEnd(task), 1);
  }
  done.store(true);
  writer.join();
}

}  // namespace
}  // namespace zorvik
