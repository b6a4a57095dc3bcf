/*
 * Checks the array functions by round trips: values are put, read back as copies or raw data, and
 * compared. The first test takes one-dimensional arrays of numbers, texts and variants, and ends
 * by comparing the live block count with its start, so that a lost copy shows as a failure. The
 * second uses a grid to check the order of indices and the refusal of bad indices, dimensions and
 * types.
 */
#include "platform/com/safe_array.h"

#include <gtest/gtest.h>

#include "platform/com/task_memory.h"

namespace zorvik {
namespace {

TEST(SafeArray, VectorsOfNumbersTextsAndVariants) {
  const std::size_t blocks = TaskMemoryLiveBlocks();
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 1, 3);
  ASSERT_NE(numbers, nullptr);
  for (std::int32_t i = 1; i <= 3; ++i) {
    const std::int32_t value = i * 10;
    // One dimension needs one index, so the address of `i` serves as the whole index list.
    ASSERT_EQ(SafeArrayPutElement(numbers, &i, &value), kSOk);
  }
  std::int32_t bound = 0;
  EXPECT_EQ(SafeArrayGetLBound(numbers, 1, &bound), kSOk);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(SafeArrayGetUBound(numbers, 1, &bound), kSOk);
  EXPECT_EQ(bound, 3);
  EXPECT_EQ(SafeArrayGetElemsize(numbers), 4u);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(numbers, &data), kSOk);
  // Raw data counts from 0 whatever the lower bound is, so slot 2 is the element with index 3.
  EXPECT_EQ(static_cast<std::int32_t*>(data)[2], 30);
  EXPECT_EQ(SafeArrayDestroy(numbers), kDispEArrayIsLocked);
  ASSERT_EQ(SafeArrayUnaccessData(numbers), kSOk);

  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR word = SysAllocString(u"pump");
  std::int32_t index = 1;
  ASSERT_EQ(SafeArrayPutElement(texts, &index, word), kSOk);
  SysFreeString(word);  // the array keeps its own copy
  BSTR read = nullptr;
  ASSERT_EQ(SafeArrayGetElement(texts, &index, &read), kSOk);
  EXPECT_EQ(BstrView(read), u"pump");
  SysFreeString(read);
  index = 0;
  // The call overwrites `read` without looking at it, so the stale pointer is not freed again. A
  // slot that was not written gives null.
  ASSERT_EQ(SafeArrayGetElement(texts, &index, &read), kSOk);
  EXPECT_EQ(read, nullptr);

  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"valve");
  index = 0;
  ASSERT_EQ(SafeArrayPutElement(variants, &index, &value), kSOk);
  ASSERT_EQ(SafeArrayPutElement(variants, &index, &value), kSOk);  // replaces, freeing the first copy
  VariantClear(&value);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(variants, &copy), kSOk);
  VARIANT element;
  // `element` needs no VariantInit, since CopyElement does that before it copies.
  ASSERT_EQ(SafeArrayGetElement(copy, &index, &element), kSOk);
  EXPECT_EQ(element.vt, VT_BSTR);
  EXPECT_EQ(BstrView(element.bstrVal), u"valve");
  VariantClear(&element);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(copy, &vt), kSOk);
  EXPECT_EQ(vt, VT_VARIANT);

  for (SAFEARRAY* array : {numbers, texts, variants, copy}) EXPECT_EQ(SafeArrayDestroy(array), kSOk);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

TEST(SafeArray, TwoDimensionsAndIndicesOutOfBounds) {
  const SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
  SAFEARRAY* grid = SafeArrayCreate(VT_R8, 2, bounds);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(SafeArrayGetDim(grid), 2u);
  for (std::int32_t row = 0; row < 2; ++row) {
    for (std::int32_t column = 1; column <= 3; ++column) {
      const std::int32_t indices[2] = {row, column};
      const double value = row * 10 + column;
      ASSERT_EQ(SafeArrayPutElement(grid, indices, &value), kSOk);
    }
  }
  // Row 1, column 3 is the last of six slots, at 1 * 3 + (3 - 1) = 5, and was given 1 * 10 + 3 =
  // 13.
  const std::int32_t last[2] = {1, 3};
  double value = 0;
  ASSERT_EQ(SafeArrayGetElement(grid, last, &value), kSOk);
  EXPECT_EQ(value, 13);
  std::int32_t bound = 0;
  EXPECT_EQ(SafeArrayGetUBound(grid, 2, &bound), kSOk);
  EXPECT_EQ(bound, 3);

  // Rows run from 0 to 1 and columns from 1 to 3, and each pair breaks one limit. If only the
  // final position were checked, {0, 4} would land on the slot of {1, 1}.
  const std::int32_t outside[][2] = {{2, 1}, {0, 0}, {-1, 1}, {0, 4}};
  for (const auto& indices : outside) {
    // A known value set before the call shows that a refused read leaves the output alone.
    value = -7;
    EXPECT_EQ(SafeArrayGetElement(grid, indices, &value), kDispEBadIndex);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(SafeArrayPutElement(grid, indices, &value), kDispEBadIndex);
  }
  EXPECT_EQ(SafeArrayGetLBound(grid, 3, &bound), kDispEBadIndex);
  EXPECT_EQ(SafeArrayGetLBound(grid, 0, &bound), kDispEBadIndex);
  EXPECT_EQ(SafeArrayCreate(0x0FFF, 1, bounds), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_R8, 0, bounds), nullptr);
  EXPECT_EQ(SafeArrayDestroy(grid), kSOk);
}

}  // namespace
}  // namespace zorvik
