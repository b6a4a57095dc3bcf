// Tests of the project, settings and log: a fresh project in a temporary folder, with the
// program folder and core settings beside it, opened for the test and closed after it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace test {

// The key of the tag `name`, which the test expects to exist.
inline TagAddressKey KeyOfTag(std::u16string_view name) {
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
  return key;
}

}  // namespace test

using test::ReadFileText;
using test::TempFolder;
using test::Wide;
using test::WriteFileText;

// The bytes of a UTF-16LE file with its mark.
inline std::string Utf16File(std::u16string_view text) {
  const test::Bytes bytes =
      test::Concat({{0xFF, 0xFE}, test::Utf16Le(text)});
  return std::string(bytes.begin(), bytes.end());
}


// A moment of the local time zone.
inline std::chrono::system_clock::time_point LocalInstant(int year, int month, int day, int hour,
                                                          int minute, int second, int ms) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) +
         std::chrono::milliseconds(ms);
}

class CoreLibProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCoreFolders({Wide(bin()), Wide(coreSettings())});
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n");
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  void TearDown() override {
    CloseProject();
    ResetCoreFolders();
  }

  std::filesystem::path projectFolder() const { return temp_.path() / "project"; }
  std::filesystem::path projectFile() const { return projectFolder() / "demo.app"; }
  std::filesystem::path bin() const { return temp_.path() / "bin"; }
  std::filesystem::path coreSettings() const { return bin() / "Corvane32.ini"; }

  TempFolder temp_;
  // Module mailboxes are the process's own: a test that registers "ZORVIK" must not take
  // what another test process, run alongside, posts to its own.
  test::PrivateRuntimeFolder run_{temp_.path() / "run"};
};

}  // namespace zorvik
