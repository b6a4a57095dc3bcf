/*
 * Checks the address list against files built byte by byte. ListFile writes the header and uses
 * ArchiveText for the two ends of each range; Cases pairs such files with the expected load
 * result, flag, range count and answers. One parameterized test writes each file to a temporary
 * folder and loads it from there, and a separate test covers a file that does not exist.
 */
#include "tcp/allowed_address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::TempFolder;

// One text of the archive form: 8-bit, or UTF-16 after the marker.
Bytes ArchiveText(const std::string& text, bool wide) {
  Bytes bytes;
  if (wide) bytes = {0xFF, 0xFE, 0xFF};
  // The length is a single byte and counts characters, not bytes, in both forms; the short
  // addresses used here fit it.
  bytes.push_back(static_cast<std::uint8_t>(text.size()));
  for (const char ch : text) {
    bytes.push_back(static_cast<std::uint8_t>(ch));
    // A zero high byte after each character makes it little-endian UTF-16, which holds for ASCII
    // text only.
    if (wide) bytes.push_back(0);
  }
  return bytes;
}

// The count is written as given and not taken from the ranges, so a case can announce more ranges
// than the file holds.
Bytes ListFile(std::uint16_t enabled, std::uint32_t count, const std::vector<std::pair<std::string, std::string>>& ranges,
               bool wide = false) {
  Bytes bytes = {0x01, 0x00, static_cast<std::uint8_t>(enabled), static_cast<std::uint8_t>(enabled >> 8),
                 static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                 static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
  for (const auto& [from, to] : ranges) {
    for (const std::uint8_t b : ArchiveText(from, wide)) bytes.push_back(b);
    for (const std::uint8_t b : ArchiveText(to, wide)) bytes.push_back(b);
  }
  return bytes;
}

// One file and what loading it must give; name becomes the test's name, so it has to be a valid
// and unique identifier.
struct ListCase {
  const char* name;
  Bytes file;
  AllowedAddressList::LoadResult result;
  bool enabled;
  std::size_t ranges;
  std::vector<std::pair<std::u16string, bool>> asks;
};

const std::pair<std::string, std::string> kRange = {"10.0.1.0", "10.0.2.255"};

std::vector<ListCase> Cases() {
  using R = AllowedAddressList::LoadResult;
  // Announces three ranges and holds two whole ones. The third starts with a length of 5 followed
  // by a single character, so reading fails there with two ranges kept.
  Bytes damaged = ListFile(1, 3, {kRange, {"192.168.0.1", "192.168.0.9"}});
  damaged.push_back(5);  // a third range whose text ends early
  damaged.push_back('1');
  return {
      {"DisabledReadsNoRange", ListFile(0, 1, {kRange}), R::Loaded, false, 0,
       {{u"10.0.3.1", true}, {u"plant-host", true}}},
      {"EnabledWithoutRangesRefusesAll", ListFile(1, 0, {}), R::Loaded, true, 0, {{u"10.0.2.7", false}}},
      {"AnsiRange", ListFile(1, 1, {kRange}), R::Loaded, true, 1,
       {{u"10.0.3.1", false}, {u"10.0.2.7", true}, {u"10.0.1.0", true}, {u"10.0.2.255", true}, {u"plant-host", false},
        {u"", false}}},
      {"Utf16RangeLoadsTheSame", ListFile(1, 1, {kRange}, true), R::Loaded, true, 1,
       {{u"10.0.3.1", false}, {u"10.0.2.7", true}}},
      {"FromAboveToNeverMatches", ListFile(1, 1, {{"10.0.2.255", "10.0.1.0"}}), R::Loaded, true, 1,
       {{u"10.0.2.7", false}}},
      {"DamagedKeepsWhatWasReadAndStaysOn", damaged, R::Damaged, true, 2,
       {{u"10.0.2.7", true}, {u"192.168.0.5", true}, {u"172.16.0.1", false}}},
      {"HeaderCutShortFailsClosed", Bytes{0x01, 0x00, 0x00}, R::Damaged, true, 0, {{u"10.0.2.7", false}}},
  };
}

class AllowedAddressListFile : public ::testing::TestWithParam<ListCase> {};

TEST_P(AllowedAddressListFile, LoadsAndAnswers) {
  const ListCase& test = GetParam();
  TempFolder temp;
  const auto file = temp.path() / "taglips.bin";
  test::WriteBytes(file, test.file);
  AllowedAddressList list;
  EXPECT_EQ(list.Load(file), test.result);
  EXPECT_EQ(list.Enabled(), test.enabled);
  EXPECT_EQ(list.Ranges().size(), test.ranges);
  for (const auto& [address, allowed] : test.asks)
    EXPECT_EQ(list.IsAddressAllowed(address), allowed) << std::string(address.begin(), address.end());
}

INSTANTIATE_TEST_SUITE_P(Files, AllowedAddressListFile, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AllowedAddressList, AMissingFileAllowsEveryone) {
  TempFolder temp;
  AllowedAddressList list;
  // The folder is missing as well as the file, and the result is the same.
  EXPECT_EQ(list.Load(temp.path() / "missing" / "taglips.bin"), AllowedAddressList::LoadResult::Missing);
  EXPECT_FALSE(list.Enabled());
  // Even a text that is not an IPv4 address passes, because the disabled list answers before
  // parsing.
  EXPECT_TRUE(list.IsAddressAllowed(u"plant-host"));
}

}  // namespace
}  // namespace zorvik
