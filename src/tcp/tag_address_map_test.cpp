/*
 * Checks which key parts decide equality and hashing, then takes one map through its whole life:
 * empty, filled past one block, emptied and filled again. The second test is a single sequence in
 * which each expected count and value depends on the steps before it.
 */
#include "tcp/tag_address_map.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TagAddressKey Key(std::uint16_t tag, std::int16_t index = 0, std::uint16_t member = 0, std::uint16_t field = 0,
                  std::uint16_t extra = 0) {
  return TagAddressKey{tag, index, member, field, extra};
}

TEST(TagAddressMap, KeysAreTheSameElementByTagIndexMemberNumberAndFieldCode) {
  struct Case {
    const char* name;
    TagAddressKey a;
    TagAddressKey b;
    bool same;
  };
  const Case cases[] = {
      {"equal", Key(5, -2, 3, 7), Key(5, -2, 3, 7), true},
      {"member flags ignored", Key(5, 0, 0x0003), Key(5, 0, 0xE003), true},
      {"field flags byte ignored", Key(5, 0, 0, 0x0007), Key(5, 0, 0, 0xFF07), true},
      {"fifth word ignored", Key(5, 0, 0, 0, 1), Key(5, 0, 0, 0, 2), true},
      {"other tag", Key(5), Key(6), false},
      {"index sign counts", Key(5, -2), Key(5, 2), false},
      {"other member", Key(5, 0, 1), Key(5, 0, 2), false},
      {"other field", Key(5, 0, 0, 1), Key(5, 0, 0, 2), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(SameTagAddress(test.a, test.b), test.same);
    if (test.same) {
      EXPECT_EQ(TagAddressHash(test.a), TagAddressHash(test.b));
    }
  }
  // Same hash, other element: both keep their own values.
  EXPECT_EQ(TagAddressHash(Key(5, -2)), TagAddressHash(Key(5, 2)));
  // The masks turn member 0x2002 into 2 and field 0x0104 into 4, and index -3 adds 3, so the sum
  // is 10.
  EXPECT_EQ(TagAddressHash(Key(1, -3, 0x2002, 0x0104)), 1u + 4u + 2u + 3u);
}

TEST(TagAddressMap, CountsElementsAndFreesItsTableWithTheLastOne) {
  CTagAddressMap map;
  EXPECT_FALSE(map.HasTable());
  EXPECT_FALSE(map.RemoveKey(Key(1)));
  // With the default block size of 10, 25 associations take three blocks, and with 17 buckets tags
  // such as 1 and 18 share a chain.
  for (std::uint16_t tag = 1; tag <= 25; ++tag) map[Key(tag)] = tag * 10;  // several blocks
  map[Key(5, -2)] = 1;
  map[Key(5, 2)] = 2;
  // Member 0xE000 masks to 0, so this raises the value stored for index -2 from 1 to 2 and the
  // count stays 27.
  ++map[Key(5, -2, 0xE000)];
  EXPECT_EQ(map.GetCount(), 27u);
  std::int32_t value = 0;
  EXPECT_TRUE(map.Lookup(Key(5, -2), value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(map.Lookup(Key(5, 2), value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(map.Lookup(Key(25), value));
  EXPECT_EQ(value, 250);
  std::uint32_t bucket = 0;
  std::uint32_t hash = 0;
  EXPECT_EQ(map.GetAssocAt(Key(99), bucket, hash), nullptr);
  EXPECT_EQ(hash, 99u);
  EXPECT_EQ(bucket, 99u % 17u);
  // The fifth word, 9, is ignored. Bucket 7 also holds tags 7 and 24 and the index -2 element,
  // which has the same hash and must survive.
  EXPECT_TRUE(map.RemoveKey(Key(5, 2, 0, 0, 9)));
  EXPECT_FALSE(map.Lookup(Key(5, 2), value));
  EXPECT_TRUE(map.Lookup(Key(5, -2), value));
  for (std::uint16_t tag = 1; tag <= 25; ++tag) EXPECT_TRUE(map.RemoveKey(Key(tag)));
  // One of the 27 elements, tag 5 with index -2, is still left, so the table has to remain until
  // the next removal.
  EXPECT_TRUE(map.HasTable());
  EXPECT_TRUE(map.RemoveKey(Key(5, -2)));
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_FALSE(map.HasTable());
  map[Key(3)] = 4;  // usable again
  EXPECT_EQ(map.GetCount(), 1u);
}

}  // namespace
}  // namespace zorvik
