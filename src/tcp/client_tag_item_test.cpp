#include "tcp/client_tag_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorvik {
namespace {

CClientSocket* Owner(std::uintptr_t n) { return reinterpret_cast<CClientSocket*>(n * 4096); }

// Changes of entries that compare equal merge: one client, one key, names equal ignoring case.
TEST(CompareTagSubscriptionKeys, SameOwnerKeyMarkerAndNameIgnoringCase) {
  struct Case {
    const char* what;
    std::uintptr_t owner;
    std::int32_t tag;
    const char16_t* name;  // null: no name of its own
    bool marker;
    bool equal;
  };
  const Case cases[] = {
      {"the same", 1, 7, u"Level", false, true},
      {"a name in another case", 1, 7, u"LEVEL", false, true},
      {"another owner", 2, 7, u"Level", false, false},
      {"another tag", 1, 8, u"Level", false, false},
      {"another name", 1, 7, u"Levels", false, false},
      {"no name against a name", 1, 7, nullptr, false, false},
      {"the marker bit", 1, 7, u"Level", true, false},
  };
  CClientTagItem base{};
  base.owner = Owner(1);
  base.key.tag = 7;
  base.name = std::make_shared<const std::u16string>(u"Level");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CClientTagItem other{};
    other.owner = Owner(c.owner);
    other.key.tag = c.tag;
    if (c.name != nullptr) other.name = std::make_shared<const std::u16string>(c.name);
    if (c.marker) other.flags |= CClientTagItem::kFullRefresh;
    EXPECT_EQ(CompareTagSubscriptionKeys(base, other), c.equal);
    EXPECT_EQ(CompareTagSubscriptionKeys(other, base), c.equal);
  }
  CClientTagItem a{};
  CClientTagItem b{};
  EXPECT_TRUE(CompareTagSubscriptionKeys(a, b));  // two missing names
}

// A stamp carries the latest change of the element and of each field apart, with its forced
// flag; the latest sequence covers both, and only changes of the element count.
TEST(TagWatch, StampsTheElementAndEachFieldApart) {
  TagWatch watch;
  watch.Stamp(0, 1, false);
  watch.Stamp(24, 2, true);
  watch.Stamp(0, 3, true);
  watch.Stamp(200, 4, false);
  EXPECT_EQ(watch.latestSeq.load(), 4u);
  EXPECT_EQ(SeqOfStamp(watch.elementStamp.load()), 3u);
  EXPECT_TRUE(ForcedStamp(watch.elementStamp.load()));
  EXPECT_EQ(watch.elementChanges.load(), 2u);
  const TagWatch::FieldStamps* fields = watch.fieldStamps.load();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(SeqOfStamp((*fields)[24].load()), 2u);
  EXPECT_TRUE(ForcedStamp((*fields)[24].load()));
  EXPECT_EQ(SeqOfStamp((*fields)[200].load()), 4u);
  EXPECT_FALSE(ForcedStamp((*fields)[200].load()));
  EXPECT_EQ(watch.fieldsChanged[0].load(), std::uint64_t{1} << 24);
  EXPECT_EQ(watch.fieldsChanged[3].load(), std::uint64_t{1} << (200 - 192));
  EXPECT_EQ(watch.fieldsChanged[1].load() | watch.fieldsChanged[2].load(), 0u);
}

}  // namespace
}  // namespace zorvik
