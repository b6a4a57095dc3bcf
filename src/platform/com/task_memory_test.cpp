/*
 * Exercises the task allocator and the BSTR functions, using the live counters to show that what
 * was taken is given back. The first test follows one block through growth, refusal and release,
 * and then offers a foreign block. The second checks how lengths, embedded zeros and null texts
 * are treated.
 */
#include "platform/com/task_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/bstr.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

TEST(TaskMemory, BlocksAndBytesAreCountedAndReallocKeepsTheContent) {
  // Differences from the start are compared, since other blocks of the process may already be
  // alive.
  const std::size_t blocks = TaskMemoryLiveBlocks();
  const std::size_t bytes = TaskMemoryLiveBytes();
  auto* block = static_cast<char*>(CoTaskMemAlloc(10));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 10);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks + 1);
  EXPECT_EQ(TaskMemoryLiveBytes(), bytes + 10);

  block = static_cast<char*>(CoTaskMemRealloc(block, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  // The old 10 bytes are taken off again, so the total is 1000 above the start and not 1010.
  EXPECT_EQ(TaskMemoryLiveBytes(), bytes + 1000);

  IMalloc* allocator = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &allocator), kSOk);
  EXPECT_EQ(allocator->GetSize(block), 1000u);
  EXPECT_EQ(allocator->DidAlloc(block), 1);
  EXPECT_EQ(allocator->DidAlloc(nullptr), -1);
  allocator->Release();
  EXPECT_EQ(CoGetMalloc(0, &allocator), kEInvalidArg);
  EXPECT_EQ(CoGetMalloc(1, nullptr), kEPointer);

  // Beyond the largest block: refused, the block kept as it was.
  EXPECT_EQ(CoTaskMemAlloc(kMaxTaskBlock + 1), nullptr);
  // The result is compared and not stored, since a refusal gives null and `block` must stay
  // reachable.
  EXPECT_EQ(CoTaskMemRealloc(block, kMaxTaskBlock + 1), nullptr);
  EXPECT_EQ(TaskMemoryLiveBytes(), bytes + 1000);

  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // frees
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
  EXPECT_EQ(TaskMemoryLiveBytes(), bytes);
  CoTaskMemFree(nullptr);

  // A block of the heap is refused with a line, not freed.
  test::CapturedLog log;
  auto* foreign = new std::uint64_t[4]{};
  // The two zero values in front stand where the header would be, so the mark check reads memory
  // of this array and finds no live mark.
  CoTaskMemFree(foreign + 2);
  EXPECT_TRUE(log.Contains(u"was not allocated as task memory"));
  delete[] foreign;
}

TEST(Bstr, LengthsZerosNullAndEmpty) {
  const std::size_t blocks = TaskMemoryLiveBlocks();
  const char16_t withZero[] = {u'a', u'\0', u'b'};
  // With the length given, the zero in the middle is content.
  BSTR text = SysAllocStringLen(withZero, 3);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysStringByteLen(text), 6u);
  EXPECT_EQ(BstrView(text), std::u16string_view(withZero, 3));
  EXPECT_EQ(text[3], u'\0');
  std::uint32_t prefix = 0;
  // The byte length lies in the 4 bytes before the first character and leaves out the closing
  // zero: 3 * 2 = 6.
  std::memcpy(&prefix, reinterpret_cast<const char*>(text) - 4, 4);
  EXPECT_EQ(prefix, 6u);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(SysAllocString(static_cast<const char16_t*>(nullptr)), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  BSTR zeros = SysAllocStringLen(nullptr, 2);
  // The view needs its explicit length, as it would otherwise end at the first zero.
  EXPECT_EQ(BstrView(zeros), std::u16string_view(u"\0\0", 2));
  SysFreeString(text);
  SysFreeString(empty);
  SysFreeString(zeros);
  SysFreeString(nullptr);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

}  // namespace
}  // namespace zorvik
