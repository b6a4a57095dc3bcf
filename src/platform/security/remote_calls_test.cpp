/*
 * Checks the remote-call functions and the data protection state from outside, through return
 * values, output buffers and log texts. The tests write the project and security files, then call
 * the functions, which must pick up the new content without a restart. The remote user and station
 * that the query test reads back are set beforehand on the same thread, and the fixture clears
 * them afterwards.
 */
#include "platform/security/remote_calls.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/security/data_protection_state.h"
#include "platform/security/security.h"
#include "testing/captured_log.h"
#include "testing/data_protection_test_settings.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

class RemoteSecurity : public CoreLibProjectTest {
 protected:
  // The remote settings live in the thread, not in the fixture, so a name left here would cut the
  // rights seen by later tests on this thread.
  void TearDown() override {
    SetRemoteUserSetting(RemoteUserSetting::User, nullptr);
    SetRemoteUserSetting(RemoteUserSetting::Station, nullptr);
    CoreLibProjectTest::TearDown();
  }
  // The sections follow the keys of [Options], so the text has to begin with its own section
  // header.
  void WriteProject(std::string_view sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + std::string(sections));
  }
};

TEST_F(RemoteSecurity, ConnectInfoAndTheRemoteUserKeyAreSettings) {
  EXPECT_EQ(VcoreConnectInfo(), 0);
  EXPECT_EQ(RemoteUserKey(), kDefaultRemoteUserKey);
  // Decoding rewrites the name in place: the trailing line break goes, and below a name of 100
  // characters is cut to 64.
  std::u16string user = u"anna\r\n";
  ASSERT_EQ(VcoreDecodeSetting(std::u16string(kDefaultRemoteUserKey).c_str(), user), 1);
  EXPECT_EQ(user, u"anna");
  std::u16string longName(100, u'x');
  ASSERT_EQ(VcoreDecodeSetting(std::u16string(kDefaultRemoteUserKey).c_str(), longName), 1);
  EXPECT_EQ(longName.size(), 64u);

  WriteProject("[Security]\r\nConnectInfo=1\r\nRemoteUserKey=site-key\r\n");
  EXPECT_EQ(VcoreConnectInfo(), 1);
  test::CapturedLog log;
  // The name is set again before each call because a refused decode empties it.
  user = u"anna";
  EXPECT_EQ(VcoreDecodeSetting(std::u16string(kDefaultRemoteUserKey).c_str(), user), 0);
  EXPECT_EQ(user, u"");
  EXPECT_TRUE(log.Contains(u"remote-user key does not match"));
  EXPECT_FALSE(log.Contains(u"site-key")) << "the key is never logged";
  user = u"anna";
  EXPECT_EQ(VcoreDecodeSetting(nullptr, user), 0);
  user = u"anna";
  EXPECT_EQ(VcoreDecodeSetting(u"site-key", user), 1);
  EXPECT_EQ(user, u"anna");
}

TEST_F(RemoteSecurity, QueryAnswersForTheCallingThreadOnly) {
  // With only 14 granted to the guest, the query for 14 must answer 1 and the one for 8 must
  // answer 0.
  WriteFileText(projectFolder() / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  SetRemoteUserSetting(RemoteUserSetting::User, u"anna");
  SetRemoteUserSetting(RemoteUserSetting::Station, u"10.0.0.5");
  // The buffers start uninitialized and are read as terminated strings after each call, so a
  // failed query must write both as well.
  char16_t first[32];
  char16_t second[32];
  // A result of 0 means the query was answered, 1 that it was not understood. The text is put in
  // upper case in both cases.
  const struct {
    std::u16string text;
    int result;
    std::u16string upper;
    std::u16string first;
    std::u16string second;
  } cases[] = {
      {u"user", 0, u"USER", u"anna", u"10.0.0.5"},
      {u"Allowed 14", 0, u"ALLOWED 14", u"1", u""},
      {u"ALLOWED 8", 0, u"ALLOWED 8", u"0", u""},
      {u"ALLOWED x", 1, u"ALLOWED X", u"", u""},
      {u"ALLOWED ", 1, u"ALLOWED ", u"", u""},
      {u"GROUPS", 1, u"GROUPS", u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    EXPECT_EQ(VcoreQuery47(text, first, 32, second, 32), c.result) << Utf16ToUtf8(c.text);
    EXPECT_EQ(text, c.upper);
    EXPECT_EQ(std::u16string(first), c.first) << Utf16ToUtf8(c.text);
    EXPECT_EQ(std::u16string(second), c.second) << Utf16ToUtf8(c.text);
  }
}

TEST_F(RemoteSecurity, TransformCopiesOrScrambles) {
  CByteBuffer input;
  // The length is given because the first byte is zero and would end a C string at once.
  input.Write("\x00\x0F\xA5", 3);
  CByteBuffer output;
  ASSERT_EQ(VcoreTransform(input, output, 1), 1);
  ASSERT_EQ(output.GetLength(), 3u);
  // Mode 1 must turn 00 into FF but leave 0F and A5 as they are, so the first byte alone tells
  // scrambling from copying. A second pass gives the input back.
  EXPECT_EQ(output.GetData()[0], 0xFF);
  EXPECT_EQ(output.GetData()[1], 0x0F);
  EXPECT_EQ(output.GetData()[2], 0xA5);
  CByteBuffer back;
  ASSERT_EQ(VcoreTransform(output, back, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.GetData()), 3), std::string("\x00\x0F\xA5", 3));
  ASSERT_EQ(VcoreTransform(input, back, 0), 1);
  EXPECT_EQ(back.GetLength(), 3u);
  EXPECT_EQ(back.GetData()[2], 0xA5);
  test::CapturedLog log;
  EXPECT_EQ(VcoreTransform(input, back, 2), 0);
  // The buffer still held three bytes from the copy above, so a length of 0 proves that an unknown
  // mode empties it.
  EXPECT_EQ(back.GetLength(), 0u);
  EXPECT_TRUE(log.Contains(u"transform mode 2 does not exist"));
}

TEST_F(RemoteSecurity, DataProtectionStateFollowsTheProjectAndTheKeys) {
  EXPECT_EQ(DataProtectionGetState(), 0);
  // A single letter is enough content here: with the keys set, state 1 needs no well-formed file.
  WriteFileText(projectFolder() / "DataProtection" / "DataProtectionFile.dpf", "x");
  {
    test::ScopedTestDataProtectionSettings keys;
    EXPECT_EQ(DataProtectionGetState(), 1);
  }
  // The file is still there, so the cleared key text alone brings the state back to 0. The
  // defaults are restored at the end for later tests.
  DataProtectionSettings none = DefaultDataProtectionSettings();
  none.keyText1.clear();
  SetDataProtectionSettings(none);
  EXPECT_EQ(DataProtectionGetState(), 0);
  SetDataProtectionSettings(DefaultDataProtectionSettings());
}

}  // namespace
}  // namespace zorvik
