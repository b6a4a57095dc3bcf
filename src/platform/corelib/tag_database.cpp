/*
 * Keeps the tags of a project in memory and serves reads, writes and change events on them. The
 * constructor lays the elements out in one flat slot array, and Locate turns a key of tag,
 * position, member and field into a slot. Writes change a slot under its lock and, still holding
 * it, post copies of the armed records to the queues of their tasks. Arm also lists the slots per
 * task, so that DisarmTask finds an ended task's records without a scan; the lock of those lists
 * is never held together with a slot's lock.
 */
#include "platform/corelib/tag_database.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>

#include "platform/corelib/math_value.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// An empty operation asks for no line: the caller logs the failure in its own way.
void Report(std::u16string_view operation, std::u16string_view message) {
  if (operation.empty()) return;
  LogLine(LogLevel::Warning, FormatWide(u"%s: %s", operation, message));
}

// The result is a view into the given text and lives no longer than it.
std::u16string_view TrimBlanks(std::u16string_view text) {
  auto blank = [](char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Empty text is not digits, and neither is a sign, so Lookup passes indexes such as "-1" or "i+1"
// to its evaluator.
bool AllDigits(std::u16string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; });
}

// The tag line's setting "used": a bad value is logged and the tag counts as used by tasks.
int ReadUsage(const TagDefinition& definition) {
  const std::u16string* text = definition.FindAttribute(kUsedSetting);
  if (text == nullptr) return kTagUsedByTasks;
  const std::u16string_view value = TrimBlanks(*text);
  // Compares one character, so "01" and "1.0" are refused as well as "3".
  for (const int usage : {kTagUnused, kTagUsedByTasks, kTagUsedOnScreensOnly})
    if (value.size() == 1 && value[0] == static_cast<char16_t>(u'0' + usage)) return usage;
  LogLine(LogLevel::Warning, FormatWide(u"Tag list: %s: setting %s=\"%s\" ignored: not 0, 1 or 2", definition.name,
                                        kUsedSetting, *text));
  return kTagUsedByTasks;
}

// The time stamp of a change: the wall clock as finely as the device's own clock stamps.
FileTime StampNow() { return TimePointToFileTime(CoarseWallTime()).value_or(FileTime{}); }

// Whether a number can be stored in an element of that (not String) type: an Integer takes
// the 32-bit range (its fraction is cut off), and only a Real takes NaN. A number written as
// text must be one a double holds: "1e400" is out of range, not infinity, as "inf" is no
// number.
bool FitsType(double number, TagType type, bool typed) {
  // NaN is settled first, because each comparison with it below would be false.
  if (std::isnan(number)) return type == TagType::Real;
  if (typed && std::isinf(number)) return false;
  // The bounds are open and one wider than the type because the fraction is cut later:
  // 2147483647.9 becomes 2147483647 and fits, while 2147483648 does not. An infinity that was not
  // typed passes for a Real and fails here for an Integer.
  return type != TagType::Integer || (number > std::numeric_limits<std::int32_t>::min() - 1.0 &&
                                      number < std::numeric_limits<std::int32_t>::max() + 1.0);
}

// Call it only after the text failed to parse or FitsType refused the number: the branches follow
// the same order, and the last one takes for granted that the number was too large.
void ReportUnfit(const WriteInput& input, std::optional<double> number, TagType type, std::u16string_view tagName,
                 std::u16string_view operation) {
  if (!number) {
    Report(operation, FormatWide(u"'%s' is not a number for %s", input.text, tagName));
  } else if (std::isnan(*number)) {
    Report(operation, FormatWide(u"NaN cannot be written to %s", tagName));
  } else {
    // The value as it was given: a text as typed, a number in full.
    const std::u16string given = input.isText ? std::u16string(TrimBlanks(input.text)) : FormatWide(u"%.17g", *number);
    if (type == TagType::Integer)
      Report(operation, FormatWide(u"%s is out of the Integer range of %s (-2147483648 to 2147483647)", given,
                                   tagName));
    else
      Report(operation, FormatWide(u"%s is out of the range of numbers of %s", given, tagName));
  }
}

// Integers keep no sign of a zero: -0.5 cut off is 0, not -0.
double CutToInteger(double number) { return std::trunc(number) + 0.0; }

// Bit equality: a NaN rewritten is no change, and 0.0 over -0.0 is one.
bool SameNumber(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

// Packs the stored field numbers into a gapless array of 28 places: 2 to 23 become 0 to 21, 58
// becomes 22, and 68 to 72 become 23 to 27. Field 70, for example, gives 70 - 68 + 23 = 25.
// Callers must test for -1 before they index with the result.
int StoredFieldIndex(std::uint32_t field) {
  if (field >= 2 && field <= 23) return static_cast<int>(field - 2);
  if (field == 58) return 22;
  if (field >= 68 && field <= 72) return static_cast<int>(field - 68 + 23);
  return -1;
}

// Quality is tested first because it lives in the slot itself and its type must not depend on
// where its number falls.
TagType FieldType(std::uint32_t field) {
  if (field == kFieldQuality) return TagType::Integer;
  return field <= 12 ? TagType::Real : TagType::Integer;
}

// Fifteen digits show 0.1 as "0.1", where seventeen would give 0.10000000000000001. The price is
// that the last bits of some doubles do not survive the way through text.
std::u16string NumberToTagText(double value) { return FormatWide(u"%.15g", value); }

std::optional<double> TagTextToNumber(std::u16string_view text) {
  text = TrimBlanks(text);
  std::size_t consumed = 0;
  double value = WideToDouble(text, &consumed);
  // The whole text must be the number, so "12abc" is refused. The test for 0 catches empty text,
  // whose size also equals what was consumed.
  if (consumed == 0 || consumed != text.size()) return std::nullopt;
  return value;
}

// The order matters: AddTag only counts slots and notes where each tag starts, and the slot arrays
// are allocated once the total is known. Tags keep pointers into m_classes, so that vector must
// not change size afterwards.
TagDatabase::TagDatabase(const TagListSpec& spec, TaskQueues& queues)
    : m_queues(queues), m_classes(spec.classes) {
  const int firstProjectTag = FirstProjectTagNumber();
  // The tag number is the index into m_tags. Were the first project number 1000, three project
  // tags would give 1003 places, and numbers below 1000 without a built-in tag would stay null.
  m_tags.resize(static_cast<std::size_t>(firstProjectTag) + spec.tags.size());
  for (const BuiltInTag& builtIn : BuiltInTags()) {
    TagDefinition definition;
    definition.bits = static_cast<std::uint32_t>(builtIn.type);
    definition.name = builtIn.name;
    definition.description = builtIn.description;
    AddTag(builtIn.number, std::move(definition), nullptr);
  }
  int number = firstProjectTag;
  // The shared tags first, each group in the order of the file.
  for (const bool shared : {true, false}) {
    for (const TagSpec& tag : spec.tags) {
      if (tag.shared != shared) continue;
      m_sharedCount += shared ? 1 : 0;
      const std::uint32_t size = static_cast<std::uint32_t>(tag.arraySize) << TagDefinition::kArraySizeShift;
      // A class tag carries the class bit in place of a basic type; the types of its elements come
      // from the members.
      const std::uint32_t bits = tag.classNumber != 0 ? TagDefinition::kClassBit | size
                                                      : static_cast<std::uint32_t>(tag.type) | size;
      // Project tags get consecutive numbers, so moving a tag in the file, or changing whether it
      // is shared, renumbers others.
      AddTag(number++,
             TagDefinition{bits, 0, static_cast<std::uint16_t>(tag.classNumber), tag.name,
                           tag.description, tag.attributes},
             Class(tag.classNumber));
    }
  }
  // Allocated once at its final size: the armed lists hold plain Slot pointers, which would dangle
  // if the array ever moved.
  m_slots = std::make_unique<Slot[]>(m_slotCount);
  // Runs parallel to m_slots with the same index; an element without alarm settings keeps a null
  // entry.
  m_alarmStates = std::make_unique<std::unique_ptr<AlarmElementState>[]>(m_slotCount);
  const FileTime created = StampNow();
  for (std::size_t i = 0; i < m_slotCount; ++i) m_slots[i].timeStamp = created;
  for (const std::unique_ptr<Tag>& tag : m_tags) {
    if (tag == nullptr) continue;
    // ArraySize is the highest position, so there is one more position than its number.
    const std::size_t positions = static_cast<std::size_t>(tag->definition.ArraySize() + 1);
    for (std::size_t member = 0; member < tag->slotsPerPosition; ++member) {
      const ParsedTagSettings& settings = tag->settings[member];
      for (std::size_t position = 0; position < positions; ++position) {
        // The members of one position lie side by side. With firstSlot 10 and two members, the
        // second member of position 1 has index 10 + 1 * 2 + 1 = 13. Locate computes the same
        // index and must change together with this.
        const std::size_t index = tag->firstSlot + position * tag->slotsPerPosition + member;
        // The settings are the same for all positions of a member, but each element gets a state
        // of its own.
        if (settings.alarm) m_alarmStates[index] = std::make_unique<AlarmElementState>(*settings.alarm);
        const TagHistorySettings& history = settings.history;
        // Elements without a range do not touch their extras, which keeps the rarely used part of
        // a slot unallocated.
        if (!history.rangeMin && !history.rangeMax) continue;
        ElementExtras& extras = m_slots[index].Extras();
        // When only one limit was given, the other reads 0.
        extras.fields[static_cast<std::size_t>(StoredFieldIndex(kFieldRangeLow))] = history.rangeMin.value_or(0);
        extras.fields[static_cast<std::size_t>(StoredFieldIndex(kFieldRangeHigh))] = history.rangeMax.value_or(0);
      }
    }
  }
}

TagDatabase::~TagDatabase() = default;

// The definition must arrive with its bits complete, since the array size read from them decides
// how many slots the tag takes. Slots are handed out in the order of the calls.
void TagDatabase::AddTag(int number, TagDefinition definition, const TagClassSpec* cls) {
  auto tag = std::make_unique<Tag>();
  definition.tagNumber = static_cast<std::uint16_t>(number);
  tag->definition = std::move(definition);
  tag->cls = cls;
  tag->firstSlot = m_slotCount;
  // A plain tag takes one slot per position, a class tag one for each member.
  tag->slotsPerPosition = cls != nullptr ? cls->members.size() : 1;
  tag->usage = ReadUsage(tag->definition);
  if (cls == nullptr) {
    tag->settings.push_back(ParseTagAlarmSettings(tag->definition.attributes, tag->definition.name));
  } else {
    // One entry per member in member order, the order of the slots too, so the same zero-based
    // member number serves both.
    for (const TagMemberSpec& member : cls->members)
      tag->settings.push_back(ParseTagAlarmSettings(
          member.attributes, FormatWide(u"%s.%s", tag->definition.name, member.name)));
  }
  m_slotCount += static_cast<std::size_t>(tag->definition.ArraySize() + 1) * tag->slotsPerPosition;
  m_byName.emplace(tag->definition.name, number);
  // The move comes last because the lines above still read through tag.
  m_tags[static_cast<std::size_t>(number)] = std::move(tag);
}

// Gives null for 0, for numbers out of range and for gaps between the built-in tags, so a caller
// may walk through all numbers.
const TagDefinition* TagDatabase::Definition(int tagNumber) const {
  if (tagNumber <= 0 || tagNumber > TotalCount()) return nullptr;
  const Tag* tag = m_tags[static_cast<std::size_t>(tagNumber)].get();
  return tag != nullptr ? &tag->definition : nullptr;
}

const std::u16string* TagDatabase::ElementSetting(const TagAddressKey& key, std::u16string_view settingName) const {
  const Tag* tag = key.tag < m_tags.size() ? m_tags[key.tag].get() : nullptr;
  if (tag == nullptr) return nullptr;
  const std::size_t member = key.member & kMemberMask;
  // Member numbers in keys start at 1. The member's own setting wins over the tag's; a setting the
  // member lacks, member 0 and a member past the end all fall through to the tag.
  if (tag->cls != nullptr && member > 0 && member <= tag->cls->members.size()) {
    for (const TagAttribute& attribute : tag->cls->members[member - 1].attributes)
      if (EqualsNoCase(attribute.name, settingName)) return &attribute.value;
  }
  return tag->definition.FindAttribute(settingName);
}

int TagDatabase::Usage(int tagNumber) const {
  if (tagNumber <= 0 || tagNumber > TotalCount()) return kTagUnused;
  const Tag* tag = m_tags[static_cast<std::size_t>(tagNumber)].get();
  return tag != nullptr ? tag->usage.load() : kTagUnused;
}

// Refuses a value outside the three known ones, and a number without a tag, without logging; the
// caller sees only false.
bool TagDatabase::SetUsage(int tagNumber, int usage) {
  if (tagNumber <= 0 || tagNumber > TotalCount()) return false;
  if (usage != kTagUnused && usage != kTagUsedByTasks && usage != kTagUsedOnScreensOnly) return false;
  Tag* tag = m_tags[static_cast<std::size_t>(tagNumber)].get();
  if (tag == nullptr) return false;
  tag->usage = usage;
  return true;
}

// Class numbers start at 1: class 1 is m_classes[0]. Number 0 gives null, which is how the
// constructor tells AddTag that a tag is plain.
const TagClassSpec* TagDatabase::Class(int classNumber) const {
  if (classNumber <= 0 || classNumber > ClassCount()) return nullptr;
  return &m_classes[static_cast<std::size_t>(classNumber - 1)];
}

int TagDatabase::FindClass(std::u16string_view name) const {
  for (std::size_t i = 0; i < m_classes.size(); ++i)
    if (EqualsNoCase(m_classes[i].name, name)) return static_cast<int>(i + 1);
  return 0;
}

// Inline, as Stamp below: a call on the path of every write costs as much as the search.
inline auto TagDatabase::Locate(const TagAddressKey& key, Need need, Element& element) const -> KeyFault {
  // The search takes no lock; whoever goes on to use the slot locks it.
  Tag* tag = key.tag < m_tags.size() ? m_tags[key.tag].get() : nullptr;
  if (tag == nullptr) return KeyFault::NoTag;
  // The sign of the index carries no meaning here: Lookup stores position 2 as -2, and both reach
  // the same element. Widening to int first lets -32768 become 32768 without overflow.
  const int position = std::abs(static_cast<int>(key.index));
  if (position > tag->definition.ArraySize()) return KeyFault::PastArray;
  const int member = key.member & kMemberMask;
  // The mask drops mark bits such as the alarm task's, so later code compares plain field numbers.
  // The type starts as the tag's and is refined below.
  element = Element{tag, nullptr, tag->definition.Type(), static_cast<std::uint32_t>(key.field & kFieldMask)};
  if (tag->cls != nullptr) {
    if (member > static_cast<int>(tag->cls->members.size())) return KeyFault::NoMember;
    if (member != 0) element.type = tag->cls->members[static_cast<std::size_t>(member - 1)].type;
  } else if (member != 0) {
    return KeyFault::NotClass;
  }
  if (element.field != kFieldValue) {
    // Need::Value is for calls that act on the element itself, such as SetTimeStamp, where a field
    // number would be a mistake.
    if (need == Need::Value) return KeyFault::FieldNotValue;
    // Quality has no place among the stored fields, so it is let through by name.
    if (element.field != kFieldQuality && StoredFieldIndex(element.field) < 0) return KeyFault::NoField;
    // A read or write of a field works with the field's type: field 14 of a String tag is an
    // Integer. Need::Element keeps the type of the value.
    if (need != Need::Element) element.type = FieldType(element.field);
  }
  // A class tag without a member has no single value. Only Need::Element accepts it, and then slot
  // stays null, which such callers must check before using it.
  if (member == 0 && tag->cls != nullptr) return need == Need::Element ? KeyFault::None : KeyFault::WholeClass;
  // Member 1 is the first slot of its position; a plain tag has member 0 and uses that same first
  // place.
  element.slot = &m_slots[tag->firstSlot + static_cast<std::size_t>(position) * tag->slotsPerPosition +
                          static_cast<std::size_t>(member > 0 ? member - 1 : 0)];
  return KeyFault::None;
}

// Locate with the fault reported. Busy paths such as Write and ReadNumbers call Locate directly
// and report faults themselves.
auto TagDatabase::Resolve(const TagAddressKey& key, Need need, std::u16string_view operation) const
    -> std::optional<Element> {
  Element element;
  const KeyFault fault = Locate(key, need, element);
  if (fault == KeyFault::None) return element;
  ReportFault(fault, key, operation);
  return std::nullopt;
}

void TagDatabase::ReportFault(KeyFault fault, const TagAddressKey& key,
                              std::u16string_view operation) const {
  // Handled ahead of the switch because the other messages read the tag's definition, and for this
  // fault there is none.
  if (fault == KeyFault::NoTag) {
    Report(operation, FormatWide(u"tag number %d does not exist", key.tag));
    return;
  }
  const TagDefinition& definition = m_tags[key.tag]->definition;
  const int member = key.member & kMemberMask;
  switch (fault) {
    case KeyFault::PastArray:
      Report(operation, FormatWide(u"%s has no element %d (array size %d)", definition.name,
                                   std::abs(static_cast<int>(key.index)), definition.ArraySize()));
      break;
    case KeyFault::NoMember:
      Report(operation, FormatWide(u"%s has no member %d", definition.name, member));
      break;
    case KeyFault::NotClass:
      Report(operation, FormatWide(u"%s is not a class tag (member %d)", definition.name, member));
      break;
    case KeyFault::NoField:
      Report(operation, FormatWide(u"%s has no field %d", definition.name, key.field & kFieldMask));
      break;
    case KeyFault::FieldNotValue:
      Report(operation, FormatWide(u"field %d of %s is not a value of the tags database",
                                   key.field & kFieldMask, definition.name));
      break;
    case KeyFault::WholeClass:
      Report(operation, FormatWide(u"%s is a class tag: the key names no member", definition.name));
      break;
    case KeyFault::None:
    case KeyFault::NoTag:
      break;
  }
}

// Reads a name, then an optional [index], .member and ->field in just that order. With Speed as
// the first member of its class, "Pumps[1].Speed->14" gives index -1, member 1 and field 14.
// Without a member the key of a class tag names the whole element, which reads and writes of a
// value refuse.
std::optional<TagAddressKey> TagDatabase::Lookup(std::u16string_view name,
                                                 const IndexEvaluator& evaluator,
                                                 std::u16string_view operation, std::u16string* reason) const {
  // A caller that passes reason gets the text there and nothing is logged; otherwise it goes to
  // the log under the operation's name.
  auto fail = [&](std::u16string_view why) {
    std::u16string text = FormatWide(u"'%s': %s", name, why);
    if (reason != nullptr)
      *reason = std::move(text);
    else
      Report(operation, text);
    return std::nullopt;
  };
  std::u16string_view rest = TrimBlanks(name);
  std::size_t end = 0;
  while (end < rest.size() && IsTagNameChar(rest[end], end == 0)) ++end;
  auto found = m_byName.find(rest.substr(0, end));
  if (found == m_byName.end()) return fail(u"no such tag");
  const Tag& tag = *m_tags[static_cast<std::size_t>(found->second)];
  TagAddressKey key;
  key.tag = tag.definition.tagNumber;
  rest.remove_prefix(end);

  if (rest.starts_with(u'[')) {
    std::size_t close = rest.find(u']');
    if (close == std::u16string_view::npos) return fail(u"the index has no ']'");
    // For "[12]" the bracket closes at 3, so the two characters from 1 on are taken.
    std::u16string_view indexText = TrimBlanks(rest.substr(1, close - 1));
    std::optional<std::int64_t> position;
    if (AllDigits(indexText)) {
      position = WideToInt64(indexText);
    } else if (evaluator) {
      position = evaluator(indexText);
    }
    if (!position) return fail(u"the index is not a number");
    // Both bounds are tested while the position is still 64 bits wide; narrowing first could turn
    // a far too large index into a valid one.
    if (*position > tag.definition.ArraySize()) return fail(u"the index is past the array");
    if (*position < 0) return fail(u"the index is negative");
    // Positions are kept negated, so position 3 is stored as -3; Locate and NameOf take the
    // absolute value.
    key.index = static_cast<std::int16_t>(-*position);
    rest.remove_prefix(close + 1);
  }
  if (rest.starts_with(u'.')) {
    rest.remove_prefix(1);
    end = 0;
    while (end < rest.size() && IsTagNameChar(rest[end], end == 0)) ++end;
    if (tag.cls == nullptr) return fail(u"the tag has no members");
    const auto& members = tag.cls->members;
    auto member = std::find_if(members.begin(), members.end(), [&](const TagMemberSpec& m) {
      return EqualsNoCase(m.name, rest.substr(0, end));
    });
    if (member == members.end()) return fail(u"no such member");
    // One-based, because member 0 means that no member was named.
    key.member = static_cast<std::uint16_t>(member - members.begin() + 1);
    rest.remove_prefix(end);
  }
  if (rest.starts_with(u"->")) {
    rest.remove_prefix(2);
    end = 0;
    while (end < rest.size() && rest[end] >= u'0' && rest[end] <= u'9') ++end;
    // One to three digits are converted; none or more give 0, which the range test refuses. "->0"
    // is refused too: the value is named by leaving the field out.
    std::int64_t field = end > 0 && end < 4 ? WideToInt64(rest.substr(0, end)) : 0;
    if (field < 1 || field > kFieldMask) return fail(u"the field is not a number 1..255");
    if (field != kFieldQuality && StoredFieldIndex(static_cast<std::uint32_t>(field)) < 0)
      return fail(u"no such field");
    key.field = static_cast<std::uint16_t>(field);
    rest.remove_prefix(end);
  }
  // Blanks are trimmed only at the ends, so "Tank [2]" fails here on the blank before the bracket.
  if (!rest.empty()) return fail(u"unexpected text after the tag");
  return key;
}

std::optional<std::u16string> TagDatabase::NameOf(const TagAddressKey& key,
                                                  std::u16string_view operation) const {
  std::u16string name;
  if (!NameOf(key, name, operation)) return std::nullopt;
  return name;
}

// Writes the form that Lookup reads. Position 0 is left out, so the first element of an array
// comes back as the bare tag name, which Lookup turns into the same element. On failure the
// caller's name is left as it was.
bool TagDatabase::NameOf(const TagAddressKey& key, std::u16string& name, std::u16string_view operation) const {
  std::optional<Element> element = Resolve(key, Need::Element, operation);
  if (!element) return false;
  name = element->tag->definition.name;
  if (int position = std::abs(static_cast<int>(key.index)); position > 0) {
    // Without the formatter: a recipe names every element it moves.
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, position).ptr;
    name += u'[';
    for (const char* digit = digits; digit != end; ++digit) name += static_cast<char16_t>(*digit);
    name += u']';
  }
  if (int member = key.member & kMemberMask; member > 0) {
    name += u'.';
    name += element->tag->cls->members[static_cast<std::size_t>(member - 1)].name;
  }
  // The masked number is written, so marks in the key do not show in the name.
  if (element->field != kFieldValue) name += FormatWide(u"->%u", element->field);
  return true;
}

// Either output may be null. The definition is that of the whole tag, even when the key names one
// member.
bool TagDatabase::Find(const TagAddressKey& key, const TagDefinition** definition,
                       TagRecord* record, std::u16string_view operation) const {
  Element element;
  const KeyFault fault = Locate(key, Need::Element, element);
  // A scan over every number asks for the unused ones too: that is no fault to report.
  if (fault == KeyFault::NoTag) return false;
  if (fault != KeyFault::None) {
    ReportFault(fault, key, operation);
    return false;
  }
  if (record != nullptr) {
    // No slot means a whole class element: its record is emptied and gets the class bit below,
    // with no value.
    if (element.slot != nullptr) {
      if (!Read(key, *record, operation)) return false;
    } else {
      *record = TagRecord{};
    }
    // Added after Read, which assigns the bits anew and would wipe out flags set earlier. Members
    // of a class carry the bit too, beside their own type.
    if (element.tag->cls != nullptr) record->bits |= TagDefinition::kClassBit;
    const bool wholeClass = element.tag->cls != nullptr && (key.member & kMemberMask) == 0;
    if (!wholeClass) {
      const TagHistorySettings& history = SettingsOf(*element.tag, key).history;
      record->bits |= history.recordBits;
      record->historyDeadband = history.deadband;
      // The record gets a pointer to the live state, not a snapshot, so it must not outlive the
      // database.
      record->alarm = element.slot != nullptr ? AlarmStateOf(*element.slot) : nullptr;
    }
  }
  if (definition != nullptr) *definition = &element.tag->definition;
  return true;
}

// The key must have passed Locate. For a whole class element this would give the first member's
// settings, so Find does not ask in that case.
const ParsedTagSettings& TagDatabase::SettingsOf(const Tag& tag, const TagAddressKey& key) {
  const int member = key.member & kMemberMask;
  return tag.settings[tag.cls != nullptr && member > 0 ? static_cast<std::size_t>(member - 1) : 0];
}

std::optional<TagType> TagDatabase::TypeOf(const TagAddressKey& key,
                                           std::u16string_view operation) const {
  std::optional<Element> element = Resolve(key, Need::ValueOrField, operation);
  if (!element) return std::nullopt;
  return element->type;
}

// Fills value, quality, stamp and type bits only; the history and alarm parts of the record are
// added by Find.
bool TagDatabase::Read(const TagAddressKey& key, TagRecord& record,
                       std::u16string_view operation) const {
  std::optional<Element> element = Resolve(key, Need::ValueOrField, operation);
  if (!element) return false;
  record.bits = static_cast<std::uint32_t>(element->type);
  Slot& slot = *element->slot;
  // One lock around all the copies, so the value, quality and time stamp belong together even
  // while another thread writes.
  std::lock_guard guard(slot.lock);
  record.timeStamp = slot.timeStamp;
  record.quality = slot.quality;
  // For a String this number is not taken from its text; ReadNumber is the call that converts.
  record.number = NumberOf(slot, element->field);
  if (element->field == kFieldValue)
    record.text = slot.text;
  else
    record.text.clear();
  return true;
}

bool TagDatabase::ReadNumber(const TagAddressKey& key, double& value, std::u16string_view operation) const {
  std::optional<Element> element = Resolve(key, Need::ValueOrField, operation);
  if (!element) return false;
  value = NumberOf(*element);
  return true;
}

inline double TagDatabase::NumberOf(const Element& element) const {
  Slot& slot = *element.slot;
  // The common case takes no lock, because the number is atomic. It may therefore be read apart
  // from a quality or stamp written with it.
  if (element.field == kFieldValue && element.type != TagType::String)
    return slot.number.load(std::memory_order_relaxed);
  if (element.type != TagType::String) {
    std::lock_guard guard(slot.lock);
    return NumberOf(slot, element.field);
  }
  // Only a String's value gets here, as no field has that type. The text is copied under the lock
  // and parsed after it, so writers do not wait for the conversion.
  std::u16string text;
  {
    std::lock_guard guard(slot.lock);
    text = slot.text;
  }
  // Text that is no number reads as 0 and the read still succeeds.
  return TagTextToNumber(text).value_or(0);
}

// values must be at least as long as keys. The result counts the elements read, and a faulty key
// leaves 0 in its place without stopping the rest.
int TagDatabase::ReadNumbers(std::span<const TagAddressKey> keys, std::span<double> values,
                             std::u16string_view operation) const {
  int read = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Element element;
    if (const KeyFault fault = Locate(keys[i], Need::ValueOrField, element); fault != KeyFault::None) [[unlikely]] {
      ReportFault(fault, keys[i], operation);
      values[i] = 0;
      continue;
    }
    values[i] = NumberOf(element);
    ++read;
  }
  return read;
}

// Anything but the value needs the caller to hold the slot's lock, since quality and the extras
// are plain data.
double TagDatabase::NumberOf(const Slot& slot, std::uint32_t field) const {
  if (field == kFieldValue) return slot.number.load(std::memory_order_relaxed);
  if (field == kFieldQuality) return slot.quality;
  // On an element with alarms the active set and the unacknowledged bit live in the alarm state,
  // so that is asked before the stored fields.
  const AlarmElementState* alarm = AlarmStateOf(slot);
  if (const std::optional<double> alarmField = alarm != nullptr ? ReadAlarmField(*alarm, field) : std::nullopt)
    return *alarmField;
  // An element that never needed extras reads 0 in every stored field.
  return slot.extras ? slot.extras->fields[static_cast<std::size_t>(StoredFieldIndex(field))] : 0;
}

// An empty result means that the field is not part of the alarm state, and the caller goes on to
// the stored fields.
std::optional<double> TagDatabase::ReadAlarmField(const AlarmElementState& state, std::uint32_t field) {
  if (field == kFieldActiveSet) return state.ActiveSet();
  if (field == kFieldUnacknowledged) return state.Unacknowledged() ? 1 : 0;
  return std::nullopt;
}

// The caller holds the slot's lock and has already stored the new value, because the posts copy
// the value out of the slot.
inline void TagDatabase::Stamp(Slot& slot, TagType type, bool valueChanged, const WriteStamp& stamp,
                               int writerTask) {
  const bool qualityChanged = stamp.quality && *stamp.quality != slot.quality;
  if (qualityChanged) slot.quality = *stamp.quality;
  // A given time is stored even when nothing changed; without one the stamp moves only with the
  // value, so a mere change of quality keeps it.
  if (stamp.time) {
    slot.timeStamp = *stamp.time;
  } else if (valueChanged) {
    slot.timeStamp = StampNow();
  }
  // One write makes one round of posts. If value and quality both change, it goes out as a value
  // change, and the flag lets records armed for quality match as well. An unchanged write posts
  // only when it is forced.
  if (slot.HasEvents() && (valueChanged || qualityChanged))
    PostChange(slot, type, valueChanged ? kFieldValue : kFieldQuality, qualityChanged, writerTask);
  else if (stamp.force && slot.HasEvents()) [[unlikely]]
    PostChange(slot, type, kFieldValue, false, writerTask, true);
}

bool TagDatabase::Write(const TagAddressKey& key, const WriteInput& input, const WriteStamp& stamp,
                        int writerTask, std::u16string_view operation) {
  // The search without the optional of Resolve: this is the hot path of the library.
  Element element;
  if (const KeyFault fault = Locate(key, Need::ValueOrField, element); fault != KeyFault::None) {
    ReportFault(fault, key, operation);
    return false;
  }
  if (element.field != kFieldValue) [[unlikely]]
    return WriteField(key, element, input, writerTask, operation);
  Slot& slot = *element.slot;
  if (element.type == TagType::String) {
    // After the swap: the old text, freed outside the lock.
    std::u16string text = input.isText ? std::u16string(input.text) : NumberToTagText(input.number);
    // The text was built before the lock is taken, which keeps the time under it short.
    std::lock_guard guard(slot.lock);
    const bool changed = slot.text != text;
    if (changed) slot.text.swap(text);
    Stamp(slot, element.type, changed, stamp, writerTask);
    return true;
  }
  std::optional<double> number =
      input.isText ? TagTextToNumber(input.text) : std::optional<double>(input.number);
  // Refused before the slot is touched: value, quality and time stamp all stay as they were.
  if (!number || !FitsType(*number, element.type, input.isText)) {
    ReportUnfit(input, number, element.type, element.tag->definition.name, operation);
    return false;
  }
  // Any number but zero is true, so 0.5 is stored as 1. This works on the number as given; cut to
  // an integer first, it would be false.
  if (element.type == TagType::Boolean) *number = *number != 0 ? 1.0 : 0.0;
  if (element.type == TagType::Integer) *number = CutToInteger(*number);
  std::lock_guard guard(slot.lock);
  // Compared after the conversion, so 7.9 written to an Integer holding 7 is no change and posts
  // nothing.
  const bool changed = !SameNumber(slot.number.load(std::memory_order_relaxed), *number);
  // Stored ahead of Stamp, whose posts read the number back from the slot.
  slot.number.store(*number, std::memory_order_relaxed);
  Stamp(slot, element.type, changed, stamp, writerTask);
  return true;
}

// A field keeps the element's time stamp: the stamp tells when the value changed.
bool TagDatabase::WriteField(const TagAddressKey& key, const Element& element, const WriteInput& input,
                             int writerTask, std::u16string_view operation) {
  std::optional<double> number =
      input.isText ? TagTextToNumber(input.text) : std::optional<double>(input.number);
  const std::u16string fieldName = FormatWide(u"%s->%u", element.tag->definition.name, element.field);
  if (!number || !FitsType(*number, element.type, input.isText)) {
    ReportUnfit(input, number, element.type, fieldName, operation);
    return false;
  }
  Slot& slot = *element.slot;
  // The type of the element's value, for the write-state copies of the posts.
  TagType valueType = element.tag->definition.Type();
  // A class tag's definition holds no basic type, so the type comes from the member the key names.
  if (const int member = key.member & kMemberMask; element.tag->cls != nullptr && member != 0)
    valueType = element.tag->cls->members[static_cast<std::size_t>(member - 1)].type;
  if (element.field == kFieldQuality) {
    // NaN cannot get here, as the quality field counts as Integer and FitsType refused it. The
    // cast below cuts a fraction: 192.7 becomes 192, while -0.5 is refused.
    if (*number < 0 || *number > 0xFFFF) {
      Report(operation, FormatWide(u"%g is not a quality (0..65535) for %s", *number, fieldName));
      return false;
    }
    std::lock_guard guard(slot.lock);
    return SetQuality(slot, valueType, static_cast<std::uint16_t>(*number), writerTask);
  }
  if (element.type == TagType::Integer) *number = CutToInteger(*number);
  // Only an element with alarms treats these two fields specially; elsewhere they are stored like
  // the other fields. The call is made without the lock, which WriteAlarmField takes itself.
  if (AlarmElementState* alarm = AlarmStateOf(slot);
      alarm != nullptr && (element.field == kFieldActiveSet || element.field == kFieldUnacknowledged))
    return WriteAlarmField(key, slot, *alarm, element.field, *number, valueType, writerTask, operation);
  const auto index = static_cast<std::size_t>(StoredFieldIndex(element.field));
  std::lock_guard guard(slot.lock);
  // A missing extras block already reads 0, so writing 0 is no change and need not allocate one.
  if (!slot.extras && *number == 0) return true;
  double& stored = slot.Extras().fields[index];
  if (SameNumber(stored, *number)) return true;
  stored = *number;
  if (slot.HasEvents()) PostChange(slot, valueType, element.field, false, writerTask);
  return true;
}

// The caller holds the slot's lock. The time stamp is left alone, and setting the same quality
// again posts nothing.
bool TagDatabase::SetQuality(Slot& slot, TagType type, std::uint16_t quality, int writerTask) {
  if (slot.quality == quality) return true;
  slot.quality = quality;
  if (slot.HasEvents()) PostChange(slot, type, kFieldQuality, true, writerTask);
  return true;
}

bool TagDatabase::SetQuality(const TagAddressKey& key, std::uint16_t quality, int writerTask,
                             std::u16string_view operation) {
  std::optional<Element> element = Resolve(key, Need::Value, operation);
  if (!element) return false;
  Slot& slot = *element->slot;
  std::lock_guard guard(slot.lock);
  return SetQuality(slot, element->type, quality, writerTask);
}

// Changes the stamp silently: no armed record is posted. A key with a field number is refused.
bool TagDatabase::SetTimeStamp(const TagAddressKey& key, FileTime time,
                               std::u16string_view operation) {
  std::optional<Element> element = Resolve(key, Need::Value, operation);
  if (!element) return false;
  Slot& slot = *element->slot;
  std::lock_guard guard(slot.lock);
  slot.timeStamp = time;
  return true;
}

namespace {

// The heap copy of an armed write-state record with the element's value of this moment.
WriteStateRecord* WriteStateCopy(const WriteStateRecord& armed, TagType type, double number,
                                 const std::u16string& text, std::uint16_t quality) {
  // The caller owns the copy until a queue takes it. Each post needs its own, since the armed
  // record stays in the slot to serve later changes.
  auto* copy = new WriteStateRecord(armed);
  MathValue& value = copy->value;
  value.type = static_cast<std::int32_t>(type);
  value.quality = quality;
  value.stateQuality = quality;
  switch (type) {
    case TagType::Boolean:
    // The cast cannot overflow: Write stored 0 or 1 for a Boolean and a checked, cut number for an
    // Integer.
    case TagType::Integer: value.value.integer = static_cast<std::int32_t>(number); break;
    case TagType::Real: value.value.real = number; break;
    case TagType::String: {
      // A longer text is cut so that the terminator still fits into the fixed array.
      const std::size_t count = std::min<std::size_t>(text.size(), kMathTextChars - 1);
      text.copy(value.value.text, count);
      value.value.text[count] = u'\0';
      break;
    }
  }
  return copy;
}

}  // namespace

bool TagDatabase::WriteAlarmField(const TagAddressKey& key, Slot& slot, AlarmElementState& state,
                                  std::uint32_t field, double number, TagType valueType, int writerTask,
                                  std::u16string_view operation) {
  // Without the mark in the key, a write to this field is a request and never changes the bit: 0
  // asks the alarm task to acknowledge and any other number is refused. The return also happens
  // before the slot is locked, so the request is posted without holding it.
  if (field == kFieldUnacknowledged && (key.field & kAlarmTaskMark) == 0) {
    if (number == 0) return RequestAcknowledgement(key, operation);
    Report(operation, FormatWide(u"field 14 of tag number %d takes only 0 (acknowledge) from outside the alarm task",
                                 key.tag));
    return false;
  }
  // Each alarm type is one bit of the mask, so 256 is the first number out of range.
  if (field == kFieldActiveSet && (number < 0 || number > AlarmElementState::kActiveMask)) {
    Report(operation, FormatWide(u"%g is not a set of alarm types (0..255)", number));
    return false;
  }
  std::lock_guard guard(slot.lock);
  // Both setters return the word as it was before, and comparing it with the current one lets only
  // a real change be posted.
  const std::uint32_t before = field == kFieldActiveSet ? state.SetActiveSet(static_cast<int>(number))
                                                        : state.SetUnacknowledged(number != 0);
  if (before != state.Word() && slot.HasEvents()) PostChange(slot, valueType, field, false, writerTask);
  return true;
}

bool TagDatabase::RequestAcknowledgement(const TagAddressKey& key, std::u16string_view operation) {
  // The task is looked up by name for each request, so one that was restarted under another id is
  // still found.
  const int alarmTask = m_queues.FindByName(kAlarmTaskName);
  MessageQueue* queue = alarmTask >= 0 ? m_queues.Find(alarmTask) : nullptr;
  if (queue == nullptr) {
    Report(operation, FormatWide(u"no alarm task runs to acknowledge the alarms of tag number %d", key.tag));
    return false;
  }
  TagAddressKey element = key;
  // The message names the element, not the field the client wrote to.
  element.field = 0;
  TaskMessage message;
  message.targetTask = static_cast<std::int16_t>(alarmTask);
  message.messageId = kAlarmAckMessage;
  std::intptr_t lParam = 0;
  // The key travels inside the two parameters themselves, so the receiver has no memory to free.
  CVMakeCVarParam(element, message.wParam, lParam);
  message.lParam = lParam;
  message.priority = 999;
  // True means that the queue took the request; the alarm is acknowledged only when the alarm task
  // acts on it.
  return queue->Post(message);
}

// Call it with the slot's lock held and only after HasEvents, because the extras are used without
// a test.
void TagDatabase::PostChange(const Slot& slot, TagType type, std::uint32_t field,
                             bool qualityChanged, int writerTask, bool forced) {
  // The range and alarm fields tell only those who asked for them.
  const bool ownRecordsOnly = field == kFieldRangeLow || field == kFieldRangeHigh ||
                              field == kFieldUnacknowledged || field == kFieldActiveSet;
  for (const ArmedEvent& armed : slot.extras->events) {
    // Keeps a task that both watches and writes an element from being woken by its own writes.
    if (armed.options.skipOwnWrites && writerTask == armed.record.targetTask) continue;
    std::uint32_t detail = 0;
    // A record armed for the value also hears of quality and the other stored fields, and detail
    // tells it which one changed.
    if (armed.field == kFieldValue && !ownRecordsOnly) {
      detail = field;
    } else if (armed.field == field || (armed.field == kFieldQuality && qualityChanged)) {
      // A record armed for a field gets its own field number. If value and quality change
      // together, the value's record therefore sees the value field and the quality record sees
      // quality.
      detail = armed.field;
    } else {
      continue;
    }
    MessageQueue* queue = m_queues.Find(armed.record.targetTask);
    // The task may have ended while its records are still armed; DisarmTask takes them out.
    if (queue == nullptr) continue;
    TaskMessage copy = armed.record;
    copy.sourceTask = static_cast<std::int16_t>(writerTask);
    copy.detail = detail;
    if (forced) copy.messageId |= kForcedWriteBit;
    // For a write-state message the armed lParam points to a template, which must not be handed
    // out itself: it is copied and filled with the value of this moment.
    const WriteStateRecord* record = WriteStateOf(copy.messageId, copy.lParam);
    WriteStateRecord* owned = nullptr;
    if (record != nullptr) {
      owned = WriteStateCopy(*record, type, slot.number.load(std::memory_order_relaxed), slot.text, slot.quality);
      copy.lParam = reinterpret_cast<std::intptr_t>(owned);
    }
    // The generation ties the post to the run of the task that armed the record, as a later task
    // can have the same id.
    const bool posted = armed.options.coalesce ? queue->PostCoalesced(copy, armed.generation)
                                       : queue->Post(copy, armed.generation);
    // A refused post leaves the copy with this function; for other messages the pointer is null
    // and the delete does nothing.
    if (!posted) delete owned;
  }
}

bool TagDatabase::Arm(const TagAddressKey& key, const TaskMessage& record,
                      std::u16string_view operation, EventArmOptions options) {
  EventToArm event{key, record};
  return Arm(std::span(&event, 1), operation, options) == 1;
}

// Returns how many events were armed and marks each one, so a caller can tell which failed. One
// bad key or missing task does not stop the others.
int TagDatabase::Arm(std::span<EventToArm> events, std::u16string_view operation, EventArmOptions options) {
  // The target's queue and generation are looked up once per run of pairs for the same task,
  // and the armed slots are listed under one lock per chunk, not once per pair.
  constexpr std::size_t kChunk = 64;
  std::array<std::pair<int, Slot*>, kChunk> armedSlots;
  std::size_t pending = 0;
  std::vector<int> listedTasks;
  // Moves the collected pairs to the lists of their tasks. It takes m_armedLock, so it must run
  // while no slot is locked.
  const auto listPending = [&](bool batchDone) {
    std::lock_guard guard(m_armedLock);
    ArmedSlots* list = nullptr;
    int listTask = -1;
    for (std::size_t i = 0; i < pending; ++i) {
      const auto& [task, slot] = armedSlots[i];
      if (list == nullptr || task != listTask) {
        list = &m_armedByTask[task];
        listTask = task;
        if (std::find(listedTasks.begin(), listedTasks.end(), task) == listedTasks.end()) listedTasks.push_back(task);
      }
      list->Add(slot);
    }
    pending = 0;
    // Sorting waits for the end of the batch, so a large one does not pay for it with each chunk.
    if (!batchDone) return;
    for (int task : listedTasks) {
      // Looked up again because the lock is released between chunks, and DisarmTask may have
      // removed the list meanwhile.
      auto found = m_armedByTask.find(task);
      if (found != m_armedByTask.end()) found->second.CompactIfDue();
    }
  };
  int target = -1;
  std::optional<MessageQueue::Generation> generation;
  int armed = 0;
  for (EventToArm& event : events) {
    event.armed = false;
    std::optional<Element> element = Resolve(event.key, Need::ValueOrField, operation);
    if (!element) continue;
    // The queue is asked again after a failure, so a task that was not running is tried anew for
    // the next event.
    if (event.record.targetTask != target || !generation) {
      target = event.record.targetTask;
      MessageQueue* queue = m_queues.Find(target);
      generation = queue != nullptr ? queue->OpenGeneration() : std::nullopt;
    }
    if (!generation) {
      Report(operation, FormatWide(u"the record's target task %d is not running", event.record.targetTask));
      continue;
    }
    Slot& slot = *element->slot;
    bool listed = false;
    {
      std::lock_guard guard(slot.lock);
      std::vector<ArmedEvent>& armedHere = slot.Extras().events;
      // A slot holding a record for the task is on the task's list already (only the task's
      // end takes slots off it), so a trigger armed for every group is listed once.
      listed = std::any_of(armedHere.begin(), armedHere.end(),
                           [&](const ArmedEvent& other) { return other.record.targetTask == target; });
      // Arming does not look for an equal record: the same one armed twice is posted twice and
      // needs two calls of Disarm.
      armedHere.push_back({event.record, element->field, *generation, options});
    }
    // Listed only after the slot's lock is released, which keeps the two kinds of lock apart.
    if (!listed) {
      armedSlots[pending++] = {target, &slot};
      // Emptied as soon as it is full, so the next pair cannot run past the array.
      if (pending == kChunk) listPending(false);
    }
    event.armed = true;
    ++armed;
  }
  // With exactly 64 new slots nothing is pending here, but the lists filled earlier still need
  // their check for compaction.
  if (pending > 0 || !listedTasks.empty()) listPending(true);
  return armed;
}

// The first `sorted` entries are in order without duplicates; Add puts new ones behind them. The
// work is skipped until the list reaches compactAt.
void TagDatabase::ArmedSlots::CompactIfDue() {
  if (slots.size() < compactAt) return;
  const auto added = slots.begin() + static_cast<std::ptrdiff_t>(sorted);
  // Elements are mostly armed in the order of their slots (an array's positions one after the
  // other), so the sort and the merge are skipped when the order is there already.
  if (!std::is_sorted(added, slots.end())) std::sort(added, slots.end());
  // Merging is needed only when the first new entry belongs before the last old one. The two range
  // tests come first, since there is no entry before begin.
  if (added != slots.begin() && added != slots.end() && *added < *std::prev(added))
    std::inplace_merge(slots.begin(), added, slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  sorted = slots.size();
  // The limit is at least twice what is left: 1000 slots wait for 2000 entries. The cost of
  // sorting is thus spread over many additions, and the limit never shrinks.
  compactAt = std::max<std::size_t>(compactAt, 2 * slots.size());
}

// Removes one matching record at most and returns false without a log line if there is none. The
// slot stays on the task's list, so arming it again can list it twice; compaction and DisarmTask
// remove such doubles.
bool TagDatabase::Disarm(const TagAddressKey& key, const TaskMessage& record,
                         std::u16string_view operation) {
  std::optional<Element> element = Resolve(key, Need::ValueOrField, operation);
  if (!element) return false;
  Slot& slot = *element->slot;
  std::lock_guard guard(slot.lock);
  if (!slot.HasEvents()) return false;
  std::vector<ArmedEvent>& events = slot.extras->events;
  auto armed = std::find_if(events.begin(), events.end(), [&](const ArmedEvent& event) {
    return event.field == element->field && event.record == record;
  });
  if (armed == events.end()) return false;
  events.erase(armed);
  return true;
}

void TagDatabase::DisarmTask(int taskId, MessageQueue::Generation generation) {
  std::vector<Slot*> slots;
  {
    std::lock_guard guard(m_armedLock);
    auto found = m_armedByTask.find(taskId);
    if (found == m_armedByTask.end()) return;
    // The list is taken out whole and the lock released before any slot is locked.
    slots.swap(found->second.slots);
    m_armedByTask.erase(found);
  }
  // A slot listed twice is visited once.
  if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  std::vector<Slot*> stillArmed;  // records armed for the task's successor on the same id
  for (Slot* slot : slots) {
    std::lock_guard guard(slot->lock);
    if (!slot->extras) continue;
    // Only records of the ended run go; those a new task with the same id has already armed stay.
    std::erase_if(slot->extras->events, [&](const ArmedEvent& event) {
      return event.record.targetTask == taskId && event.generation == generation;
    });
    if (std::any_of(slot->extras->events.begin(), slot->extras->events.end(),
                    [&](const ArmedEvent& event) { return event.record.targetTask == taskId; }))
      stillArmed.push_back(slot);
  }
  if (stillArmed.empty()) return;
  std::lock_guard guard(m_armedLock);
  // The old list was erased above, so slots that still hold records for this id must be put back,
  // or the end of the new task would miss them.
  ArmedSlots& list = m_armedByTask[taskId];
  for (Slot* slot : stillArmed) list.Add(slot);
  list.CompactIfDue();
}

bool TagDatabase::SetOnScreen(const TagAddressKey& key, bool on, std::u16string_view operation) {
  std::optional<Element> element = Resolve(key, Need::Element, operation);
  if (!element) return false;
  // The marks belong to the tag, not to the element: marking Tank[1] makes Tank[2] count as on
  // screen too. They are counted, so each mark needs its own clearing.
  std::atomic<int>& marks = element->tag->screenMarks;
  if (on) {
    marks.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A plain decrement could go below zero when two threads clear the last mark. A failed exchange
  // reloads count, and the loop ends once it is 0.
  for (int count = marks.load(std::memory_order_relaxed); count > 0;)
    if (marks.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) return true;
  Report(operation, FormatWide(u"%s has no screen mark to clear", element->tag->definition.name));
  return false;
}

// A key that does not resolve is reported and counts as not on screen.
bool TagDatabase::IsOnScreen(const TagAddressKey& key, std::u16string_view operation) const {
  std::optional<Element> element = Resolve(key, Need::Element, operation);
  return element && element->tag->screenMarks.load(std::memory_order_relaxed) > 0;
}

}  // namespace zorvik
