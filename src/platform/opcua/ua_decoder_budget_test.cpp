// What decoding a message costs in memory: the most the heap holds while it decodes, measured
// by counting this binary's allocations, stays within the decoder's budget, whatever the size
// of the message; and a decode ends soon after it is cancelled.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/opcua/ua_services.h"
#include "platform/opcua/ua_test_support.h"

namespace {

// Counted only on the thread that measures, between Start and Stop.
thread_local bool t_counting = false;
thread_local std::int64_t t_inUse = 0;
thread_local std::int64_t t_peak = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (t_counting) {
    t_inUse += static_cast<std::int64_t>(malloc_usable_size(block));
    if (t_inUse > t_peak) t_peak = t_inUse;
  }
  return block;
}

void Release(void* block) {
  if (block == nullptr) return;
  if (t_counting) t_inUse -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace zorvik::opcua {
namespace {

// The peak, above what was held at the start, of the heap while `step` runs.
template <typename Step>
std::int64_t PeakHeapOf(Step&& step) {
  t_inUse = 0;
  t_peak = 0;
  t_counting = true;
  step();
  t_counting = false;
  return t_peak;
}

TEST(UaDecoderBudget, NestedArraysAreRefusedWithinTheBudgetWhateverTheirSize) {
  struct Row {
    std::uint32_t levels;
    std::uint32_t innermost;
  };
  // One level claiming every byte, many levels claiming every byte, and messages of 1 and
  // 16 MiB (the largest a connection takes).
  const Row table[] = {{1, 200000}, {40, 200000}, {60, 1 << 20}, {60, (16 << 20) - 1024}};
  for (const Row& row : table) {
    const std::vector<std::uint8_t> bytes = testing::NestedVariantArrays(row.levels, row.innermost);
    StatusCode status = kGood;
    const std::int64_t peak = PeakHeapOf([&] {
      Variant value;
      status = UaDecode(bytes, value);
    });
    EXPECT_EQ(status, kBadEncodingLimitsExceeded) << row.levels << " levels";
    // The budget, and the growth of the array that exceeded it.
    const auto bound = static_cast<std::int64_t>(2 * UaLimits{}.maxDecodedSize);
    EXPECT_LT(peak, bound) << row.levels << " levels of " << row.innermost;
  }
}

TEST(UaDecoderBudget, AReadResponseOfNestedArraysIsRefusedAsAWhole) {
  const std::vector<std::uint8_t> body = testing::NestedArraysReadResponse(30, 1 << 20);
  ReadResponse decoded;
  StatusCode status = kGood;
  const std::int64_t peak = PeakHeapOf([&] { status = DecodeServiceMessage(body, decoded); });
  EXPECT_EQ(status, kBadEncodingLimitsExceeded);
  EXPECT_LT(peak, 64 << 20);
}

// The cancel flag is read at every allocation and nesting: a decode under it ends with
// BadConnectionClosed, and decodes as usual once the flag is clear.
TEST(UaDecoderBudget, ACancelledDecodeEnds) {
  const std::vector<std::uint8_t> bytes = testing::NestedVariantArrays(60, 1 << 20);
  std::atomic<bool> cancel{true};
  UaLimits limits;
  limits.cancel = &cancel;
  Variant value;
  EXPECT_EQ(UaDecode(bytes, value, limits), kBadConnectionClosed);
  cancel = false;
  StatusCode status = kGood;
  const std::vector<std::uint8_t> level = UaEncode(Variant::Scalar(BuiltinType::Double, 2.5), status);
  ASSERT_EQ(status, kGood);
  EXPECT_EQ(UaDecode(level, value, limits), kGood);
}

// Arrays of an ordinary size, flat or nested, still decode.
TEST(UaDecoderBudget, OrdinaryArraysStillDecode) {
  Variant doubles;
  doubles.type = BuiltinType::Double;
  doubles.isArray = true;
  for (int i = 0; i < 100000; ++i) doubles.elements.emplace_back(double{i * 0.5});
  Variant nested;
  nested.type = BuiltinType::Variant;
  nested.isArray = true;
  for (int i = 0; i < 2000; ++i) {
    Variant inner;
    inner.type = BuiltinType::Int32;
    inner.isArray = true;
    for (int j = 0; j < 10; ++j) inner.elements.emplace_back(std::int32_t{i * j});
    nested.elements.emplace_back(Boxed<Variant>(std::move(inner)));
  }
  for (const Variant* value : {&doubles, &nested}) {
    StatusCode status = kGood;
    const std::vector<std::uint8_t> bytes = UaEncode(*value, status);
    ASSERT_EQ(status, kGood);
    Variant back;
    EXPECT_EQ(UaDecode(bytes, back), kGood);
    EXPECT_TRUE(back == *value);
  }
}

}  // namespace
}  // namespace zorvik::opcua
