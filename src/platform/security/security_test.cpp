/*
 * Runs the security functions against a settings file written into the test project, mostly one
 * shared set of users that covers good, missing and broken entries. The tests log users on and
 * off, ask for rights and compare the answers, and also look at the log for what must and must not
 * appear there. Session and prompt belong to the process, so the fixture resets them after each
 * test. The last tests use a second thread to separate what is shared from what is per thread.
 */
#include "platform/security/security.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

constexpr int kRun = kActionRunOrStartTask;
constexpr int kClose = kActionCloseOrStopTask;
constexpr std::uint32_t kTestIterations = 1000;  // the least accepted: keeps the tests quick

class SecurityTest : public CoreLibProjectTest {
 protected:
  // Without this, a user or prompt from one test would still be in force in the next one.
  void TearDown() override {
    LogOffUser();
    SetLogOnPrompt(nullptr);
    CoreLibProjectTest::TearDown();
  }

  std::filesystem::path securityFile() const {
    return projectFolder() / "Security" / Utf16ToUtf8(kSecuritySettingsFile);
  }
  void WriteSecurity(std::string_view content) { WriteFileText(securityFile(), content); }

  // Guest may run; Operators may also close; Viewers have no group rights; carl's group
  // does not exist; dora has no password; eve's record is not valid.
  void WriteStandardSecurity() {
    // Each record gets a random salt and cannot be made again identically, so anna's is kept for
    // tests that rewrite the file or search the log for its parts.
    annaRecord_ = Utf16ToUtf8(MakePasswordRecord(u"anna-pw", kTestIterations));
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_FALSE(annaRecord_.empty());
    const std::string bob = Utf16ToUtf8(MakePasswordRecord(u"bob-pw", kTestIterations));
    const std::string carl = Utf16ToUtf8(MakePasswordRecord(u"carl-pw", kTestIterations));
    // The blank in "14, 8" also exercises the trimming of entries. Eve's record has the right
    // scheme and four fields but only 10 iterations, below the minimum of 1000.
    WriteSecurity("[Guest]\r\nRights=14\r\n"
                  "[Group Operators]\r\nRights=14, 8\r\n"
                  "[Group Viewers]\r\nRights=\r\n"
                  "[User anna]\r\nGroup=Operators\r\nText=Anna Berg\r\nPassword=" + annaRecord_ + "\r\n"
                  "[User bob]\r\nGroup=Viewers\r\nPassword=" + bob + "\r\n"
                  "[User carl]\r\nGroup=Nobody\r\nPassword=" + carl + "\r\n"
                  "[User dora]\r\nGroup=Operators\r\n"
                  "[User eve]\r\nGroup=Operators\r\nPassword=PBKDF2-SHA256$10$00$00\r\n");
  }

  std::string annaRecord_;
};

TEST_F(SecurityTest, WithoutSettingsEveryActionIsAllowed) {
  EXPECT_FALSE(IsSecurityConfigured());
  // 99 stands for an action that no settings mention; without a settings file even that is
  // allowed.
  for (int action : {kRun, kClose, 99}) EXPECT_EQ(IsActionAllowed(action, 0, 0), 1);
  EXPECT_EQ(IsActionAllowed(kRun, 1, 0), 1);
  EXPECT_FALSE(LogOnUser(u"anna", u"anna-pw")) << "no users to log on";
  // Starts with text so that the check below proves a failed call overwrites it.
  CWideStringHolder<64> text(u"stale");
  EXPECT_EQ(GetCurrentUserText(u"anna", &text, 0), 0);
  EXPECT_EQ(text.view(), u"");
}

TEST_F(SecurityTest, RightsOfGuestAndGroups) {
  WriteStandardSecurity();
  ASSERT_TRUE(IsSecurityConfigured());
  EXPECT_EQ(IsActionAllowed(kRun, 1, 0), 1) << "the guest may run";
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);

  // Anna's group adds 8 to the guest's 14, which turns the refusal above into a yes.
  ASSERT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  EXPECT_EQ(GetCurrentUserName(), u"anna");
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 1);
  EXPECT_EQ(IsActionAllowed(99, 0, 0), 0) << "an action nobody was given";

  // Logging on over anna replaces her, and the refused close below shows that nothing of her
  // rights remains.
  ASSERT_TRUE(LogOnUser(u"bob", u"bob-pw"));
  EXPECT_EQ(IsActionAllowed(kRun, 0, 0), 1) << "the guest's rights count for everyone";
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);

  // A group that does not exist cannot be verified: only the guest's rights.
  ASSERT_TRUE(LogOnUser(u"carl", u"carl-pw"));
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);
  EXPECT_EQ(IsActionAllowed(kRun, 0, 0), 1);

  // The log off command ignores its argument, so null will do.
  VcoreCommand38(nullptr);
  EXPECT_EQ(GetCurrentUserName(), u"");
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);
}

TEST_F(SecurityTest, LogOnRefusals) {
  WriteStandardSecurity();
  ASSERT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  // The rows cover wrong, empty and differently cased passwords, another user's password, an
  // unknown user, users without a usable record, and names refused for their characters before any
  // lookup.
  const struct {
    std::u16string_view user;
    std::u16string_view password;
  } refused[] = {
      {u"anna", u"wrong"},   {u"anna", u""},     {u"anna", u"ANNA-PW"},
      {u"bob", u"anna-pw"},  {u"nobody", u"x"},  {u"dora", u""},
      {u"eve", u"x"},        {u"", u""},         {u"anna]", u"anna-pw"},
      {u" anna", u"anna-pw"}, {u"an\nna", u"anna-pw"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(LogOnUser(r.user, r.password)) << Utf16ToUtf8(r.user);
    // Anna stays logged on through the whole loop, so each row also shows that a refusal does not
    // touch the session.
    EXPECT_EQ(GetCurrentUserName(), u"anna") << "a refused log on leaves the user logged on";
  }
  // The settings lookup finds [User anna] for "ANNA"; the password remains case-sensitive, as a
  // row above shows.
  EXPECT_TRUE(LogOnUser(u"ANNA", u"anna-pw")) << "user names without regard to case";
}

TEST_F(SecurityTest, UnreadableSettingsDenyEverything) {
  // The first two bytes announce UTF-16LE, but no section can be read from what follows. The file
  // exists, so security is configured and nothing is granted.
  WriteSecurity("\xFF\xFEgarbage without sections");
  EXPECT_TRUE(IsSecurityConfigured());
  EXPECT_EQ(IsActionAllowed(kRun, 1, 0), 0);
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);
  EXPECT_FALSE(LogOnUser(u"anna", u"anna-pw"));

  // "14x" begins with a valid number, yet must not count as 14; "eight" has no digits at all.
  WriteSecurity("[Guest]\r\nRights=14x, eight\r\n");
  test::CapturedLog log;
  EXPECT_EQ(IsActionAllowed(kRun, 0, 0), 0) << "a right that is not a number gives nothing";
  EXPECT_TRUE(log.Has({u"14x"}));
}

TEST_F(SecurityTest, ChangedSettingsTakeEffectAtOnce) {
  WriteStandardSecurity();
  ASSERT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  ASSERT_EQ(IsActionAllowed(kClose, 0, 0), 1);
  // Anna is still logged on, but her group loses 8. The next check must already refuse, since
  // rights are not stored with the session.
  WriteSecurity("[Group Operators]\r\nRights=14\r\n[User anna]\r\nGroup=Operators\r\nPassword=" +
                annaRecord_ + "\r\n");
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);
  // Deleting the file ends the configured state, so the refused action is allowed again while
  // anna's session goes on.
  std::filesystem::remove(securityFile());
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 1) << "no settings, no security";
}

TEST_F(SecurityTest, SecretsNeverReachTheLog) {
  WriteStandardSecurity();
  test::CapturedLog log;
  // Three paths are logged here: a wrong password, a successful log on and a user whose record is
  // invalid.
  EXPECT_FALSE(LogOnUser(u"anna", u"secret-guess"));
  EXPECT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  EXPECT_FALSE(LogOnUser(u"eve", u"secret-guess"));
  EXPECT_TRUE(log.Has({u"anna", u"refused"}));
  EXPECT_TRUE(log.Has({u"anna", u"logged on"}));
  const std::u16string record = Utf8ToUtf16(annaRecord_);
  // Besides the passwords, the first 16 digits of hash and salt are searched for. The hash follows
  // the last dollar sign. For the salt the search starts at 15, past the sign at 13, and finds the
  // one at 18.
  for (std::u16string_view secret :
       {std::u16string_view(u"secret-guess"), std::u16string_view(u"anna-pw"),
        std::u16string_view(record).substr(record.rfind(u'$') + 1, 16),
        std::u16string_view(record).substr(record.find(u'$', 15) + 1, 16)})
    EXPECT_FALSE(log.Has({secret})) << Utf16ToUtf8(secret);
}

TEST_F(SecurityTest, PasswordRecords) {
  const std::u16string first = MakePasswordRecord(u"pw", kTestIterations);
  const std::u16string second = MakePasswordRecord(u"pw", kTestIterations);
  EXPECT_TRUE(first.starts_with(u"PBKDF2-SHA256$1000$"));
  // The prefix has 19 characters, so the whole record has 19 + 32 + 1 + 64 = 116.
  EXPECT_EQ(first.size(), std::u16string_view(u"PBKDF2-SHA256$1000$").size() + 32 + 1 + 64);
  EXPECT_NE(first, second) << "a fresh salt each time";
  EXPECT_EQ(MakePasswordRecord(u"pw", 10), u"");
}

TEST_F(SecurityTest, UserText) {
  WriteStandardSecurity();
  CWideStringHolder<64> text;
  // "Anna" finds [User anna], so the lookup by text ignores case as well.
  EXPECT_EQ(GetCurrentUserText(u"Anna", &text, 0), 1);
  EXPECT_EQ(text.view(), u"Anna Berg");
  // Bob has no Text key. The holder still contains "Anna Berg" from the call before, which must be
  // gone afterwards.
  EXPECT_EQ(GetCurrentUserText(u"bob", &text, 0), 0);
  EXPECT_EQ(text.view(), u"");
  EXPECT_EQ(GetCurrentUserText(nullptr, &text, 0), 0) << "nobody logged on";
  ASSERT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  // Null and an empty name both mean the current user; the result changes from 0 to 1 only because
  // anna is now logged on.
  EXPECT_EQ(GetCurrentUserText(u"", &text, 0), 1);
  EXPECT_EQ(text.view(), u"Anna Berg");
}

TEST_F(SecurityTest, LogOnWindow) {
  WriteStandardSecurity();
  test::CapturedLog log;
  // No prompt is installed at this point, so the command fails with a log line instead of waiting.
  EXPECT_EQ(ShowVcoreWindow(0, 0), 0);
  EXPECT_TRUE(log.Has({u"no log-on window"}));

  SetLogOnPrompt([](std::u16string& user, std::u16string& password) {
    user = u"anna";
    password = u"anna-pw";
    return true;
  });
  EXPECT_EQ(ShowVcoreWindow(0, 0), 1);
  EXPECT_EQ(GetCurrentUserName(), u"anna");

  // Fills in a name and then cancels: the name must be ignored and anna must stay logged on.
  SetLogOnPrompt([](std::u16string& user, std::u16string&) {
    user = u"bob";
    return false;  // cancelled
  });
  EXPECT_EQ(ShowVcoreWindow(0, 0), 0);
  EXPECT_EQ(GetCurrentUserName(), u"anna");
}

TEST_F(SecurityTest, LastInputTime) {
  // With a clock that moves only by hand the ticks are exact: 5000 at first, 5250 after advancing
  // by 250.
  ManualClock clock(5000);
  ScopedClock scoped(clock);
  HOSetLastInputTime();
  EXPECT_EQ(GetLastInputTime(), 5000u);
  clock.Advance(250);
  NotifyUserActivity();
  EXPECT_EQ(GetLastInputTime(), 5250u);
}

TEST_F(SecurityTest, BuiltInModuleByName) {
  WriteStandardSecurity();
  RegisterSecurityModule();
  // Folder and capitals differ from the registered "vcore.dll", so this also checks that the
  // loader matches the bare name without regard to case.
  const std::unique_ptr<LoadedModule> module = LoadModule(u"\\Windows\\VCORE.DLL");
  ASSERT_TRUE(module);
  // The signature must be that of IsActionAllowed itself, because the entry was registered as an
  // untyped address.
  auto* isActionAllowed = module->GetEntryAs<int(int, int, int)>("IsActionAllowed");
  ASSERT_NE(isActionAllowed, nullptr);
  EXPECT_EQ(isActionAllowed(kRun, 1, 0), 1);
  EXPECT_EQ(isActionAllowed(kClose, 0, 0), 0);
  for (const char* entry : {"NotifyUserActivity", "HOSetLastInputTime", "ShowVcoreWindow",
                            "VcoreCommand38", "GetCurrentUserText", "GetRemoteUserSetting",
                            "SetRemoteUserSetting"})
    EXPECT_NE(module->GetEntry(entry), nullptr) << entry;
  // The registration would outlast this test otherwise.
  UnregisterBuiltinModule(u"vcore.dll");
}

// The remote-user settings belong to the thread that runs a client's command.
using SecurityConcurrency = SecurityTest;

// The alias gives these tests a suite name of their own, so they can be selected separately while
// using the same fixture.
TEST_F(SecurityConcurrency, RemoteUserSettingsArePerThread) {
  WriteStandardSecurity();
  ASSERT_TRUE(LogOnUser(u"anna", u"anna-pw"));
  // The worker starts with no remote user although anna is logged on in the process, then names
  // anna itself and still gets only the guest's rights.
  std::thread worker([] {
    EXPECT_EQ(GetRemoteUserSetting(RemoteUserSetting::User), u"");
    SetRemoteUserSetting(RemoteUserSetting::User, u"anna");
    SetRemoteUserSetting(RemoteUserSetting::Station, u"10.0.0.7");
    EXPECT_EQ(GetRemoteUserSetting(RemoteUserSetting::User), u"anna");
    EXPECT_EQ(GetRemoteUserSetting(RemoteUserSetting::Station), u"10.0.0.7");
    // A name a client sent is not a verified log on: only the guest's rights.
    EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 0);
    EXPECT_EQ(IsActionAllowed(kRun, 0, 0), 1);
    // Once the settings are cleared, the thread counts as local and sees the shared session, so
    // anna's right to close applies.
    SetRemoteUserSetting(RemoteUserSetting::User, nullptr);
    SetRemoteUserSetting(RemoteUserSetting::Station, nullptr);
    EXPECT_EQ(GetRemoteUserSetting(RemoteUserSetting::Station), u"");
    EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 1) << "the local user again";
  });
  worker.join();
  // Nothing the worker set may show up on this thread.
  EXPECT_EQ(GetRemoteUserSetting(RemoteUserSetting::User), u"");
  EXPECT_EQ(IsActionAllowed(kClose, 0, 0), 1);
}

TEST_F(SecurityConcurrency, ChecksWhileUsersLogOnAndOff) {
  WriteStandardSecurity();
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop.load()) {
      const int allowed = IsActionAllowed(kClose, 0, 0);
      // Either answer is right, depending on whether the check falls before or after a log on.
      // What counts is that checks overlap with changes of the session.
      EXPECT_TRUE(allowed == 0 || allowed == 1);
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(LogOnUser(u"anna", u"anna-pw"));
    LogOffUser();
  }
  // Must be set before the join, since the checker loops until it sees it.
  stop = true;
  checker.join();
}

}  // namespace
}  // namespace zorvik
