/*
 * Passes calls from a COM client on to the tag database functions of the surrounding namespace and
 * hands their answers back through out pointers. The HRESULT reports on the pointers and the
 * memory, while the database's own answer travels in a separate result, so an answer of 0 still
 * comes with kSOk. Texts handed out are blocks from the COM task allocator that the client must
 * free; the helpers at the top make calls with several texts deliver all of them or none. Tag
 * references go in through OleKey and come out of a TagAddressKey through UnpackTagRef. The class
 * adds no data members, and a long run of its slots answers with constants without touching the
 * database.
 */
#include "comserver/ole_db_tear_off.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "comserver/ole_call.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_database_calls.h"
#include "platform/corelib/tag_references.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using std::int32_t;

// These sizes count characters with the terminator included, which is why the text getters below
// pass the constant less one as the room for the text itself: 1025 leaves 1024 for a name, 256
// leaves 255 for a class and 129 leaves 128 for a description.
constexpr int kNameChars = 1025;
constexpr int kClassChars = 256;
constexpr int kDescriptionChars = 129;
constexpr int kSplitExtChars = 256;
constexpr int kKztTagNameChars = 1024;
// The item buffers have this size, but the export is told one less, so the last character stays
// zero whatever it writes within its limit.
constexpr int kKztItemChars = 256;
// Size of the stack buffer that DBGetVarNameList reuses for one name after another; the joined
// list itself has no such limit.
constexpr int kListNameChars = 1024;
constexpr char16_t kTab = u'\t';

// Lets a method test all its pointers, whatever their types, in one go before it writes through
// the first of them. An empty list gives false.
bool AnyNull(std::initializer_list<const void*> pointers) {
  return std::any_of(pointers.begin(), pointers.end(), [](const void* p) { return p == nullptr; });
}

// Takes the addresses of the client's pointers, which must not be null, though the blocks they
// point to may be: CoTaskMemFree ignores null. Clearing each pointer afterwards keeps the client
// from freeing a block a second time.
void FreeTaskTexts(std::initializer_list<char16_t**> outs) {
  for (char16_t** out : outs) {
    CoTaskMemFree(*out);
    *out = nullptr;
  }
}

// Empty blocks of `chars` characters for every out text, or none of them.
bool NewTaskTexts(std::initializer_list<char16_t**> outs, std::size_t chars) {
  // All pointers are cleared before the first allocation because the client's variables may hold
  // anything on entry. If the third of four blocks fails, FreeTaskTexts then meets two real blocks
  // and two nulls, never a leftover value.
  for (char16_t** out : outs) *out = nullptr;
  for (char16_t** out : outs) {
    *out = static_cast<char16_t*>(CoTaskMemAlloc(chars * sizeof(char16_t)));
    if (*out == nullptr) {
      FreeTaskTexts(outs);
      return false;
    }
    (*out)[0] = u'\0';
  }
  return true;
}

// Copies of finished texts for every out text, or none of them.
bool CopyTaskTexts(std::initializer_list<std::pair<char16_t**, const std::u16string*>> texts) {
  // Same order as in NewTaskTexts: clear every pointer first, so that the clean-up after a failed
  // copy can run over the whole list, including entries that were not reached yet.
  for (const auto& [out, text] : texts) *out = nullptr;
  for (const auto& [out, text] : texts) {
    *out = TaskCopyText(*text);
    if (*out == nullptr) {
      // Runs over all entries, not just those before the failed one; the later ones are still null
      // and freeing them does nothing.
      for (const auto& [done, unused] : texts) {
        CoTaskMemFree(*done);
        *done = nullptr;
      }
      return false;
    }
  }
  return true;
}

// A zeroed block of (size + 1) characters holding at most `size` characters of `text`; `size` is
// held to the text's buffer, as no text can be longer.
char16_t* TaskTextCut(const char16_t* text, int32_t size, int32_t bufferChars) {
  // Clamping before the cast matters, since a negative size would turn into a huge unsigned one.
  // With a buffer of 1024, size -3 becomes 0 and yields a block of one terminator, and size 5000
  // becomes 1024.
  const std::size_t chars = static_cast<std::size_t>(std::clamp(size, 0, bufferChars));
  auto* block = static_cast<char16_t*>(CoTaskMemAlloc((chars + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  // The fill supplies the terminator for the loop below, which copies none itself. For "Motor12"
  // and size 5 the block has 6 characters: "Motor" and a zero.
  std::fill_n(block, chars + 1, u'\0');
  // The index is tested before the text is read, so a buffer filled to its last character without
  // a terminator is not read past its end.
  for (std::size_t i = 0; i < chars && text[i] != u'\0'; ++i) block[i] = text[i];
  return block;
}

// A count of tags to list: 0 when negative or beyond any tags database.
int ListCount(int32_t count, std::u16string_view method) {
  // Zero and negative counts are an ordinary empty request and leave no trace entry; only a count
  // above the limit is logged.
  if (count <= 0) return 0;
  // A count above kMostListedTags is refused outright rather than cut down to the limit, while a
  // count equal to it still passes. The method name serves only the trace line.
  if (count > kMostListedTags) {
    CVTrace(FormatWide(u"%s: count %d refused: a tags database holds at most %d tags", method, count, kMostListedTags));
    return 0;
  }
  return count;
}

// The methods share one pattern: check the out pointers, convert the input, call the export, store
// the answer. Where OleCall or OleCallFillingText is used, the result pointer is left to that
// helper; the methods that fill several outs themselves check with AnyNull first. The vtable slots
// follow the declaration of IOleDB, so the order of the overrides here has no effect on clients.
class COleDBTearOff final : public CoreApiTearOff<IOleDB> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- The database and tag numbers ----------------------------------------------------------
  HRESULT DBOpen(OleResult result) override {
    return OleCall(result, [] { return zorvik::DBOpen(); });
  }
  HRESULT DBClose(int32_t reserved) override {
    // The zorvik:: prefix is essential in this class. The member functions hide the namespace
    // functions of the same name, so a plain DBClose(reserved) would call this method again
    // without end.
    zorvik::DBClose(reserved);
    return kSOk;
  }
  HRESULT DBBaseGetNTag(OleText name, int32_t reserved, OleResult result) override {
    // The lambda holds references to the parameters, so it may only run while this method is still
    // on the stack; it must not be stored for later.
    return OleCall(result, [&] { return zorvik::DBBaseGetNTag(OleInputText(name), reserved); });
  }
  HRESULT DBGetNTag(OleText name, int32_t reserved, OleResult result) override {
    return OleCall(result, [&] { return zorvik::DBGetNTag(OleInputText(name), reserved); });
  }
  HRESULT DBVerifyTagSize(int32_t tag, int32_t size, OleResult result) override {
    return OleCall(result, [=] { return zorvik::DBVerifyTagSize(tag, size); });
  }
  HRESULT DBLoadVersion(OleResult result) override {
    return OleCall(result, [] { return zorvik::DBLoadVersion(); });
  }
  HRESULT DBIsIndirect(int32_t tag, OleResult result) override {
    return OleCall(result, [=] { return zorvik::DBIsIndirect(tag); });
  }

  // --- Names and references ------------------------------------------------------------------
  HRESULT DBSplitVar(OleText name, OleTextOut tagName, int32_t* index, OleTextOut memberName, int32_t* field,
                     int32_t* indirect, OleTextOut indexText, OleTextOut fieldText, OleResult result) override {
    if (AnyNull({tagName, index, memberName, field, indirect, indexText, fieldText, result})) return kEPointer;
    if (!NewTaskTexts({tagName, memberName, indexText, fieldText}, kNameChars)) return kEOutOfMemory;
    *result = zorvik::DBSplitVar(OleInputText(name), *tagName, kNameChars, *index, *memberName, kNameChars, *field,
                                 *indirect, *indexText, kNameChars, *fieldText, kNameChars);
    return kSOk;
  }
  // Differs from DBSplitVar in more than the two extra texts: memberName comes before index in the
  // parameter list, and all six blocks have the shorter size kSplitExtChars.
  HRESULT DBSplitVarExt(OleText name, OleTextOut tagName, OleTextOut memberName, int32_t* index, OleTextOut indexText,
                        int32_t* field, int32_t* indirect, OleTextOut fieldText, OleTextOut className,
                        OleTextOut fullName, OleResult result) override {
    if (AnyNull({tagName, memberName, index, indexText, field, indirect, fieldText, className, fullName, result}))
      return kEPointer;
    if (!NewTaskTexts({tagName, memberName, indexText, fieldText, className, fullName}, kSplitExtChars))
      return kEOutOfMemory;
    // The struct is filled by position, so the six pointers must stay in the order in which
    // SplitVarTexts declares them; a swap would still compile, as they share one type. The last
    // entry is the size that holds for all six blocks.
    const SplitVarTexts texts{*tagName, *memberName, *indexText, *fieldText, *className, *fullName, kSplitExtChars};
    *result = zorvik::DBSplitVarExt(OleInputText(name), texts, *index, *field, *indirect);
    return kSOk;
  }
  // The reference is optional here: with a null ref the client only learns the answer. When the
  // answer is 0, ref keeps what the client had in it, unlike in DBGetVar, which writes it either
  // way.
  HRESULT DBAddressTag(OleText name, OleTagRef* ref, OleResult result) override {
    if (result == nullptr) return kEPointer;
    TagAddressKey key;
    *result = zorvik::DBAddressTag(OleInputText(name), &key);
    if (ref != nullptr && *result != 0) UnpackTagRef(*ref, key);
    return kSOk;
  }
  // Follows the same rule as DBAddressTag: ref may be null and is written only for an answer other
  // than 0.
  HRESULT DBAddressMember(int32_t tag, OleText member, OleTagRef* ref, int32_t element, OleResult result) override {
    if (result == nullptr) return kEPointer;
    TagAddressKey key;
    *result = zorvik::DBAddressMember(tag, OleInputText(member), &key, element);
    if (ref != nullptr && *result != 0) UnpackTagRef(*ref, key);
    return kSOk;
  }
  HRESULT DBAddressField(OleText name, int32_t* code, OleResult result) override {
    if (AnyNull({code, result})) return kEPointer;
    // The code is both input and output. The client's value is read before the call, so it has to
    // be set, and it comes back as it was if the export assigns nothing.
    int value = *code;
    *result = zorvik::DBAddressField(OleInputText(name), value);
    *code = value;
    return kSOk;
  }
  HRESULT DBGetVar(OleTagRef* ref, OleText name, OleResult result) override { return GetVar(ref, name, result); }
  // The flags and the four words after them select nothing in this tags database.
  HRESULT DBGetVar2(OleTagRef* ref, OleText name, int32_t, int32_t, int32_t, int32_t, int32_t,
                    OleResult result) override {
    return GetVar(ref, name, result);
  }
  HRESULT DBGetVarExt(OleTagRef* ref, OleText name, OleText context, OleResult result) override {
    if (AnyNull({ref, result})) return kEPointer;
    TagAddressKey key;
    *result = zorvik::DBGetVarExt(key, OleInputText(name), OleInputText(context));
    // Written whatever the answer is, so the client must look at result before relying on the
    // reference.
    UnpackTagRef(*ref, key);
    return kSOk;
  }
  // Here the client chooses the size of the block instead of getting a fixed one. Size 40 gives 40
  // characters, terminator included; size 5000 is cut to 1025 and a negative size becomes 0. When
  // the allocation fails, text is null and result is left unwritten.
  HRESULT DBGetVarName(OleRef ref, OleTextOut text, int32_t size, OleResult result) override {
    if (AnyNull({ref, text, result})) return kEPointer;
    // Room for `size` characters, the terminator included: no name is longer than kNameChars.
    const int chars = std::clamp(size, 0, kNameChars);
    *text = static_cast<char16_t*>(CoTaskMemAlloc(static_cast<std::size_t>(chars) * sizeof(char16_t)));
    if (*text == nullptr) return kEOutOfMemory;
    // A block of zero characters has no room even for a terminator, so nothing may be written to
    // it.
    if (chars != 0) (*text)[0] = u'\0';
    *result = zorvik::DBGetVarName(OleKey(*ref), *text, chars);
    return kSOk;
  }
  HRESULT DBSetVarUsed(OleRef ref, int32_t used, OleResult result) override {
    if (AnyNull({ref, result})) return kEPointer;
    *result = zorvik::DBSetVarUsed(OleKey(*ref), used);
    return kSOk;
  }

  // --- Tags by number ------------------------------------------------------------------------
  HRESULT DBGetTagName(int32_t tag, OleTextOut text, OleResult result) override {
    return OleCallFillingText(text, kNameChars - 1, result, [tag](char16_t* block, int32_t room) {
      // The room excludes the terminator, while the export expects the full size of its buffer,
      // hence the + 1. The other text getters built on this helper do the same.
      return zorvik::DBGetTagName(tag, block, room + 1);
    });
  }
  HRESULT DBGetTagSize(int32_t tag, int32_t* size, OleResult result) override {
    if (AnyNull({size, result})) return kEPointer;
    // Starts from the client's number, so a call that does not set the size gives that number back
    // instead of an undefined one.
    int value = *size;
    *result = zorvik::DBGetTagSize(tag, value);
    *size = value;
    return kSOk;
  }
  HRESULT DBGetTagType(int32_t tag, int32_t* type, OleTextOut className, OleResult result) override {
    // Only type is checked here because the lambda reads and writes it and the helper never sees
    // it; className and result are passed to the helper.
    if (type == nullptr) return kEPointer;
    return OleCallFillingText(className, kClassChars - 1, result, [&](char16_t* block, int32_t room) {
      int value = *type;
      // The export delivers the class name as a string of its own rather than into a buffer, so it
      // is copied into the block afterwards, with the block's full size as the limit.
      std::u16string name;
      const int found = zorvik::DBGetTagType(tag, value, &name);
      *type = value;
      CopyToBuffer(name, block, room + 1);
      return found;
    });
  }
  HRESULT DBGetTagDesc(int32_t tag, OleTextOut text, OleResult result) override {
    return OleCallFillingText(text, kDescriptionChars - 1, result, [tag](char16_t* block, int32_t room) {
      return zorvik::DBGetTagDesc(tag, block, room + 1);
    });
  }

  // --- Classes -------------------------------------------------------------------------------
  HRESULT DBClassSave() override {
    zorvik::DBClassSave();
    return kSOk;
  }
  // The count comes through the client's pointer; the export's own answer is not handed out.
  HRESULT DBClassGetCount(int32_t* count) override {
    if (count == nullptr) return kEPointer;
    *count = zorvik::DBClassGetCount();
    return kSOk;
  }
  HRESULT DBClassDelete(int32_t classNumber) override {
    zorvik::DBClassDelete(classNumber);
    return kSOk;
  }
  HRESULT DBBaseClassInsert(OleText name, int32_t members, OleResult result) override {
    return OleCall(result, [&] { return zorvik::DBBaseClassInsert(OleInputText(name), members); });
  }
  HRESULT DBClassInsert(OleText name, int32_t members, OleResult result) override {
    return OleCall(result, [&] { return zorvik::DBClassInsert(OleInputText(name), members); });
  }
  HRESULT DBClassIsBase(int32_t classNumber, OleResult result) override {
    return OleCall(result, [=] { return zorvik::DBClassIsBase(classNumber); });
  }
  HRESULT DBClassIsInternal(int32_t classNumber, OleResult result) override {
    return OleCall(result, [=] { return zorvik::DBClassIsInternal(classNumber); });
  }
  HRESULT DBClassFindName(OleText name, int32_t* classNumber, OleResult result) override {
    if (AnyNull({classNumber, result})) return kEPointer;
    // The current value goes in and is written back after the call, so the client's variable must
    // be initialised even though it serves as an output.
    int value = *classNumber;
    *result = zorvik::DBClassFindName(OleInputText(name), value);
    *classNumber = value;
    return kSOk;
  }
  HRESULT DBClassGetName(int32_t classNumber, OleTextOut text) override {
    // This form of the helper takes no result: the lambda returns nothing, and the client gets the
    // text and the HRESULT but no separate answer from the database.
    return OleCallFillingText(text, kClassChars - 1, [classNumber](char16_t* block, int32_t room) {
      zorvik::DBClassGetName(classNumber, block, room + 1);
    });
  }
  HRESULT DBClassGetMemberCount(int32_t classNumber, int32_t* count) override {
    if (count == nullptr) return kEPointer;
    // The export's answer is dropped, so the number is all the client receives. Seeding it with
    // the client's value means a preset such as -1 survives if the export assigns nothing.
    int value = *count;
    zorvik::DBClassGetMemberCount(classNumber, value);
    *count = value;
    return kSOk;
  }
  HRESULT DBClassGetMemberName(int32_t classNumber, int32_t member, OleTextOut text) override {
    return OleCallFillingText(text, kNameChars - 1, [=](char16_t* block, int32_t room) {
      zorvik::DBClassGetMemberName(classNumber, member, block, room + 1);
    });
  }
  HRESULT DBClassGetMemberType(int32_t classNumber, int32_t member, int32_t* type) override {
    if (type == nullptr) return kEPointer;
    // Handled like the member count: seeded from the client, written back, with no answer passed
    // on.
    int value = *type;
    zorvik::DBClassGetMemberType(classNumber, member, value);
    *type = value;
    return kSOk;
  }
  HRESULT DBClassGetMemberDescription(int32_t classNumber, int32_t member, OleTextOut text) override {
    return OleCallFillingText(text, kDescriptionChars - 1, [=](char16_t* block, int32_t room) {
      zorvik::DBClassGetMemberDescription(classNumber, member, block, room + 1);
    });
  }

  // --- The OPC item list ---------------------------------------------------------------------
  HRESULT DBKZTEnabled(OleResult result) override {
    return OleCall(result, [] { return zorvik::DBKZTEnabled(); });
  }
  HRESULT DBKZTGetTotalCount(OleResult result) override {
    return OleCall(result, [] { return zorvik::DBKZTGetTotalCount(); });
  }
  HRESULT DBKZTGetTagName(int32_t index, OleTextOut text, int32_t size, OleResult result) override {
    if (AnyNull({text, result})) return kEPointer;
    // The name is first fetched into a zeroed buffer of full size and then cut to the client's
    // size. The export therefore works with the same limit whatever size was asked for, and a call
    // that writes nothing yields an empty text.
    char16_t buffer[kKztTagNameChars] = {};
    const int found = zorvik::DBKZTGetTagName(index, buffer, kKztTagNameChars);
    *text = TaskTextCut(buffer, size, kKztTagNameChars);
    // The result is stored only after the copy succeeded, so on kEOutOfMemory the client's
    // variable stays as it was.
    if (*text == nullptr) return kEOutOfMemory;
    *result = found;
    return kSOk;
  }
  HRESULT DBKZTGetItemName(int32_t index, OleTextOut itemText, int32_t itemSize, OleTextOut tagText, int32_t tagSize,
                           OleResult result) override {
    if (AnyNull({itemText, tagText, result})) return kEPointer;
    char16_t item[kKztItemChars] = {};
    char16_t tag[kKztItemChars] = {};
    // One character less than the real size is passed, and the arrays start out zeroed, so both
    // texts stay terminated.
    const int found = zorvik::DBKZTGetItemName(index, item, kKztItemChars - 1, tag, kKztItemChars - 1);
    *itemText = TaskTextCut(item, itemSize, kKztItemChars - 1);
    *tagText = TaskTextCut(tag, tagSize, kKztItemChars - 1);
    // Both copies are attempted before either is tested. If just one failed, the other has to be
    // released too, or the client would get an error together with a block it does not expect to
    // own.
    if (*itemText == nullptr || *tagText == nullptr) {
      FreeTaskTexts({itemText, tagText});
      return kEOutOfMemory;
    }
    *result = found;
    return kSOk;
  }
  HRESULT DBKZTAddItem(OleText item, OleText tag, OleText server, int32_t group, int32_t access, int32_t* handle,
                       OleResult result) override {
    if (AnyNull({handle, result})) return kEPointer;
    *result = zorvik::DBKZTAddItem(OleInputText(item), OleInputText(tag), OleInputText(server), group, access, *handle);
    return kSOk;
  }
  HRESULT DBKZTRemoveItemByTagName(OleText tag, OleText server, int32_t group, int32_t save,
                                   OleResult result) override {
    return OleCall(
        result, [&] { return zorvik::DBKZTRemoveItemByTagName(OleInputText(tag), OleInputText(server), group, save); });
  }
  HRESULT DBKZTRemoveItemByItemName(OleText item, OleText tag, OleText server, int32_t group, int32_t save,
                                    OleResult result) override {
    return OleCall(result, [&] {
      return zorvik::DBKZTRemoveItemByItemName(OleInputText(item), OleInputText(tag), OleInputText(server), group,
                                               save);
    });
  }
  HRESULT DBKZTAddItemInOPCWorksheets(int32_t handle) override {
    zorvik::DBKZTAddItemInOPCWorksheets(handle);
    return kSOk;
  }
  HRESULT DBKZTRemoveItemInOPCWorksheets(int32_t handle, int32_t save) override {
    zorvik::DBKZTRemoveItemInOPCWorksheets(handle, save);
    return kSOk;
  }
  HRESULT DBKZTSaveAllOPCWorksheets(int32_t force) override {
    zorvik::DBKZTSaveAllOPCWorksheets(force);
    return kSOk;
  }
  HRESULT DBKZTIsVarFromKZT(OleRef ref, OleResult result) override {
    if (AnyNull({ref, result})) return kEPointer;
    *result = zorvik::DBKZTIsVarFromKZT(OleKey(*ref));
    return kSOk;
  }
  HRESULT DBKZTIsTagNameFromKZT(OleText name, OleResult result) override {
    return OleCall(result, [&] { return zorvik::DBKZTIsTagNameFromKZT(OleInputText(name)); });
  }
  HRESULT DBKZTGetTagAddress(int32_t index, OleTextOut text, int32_t size, OleTagRef* ref, OleResult result) override {
    // This call also checks text and result, which makes it valid to read *text below once it has
    // returned kSOk.
    const HRESULT named = DBKZTGetTagName(index, text, size, result);
    if (named != kSOk) return named;
    // The lookup uses the text as handed to the client, already cut to size: "Motor12" with size 5
    // is looked up as "Motor", so size must cover the whole name. Its answer replaces the one
    // DBKZTGetTagName stored in result, and ref follows the rules of DBAddressTag, null included.
    // The text stays with the client even if the lookup answers 0.
    return DBAddressTag(*text, ref, result);
  }

  // --- Lists ---------------------------------------------------------------------------------
  HRESULT DBGetTagInfoList(int32_t first, int32_t count, OleTextOut names, int32_t* sizes, int32_t* types,
                           OleTextOut classes, OleTextOut descriptions, int32_t* third, OleResult found) override {
    if (AnyNull({names, sizes, types, classes, descriptions, third, found})) return kEPointer;
    TagInfoTexts texts;
    // The three number arrays belong to the client and are filled in place, so each needs room for
    // count entries. The texts are gathered in local strings first and copied only when complete.
    const int listed =
        zorvik::DBGetTagInfoList(first, sizes, types, third, ListCount(count, u"DBGetTagInfoList"), texts);
    // At this point the number arrays may already hold data. If the copy fails, the three texts
    // are null and found is not written, so the client has to ignore the arrays.
    if (!CopyTaskTexts({{names, &texts.names}, {classes, &texts.classes}, {descriptions, &texts.descriptions}}))
      return kEOutOfMemory;
    *found = listed;
    return kSOk;
  }
  HRESULT DBKZTIsTagNameFromKZTList(OleText list, int32_t count, int32_t* results, OleResult found) override {
    if (AnyNull({results, found})) return kEPointer;
    *found = zorvik::DBKZTIsTagNameFromKZTList(OleInputText(list), results, count);
    return kSOk;
  }
  HRESULT DBGetVarList(OleTagRef* refs, int32_t count, OleText list) override {
    if (refs == nullptr) return kEPointer;
    // A negative count is raised to 0 before the cast, as -1 would otherwise become the largest
    // unsigned value and lift the limit on the entries.
    const std::vector<std::u16string_view> names =
        TabClosedEntries(OleInputText(list), static_cast<std::size_t>(std::max(count, 0)));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A new key for each name keeps parts of the previous reference from showing up in the next
      // one. The answer of DBGetVar is not passed on, and refs[i] is written in either case, so
      // the references keep the order of the names.
      TagAddressKey key;
      zorvik::DBGetVar(key, names[i]);
      UnpackTagRef(refs[i], key);
    }
    return kSOk;
  }
  HRESULT DBGetVarNameList(OleRef refs, int32_t count, OleTextOut list) override {
    if (AnyNull({refs, list})) return kEPointer;
    std::u16string names;
    char16_t name[kListNameChars];
    // The limit gives the same value on each pass. A count that is refused ends the loop at its
    // first test, so it is traced once and the list stays empty.
    for (int i = 0; i < ListCount(count, u"DBGetVarNameList"); ++i) {
      // The buffer is reused, so it is emptied first; otherwise a call that wrote nothing could
      // repeat the name of the reference before it.
      name[0] = u'\0';
      if (zorvik::DBGetVarName(OleKey(refs[i]), name, kListNameChars) != 0) names += name;
      // The tab closes an entry rather than separating two, and it is added even when no name was
      // found. Three references of which the second has no name give "A", tab, tab, "C", tab, so
      // the client can still match entries to references by position.
      names += kTab;
    }
    return CopyTaskTexts({{list, &names}}) ? kSOk : kEOutOfMemory;
  }

  // --- Slots with fixed answers --------------------------------------------------------------
  HRESULT Reserved3(OleResult value) override { return Put(value, 1); }
  HRESULT Reserved6(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved9(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved10(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved11(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved12(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved13(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved14(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved15(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved16(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved17(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved18(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved19(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved20(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved21(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved22(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved23(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved24(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved25(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved26(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved27(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved28(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved29(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved30(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved31(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved32(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved33(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved34(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved35(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved37(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved38(int32_t, int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved39(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved40(int32_t, int32_t, int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved41(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved43(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved44(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                     OleResult value) override {
    return Put(value, 0);
  }
  // Slots without an out value just report success, apart from the three that return an error
  // code: Reserved113 and Reserved134 with kENotImpl, and Reserved127 with kEFail.
  HRESULT Reserved55() override { return kSOk; }
  HRESULT Reserved56() override { return kSOk; }
  HRESULT Reserved57() override { return kSOk; }
  HRESULT Reserved58() override { return kSOk; }
  HRESULT Reserved59() override { return kSOk; }
  HRESULT Reserved60() override { return kSOk; }
  HRESULT Reserved61() override { return kSOk; }
  HRESULT Reserved62(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved64(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved65() override { return kSOk; }
  HRESULT Reserved66(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved74(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved93() override { return kSOk; }
  HRESULT Reserved94(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved95() override { return kSOk; }
  HRESULT Reserved101() override { return kSOk; }
  HRESULT Reserved105() override { return kSOk; }
  HRESULT Reserved106(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved107(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved108(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved109(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved110(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved111(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved112() override { return kSOk; }
  HRESULT Reserved113() override { return kENotImpl; }
  HRESULT Reserved114(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved115() override { return kSOk; }
  HRESULT Reserved116() override { return kSOk; }
  HRESULT Reserved117(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved118(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved119(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved120(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved121(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved122() override { return kSOk; }
  HRESULT Reserved123() override { return kSOk; }
  HRESULT Reserved124(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved125(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved126(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved127() override { return kEFail; }
  // Gives both outputs a defined value of 0 although the call itself ends in kENotImpl.
  HRESULT Reserved128(int32_t, OleResult value1, OleResult value2) override { return ZeroBoth(value1, value2); }
  HRESULT Reserved130(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved131(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved132(int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved133(int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved134() override { return kENotImpl; }

 private:
  // Common body of DBGetVar and DBGetVar2. Both pointers are required, and the reference is
  // written even for an answer of 0, then holding whatever the key contains after the call.
  static HRESULT GetVar(OleTagRef* ref, OleText name, OleResult result) {
    if (AnyNull({ref, result})) return kEPointer;
    TagAddressKey key;
    *result = zorvik::DBGetVar(key, OleInputText(name));
    UnpackTagRef(*ref, key);
    return kSOk;
  }
  // Checks both pointers before writing either, so a null in one leaves the other's target
  // unchanged. On success of the check it still returns an error code, with the zeros in place.
  static HRESULT ZeroBoth(OleResult first, OleResult second) {
    if (AnyNull({first, second})) return kEPointer;
    *first = 0;
    *second = 0;
    return kENotImpl;
  }
};

}  // namespace

// The class sits in the unnamed namespace, so other source files can create it only through this
// function, and they see it only as the base type. The caller owns the new object.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleDBTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleDBTearOff>(owner);
}

}  // namespace zorvik
