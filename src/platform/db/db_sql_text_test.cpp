/*
 * Pins down how SQL texts are built: placeholder binding, name checks and framing, ORDER BY lists
 * and time texts. The tests are mostly tables of inputs with the exact output expected, and
 * SCOPED_TRACE names the row that failed. The functions are called directly and no database is
 * opened, so a failure here points at the text rules and not at an engine.
 */
#include "platform/db/db_sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(DbSqlTextTest, NamedParametersBecomeNumberedOnesOutsideQuotesAndComments) {
  struct Case {
    SqlDialect dialect;
    std::u16string sql;
    std::u16string text;
    std::vector<std::size_t> order;
  };
  // The expected order lists index into these names: 0 is @a, 1 is @Par0, 2 is b. In the UPDATE
  // case @par0 is met first and so becomes $1, @A becomes $2, and @PAR0 reuses $1, which gives the
  // order {1, 0}.
  const std::vector<std::u16string_view> names{u"@a", u"@Par0", u"b"};
  const Case cases[] = {
      {SqlDialect::Sqlite, u"SELECT @a, @b", u"SELECT ?1, ?2", {0, 2}},
      {SqlDialect::Postgres, u"SELECT @a, @b", u"SELECT $1, $2", {0, 2}},
      {SqlDialect::Postgres, u"UPDATE t SET x=@par0 WHERE y=@A OR z=@PAR0", u"UPDATE t SET x=$1 WHERE y=$2 OR z=$1",
       {1, 0}},
      {SqlDialect::Sqlite, u"SELECT '@a', \"@a\", [@a], `@a` -- @a\n, @a /* @a */", u"SELECT '@a', \"@a\", [@a], `@a` -- @a\n, ?1 /* @a */", {0}},
      {SqlDialect::Sqlite, u"SELECT 'it''s @a', @a", u"SELECT 'it''s @a', ?1", {0}},
      {SqlDialect::Postgres, u"SELECT E'\\' @a', $$ @a $$, $x$ @a $x$, arr[@a]", u"SELECT E'\\' @a', $$ @a $$, $x$ @a $x$, arr[$1]", {0}},
      {SqlDialect::Postgres, u"SELECT @c, @ab, '@a", u"SELECT @c, @ab, '@a", {}},
      {SqlDialect::Sqlite, u"SELECT @", u"SELECT @", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sql));
    BoundSql bound;
    std::u16string error;
    ASSERT_TRUE(BindNamedParameters(c.sql, names, c.dialect, bound, error));
    EXPECT_EQ(bound.text, c.text);
    EXPECT_EQ(bound.order, c.order);
  }
}

TEST(DbSqlTextTest, ANameGivenTwiceIsRefused) {
  // "@x" and "X" count as the same name, since neither the leading "@" nor the case distinguishes
  // them.
  const std::vector<std::u16string_view> names{u"@x", u"X"};
  BoundSql bound;
  std::u16string error;
  EXPECT_FALSE(BindNamedParameters(u"SELECT @x", names, SqlDialect::Sqlite, bound, error));
  EXPECT_NE(error.find(u"given twice"), std::u16string::npos);
}

TEST(DbSqlTextTest, NamesAreCheckedAndFramed) {
  struct Case {
    std::u16string name;
    bool good;
  };
  // The two long names sit on either side of kMaxDbNameLength: 128 characters pass and 129 do not.
  const Case cases[] = {
      {u"Orders", true},
      {u"Order Lines", true},
      {std::u16string(128, u'n'), true},
      {std::u16string(129, u'n'), false},
      {u"", false},
      {u"a\"b", false},
      {u"a[b", false},
      {u"a]b", false},
      {u"a;b", false},
      {u"a\tb", false},
      {u"a`b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(CheckDbName(c.name).empty(), c.good);
  }
  EXPECT_EQ(FrameDbName(u"Order Lines"), u"\"Order Lines\"");
  EXPECT_EQ(FrameDbTableName(u"plant.orders"), u"\"plant\".\"orders\"");
  EXPECT_TRUE(CheckDbTableName(u"plant.orders").empty());
  // A dot at either end or two in a row leaves an empty part, which is refused like an empty name.
  for (std::u16string_view bad : {u".orders", u"plant.", u"a..b", u"x;drop"}) EXPECT_FALSE(CheckDbTableName(bad).empty());
}

TEST(DbSqlTextTest, OrderListsAreFramedNameByName) {
  std::u16string framed, error;
  ASSERT_TRUE(FrameDbOrderList(u" Qty desc, Id ,Name ASC", framed, error));
  EXPECT_EQ(framed, u"\"Qty\" DESC, \"Id\", \"Name\" ASC");
  // A blank list is valid and must also clear what the call before left in framed.
  ASSERT_TRUE(FrameDbOrderList(u"  ", framed, error));
  EXPECT_EQ(framed, u"");
  // A trailing comma leaves an empty entry, and a name that brings its own quotes is refused
  // rather than framed again.
  for (std::u16string_view bad : {u"Id; DROP TABLE t", u"Id,", u"\"Id\"", u"Id\n-- x"}) {
    SCOPED_TRACE(Utf16ToUtf8(bad));
    EXPECT_FALSE(FrameDbOrderList(bad, framed, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(DbSqlTextTest, TimesAsText) {
  SystemTime fields{2024, 2, 0, 29, 13, 4, 5, 0};
  FileTime time;
  ASSERT_TRUE(SystemTimeToFileTime(fields, time));
  // One tick is 100 ns, so 1234567 ticks are the fraction .1234567.
  const FileTime precise{time.ticks + 1234567};
  EXPECT_EQ(FormatDbTime(precise), u"2024-02-29 13:04:05.1234567");
  struct Case {
    std::u16string text;
    std::optional<std::uint64_t> ticks;
  };
  // Nine fraction digits are cut to the seven a tick can hold. The shorter forms subtract the
  // parts they lack, for example 5 seconds for "13:04".
  const Case cases[] = {
      {u"2024-02-29 13:04:05.1234567", precise.ticks},
      {u"2024-02-29T13:04:05.123456789", precise.ticks},
      {u"2024-02-29 13:04:05", time.ticks},
      {u"2024-02-29 13:04", time.ticks - 5 * kFileTimeTicksPerSecond},
      {u"2024-02-29", time.ticks - (13 * 3600 + 4 * 60 + 5) * kFileTimeTicksPerSecond},
      {u"2023-02-29", std::nullopt},
      {u"2024-02-29 25:00", std::nullopt},
      {u"2024-02-29 13:04:05.", std::nullopt},
      {u"2024-02-29 13:04:05+02", std::nullopt},
      {u"24-02-29", std::nullopt},
      {u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    const std::optional<FileTime> parsed = ParseDbTime(c.text);
    ASSERT_EQ(parsed.has_value(), c.ticks.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->ticks, *c.ticks);
    }
  }
}

}  // namespace
}  // namespace zorvik
