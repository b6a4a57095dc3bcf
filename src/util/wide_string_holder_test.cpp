/*
 * Tests the text holder at the sizes where its storage changes: from inline to heap, from one heap
 * buffer to a larger one, and back to inline through FreeBuffer. GetCapacity shows where the text
 * is, 0 meaning inline, and comparing c_str() pointers shows whether a buffer was kept or shared.
 * Assignment and Reserve grow by different rules, so the expected capacities depend on which of
 * them made the buffer. Edits are also given the holder's own text, which growing could free.
 */
#include "util/wide_string_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zorvik {
namespace {

std::u16string Repeat(std::size_t count, char16_t c = u'x') { return std::u16string(count, c); }

TEST(WideStringHolder, SixtyFourKeepsShortTextInlineAndStaysOnHeapOnceThere) {
  // 63 characters and the terminator fill the 64 inline units exactly.
  CWideStringHolder<64> holder(Repeat(63));
  EXPECT_EQ(holder.GetCapacity(), 0);
  EXPECT_EQ(holder.view(), Repeat(63));

  // One character more needs 65 units, and the first heap buffer gets max(2 * 64, 65) = 128.
  holder = Repeat(64, u'y');
  EXPECT_EQ(holder.GetCapacity(), 128);
  EXPECT_EQ(holder.view(), Repeat(64, u'y'));
  const char16_t* heap = holder.c_str();

  holder = u"short text";
  EXPECT_EQ(holder.GetCapacity(), 128);
  // The same pointer shows that a short text stays in the heap buffer and does not return inline.
  EXPECT_EQ(holder.c_str(), heap);
  EXPECT_EQ(holder.view(), u"short text");
  EXPECT_EQ(holder.GetLength(), 10);
}

TEST(WideStringHolder, FreeBufferEmptiesAndStartsInlineAgain) {
  CWideStringHolder<64> holder(Repeat(200));
  ASSERT_EQ(holder.GetCapacity(), 201);
  holder.FreeBuffer();
  EXPECT_EQ(holder.GetCapacity(), 0);
  EXPECT_EQ(holder.view(), u"");
  // The next short text is inline, the next long one gets a buffer of its own size.
  holder = u"short";
  EXPECT_EQ(holder.GetCapacity(), 0);
  // Twice the inline size wins here, max(128, 101) = 128; nothing of the former 201 is remembered.
  holder = Repeat(100);
  EXPECT_EQ(holder.GetCapacity(), 128);

  CWideStringHolder<64> inlineOnly(u"abc");
  inlineOnly.FreeBuffer();
  EXPECT_EQ(inlineOnly.view(), u"");
}

TEST(WideStringHolder, OneCharacterHolderIsOnHeapForAnyText) {
  CWideStringHolder<1> holder;
  EXPECT_EQ(holder.GetLength(), 0);
  EXPECT_EQ(holder.GetCapacity(), 0);
  EXPECT_EQ(holder.GetBuffer()[0], u'\0');

  // The single inline unit holds only the terminator, so one character already needs the heap:
  // max(2, 2) = 2 units, and five characters get max(2, 6) = 6.
  CWideStringHolder<1> one(u"a");
  EXPECT_EQ(one.GetCapacity(), 2);
  CWideStringHolder<1> five(u"abcde");
  EXPECT_EQ(five.GetCapacity(), 6);
  EXPECT_EQ(five.view(), u"abcde");
  EXPECT_EQ(five.GetBuffer(), five.c_str());
}

TEST(WideStringHolder, AssignmentGrowsToTwiceTheCapacityOrTheNeed) {
  struct Case {
    std::size_t first;   // length that sets the starting capacity
    std::size_t second;  // length assigned next
    std::int32_t capacityBefore;
    std::int32_t capacityAfter;
  };
  const Case cases[] = {
      {100, 300, 128, 301},  // max(256, 301)
      {149, 200, 150, 300},  // max(300, 201)
      {100, 127, 128, 128},  // fits: no growth
      {100, 128, 128, 256},  // one short of fitting: doubles
  };
  for (const Case& c : cases) {
    CWideStringHolder<64> holder(Repeat(c.first));
    // The starting capacity comes from the inline size, max(128, first + 1), so 149 characters
    // give 150.
    ASSERT_EQ(holder.GetCapacity(), c.capacityBefore) << c.first;
    holder = Repeat(c.second, u'z');
    EXPECT_EQ(holder.GetCapacity(), c.capacityAfter) << c.second;
    EXPECT_EQ(holder.view(), Repeat(c.second, u'z'));
  }
}

TEST(WideStringHolder, CopiesNeverShareTheHeapBuffer) {
  const CWideStringHolder<64> original(Repeat(80));
  CWideStringHolder<64> copy(original);
  EXPECT_NE(copy.c_str(), original.c_str());
  EXPECT_EQ(copy.view(), original.view());

  CWideStringHolder<64> assigned(u"x");
  assigned = original;
  EXPECT_NE(assigned.c_str(), original.c_str());
  EXPECT_EQ(assigned.view(), original.view());
  // Writing through one holder must not show in the other; the changed first character also marks
  // the text for the self-assignment below.
  assigned.GetBuffer()[0] = u'Q';
  EXPECT_EQ(original.view(), Repeat(80));

  assigned = assigned;  // self-assignment keeps the text
  EXPECT_EQ(assigned.view().substr(0, 2), u"Qx");
  // The source points into the holder's own heap buffer. Its 79 characters fit the capacity of
  // 128, so they are shifted down in place, which drops the Q.
  assigned = assigned.view().substr(1);  // a part of its own text
  EXPECT_EQ(assigned.view(), Repeat(79));
}

TEST(WideStringHolder, NullTextIsEmpty) {
  CWideStringHolder<32> holder(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(holder.view(), u"");
  holder = u"abc";
  // Null is turned into an empty view before the assignment routine sees it, so the earlier text
  // is replaced and not kept.
  holder = static_cast<const char16_t*>(nullptr);
  EXPECT_EQ(holder.view(), u"");
}

TEST(WideStringHolder, ReserveGrowsOnlyWhenTheNeedReachesTheSize) {
  CWideStringHolder<64> holder(u"keep");
  EXPECT_TRUE(holder.Reserve(62));
  EXPECT_EQ(holder.GetCapacity(), 0);
  // The need is 63 + 1 = 64, no longer below the inline size. With no heap capacity to double, the
  // buffer gets exactly 64 units.
  EXPECT_TRUE(holder.Reserve(63));
  EXPECT_EQ(holder.GetCapacity(), 64);
  EXPECT_EQ(holder.view(), u"keep");
  EXPECT_TRUE(holder.Reserve(62));  // need 63 < 64: no change
  EXPECT_EQ(holder.GetCapacity(), 64);
  EXPECT_TRUE(holder.Reserve(63));  // need 64 == capacity: grows
  EXPECT_EQ(holder.GetCapacity(), 128);
  EXPECT_TRUE(holder.Reserve(10));  // below the inline size: never shrinks
  EXPECT_EQ(holder.GetCapacity(), 128);
  EXPECT_EQ(holder.view(), u"keep");
}

TEST(WideStringHolder, ReserveBeyondTheCapacityRangeFailsAndChangesNothing) {
  CWideStringHolder<64> holder(Repeat(70));
  const char16_t* before = holder.c_str();
  // The need is one above the largest 32-bit value, so AllocateWideText refuses it without asking
  // the heap, and Reserve returns before it touches the old buffer.
  EXPECT_FALSE(holder.Reserve(std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(holder.GetCapacity(), 128);
  EXPECT_EQ(holder.c_str(), before);
  EXPECT_EQ(holder.view(), Repeat(70));
}

// The extra unit asked for moves the text to the heap one character early: 62 characters and a
// terminator would still fit in 64 units.
TEST(WideStringHolder, AppendCharReservesTwoMore) {
  CWideStringHolder<64> holder(Repeat(60));
  holder.AppendChar(u'a');  // Reserve(62): need 63 stays inline
  EXPECT_EQ(holder.GetCapacity(), 0);
  holder.AppendChar(u'b');  // Reserve(63): need 64 goes to the heap
  EXPECT_EQ(holder.GetCapacity(), 64);
  EXPECT_EQ(holder.view(), Repeat(60) + u"ab");
  CWideStringHolder<64> empty;
  EXPECT_EQ(empty.AppendChar(u'z').view(), u"z");
}

TEST(WideStringHolder, AppendAndOperators) {
  CWideStringHolder<32> holder(u"abc");
  holder.Append(u"def").Append(u"");
  EXPECT_EQ(holder.view(), u"abcdef");
  // Append reserves 6 + 30 + 1 = 37, and Reserve adds one more for its terminator, giving 38.
  holder.Append(Repeat(30));
  EXPECT_EQ(holder.view(), u"abcdef" + Repeat(30));
  EXPECT_EQ(holder.GetCapacity(), 38);  // the first heap buffer of Reserve (37) is the need
  holder.Append(holder.view());         // its own text, in the buffer that growing frees
  EXPECT_EQ(holder.view(), u"abcdef" + Repeat(30) + u"abcdef" + Repeat(30));
  // The need is 36 + 36 + 1 + 1 = 74, but twice the old capacity is larger, 2 * 38 = 76.
  EXPECT_EQ(holder.GetCapacity(), 76);

  const CWideStringHolder<32> a(u"line"), b(u" two");
  EXPECT_EQ((a + b).view(), u"line two");
  EXPECT_EQ(AppendLineFeed(a).view(), u"line\n");
  EXPECT_EQ(AppendLineFeed(CWideStringHolder<32>()).view(), u"\n");
  // Both operators work on a copy of their left operand, so a keeps its text.
  EXPECT_EQ(a.view(), u"line");
}

TEST(WideStringHolder, DeleteAtTheEdges) {
  struct Case {
    const char16_t* text;
    int position;
    int count;
    int result;
    const char16_t* after;
  };
  // The position is raised to 0 before the count is used, so -3 with count 2 removes two whole
  // characters, "ab". A position of 9 turns the count into 6 - 9 = -3, which ends the call with
  // the text unchanged.
  const Case cases[] = {
      {u"abcdef", 1, 2, 4, u"adef"},     // middle
      {u"abcdef", 4, 100, 4, u"abcd"},   // count past the end: up to the end
      {u"abcdef", 6, 1, 6, u"abcdef"},   // at the end
      {u"abcdef", 9, 1, 6, u"abcdef"},   // past the end
      {u"abcdef", 2, 0, 6, u"abcdef"},   // count 0
      {u"abcdef", -3, 2, 4, u"cdef"},    // negative position counts as 0
      {u"abcdef", 2, -1, 6, u"abcdef"},  // negative count counts as 0
      {u"", 0, 1, 0, u""},               // empty text
      {u"abcdef", 0, 6, 0, u""},         // everything
  };
  for (const Case& c : cases) {
    CWideStringHolder<1> holder(c.text);
    EXPECT_EQ(holder.Delete(c.position, c.count), c.result) << c.position << "," << c.count;
    EXPECT_EQ(holder.view(), c.after) << c.position << "," << c.count;
  }
}

TEST(WideStringHolder, InsertAtTheEdges) {
  struct Case {
    const char16_t* text;
    int position;
    const char16_t* insert;
    int result;
    const char16_t* after;
  };
  const Case cases[] = {
      {u"host:80", 4, u"/", 8, u"host/:80"},
      {u"abc", 0, u"/", 4, u"/abc"},
      {u"abc", 3, u"/", 4, u"abc/"},   // at the end
      {u"abc", 50, u"/", 4, u"abc/"},  // past the end appends
      {u"abc", -1, u"/", 3, u"abc"},   // negative changes nothing
      {u"", 0, u"/", 1, u"/"},          // empty text
      {u"abc", 1, u"", 3, u"abc"},
  };
  for (const Case& c : cases) {
    // With one inline unit, a non-empty text gets a buffer without spare room, so each accepted
    // insert also goes through a reallocation before the tail moves.
    CWideStringHolder<1> holder(c.text);
    EXPECT_EQ(holder.Insert(c.position, c.insert), c.result) << c.position;
    EXPECT_EQ(holder.view(), c.after) << c.position;
    // GetLength searches for the terminator, so this also checks that it moved along with the
    // tail.
    EXPECT_EQ(holder.GetLength(), static_cast<int>(std::u16string_view(c.after).size()));
  }

  CWideStringHolder<1> holder(u"ab");
  // Growing frees the buffer that the argument points into, so Insert first takes its own copy of
  // the text; "ab" placed after the "a" gives "aabb".
  EXPECT_EQ(holder.Insert(1, holder.view()), 4);  // its own text
  EXPECT_EQ(holder.view(), u"aabb");
  CWideStringHolder<64> longTail(Repeat(100));  // a tail longer than 64 characters
  // The need of 103 fits the capacity of 128, so 100 characters and the terminator shift by one
  // unit within the same buffer, source and target overlapping.
  EXPECT_EQ(longTail.Insert(0, u"/"), 101);
  EXPECT_EQ(longTail.view(), u"/" + Repeat(100));
}

}  // namespace
}  // namespace zorvik
