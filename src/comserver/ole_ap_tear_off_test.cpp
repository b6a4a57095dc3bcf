/*
 * Checks the IOleAP slots against the core library they stand for, using a project and a core
 * settings file that the fixture supplies. Most tests act through family_, the interface pointer,
 * and compare with values built from the fixture's folders or read by calling the library
 * directly, which shows that both see the same state. They cover the slot order, the block sizes,
 * the null and empty inputs, and the answers of slots without an export. Blocks handed out must be
 * freed by the test, so each successful call is paired with CoTaskMemFree or Take.
 */
#include "comserver/ole_ap_tear_off.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "comserver/ole_family_test_support.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_test_fixture.h"

namespace zorvik {
namespace {

using std::int32_t;

// Adds the two helpers that build expected values without going through the interface under test.
class OleAPTest : public OleFamilyTest<IOleAP> {
 protected:
  // Ends in a slash because the folder reads do, so a file name can be appended directly.
  std::u16string Folder(const char* sub) const { return Wide(projectFolder() / sub) + u"/"; }
  // Reads the core settings file itself, so a write is judged by what reached the file. The
  // default "(none)" tells a missing key from one with an empty value.
  std::u16string Core(std::u16string_view section, std::u16string_view key) const {
    return CVGetPrivateProfileString(section, key, u"(none)", Wide(coreSettings()));
  }
};

// Clients bind to slot numbers, so this pins known methods along the table; a row added or lost
// before one of them makes its number differ.
TEST_F(OleAPTest, TheSlotsKeepTheirPlaceInTheInterface) {
  const std::ptrdiff_t first = VirtualSlotOf(&IOleAP::APInitCorvanePath);
  // The family must start right after the last IUnknown method, with nothing in between.
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const std::pair<int, std::ptrdiff_t> slots[] = {
      {3, first},
      {7, VirtualSlotOf(&IOleAP::APSetAppConfigPath)},
      {17, VirtualSlotOf(&IOleAP::Reserved17)},
      {20, VirtualSlotOf(&IOleAP::APGetAppPath)},
      {26, VirtualSlotOf(&IOleAP::APGetAppDatabasePath)},
      {32, VirtualSlotOf(&IOleAP::APAppPath)},
      {36, VirtualSlotOf(&IOleAP::APAppOrWebPath)},
      {43, VirtualSlotOf(&IOleAP::APCorvanePath)},
      {48, VirtualSlotOf(&IOleAP::APSetStr)},
      {52, VirtualSlotOf(&IOleAP::APCorvane32INI)},
      {55, VirtualSlotOf(&IOleAP::APCorvane32INILocal)},
      {61, VirtualSlotOf(&IOleAP::APCorvaneGetIntLocal)},
      {69, VirtualSlotOf(&IOleAP::Reserved69)},
  };
  // The distance from the first method plus 3 gives the slot number: Reserved17 stands 14 places
  // after the first, and 14 + 3 = 17.
  for (const auto& [number, at] : slots) EXPECT_EQ(at - first + 3, number);
}

// Every slot that hands out a path: the folder reads, the joins and the slots without export.
TEST_F(OleAPTest, PathSlotsHandOutTheirPathInABlockOfAtLeast261Characters) {
  // A local copy lets the lambdas below capture the pointer by value.
  IOleAP* ap = family_;
  struct Case {
    // Slot number, and the name where there is one, shown in the trace when a case fails.
    const char* slot;
    // Takes the out pointer as an argument so that the same call can be run once with a real
    // address and once with null.
    std::function<HRESULT(char16_t**)> call;
    std::u16string expected;
  };
  const Case cases[] = {
      {"20 APGetAppPath", [ap](auto** p) { return ap->APGetAppPath(p); }, Wide(projectFolder()) + u"/"},
      {"21", [ap](auto** p) { return ap->Reserved21(p); }, u""},
      {"23 APGetAppScreenPath", [ap](auto** p) { return ap->APGetAppScreenPath(p); }, Folder("Screen")},
      {"24 APGetAppSymbolPath", [ap](auto** p) { return ap->APGetAppSymbolPath(p); }, Folder("Symbol")},
      {"26 APGetAppDatabasePath", [ap](auto** p) { return ap->APGetAppDatabasePath(p); }, Folder("Database")},
      {"27 APGetAppConfigPath", [ap](auto** p) { return ap->APGetAppConfigPath(p); }, Folder("Config")},
      {"28 APGetAppHstPath", [ap](auto** p) { return ap->APGetAppHstPath(p); }, Folder("Hst")},
      {"29 APGetAppAlarmPath", [ap](auto** p) { return ap->APGetAppAlarmPath(p); }, Folder("Alarm")},
      {"32 APAppPath", [ap](auto** p) { return ap->APAppPath(u"X.txt", p); }, Wide(projectFolder() / "X.txt")},
      {"33 APAppScreenPath", [ap](auto** p) { return ap->APAppScreenPath(u"a.scr", p); }, Folder("Screen") + u"a.scr"},
      {"35", [ap](auto** p) { return ap->Reserved35(u"X.txt", p); }, u"X.txt"},
      {"36 APAppOrWebPath, not in the project", [ap](auto** p) { return ap->APAppOrWebPath(u"p.htm", p); },
       Folder("Web") + u"p.htm"},
      {"36 APAppOrWebPath, in the project", [ap](auto** p) { return ap->APAppOrWebPath(u"demo.app", p); },
       Wide(projectFile())},
      {"39 APAppHstPath", [ap](auto** p) { return ap->APAppHstPath(u"g.hst", p); }, Folder("Hst") + u"g.hst"},
      {"41 APAppSecurityPath", [ap](auto** p) { return ap->APAppSecurityPath(u"s", p); }, Folder("Security") + u"s"},
      {"42", [ap](auto** p) { return ap->Reserved42(nullptr, p); }, u""},
      {"43 APCorvanePath", [ap](auto** p) { return ap->APCorvanePath(u"c", p); }, Wide(bin() / "c")},
      {"45 APCorvaneDrvPath", [ap](auto** p) { return ap->APCorvaneDrvPath(u"d.so", p); }, Wide(bin() / "Drv/d.so")},
      {"53 APCorvanePathLocal", [ap](auto** p) { return ap->APCorvanePathLocal(u"c", p); }, Wide(bin() / "c")},
      {"55 APCorvane32INILocal", [ap](auto** p) { return ap->APCorvane32INILocal(p); }, Wide(coreSettings())},
      {"66", [ap](auto** p) { return ap->Reserved66(u"own", p); }, u"own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    char16_t* path = nullptr;
    // Stops the test at the first failing slot, since the lines below read through the pointer.
    ASSERT_EQ(c.call(&path), kSOk);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), c.expected);
    // Index 260, the last of the guaranteed characters. It is written after the comparison, so it
    // cannot affect the text compared.
    path[kOlePathChars - 1] = u'x';  // the block has room for 261 characters (ASan checks)
    CoTaskMemFree(path);
    // A null out pointer must give the same error whether the slot reads, joins or has no export.
    EXPECT_EQ(c.call(nullptr), kEPointer);
  }
}

TEST_F(OleAPTest, AJoinedPathLongerThan260CharactersIsHandedOutWhole) {
  // Sizes the name so that the whole path has 300 characters: a project folder of 40 leaves 300 -
  // 40 - 1 = 259, the 1 being the slash. The folder must be shorter than 299 characters, or the
  // unsigned subtraction would wrap.
  const std::u16string name(300 - Wide(projectFolder()).size() - 1, u'n');
  char16_t* path = nullptr;
  ASSERT_EQ(family_->APAppPath(name.c_str(), &path), kSOk);
  // 300 is past the 261-character minimum, so this passes only if the block grows to 301.
  EXPECT_EQ(std::u16string(path).size(), 300u);
  EXPECT_EQ(std::u16string(path), Wide(projectFolder()) + u"/" + name);
  CoTaskMemFree(path);
}

// Sets folders through the interface and reads them with the library's own functions, which shows
// that the tear-off holds no copy.
TEST_F(OleAPTest, SettingFoldersMovesWhatTheReadsAndJoinsAnswer) {
  // Only a name is built here; the test creates no such folder.
  const std::u16string elsewhere = Wide(temp_.path() / "elsewhere");
  ASSERT_EQ(family_->APSetAppHstPath(elsewhere.c_str()), kSOk);
  EXPECT_EQ(APGetAppHstPath(), elsewhere + u"/");
  EXPECT_EQ(APAppHstPath(u"x"), elsewhere + u"/x");
  ASSERT_EQ(family_->APSetAppHstPath(u""), kSOk);
  EXPECT_EQ(APGetAppHstPath(), Folder("Hst")) << "an empty path goes back to the standard folder";

  // The history folder was reset above, and no other folder has been set singly, so the standard
  // folders are free to follow the new project folder.
  ASSERT_EQ(family_->APInitAppPath(elsewhere.c_str()), kSOk);
  EXPECT_EQ(APGetAppPath(), elsewhere + u"/");
  EXPECT_EQ(APGetAppConfigPath(), elsewhere + u"/Config/") << "the standard folders follow the project folder";
  // A folder set on its own stands outside the project folder and gains the closing slash.
  ASSERT_EQ(family_->APSetAppConfigPath(u"/cfg"), kSOk);
  EXPECT_EQ(APGetAppConfigPath(), u"/cfg/");
  // Reopening the same project must discard the folders set above, so they belong to the open
  // project and not to the process.
  CloseProject();
  ASSERT_TRUE(OpenProject(Wide(projectFile())));
  EXPECT_EQ(APGetAppPath(), Wide(projectFolder()) + u"/") << "a project opened again has its own folders";
}

TEST_F(OleAPTest, TheCoreSettingsPathIsTheOneTheApplicationStartedWith) {
  char16_t* path = nullptr;
  // This call has to come before the application object exists, to reach the empty-path branch.
  ASSERT_EQ(family_->APCorvane32INI(&path), kSOk);
  EXPECT_EQ(Take(path), u"") << "no application object: the empty path";
  CZorvikApp app;
  // Stored before the program folder moves on the next line, as the point is that the stored value
  // outlives the move.
  app.m_coreSettingsPath = APCorvane32INI();
  ASSERT_EQ(family_->APInitCorvanePath(Wide(temp_.path() / "other").c_str()), kSOk);
  // Proves that the folder really moved; otherwise the unchanged settings path below would show
  // nothing.
  EXPECT_EQ(APCorvaneBinPath(u"x"), Wide(temp_.path() / "other/x"));
  // Asked twice, so that handing out the path is seen not to use it up or alter it.
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(family_->APCorvane32INI(&path), kSOk);
    EXPECT_EQ(Take(path), Wide(coreSettings()));
  }
}

TEST_F(OleAPTest, SettingReadsHandOutTheBlockTheExportFills) {
  // Thirteen characters, longer than the size asked for below, so the read has to cut the text.
  ASSERT_NE(APSetStr(u"S", u"K", u"0123456789abc"), 0);
  ASSERT_NE(APCorvaneSetStr(u"S", u"K", u"corevalue"), 0);
  char16_t* text = nullptr;
  // Of the 10 characters one goes to the terminator, which leaves the nine expected below.
  ASSERT_EQ(family_->APGetStr(u"S", u"K", u"", &text, 10), kSOk);
  EXPECT_EQ(std::u16string(text), u"012345678") << "a block of exactly 10 characters";
  CoTaskMemFree(text);
  ASSERT_EQ(family_->APGetStr(u"S", u"K", u"", &text, 0), kSOk);
  EXPECT_NE(text, nullptr) << "size 0: a block with no room, which the export leaves alone";
  CoTaskMemFree(text);
  // A negative size counts as 0 and still hands out a block that must be freed.
  ASSERT_EQ(family_->APGetStr(u"S", u"K", u"", &text, -5), kSOk);
  CoTaskMemFree(text);
  // 0x7fffffff characters of two bytes come to 4294967294 bytes, a request the test expects to be
  // refused. No block is handed out, so none is freed.
  EXPECT_EQ(family_->APGetStr(u"S", u"K", u"", &text, 0x7fffffff), kEOutOfMemory);
  EXPECT_EQ(family_->APGetStr(u"S", u"K", u"", nullptr, 4), kEPointer);

  // The export is told 4, so it gives three characters and the terminator although the block holds
  // 5.
  ASSERT_EQ(family_->APCorvaneGetStr(u"S", u"K", u"", &text, 4), kSOk);
  EXPECT_EQ(Take(text), u"cor") << "a block of size + 1 characters, of which the export fills size";
  ASSERT_EQ(family_->APCorvaneGetStrLocal(u"S", u"missing", u"dflt", &text, 20), kSOk);
  EXPECT_EQ(Take(text), u"dflt");
  int32_t value = -1;
  ASSERT_EQ(family_->APGetInt(u"S", u"missing", 42, &value), kSOk);
  EXPECT_EQ(value, 42);
  // The key exists but its text is no number, so the answer is 0 and not the default 7.
  ASSERT_EQ(family_->APCorvaneGetInt(u"S", u"K", 7, &value), kSOk);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(family_->APIsAppendAppPath(u"/abs", &value), kSOk);
  EXPECT_EQ(value, 0);
}

// Runs the same steps against both core write slots, since they must treat empty inputs alike.
TEST_F(OleAPTest, CoreSettingWritesPassEmptyKeysAndSectionsAsNull) {
  struct Case {
    const char* name;
    // The interface comes in as an argument, so the lambdas capture nothing.
    std::function<HRESULT(IOleAP*, const char16_t*, const char16_t*, const char16_t*, int32_t*)> write;
  };
  const Case writes[] = {
      {"APCorvaneSetStr", [](IOleAP* ap, auto s, auto k, auto t, auto r) { return ap->APCorvaneSetStr(s, k, t, r); }},
      {"APCorvaneSetStrLocal",
       [](IOleAP* ap, auto s, auto k, auto t, auto r) { return ap->APCorvaneSetStrLocal(s, k, t, r); }},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.name);
    int32_t result = -1;
    ASSERT_EQ(c.write(family_, u"Sec", u"A", u"1", &result), kSOk);
    EXPECT_NE(result, 0);
    // A second key is needed to tell a dropped section from a single dropped key.
    ASSERT_EQ(c.write(family_, u"Sec", u"B", u"2", &result), kSOk);
    EXPECT_EQ(Core(u"Sec", u"A"), u"1");
    // An empty key: a null key and a null text, which drop the whole section.
    ASSERT_EQ(c.write(family_, u"Sec", u"", u"kept?", &result), kSOk);
    EXPECT_NE(result, 0);
    EXPECT_EQ(Core(u"Sec", u"A"), u"(none)");
    EXPECT_EQ(Core(u"Sec", u"B"), u"(none)");
    // An empty section: null, which the export refuses; nothing is written.
    ASSERT_EQ(c.write(family_, u"", u"A", u"3", &result), kSOk);
    // The refusal shows in the result only; the HRESULT above is S_OK because the call itself went
    // through.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.write(family_, u"Sec", u"A", u"1", nullptr), kEPointer);
  }
  // APSetStr passes the empty key on as it is: the file form refuses an empty key.
  int32_t result = -1;
  ASSERT_EQ(family_->APSetStr(u"P", u"K", u"v", &result), kSOk);
  ASSERT_EQ(family_->APSetStr(u"P", u"", u"w", &result), kSOk);
  // The first value must survive the write with an empty key, the opposite of what the core slots
  // do above.
  EXPECT_EQ(APGetStr(u"P", u"K"), u"v") << "the section is not dropped";
}

TEST_F(OleAPTest, SlotsWithoutAnExportAnswerZero) {
  int32_t value = -1;
  // Slots that answer through a result pointer; the numeric arguments are arbitrary, as the slots
  // ignore them.
  const std::function<HRESULT(int32_t*)> calls[] = {
      [this](int32_t* v) { return family_->Reserved17(1, 2, 3, v); },
      [this](int32_t* v) { return family_->Reserved18(1, v); },
      [this](int32_t* v) { return family_->Reserved19(1, v); },
      [this](int32_t* v) { return family_->Reserved65(v); },
      [this](int32_t* v) { return family_->Reserved67(v); },
      [this](int32_t* v) { return family_->Reserved69(v); },
  };
  for (const auto& call : calls) {
    // Reset for each call, so that the 0 has to come from this slot and not from the one before.
    value = -1;
    EXPECT_EQ(call(&value), kSOk);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(call(nullptr), kEPointer);
  }
  // These slots have no out parameter, so their HRESULT is all there is to check.
  for (HRESULT answer : {family_->Reserved5(), family_->Reserved6(), family_->Reserved13(), family_->Reserved16(),
                         family_->Reserved62(), family_->Reserved64(), family_->Reserved68()})
    EXPECT_EQ(answer, kSOk);
}

}  // namespace
}  // namespace zorvik
