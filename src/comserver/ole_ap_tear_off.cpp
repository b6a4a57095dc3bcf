/*
 * Answers the IOleAP calls by handing them to the core-library functions of the same name and
 * turning the outcome into COM terms: an HRESULT as the return value, and text in a task-memory
 * block that the client frees. Paths go out through PathBlock, setting texts through ReadSetting,
 * and numbers through OleCall or Put. Folders and settings live in the core library, so a change
 * made through one slot shows in the others and in direct calls to the library. APCorvane32INI is
 * the exception that asks the application object instead. Slots without an export give fixed
 * answers or echo the client's name.
 */
#include "comserver/ole_ap_tear_off.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "comserver/ole_call.h"
#include "core/zorvik_app.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_database_calls.h"

namespace zorvik {
namespace {

using std::int32_t;

// The path in a block of its own, at least a path block long.
HRESULT PathBlock(char16_t** out, std::u16string_view path) {
  // The size counts the terminator: a path of 20 characters gets the minimum of 261, one of 300
  // gets 301. A failure returns here, before the copy below writes through *out.
  if (const HRESULT made = EmptyTaskText(out, std::max(kOlePathChars, path.size() + 1)); Failed(made)) return made;
  // The copy needs no check of its own, because the block holds at least path.size() + 1
  // characters and the terminator goes to index path.size().
  std::copy(path.begin(), path.end(), *out);
  (*out)[path.size()] = u'\0';
  return kSOk;
}

using JoinFunction = std::u16string (*)(std::u16string_view);

// Shared by the slots that join a name to a folder; the slot picks the folder by the function it
// passes as join.
HRESULT JoinedPath(JoinFunction join, OleText name, char16_t** out) {
  // Checked before the join, so a call with nowhere to put the answer does no work.
  if (out == nullptr) return kEPointer;
  // The joined string is a temporary that lives until PathBlock returns, long enough for the view
  // on it to be copied into the client's block.
  return PathBlock(out, join(OleInputText(name)));
}

using SettingRead = int (*)(const char16_t*, const char16_t*, const char16_t*, char16_t*, int);
using SettingWrite = int (*)(const char16_t*, const char16_t*, const char16_t*);

// A block of `chars` characters, not emptied, that the export fills with at most `size`.
HRESULT ReadSetting(SettingRead read, OleText section, OleText key, OleText defaultValue, char16_t** text,
                    std::size_t chars, int32_t size) {
  // Needed before the allocation, whose result is stored straight through text.
  if (text == nullptr) return kEPointer;
  *text = static_cast<char16_t*>(CoTaskMemAlloc(chars * sizeof(char16_t)));
  // On this return *text is already null, so the client has nothing to free.
  if (*text == nullptr) return kEOutOfMemory;
  // The block is uninitialised, so what the client sees is what the export writes. Callers must
  // keep size no greater than the block's chars. With a size of 0 there is no room even for a
  // terminator, so the client may free such a block but must not read it as text.
  read(OleInputText(section), OleInputText(key), OleInputText(defaultValue), *text, size);
  // The export's own return value is dropped: a key that is not found still gives S_OK, with the
  // default as the text.
  return kSOk;
}

// Folds null and empty inputs together before a core settings write. For example, ("Sec", "", "x")
// becomes ("Sec", null, null), which drops the whole section, while ("", "A", "3") becomes (null,
// "A", "3"), which the export refuses with 0.
HRESULT WriteCoreSetting(SettingWrite write, OleText section, OleText key, OleText text, OleResult result) {
  const bool noKey = key == nullptr || key[0] == u'\0';
  const char16_t* sectionPassed = section == nullptr || section[0] == u'\0' ? nullptr : section;
  // The text is tied to the key: without a key it goes out as null even if the client gave one. A
  // null text beside a named key is passed on as null.
  return OleCall(result, [&] { return write(sectionPassed, noKey ? nullptr : key, noKey ? nullptr : text); });
}

// Has no fields of its own and takes over the base constructor, so each method depends only on its
// arguments and the state of the core library. Most methods are one line that chooses an export
// and a helper; the helper decides how null pointers, block sizes and errors are handled.
class COleAPTearOff final : public CoreApiTearOff<IOleAP> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Folders ---------------------------------------------------------------------------------
  HRESULT APInitCorvanePath(OleText path) override { return Forward(&zorvik::APInitCorvanePath, path); }
  // The zorvik:: qualifier is required here and in the methods below: inside the class the bare
  // name finds the member of the same name, not the core-library function.
  HRESULT APInitAppPath(OleText path) override { return Forward(&zorvik::APInitAppPath, path); }
  // This slot and the setters after it replace a single folder, while APInitAppPath moves the
  // project folder that the standard folders hang from.
  HRESULT APSetAppConfigPath(OleText path) override { return Forward(&zorvik::APSetAppConfigPath, path); }
  HRESULT APSetAppDatabasePath(OleText path) override { return Forward(&zorvik::APSetAppDatabasePath, path); }
  HRESULT APSetAppScreenPath(OleText path) override { return Forward(&zorvik::APSetAppScreenPath, path); }
  HRESULT APSetAppSymbolPath(OleText path) override { return Forward(&zorvik::APSetAppSymbolPath, path); }
  HRESULT APSetAppHstPath(OleText path) override { return Forward(&zorvik::APSetAppHstPath, path); }
  HRESULT APSetAppAlarmPath(OleText path) override { return Forward(&zorvik::APSetAppAlarmPath, path); }

  // The folder reads ask the core library on each call, so they reflect earlier setter calls. The
  // text ends in a slash, for example the project folder followed by "Screen/".
  HRESULT APGetAppPath(OleTextOut path) override { return Folder(&zorvik::APGetAppPath, path); }
  HRESULT APGetAppScreenPath(OleTextOut path) override { return Folder(&zorvik::APGetAppScreenPath, path); }
  HRESULT APGetAppSymbolPath(OleTextOut path) override { return Folder(&zorvik::APGetAppSymbolPath, path); }
  HRESULT APGetAppDatabasePath(OleTextOut path) override { return Folder(&zorvik::APGetAppDatabasePath, path); }
  HRESULT APGetAppConfigPath(OleTextOut path) override { return Folder(&zorvik::APGetAppConfigPath, path); }
  HRESULT APGetAppHstPath(OleTextOut path) override { return Folder(&zorvik::APGetAppHstPath, path); }
  HRESULT APGetAppAlarmPath(OleTextOut path) override { return Folder(&zorvik::APGetAppAlarmPath, path); }

  // --- Names joined to folders -----------------------------------------------------------------
  HRESULT APAppPath(OleText name, OleTextOut path) override { return JoinedPath(&zorvik::APAppPath, name, path); }
  HRESULT APAppScreenPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppScreenPath, name, path);
  }
  HRESULT APAppSymbolPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppSymbolPath, name, path);
  }
  // The folder depends on the name: one found in the project folder is joined to that folder,
  // another one to the Web folder. With demo.app in the project, "demo.app" gives the project file
  // and "p.htm" gives Web/p.htm.
  HRESULT APAppOrWebPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppOrWebPath, name, path);
  }
  HRESULT APAppDatabasePath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppDatabasePath, name, path);
  }
  HRESULT APAppConfigPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppConfigPath, name, path);
  }
  HRESULT APAppHstPath(OleText name, OleTextOut path) override { return JoinedPath(&zorvik::APAppHstPath, name, path); }
  HRESULT APAppAlarmPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppAlarmPath, name, path);
  }
  // The security folder can only be reached by joining a name to it; the interface has no slot
  // that reads or sets it.
  HRESULT APAppSecurityPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APAppSecurityPath, name, path);
  }
  HRESULT APCorvanePath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APCorvanePath, name, path);
  }
  HRESULT APCorvaneBinPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APCorvaneBinPath, name, path);
  }
  HRESULT APCorvaneDrvPath(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APCorvaneDrvPath, name, path);
  }
  HRESULT APCorvanePathLocal(OleText name, OleTextOut path) override {
    return JoinedPath(&zorvik::APCorvanePathLocal, name, path);
  }
  HRESULT APUserPath(OleText name, OleTextOut path) override { return JoinedPath(&zorvik::APUserPath, name, path); }
  HRESULT APIsAppendAppPath(OleText name, OleResult result) override {
    // The name goes to the export as the client gave it, without the OleInputText step that the
    // joins apply.
    return OleCall(result, [name] { return zorvik::APIsAppendAppPath(name); });
  }

  // --- Settings files --------------------------------------------------------------------------
  HRESULT APCorvane32INI(OleTextOut path) override {
    if (path == nullptr) return kEPointer;
    // There may be no application object, in which case the empty path goes out with S_OK.
    const CZorvikApp* application = CZorvikApp::Current();
    // Takes the path stored in the application object and does not call the export of the same
    // name. After APInitCorvanePath the export would follow the new folder, while clients of this
    // slot keep getting the stored one.
    return PathBlock(path, application != nullptr ? application->m_coreSettingsPath : std::u16string());
  }
  HRESULT APCorvane32INILocal(OleTextOut path) override { return Folder(&zorvik::APCorvane32INILocal, path); }

  HRESULT APSetStr(OleText section, OleText key, OleText text, OleResult result) override {
    // Does not go through WriteCoreSetting: there an empty key would turn into null and drop the
    // section. Passed on as it is, the empty key is refused and the section stays.
    return OleCall(result, [&] { return zorvik::APSetStr(section, key, text); });
  }
  HRESULT APGetStr(OleText section, OleText key, OleText defaultValue, OleTextOut text, int32_t size) override {
    // Without the clamp a negative size would turn into a huge block size in the cast below. With
    // size 10 the block holds 10 characters, so at most 9 of text and the terminator.
    const int32_t room = std::max(size, 0);
    return ReadSetting(&zorvik::APGetStr, section, key, defaultValue, text, static_cast<std::size_t>(room), room);
  }
  HRESULT APGetInt(OleText section, OleText key, int32_t defaultValue, OleResult result) override {
    return OleCall(result, [&] { return zorvik::APGetInt(OleInputText(section), OleInputText(key), defaultValue); });
  }
  HRESULT APCorvaneGetStr(OleText section, OleText key, OleText defaultValue, OleTextOut text, int32_t size) override {
    // Differs from APGetStr in the block alone, which is one character longer than the size told
    // to the export.
    return CoreRead(&zorvik::APCorvaneGetStr, section, key, defaultValue, text, size);
  }
  HRESULT APCorvaneSetStr(OleText section, OleText key, OleText text, OleResult result) override {
    return WriteCoreSetting(&zorvik::APCorvaneSetStr, section, key, text, result);
  }
  HRESULT APCorvaneGetInt(OleText section, OleText key, int32_t defaultValue, OleResult result) override {
    // The default stands in for a missing key, not for a text that is no number: "corevalue" with
    // a default of 7 reads as 0.
    return OleCall(result,
                   [&] { return zorvik::APCorvaneGetInt(OleInputText(section), OleInputText(key), defaultValue); });
  }
  HRESULT APCorvaneGetStrLocal(OleText section, OleText key, OleText defaultValue, OleTextOut text,
                               int32_t size) override {
    return CoreRead(&zorvik::APCorvaneGetStrLocal, section, key, defaultValue, text, size);
  }
  HRESULT APCorvaneSetStrLocal(OleText section, OleText key, OleText text, OleResult result) override {
    return WriteCoreSetting(&zorvik::APCorvaneSetStrLocal, section, key, text, result);
  }
  HRESULT APCorvaneGetIntLocal(OleText section, OleText key, int32_t defaultValue, OleResult result) override {
    return OleCall(result,
                   [&] { return zorvik::APCorvaneGetIntLocal(OleInputText(section), OleInputText(key), defaultValue); });
  }

  // --- Slots without an export -----------------------------------------------------------------
  HRESULT Reserved5() override { return kSOk; }
  // A slot with no parameters has nothing to fill in, so success is its whole answer.
  HRESULT Reserved6() override { return kSOk; }
  HRESULT Reserved13() override { return kSOk; }
  HRESULT Reserved14() override { return kSOk; }
  HRESULT Reserved15() override { return kSOk; }
  HRESULT Reserved16() override { return kSOk; }
  // The inputs are ignored, but the result is still written, so a client does not read a stale
  // value after S_OK.
  HRESULT Reserved17(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved18(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved19(int32_t, OleResult value) override { return Put(value, 0); }
  // Even an empty path comes in a block of 261 characters, so the client can treat it and free it
  // like any other path.
  HRESULT Reserved21(OleTextOut path) override { return EmptyPath(path); }
  HRESULT Reserved22(OleTextOut path) override { return EmptyPath(path); }
  HRESULT Reserved25(OleTextOut path) override { return EmptyPath(path); }
  HRESULT Reserved30(OleTextOut path) override { return EmptyPath(path); }
  HRESULT Reserved31(OleTextOut path) override { return EmptyPath(path); }
  // Echoes the name where its neighbours would join it to a folder: "X.txt" comes back as "X.txt",
  // and a null name as the empty text.
  HRESULT Reserved35(OleText name, OleTextOut path) override { return OwnName(name, path); }
  HRESULT Reserved42(OleText name, OleTextOut path) override { return OwnName(name, path); }
  HRESULT Reserved46(OleText name, OleTextOut path) override { return OwnName(name, path); }
  HRESULT Reserved47(OleText name, OleTextOut path) override { return OwnName(name, path); }
  HRESULT Reserved62() override { return kSOk; }
  HRESULT Reserved63() override { return kSOk; }
  HRESULT Reserved64() override { return kSOk; }
  HRESULT Reserved65(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved66(OleText name, OleTextOut path) override { return OwnName(name, path); }
  HRESULT Reserved67(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved68() override { return kSOk; }
  HRESULT Reserved69(OleResult value) override { return Put(value, 0); }

 private:
  // Used by the slots that set a folder. The setters return nothing, so the client gets S_OK
  // whatever the path was; a null path arrives as the empty text.
  static HRESULT Forward(void (*set)(const char16_t*), OleText path) {
    set(OleInputText(path));
    return kSOk;
  }
  // Serves the path reads that take no name; the null check comes first so that read is not called
  // in vain.
  static HRESULT Folder(std::u16string (*read)(), char16_t** path) {
    if (path == nullptr) return kEPointer;
    return PathBlock(path, read());
  }
  static HRESULT EmptyPath(char16_t** path) { return PathBlock(path, {}); }
  // Leaves a null path to PathBlock, as EmptyPath does, since there is no export to hold back.
  static HRESULT OwnName(OleText name, char16_t** path) { return PathBlock(path, OleInputText(name)); }
  // Reads a core setting into a block one character larger than the export may fill: size 4
  // allocates 5 characters and passes 4, so "corevalue" comes out as "cor".
  static HRESULT CoreRead(SettingRead read, OleText section, OleText key, OleText defaultValue, char16_t** text,
                          int32_t size) {
    const int32_t room = std::max(size, 0);
    // The cast comes before the + 1 on purpose: adding 1 to a room of 0x7fffffff as int32_t would
    // overflow.
    return ReadSetting(read, section, key, defaultValue, text, static_cast<std::size_t>(room) + 1, room);
  }
};

}  // namespace

// The class is local to the anonymous namespace, so code elsewhere gets one only through this
// function and sees it as the base type. The returned pointer owns the object.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleAPTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleAPTearOff>(owner);
}

}  // namespace zorvik
