/*
 * Turns a tag's list of name/value settings into packed alarm words, history bits and texts, and
 * answers queries on them for a tag record. Parsing goes from ParseTagAlarmSettings through
 * ReadTypeSetting, which collects the alarm types in seven optional slots, and SettingsReader
 * turns values into numbers and logs the bad ones. The CVGet functions reach the parsed settings
 * through the record's alarm pointer, so they depend on the AlarmElementState having been attached
 * to it. Changes to an element's own state go through one atomic read-modify-write, which leaves
 * the tag's configuration bits in the same word intact.
 */
#include "platform/corelib/tag_alarm_settings.h"

#include <algorithm>
#include <cmath>

#include "platform/corelib/tag_database.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kAlarmPrefix = u"alarm.";

// Checks values and logs rejects for one tag. It keeps only a view of the tag name, so the name's
// storage must outlive the reader.
class SettingsReader {
 public:
  SettingsReader(std::u16string_view tagName) : m_tagName(tagName) {}

  // Only writes the log line; the caller decides what becomes of the value. The "cut" cases call
  // it and then still store the shortened text.
  void Ignore(const TagAttribute& attribute, std::u16string_view why) const {
    LogLine(LogLevel::Warning, FormatWide(u"Tag list: %s: setting %s=\"%s\" ignored: %s", m_tagName,
                                          attribute.name, attribute.value, why));
  }
  std::optional<double> Number(const TagAttribute& attribute) const {
    std::optional<double> number = TagTextToNumber(attribute.value);
    if (!number || !std::isfinite(*number)) {
      Ignore(attribute, u"not a number");
      return std::nullopt;
    }
    return number;
  }
  // A whole number from `low` to `high`.
  std::optional<std::uint32_t> Whole(const TagAttribute& attribute, double low, double high) const {
    std::optional<double> number = Number(attribute);
    if (!number) return std::nullopt;
    // The range test must come before the cast below, because converting a double outside the
    // range of uint32 is undefined behaviour. Number has already rejected NaN and infinity.
    if (*number != std::trunc(*number) || *number < low || *number > high) {
      Ignore(attribute, FormatWide(u"not a whole number from %g to %g", low, high));
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
  }

 private:
  std::u16string_view m_tagName;
};

// The index found is also the bit number of the type: "lo" is at 2, and 1 << 2 is kAlarmLo (4).
int TypePosition(std::u16string_view name) {
  for (std::size_t i = 0; i < kAlarmTypeNames.size(); ++i)
    if (EqualsNoCase(name, kAlarmTypeNames[i])) return static_cast<int>(i);
  return -1;
}

// Clears the field before writing it, so a repeated setting replaces the old value instead of
// being OR-ed into it. The mask is unshifted, and excess bits of the value are dropped so they
// cannot spill into a neighbouring field.
void SetBits(std::uint32_t& word, std::uint32_t shift, std::uint32_t mask, std::uint32_t value) {
  word = (word & ~(mask << shift)) | ((value & mask) << shift);
}

// The row of the table is the stored code, so the order of the rows matters: "min" and "1" both
// give 1.
std::optional<std::uint32_t> RateUnit(std::u16string_view text) {
  static constexpr std::array<std::array<std::u16string_view, 2>, 3> kUnits = {
      {{u"0", u"s"}, {u"1", u"min"}, {u"2", u"h"}}};
  for (std::size_t unit = 0; unit < kUnits.size(); ++unit)
    for (std::u16string_view name : kUnits[unit])
      if (EqualsNoCase(text, name)) return static_cast<std::uint32_t>(unit);
  return std::nullopt;
}

// One "alarm.<type>" or "alarm.<type>.<part>" setting; false when `rest` names no type.
bool ReadTypeSetting(const SettingsReader& reader, const TagAttribute& attribute, std::u16string_view rest,
                     std::array<std::optional<AlarmTypeSettings>, 7>& types) {
  const std::size_t dot = rest.find(u'.');
  // Without a dot, find returns npos and substr takes the whole text, so "hi" and "hi.group" both
  // resolve to the type "hi".
  const int position = TypePosition(rest.substr(0, dot));
  if (position < 0) return false;
  std::optional<AlarmTypeSettings>& type = types[static_cast<std::size_t>(position)];
  // The first setting that names a type creates it, whichever part it sets, with group 1 and limit
  // 0 as defaults. For "hi" at position 1 the word starts as 2 | (1 << 10) = 1026; a later group 3
  // makes it 2 | (3 << 10) = 3074.
  if (!type) {
    type.emplace();
    type->word = 1u << position;
    SetBits(type->word, AlarmTypeSettings::kGroupShift, AlarmTypeSettings::kGroupMask, 1);
  }
  if (dot == std::u16string_view::npos) {
    if (std::optional<double> limit = reader.Number(attribute)) type->limit = *limit;
    return true;
  }
  const std::u16string_view part = rest.substr(dot + 1);
  if (EqualsNoCase(part, u"group")) {
    if (auto group = reader.Whole(attribute, 1, AlarmTypeSettings::kGroupMask))
      SetBits(type->word, AlarmTypeSettings::kGroupShift, AlarmTypeSettings::kGroupMask, *group);
  } else if (EqualsNoCase(part, u"priority")) {
    if (auto priority = reader.Whole(attribute, 0, AlarmTypeSettings::kPriorityMask))
      SetBits(type->word, AlarmTypeSettings::kPriorityShift, AlarmTypeSettings::kPriorityMask, *priority);
  } else if (EqualsNoCase(part, u"unit")) {
    if (auto unit = RateUnit(attribute.value))
      SetBits(type->word, AlarmTypeSettings::kUnitShift, 3, *unit);
    else
      reader.Ignore(attribute, u"not a rate unit (s, min, h or 0, 1, 2)");
  } else if (EqualsNoCase(part, u"message")) {
    type->message = attribute.value;
  } else if (EqualsNoCase(part, u"selection")) {
    if (attribute.value.size() > 7) reader.Ignore(attribute, u"longer than 7 characters: cut");
    type->selection = attribute.value.substr(0, 7);
  } else {
    reader.Ignore(attribute, u"unknown setting");
  }
  return true;
}

// The three state texts, separated by '|'; each keeps at most 32 characters.
void ReadStates(const SettingsReader& reader, const TagAttribute& attribute, TagAlarmSettings& alarm) {
  std::u16string_view rest = attribute.value;
  for (std::size_t i = 0; i < alarm.states.size(); ++i) {
    const std::size_t bar = rest.find(u'|');
    std::u16string_view state = rest.substr(0, bar);
    // kStateTextSize counts the terminator, so 33 characters are already too many and 32 are kept.
    if (state.size() >= TagAlarmSettings::kStateTextSize) {
      reader.Ignore(attribute, u"a state text longer than 32 characters: cut");
      state = state.substr(0, TagAlarmSettings::kStateTextSize - 1);
    }
    alarm.states[i] = std::u16string(state);
    // Must leave before the prefix is removed: npos + 1 wraps to 0, so the same text would be
    // stored again in the remaining states. "On|Off" thus fills two states and leaves the third
    // empty.
    if (bar == std::u16string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
}

}  // namespace

// Matches one exact type bit; a combination such as 3 finds nothing. The pointer refers into
// `types`, so it holds only as long as that vector is unchanged.
const AlarmTypeSettings* TagAlarmSettings::Type(int typeBit) const {
  for (const AlarmTypeSettings& type : types)
    if (type.TypeBit() == typeBit) return &type;
  return nullptr;
}

ParsedTagSettings ParseTagAlarmSettings(const std::vector<TagAttribute>& attributes,
                                        std::u16string_view tagName) {
  const SettingsReader reader(tagName);
  ParsedTagSettings parsed;
  TagAlarmSettings alarm;
  std::array<std::optional<AlarmTypeSettings>, 7> types;
  for (const TagAttribute& attribute : attributes) {
    const std::u16string_view name = attribute.name;
    // The strict size test keeps `rest` from being empty. Names that match no branch of the outer
    // chain are passed over without a log line.
    if (name.size() > kAlarmPrefix.size() && EqualsNoCase(name.substr(0, kAlarmPrefix.size()), kAlarmPrefix)) {
      const std::u16string_view rest = name.substr(kAlarmPrefix.size());
      // Type names are tried first; only a name that is no type goes on to the tag-wide settings
      // below.
      if (ReadTypeSetting(reader, attribute, rest, types)) continue;
      if (EqualsNoCase(rest, u"deadband")) {
        if (auto number = reader.Number(attribute)) alarm.deadband = *number;
      } else if (EqualsNoCase(rest, u"devdeadband")) {
        if (auto number = reader.Number(attribute)) alarm.devDeadband = *number;
      } else if (EqualsNoCase(rest, u"setpoint")) {
        alarm.setpoint = attribute.value;
      } else if (EqualsNoCase(rest, u"remoteack")) {
        alarm.remoteAck = attribute.value;
      } else if (EqualsNoCase(rest, u"states")) {
        ReadStates(reader, attribute, alarm);
      } else if (EqualsNoCase(rest, u"translate")) {
        // 1: messages are translated; 2: translated before their expressions are expanded.
        if (auto mode = reader.Whole(attribute, 0, 2)) {
          // Mode 2 sets both the bit and translateFirst, mode 1 only the bit.
          if (*mode != 0) alarm.word |= TagAlarmSettings::kTranslated;
          alarm.translateFirst = *mode == 2;
        }
      } else if (EqualsNoCase(rest, u"off")) {
        // 1: the tag's alarms are off; "scan": left out of the alarm scan; "evaluation": armed
        // but never evaluated.
        if (EqualsNoCase(attribute.value, u"scan")) {
          parsed.history.recordBits |= TagHistorySettings::kNoScanBit;
        } else if (EqualsNoCase(attribute.value, u"evaluation")) {
          parsed.history.recordBits |= TagHistorySettings::kNoEvaluationBit;
        } else if (auto off = reader.Whole(attribute, 0, 1); off && *off == 1) {
          alarm.word |= TagAlarmSettings::kAlarmsOff;
        }
      } else {
        reader.Ignore(attribute, u"unknown setting");
      }
    } else if (EqualsNoCase(name, u"history.group")) {
      // Group 0 is rejected, so the history bit is set only together with a real group. Group 7
      // gives 32 | (7 << 6) = 480.
      if (auto group = reader.Whole(attribute, 1, TagHistorySettings::kTrendGroupMask)) {
        parsed.history.recordBits |= TagHistorySettings::kHistoryBit;
        SetBits(parsed.history.recordBits, TagHistorySettings::kTrendGroupShift,
                TagHistorySettings::kTrendGroupMask, *group);
      }
    } else if (EqualsNoCase(name, u"history.deadband")) {
      if (auto number = reader.Number(attribute)) parsed.history.deadband = *number;
    } else if (EqualsNoCase(name, u"range.min")) {
      // The optional is stored as it comes, so a value that does not parse leaves this end of the
      // range unset rather than 0.
      parsed.history.rangeMin = reader.Number(attribute);
    } else if (EqualsNoCase(name, u"range.max")) {
      parsed.history.rangeMax = reader.Number(attribute);
    }
  }
  // Walking the slots by position puts the types in bit order, whatever order the settings came
  // in.
  for (std::optional<AlarmTypeSettings>& type : types)
    if (type) alarm.types.push_back(std::move(*type));
  // Without a type the tag has no alarms: deadbands, setpoint and texts read so far are dropped,
  // and only the history part is returned.
  if (alarm.types.empty()) return parsed;
  // Two types give 256 | (2 << 11) = 4352. The count is at most 7, so it stays within bits 11-14
  // and clear of kTranslated at bit 15.
  alarm.word |= TagAlarmSettings::kHasAlarms |
                (static_cast<std::uint32_t>(alarm.types.size()) << TagAlarmSettings::kTypeCountShift);
  parsed.alarm = std::move(alarm);
  return parsed;
}

AlarmElementState* CVGetAlrInfo(const TagRecord& record) { return record.alarm; }

const AlarmTypeSettings* CVGetAlrType(const TagRecord& record, int typeBit) {
  return record.alarm != nullptr ? record.alarm->Settings().Type(typeBit) : nullptr;
}

namespace {

// The member pointer selects which text to copy, so the public calls share one null check. On 0
// the buffer is left untouched.
int CopySetting(const TagRecord& record, std::u16string TagAlarmSettings::*text, char16_t* buffer, int size) {
  if (record.alarm == nullptr) return 0;
  CopyToBuffer(record.alarm->Settings().*text, buffer, size);
  return 1;
}

// Returns 0 both for a record without alarms and for a type that is not configured, as
// CVGetAlrType gives null for either.
int CopyTypeSetting(const TagRecord& record, int typeBit, std::u16string AlarmTypeSettings::*text,
                    char16_t* buffer, int size) {
  const AlarmTypeSettings* type = CVGetAlrType(record, typeBit);
  if (type == nullptr) return 0;
  CopyToBuffer(type->*text, buffer, size);
  return 1;
}

}  // namespace

int CVGetAlrDeviationSetpoint(const TagRecord& record, char16_t* text, int size) {
  return CopySetting(record, &TagAlarmSettings::setpoint, text, size);
}

int CVGetAlrRemoteAck(const TagRecord& record, char16_t* text, int size) {
  return CopySetting(record, &TagAlarmSettings::remoteAck, text, size);
}

int CVGetAlrTypeMessage(const TagRecord& record, int typeBit, char16_t* text, int size) {
  return CopyTypeSetting(record, typeBit, &AlarmTypeSettings::message, text, size);
}

int CVGetAlrTypeSelection(const TagRecord& record, int typeBit, char16_t* text, int size) {
  return CopyTypeSetting(record, typeBit, &AlarmTypeSettings::selection, text, size);
}

int CVGetAlrResolveOrderTranslate(const TagRecord& record) {
  return record.alarm != nullptr && record.alarm->Settings().translateFirst ? 1 : 0;
}

// A failed exchange reloads `word`, so each retry merges the bits into the current value and no
// concurrent change is lost. The result is the word that was actually replaced: setting active set
// 2 on 0x1501 stores 0x1502 and returns 0x1501.
std::uint32_t AlarmElementState::Change(std::uint32_t mask, std::uint32_t bits) {
  std::uint32_t word = m_word.load(std::memory_order_relaxed);
  while (!m_word.compare_exchange_weak(word, (word & ~mask) | (bits & mask), std::memory_order_acq_rel)) {
  }
  return word;
}

// Replaces the whole active set rather than adding to it; bits above 7 are masked off in Change.
std::uint32_t AlarmElementState::SetActiveSet(int activeSet) {
  return Change(kActiveMask, static_cast<std::uint32_t>(activeSet));
}

std::uint32_t AlarmElementState::SetUnacknowledged(bool unacknowledged) {
  return Change(kUnacknowledged, unacknowledged ? kUnacknowledged : 0);
}

}  // namespace zorvik
