/*
 * Gives the free functions of the tags API their bodies: each finds the running core library,
 * hands the call to its tag database and turns the outcome into an int, a count, a text or an
 * out-parameter. Without a running library a call ends in its failure value or a fixed fallback.
 * Names become a TagAddressKey first, and later calls take that key. Most blocking reads pass
 * through ReadRecord and value writes through Write, both of which wait for another thread's batch
 * before touching the database. Batches are held between CVDatabaseLock and CVDatabaseUnlock on
 * the same thread.
 */
#include "platform/corelib/corelib_tags.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tag_integration.h"
#include "platform/corelib/corelib_tag_reads.h"
#include "platform/corelib/corelib_tag_stamps.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The operation names below are `sv` literals: their length is known when compiled, which
// a plain char16_t literal's is not, and a tag write is short enough for that to count.
using namespace std::string_view_literals;

// Null means that no library runs, so callers test it before use and need no other check.
// `operation` names the public call on whose behalf the library is asked for.
TagDatabase* Tags(std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  return library != nullptr ? &library->Tags() : nullptr;
}

// Only a negative result of CopyToBuffer is a failure; 0 counts as success, so copying an empty
// text succeeds.
bool CopyOut(std::u16string_view text, char16_t* buffer, int size) {
  return CopyToBuffer(text, buffer, size) >= 0;
}

// Numeric types keep their value in `number`, while a String tag has it only in `text` and is
// converted at each read. A text that is no number, such as "abc", counts as 0 rather than as a
// failed read.
double RecordNumber(const TagRecord& record) {
  if (record.Type() != TagType::String) return record.number;
  return TagTextToNumber(record.text).value_or(0);
}

// NaN has to go first, because std::clamp would let it through and casting it to an integer is
// undefined. Clamping then keeps the cast in range: 3000000000 gives 2147483647. The cast drops
// the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
std::int32_t ToInt32(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, double{std::numeric_limits<std::int32_t>::min()},
                     double{std::numeric_limits<std::int32_t>::max()});
  return static_cast<std::int32_t>(value);
}

std::u16string RecordText(const TagRecord& record) {
  return record.Type() == TagType::String ? record.text : NumberToTagText(record.number);
}

// `waitForBatch` false: the Unblock forms, which read through another thread's batch.
std::optional<TagRecord> ReadRecord(const TagAddressKey& key, std::u16string_view operation,
                                    bool waitForBatch = true) {
  // The result is a snapshot owned by the caller, or nothing when no library runs or the key
  // cannot be read. The wait must come before the read, or a plain read could see a batch of
  // another thread half done.
  CoreLibrary* library = RunningCoreLibrary(operation);
  if (library == nullptr) return std::nullopt;
  if (waitForBatch) library->WaitForBatch();
  TagRecord record;
  if (!library->Tags().Read(key, record, operation)) return std::nullopt;
  return record;
}

// The number alone: every subscribed client reads each change, and a copy of the whole record
// (its text with it) was most of that read.
bool ReadNumberUnblocked(const TagAddressKey& key, double& value, std::u16string_view operation) {
  // `value` is zeroed before the library is tested, so a caller that ignores the result finds 0
  // when no library runs. There is no WaitForBatch here, which lets the read pass while another
  // thread holds the batch lock.
  CoreLibrary* library = RunningCoreLibrary(operation);
  value = 0;
  return library != nullptr && library->Tags().ReadNumber(key, value, operation);
}

// Common path of the value writes. A default `stamp` marks the plain forms and one made by Given
// the Ex forms. The wait keeps this write out of another thread's batch.
int Write(const TagAddressKey& key, const WriteInput& input, const WriteStamp& stamp,
          int writerTask, std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  if (library == nullptr) return 0;
  library->WaitForBatch();
  return library->Tags().Write(key, input, stamp, writerTask, operation) ? 1 : 0;
}

// The first member of WriteInput says which of the other two counts: false for the number, true
// for the text.
WriteInput Number(double value) { return WriteInput{false, value, {}}; }
WriteInput Text(std::u16string_view value) { return WriteInput{true, 0, value}; }
WriteStamp Given(std::uint16_t quality, FileTime time) { return WriteStamp{quality, time}; }

// The warning is for a bad class number only. With no library running the result is null as well,
// but no class is reported as missing.
const TagClassSpec* ClassOf(int classNumber, std::u16string_view operation) {
  TagDatabase* tags = Tags(operation);
  const TagClassSpec* cls = tags != nullptr ? tags->Class(classNumber) : nullptr;
  if (tags != nullptr && cls == nullptr)
    LogLine(LogLevel::Warning, FormatWide(u"%s: class %d does not exist", operation, classNumber));
  return cls;
}

// Members are numbered from 1 but stored from 0, so member 1 is members[0]. The range test must
// precede the subtraction: member 0 would become -1 and, as a std::size_t, a huge index.
const TagMemberSpec* MemberOf(int classNumber, int member, std::u16string_view operation) {
  const TagClassSpec* cls = ClassOf(classNumber, operation);
  if (cls == nullptr) return nullptr;
  if (member < 1 || member > static_cast<int>(cls->members.size())) {
    LogLine(LogLevel::Warning, FormatWide(u"%s: class %s has no member %d", operation, cls->name, member));
    return nullptr;
  }
  return &cls->members[static_cast<std::size_t>(member - 1)];
}

// As with ClassOf, the warning is kept for a number that the running database does not know.
const TagDefinition* DefinitionOf(int tagNumber, std::u16string_view operation) {
  TagDatabase* tags = Tags(operation);
  const TagDefinition* definition = tags != nullptr ? tags->Definition(tagNumber) : nullptr;
  if (tags != nullptr && definition == nullptr)
    LogLine(LogLevel::Warning, FormatWide(u"%s: tag number %d does not exist", operation, tagNumber));
  return definition;
}

}  // namespace

// The pointer refers into `attributes`, so it holds only while that vector is left unchanged.
const std::u16string* TagDefinition::FindAttribute(std::u16string_view attributeName) const {
  for (const TagAttribute& attribute : attributes)
    if (EqualsNoCase(attribute.name, attributeName)) return &attribute.value;
  return nullptr;
}

// --- Names and definitions ----------------------------------------------------------------

namespace {

// An empty `failure` logs nothing when the name does not resolve; `reason` takes the failure
// instead of the log.
int ResolveTagName(TagAddressKey& key, std::u16string_view name, std::u16string_view failure,
                   std::u16string* reason = nullptr) {
  CoreLibrary* library = RunningCoreLibrary(u"DBGetVar"sv);
  if (library == nullptr) return 0;
  // Blanks are skipped only to look for the '@'. For " @Pump", `first` is 1, two characters are
  // removed and "Pump" is looked up. A name without '@' goes to Lookup as it came, leading blanks
  // included.
  const std::size_t first = name.find_first_not_of(u" \t\r\n");
  const bool indirect = first != std::u16string_view::npos && name[first] == u'@';
  if (indirect) name.remove_prefix(first + 1);
  std::optional<TagAddressKey> found = library->Tags().Lookup(name, library->Evaluator(), failure, reason);
  if (!found) return 0;
  // `key` is written only after a successful lookup, so a failed call leaves the caller's key as
  // it was.
  key = *found;
  // The mark is or-ed in because the low byte may already hold a field number: field 24 becomes
  // 280 (0x118), and kFieldMask still gives back 24.
  if (indirect) key.field |= kIndirectMark;
  return 1;
}

}  // namespace

int DBGetVar(TagAddressKey& key, std::u16string_view name) { return ResolveTagName(key, name, u"DBGetVar"sv); }

int DBGetVarUnlogged(TagAddressKey& key, std::u16string_view name) { return ResolveTagName(key, name, {}); }

// Cleared first, so that a text left from an earlier failure is not taken for the reason of this
// call.
int DBGetVarExplained(TagAddressKey& key, std::u16string_view name, std::u16string& reason) {
  reason.clear();
  return ResolveTagName(key, name, u"DBGetVar"sv, &reason);
}

int DBGetVarNameUnlogged(const TagAddressKey& key, std::u16string& name) {
  TagDatabase* tags = Tags(u"DBGetVarName"sv);
  return tags != nullptr && tags->NameOf(key, name, {}) ? 1 : 0;
}

// Asks for the type rather than for mere existence, so a whole class element, which has no type of
// its own, answers 0.
int DBIsValueKeyUnlogged(const TagAddressKey& key) {
  TagDatabase* tags = Tags(u"CVTypeVar"sv);
  return tags != nullptr && tags->TypeOf(key, {}) ? 1 : 0;
}

int DBGetVarName(const TagAddressKey& key, char16_t* text, int size, int) {
  TagDatabase* tags = Tags(u"DBGetVarName"sv);
  // Its room reused: a recipe names every element it moves.
  thread_local std::u16string name;
  // Each thread has its own `name`, so calls on different threads need no lock for it. The call
  // also fails when the name was found but could not be copied out.
  return tags != nullptr && tags->NameOf(key, name, u"DBGetVarName"sv) && CopyOut(name, text, size) ? 1 : 0;
}

int DBAddressTag(std::u16string_view tagName, TagAddressKey* key) {
  TagDatabase* tags = Tags(u"DBAddressTag"sv);
  if (tags == nullptr) return 0;
  // No evaluator is passed here, unlike in DBGetVar.
  std::optional<TagAddressKey> found = tags->Lookup(tagName, nullptr, u"DBAddressTag"sv);
  // Only the tag itself is accepted. "Tank[3]" may well resolve, but its index is 3 and the answer
  // is 0, with `key` untouched.
  if (!found || found->index != 0 || found->member != 0 || found->field != 0) return 0;
  if (key != nullptr) *key = *found;
  return found->tag;
}

int DBGetTagName(int tagNumber, char16_t* text, int size) {
  const TagDefinition* definition = DefinitionOf(tagNumber, u"DBGetTagName"sv);
  return definition != nullptr && CopyOut(definition->name, text, size) ? 1 : 0;
}

int DBGetTagDesc(int tagNumber, char16_t* text, int size) {
  const TagDefinition* definition = DefinitionOf(tagNumber, u"DBGetTagDesc"sv);
  return definition != nullptr && CopyOut(definition->description, text, size) ? 1 : 0;
}

// `size` is left alone on failure; the overload below relies on that.
int DBGetTagSize(int tagNumber, int& size) {
  const TagDefinition* definition = DefinitionOf(tagNumber, u"DBGetTagSize"sv);
  if (definition == nullptr) return 0;
  size = definition->ArraySize();
  return 1;
}

int DBGetTagSize(int tagNumber) {
  // The -1 survives a failed call. It cannot be 0, since 0 is the valid size of a tag that is no
  // array.
  int size = -1;
  DBGetTagSize(tagNumber, size);
  return size;
}

int DBGetTagType(int tagNumber, int& type, std::u16string* className) {
  const TagDefinition* definition = DefinitionOf(tagNumber, u"DBGetTagType"sv);
  if (definition == nullptr) return 0;
  if (!definition->IsClass()) {
    type = static_cast<int>(definition->Type());
    if (className != nullptr) className->clear();
    return 1;
  }
  // Class numbers start at 1, so class 1 gives 4 and never collides with String, which is 3.
  type = static_cast<int>(TagType::String) + definition->classNumber;
  if (className != nullptr) *className = Tags(u"DBGetTagType"sv)->Class(definition->classNumber)->name;
  return 1;
}

int DBClassGetCount() {
  TagDatabase* tags = Tags(u"DBClassGetCount"sv);
  return tags != nullptr ? tags->ClassCount() : 0;
}

int DBClassGetName(int classNumber, char16_t* text, int size) {
  const TagClassSpec* cls = ClassOf(classNumber, u"DBClassGetName"sv);
  return cls != nullptr && CopyOut(cls->name, text, size) ? 1 : 0;
}

int DBClassFindName(std::u16string_view className, int& classNumber) {
  TagDatabase* tags = Tags(u"DBClassFindName"sv);
  if (tags == nullptr) return 0;
  int found = tags->FindClass(className);
  // Classes are numbered from 1, which leaves 0 free to mean that none was found. `classNumber`
  // then keeps its old value.
  if (found == 0) {
    LogLine(LogLevel::Warning, FormatWide(u"DBClassFindName: no class named '%s'", className));
    return 0;
  }
  classNumber = found;
  return 1;
}

int DBClassGetMemberCount(int classNumber, int& count) {
  const TagClassSpec* cls = ClassOf(classNumber, u"DBClassGetMemberCount"sv);
  if (cls == nullptr) return 0;
  count = static_cast<int>(cls->members.size());
  return 1;
}

int DBClassGetMemberCount(int classNumber) {
  // The starting 0 is what an unknown class returns, so this form cannot tell it from a class
  // without members. The two-argument form can.
  int count = 0;
  DBClassGetMemberCount(classNumber, count);
  return count;
}

int DBClassGetMemberName(int classNumber, int member, char16_t* text, int size) {
  const TagMemberSpec* spec = MemberOf(classNumber, member, u"DBClassGetMemberName"sv);
  return spec != nullptr && CopyOut(spec->name, text, size) ? 1 : 0;
}

int DBClassGetMemberType(int classNumber, int member, int& type) {
  const TagMemberSpec* spec = MemberOf(classNumber, member, u"DBClassGetMemberType"sv);
  if (spec == nullptr) return 0;
  type = static_cast<int>(spec->type);
  return 1;
}

int DBClassGetMemberDescription(int classNumber, int member, char16_t* text, int size) {
  const TagMemberSpec* spec = MemberOf(classNumber, member, u"DBClassGetMemberDescription"sv);
  return spec != nullptr && CopyOut(spec->description, text, size) ? 1 : 0;
}

int CVGetTotalCount() {
  TagDatabase* tags = Tags(u"CVGetTotalCount"sv);
  return tags != nullptr ? tags->TotalCount() : 0;
}

// Built-in tags take the numbers below the first project tag, so this count needs no running
// library.
int CVGetInternalCount() { return FirstProjectTagNumber() - 1; }

int CVGetSoftPLCCount() {
  TagDatabase* tags = Tags(u"CVGetSoftPLCCount"sv);
  return tags != nullptr ? tags->SharedCount() : 0;
}

int CVIsEnabledSoftPLC() { return CVGetSoftPLCCount() > 0 ? 1 : 0; }

// Shared tags come directly after the built-in ones. With a first project number of 1001 and 20
// shared tags, the application tags begin at 1021.
int CVGetAppTagsFirstIndex() {
  TagDatabase* tags = Tags(u"CVGetAppTagsFirstIndex"sv);
  return FirstProjectTagNumber() + (tags != nullptr ? tags->SharedCount() : 0);
}

int CVGetBaseAppCount() { return 0; }

int CVIsBaseTagsEnabled() { return 0; }

// What is left after the other ranges. With a total of 1500, 1000 internal and 20 shared tags this
// gives 480, which matches the numbers 1021 to 1500.
int CVGetAppCount() { return CVGetTotalCount() - CVGetInternalCount() - CVGetSoftPLCCount() - CVGetBaseAppCount(); }

int DBIsTagUsed(std::u16string_view name) {
  TagDatabase* tags = Tags(u"DBIsTagUsed"sv);
  if (tags == nullptr) return kTagUnused;
  const std::optional<TagAddressKey> key = tags->Lookup(name, nullptr, u"DBIsTagUsed"sv);
  // Usage is kept per tag, so a name with an index or a member answers for its whole tag.
  return key ? tags->Usage(key->tag) : kTagUnused;
}

int DBSetVarUsed(const TagAddressKey& key, int used) {
  TagDatabase* tags = Tags(u"DBSetVarUsed"sv);
  // The element must exist, yet the mark is set through key.tag alone and so covers the other
  // elements of that tag too.
  if (tags == nullptr || !tags->Find(key, nullptr, nullptr, u"DBSetVarUsed"sv)) return 0;
  if (tags->SetUsage(key.tag, used)) return 1;
  LogLine(LogLevel::Warning, FormatWide(u"DBSetVarUsed: usage %d refused: not 0, 1 or 2", used));
  return 0;
}

std::u16string DBGetVarCommUrl(const TagAddressKey& key) {
  TagDatabase* tags = Tags(u"DBGetVarCommUrl"sv);
  // A key of no element and an element without the setting both give an empty text; the caller
  // cannot tell them apart.
  if (tags == nullptr || !tags->Find(key, nullptr, nullptr, u"DBGetVarCommUrl"sv)) return {};
  const std::u16string* url = tags->ElementSetting(key, kCommUrlSetting);
  return url != nullptr ? *url : std::u16string();
}

int DBTagIntegrationGetTagPrefix(int tagNumber, char16_t* prefix, int size) {
  if (prefix == nullptr || size <= 0) return 0;
  // Emptied before anything else can fail, so the buffer holds a terminated text on each later
  // failure.
  prefix[0] = u'\0';
  TagDatabase* tags = Tags(u"DBTagIntegrationGetTagPrefix"sv);
  // The full int is checked before it is narrowed to 16 bits below. Otherwise 65537 would be taken
  // for tag 1.
  if (tags == nullptr || tags->Definition(tagNumber) == nullptr) return 0;
  TagAddressKey key;
  key.tag = static_cast<std::uint16_t>(tagNumber);
  const std::u16string* text = tags->ElementSetting(key, kIntegrationPrefixSetting);
  // A prefix is given whole or not at all, never cut short. The terminator needs a place as well:
  // four characters fit a `size` of 5, but not of 4.
  if (text == nullptr || text->empty() || text->size() >= static_cast<std::size_t>(size)) return 0;
  std::copy(text->begin(), text->end(), prefix);
  prefix[text->size()] = u'\0';
  return 1;
}

int DBGetRestartComm() {
  CoreLibrary* library = RunningCoreLibrary(u"DBGetRestartComm"sv);
  return library != nullptr && library->TakeRestartComm() ? 1 : 0;
}

int CVTrimString(char16_t* text) {
  if (text == nullptr) return 0;
  std::u16string_view view(text);
  const std::size_t first = view.find_first_not_of(u" \t\r\n");
  // A text of blanks only has no first character to keep, and npos must not enter the arithmetic
  // below. It is emptied and gives 0, the same answer as for null.
  if (first == std::u16string_view::npos) {
    text[0] = u'\0';
    return 0;
  }
  // For " ab " `first` is 1 and the last kept character is at 2, so the length is 2 + 1 - 1 = 2.
  const std::size_t length = view.find_last_not_of(u" \t\r\n") + 1 - first;
  std::copy(text + first, text + first + length, text);
  text[length] = u'\0';
  return static_cast<int>(length);
}

// The sign of the index is ignored: -3 gives 3. Widening to int before std::abs lets -32768 give
// 32768.
int CVGetIndex(const TagAddressKey& key) { return std::abs(static_cast<int>(key.index)); }

int CVTypeVar(const TagAddressKey& key) {
  TagDatabase* tags = Tags(u"CVTypeVar"sv);
  std::optional<TagType> type = tags != nullptr ? tags->TypeOf(key, u"CVTypeVar"sv) : std::nullopt;
  // -1 stands for failure because 0 is a real type, Boolean.
  return type ? static_cast<int>(*type) : -1;
}

int CVFindVar(const TagAddressKey& key, const TagDefinition** definition, TagRecord* record, int) {
  TagDatabase* tags = Tags(u"CVFindVar"sv);
  const TagDefinition* found = nullptr;
  // The definition is always asked for, even when the caller wants only the record, because the
  // remote flag below is read from its attributes.
  if (tags == nullptr || !tags->Find(key, &found, record, u"CVFindVar"sv)) return 0;
  if (record != nullptr) {
    const std::u16string* mark = found->FindAttribute(kRemoteFlagSetting);
    // The bit goes into the caller's snapshot only. The setting must read as a nonzero number: "1"
    // sets the bit, while "0" or a word leaves it as it was.
    if (mark != nullptr && TagTextToNumber(*mark).value_or(0) != 0) record->bits |= TagRecord::kRemoteFlagBit;
  }
  if (definition != nullptr) *definition = found;
  return 1;
}

void CVMakeCVarParam(const TagAddressKey& key, std::uint16_t& wParam, std::intptr_t& lParam) {
  static_assert(sizeof(std::intptr_t) >= 8, "the reference needs a 64-bit lParam");
  wParam = key.tag;
  // The index is signed, so it passes through uint16_t first; widened directly, -1 would fill the
  // upper 48 bits and overwrite the other parts. Index 3, member 2, field 24 and extra 0 pack to
  // 0x1800020003. CVGetCVarParam must keep the same shifts.
  const std::uint64_t packed = static_cast<std::uint64_t>(static_cast<std::uint16_t>(key.index)) |
                               static_cast<std::uint64_t>(key.member) << 16 |
                               static_cast<std::uint64_t>(key.field) << 32 |
                               static_cast<std::uint64_t>(key.extra) << 48;
  lParam = static_cast<std::intptr_t>(packed);
}

void CVGetCVarParam(TagAddressKey& key, std::uint16_t wParam, std::intptr_t lParam) {
  const auto packed = static_cast<std::uint64_t>(lParam);
  key.tag = wParam;
  // The cast to uint16_t keeps the low 16 bits and the one to int16_t restores the sign, so 0xFFFF
  // comes back as -1.
  key.index = static_cast<std::int16_t>(static_cast<std::uint16_t>(packed));
  key.member = static_cast<std::uint16_t>(packed >> 16);
  key.field = static_cast<std::uint16_t>(packed >> 32);
  key.extra = static_cast<std::uint16_t>(packed >> 48);
}

// --- Values -------------------------------------------------------------------------------

int CVReadBool(const TagAddressKey& key) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadBool"sv);
  // Any number other than 0 is true, 0.5 included. A failed read gives 0 and looks like false;
  // CVReadBoolExt tells the two apart.
  return record && RecordNumber(*record) != 0 ? 1 : 0;
}

int CVReadInt(const TagAddressKey& key) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadInt"sv);
  // Large values stop at the int32 limits instead of wrapping, and a failed read cannot be told
  // from a stored 0.
  return record ? ToInt32(RecordNumber(*record)) : 0;
}

// A bulk read of one: key and value are passed as spans of length 1, so the single form follows
// the rules of CVReadDoubles.
int CVReadDouble(const TagAddressKey& key, double& value) { return CVReadDoubles({&key, 1}, {&value, 1}); }

int CVReadString(const TagAddressKey& key, char16_t* text, int size) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadString"sv);
  // The buffer is emptied so that the caller does not go on showing the text of an earlier read.
  // The comma operator drops the copy's result and returns 0.
  if (!record) return CopyOut(u"", text, size), 0;
  return CopyOut(RecordText(*record), text, size) ? 1 : 0;
}

int CVReadIntUnblock(const TagAddressKey& key) {
  double value = 0;
  return ReadNumberUnblocked(key, value, u"CVReadIntUnblock"sv) ? ToInt32(value) : 0;
}

int CVReadDoubleUnblock(const TagAddressKey& key, double& value) {
  return ReadNumberUnblocked(key, value, u"CVReadDoubleUnblock"sv) ? 1 : 0;
}

int CVReadStringUnblock(const TagAddressKey& key, char16_t* text, int size) {
  // The text is needed here, so this form takes the whole record instead of ReadNumberUnblocked,
  // with the wait switched off.
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadStringUnblock"sv, false);
  if (!record) return CopyOut(u"", text, size), 0;
  return CopyOut(RecordText(*record), text, size) ? 1 : 0;
}

int CVReadBoolExt(const TagAddressKey& key, int& value, std::uint16_t& quality, FileTime& time) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadBoolExt"sv);
  // The outputs are set only once the record is in hand, so a failure leaves all three as they
  // were. Value, quality and time come from the same snapshot and therefore belong together.
  if (!record) return 0;
  value = RecordNumber(*record) != 0 ? 1 : 0;
  quality = record->quality;
  time = record->timeStamp;
  return 1;
}

int CVReadIntExt(const TagAddressKey& key, int& value, std::uint16_t& quality, FileTime& time) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadIntExt"sv);
  if (!record) return 0;
  value = ToInt32(RecordNumber(*record));
  quality = record->quality;
  time = record->timeStamp;
  return 1;
}

int CVReadDoubleExt(const TagAddressKey& key, double& value, std::uint16_t& quality,
                    FileTime& time) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadDoubleExt"sv);
  if (!record) return 0;
  value = RecordNumber(*record);
  quality = record->quality;
  time = record->timeStamp;
  return 1;
}

int CVReadStringExt(const TagAddressKey& key, char16_t* text, int size, std::uint16_t& quality,
                    FileTime& time) {
  std::optional<TagRecord> record = ReadRecord(key, u"CVReadStringExt"sv);
  // On a failed read only the text is reset; `quality` and `time` keep what the caller had in
  // them.
  if (!record) return CopyOut(u"", text, size), 0;
  quality = record->quality;
  time = record->timeStamp;
  // Quality and time are already set here, so they are filled even when the text cannot be copied
  // and the answer is 0.
  return CopyOut(RecordText(*record), text, size) ? 1 : 0;
}

int CVWriteBool(const TagAddressKey& key, int value, int writerTask) {
  // Nonzero values are brought to 1, so writing 5 stores the same as writing 1. The empty stamp
  // selects the plain form.
  return Write(key, Number(value != 0 ? 1 : 0), {}, writerTask, u"CVWriteBool"sv);
}

int CVWriteInt(const TagAddressKey& key, std::int32_t value, int writerTask) {
  // Each int32 value is exact in a double, so passing it through Number loses nothing.
  return Write(key, Number(value), {}, writerTask, u"CVWriteInt"sv);
}

int CVWriteDouble(const TagAddressKey& key, double value, int writerTask) {
  return Write(key, Number(value), {}, writerTask, u"CVWriteDouble"sv);
}

int CVWriteString(const TagAddressKey& key, std::u16string_view value, int writerTask) {
  return Write(key, Text(value), {}, writerTask, u"CVWriteString"sv);
}

int CVWriteBoolEx(const TagAddressKey& key, int value, std::uint16_t quality, FileTime time,
                  int writerTask) {
  // Given carries the caller's quality and time to the database in place of the empty stamp of
  // CVWriteBool.
  return Write(key, Number(value != 0 ? 1 : 0), Given(quality, time), writerTask, u"CVWriteBoolEx"sv);
}

int CVWriteIntEx(const TagAddressKey& key, std::int32_t value, std::uint16_t quality,
                 FileTime time, int writerTask) {
  return Write(key, Number(value), Given(quality, time), writerTask, u"CVWriteIntEx"sv);
}

int CVWriteDoubleEx(const TagAddressKey& key, double value, std::uint16_t quality, FileTime time,
                    int writerTask) {
  return Write(key, Number(value), Given(quality, time), writerTask, u"CVWriteDoubleEx"sv);
}

int CVWriteStringEx(const TagAddressKey& key, std::u16string_view value, std::uint16_t quality,
                    FileTime time, int writerTask) {
  return Write(key, Text(value), Given(quality, time), writerTask, u"CVWriteStringEx"sv);
}

int CVSetQuality(const TagAddressKey& key, std::uint16_t quality, int writerTask) {
  CoreLibrary* library = RunningCoreLibrary(u"CVSetQuality"sv);
  if (library == nullptr) return 0;
  // No value is involved, so this does not go through Write and has to wait for another thread's
  // batch itself.
  library->WaitForBatch();
  return library->Tags().SetQuality(key, quality, writerTask, u"CVSetQuality"sv) ? 1 : 0;
}

// The writer's task has no use here: nothing is posted, so no message needs a source.
int CVSetTimeStamp(const TagAddressKey& key, FileTime time, int) {
  TagDatabase* tags = Tags(u"CVSetTimeStamp"sv);
  return tags != nullptr && tags->SetTimeStamp(key, time, u"CVSetTimeStamp"sv) ? 1 : 0;
}

int CVSetTimeStampExt(const TagAddressKey& key, FileTime time, int, int, int writerTask) {
  return CVSetTimeStamp(key, time, writerTask);
}

void CVDatabaseLock() {
  // Without a running library nothing is locked. The lock is recursive, so each call that took it
  // needs its own CVDatabaseUnlock on the same thread.
  if (CoreLibrary* library = RunningCoreLibrary(u"CVDatabaseLock"sv)) library->LockBatch();
}

void CVDatabaseUnlock() {
  CoreLibrary* library = RunningCoreLibrary(u"CVDatabaseUnlock"sv);
  // UnlockBatch answers false when the calling thread does not hold the lock; such a call is
  // logged as an error.
  if (library != nullptr && !library->UnlockBatch())
    LogLine(LogLevel::Error, u"CVDatabaseUnlock: this thread holds no CVDatabaseLock");
}

int CVSetVarOnScreen(const TagAddressKey& key, int on) {
  TagDatabase* tags = Tags(u"CVSetVarOnScreen"sv);
  // Any nonzero `on` adds one mark, so a caller that repeats it must clear it as often.
  return tags != nullptr && tags->SetOnScreen(key, on != 0, u"CVSetVarOnScreen"sv) ? 1 : 0;
}

int CVIsVarOnScreen(const TagAddressKey& key) {
  TagDatabase* tags = Tags(u"CVIsVarOnScreen"sv);
  return tags != nullptr && tags->IsOnScreen(key, u"CVIsVarOnScreen"sv) ? 1 : 0;
}

// --- Tag-change events ----------------------------------------------------------------------

int CVPrepareEvent(int arm, const TagAddressKey& key, const TaskMessage& record, int flag) {
  TagDatabase* tags = Tags(u"CVPrepareEvent"sv);
  if (tags == nullptr) return 0;
  // `flag` is split into two options, coalesce first and skip-own-writes second: 0x20000 gives
  // {false, true} and 0x30000 sets both. Disarming takes no options, so `flag` has no effect
  // there.
  bool done = arm != 0 ? tags->Arm(key, record, u"CVPrepareEvent"sv,
                                       {(flag & kEventCoalesce) != 0, (flag & kEventSkipOwnWrites) != 0})
                       : tags->Disarm(key, record, u"CVPrepareEvent"sv);
  return done ? 1 : 0;
}

int CVPrepareEvents(std::span<EventToArm> events, int flag) {
  TagDatabase* tags = Tags(u"CVPrepareEvents"sv);
  if (tags == nullptr) return 0;
  // One set of options, split as in CVPrepareEvent, applies to the whole span. The result is a
  // count rather than a yes or no, so a caller compares it with events.size() to learn whether
  // some pair was refused.
  return tags->Arm(events, u"CVPrepareEvents"sv, {(flag & kEventCoalesce) != 0, (flag & kEventSkipOwnWrites) != 0});
}

}  // namespace zorvik
