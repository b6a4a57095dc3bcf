// Tag writes, tag-change posts and queue intake from many threads at once. These tests also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"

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

}  // namespace
}  // namespace zorvik
