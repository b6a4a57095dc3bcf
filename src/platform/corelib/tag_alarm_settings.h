// The alarm and history settings of a tag or class member, read from its tag-list settings,
// and the alarm state of one element that the alarm engine keeps beside its value.
//
// Contract:
// - ParseTagAlarmSettings reads every setting it knows; a setting that does not parse writes
//   one log line naming the tag and the setting and is left out: the tag loads all the same.
// - A TagAlarmSettings is immutable once built and lives as long as the tags database.
// - An AlarmElementState is shared by every thread: its words are atomic, so a reader never
//   sees half a change. The alarm task is its one writer of the active set, the unacknowledged
//   bit and the previous value; remote requests reach it through the fields 14 and 16.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

// Alarm types, one bit each.
inline constexpr int kAlarmHiHi = 1;
inline constexpr int kAlarmHi = 2;
inline constexpr int kAlarmLo = 4;
inline constexpr int kAlarmLoLo = 8;
inline constexpr int kAlarmRate = 16;
inline constexpr int kAlarmDevPlus = 32;
inline constexpr int kAlarmDevMinus = 64;
// The setting names of the types, in bit order (1 << position).
inline constexpr std::array<std::u16string_view, 7> kAlarmTypeNames = {u"hihi", u"hi",   u"lo",  u"lolo",
                                                                        u"rate", u"devp", u"devm"};

// The settings of one alarm type of a tag.
struct AlarmTypeSettings {
  static constexpr std::uint32_t kUnitShift = 8;       // bits 8-9: rate per 0 second, 1 minute, 2 hour
  static constexpr std::uint32_t kGroupShift = 10;     // bits 10-21: 1-based alarm group
  static constexpr std::uint32_t kGroupMask = 0xFFF;
  static constexpr std::uint32_t kPriorityShift = 22;  // bits 22-29
  static constexpr std::uint32_t kPriorityMask = 0xFF;

  std::uint32_t word = 0;  // bits 0-7: the type bit
  double limit = 0;
  std::u16string message;
  std::u16string selection;  // at most 7 characters

  int TypeBit() const { return static_cast<int>(word & 0xFF); }
  int Unit() const { return static_cast<int>((word >> kUnitShift) & 3); }
  int Group() const { return static_cast<int>((word >> kGroupShift) & kGroupMask); }
  int Priority() const { return static_cast<int>((word >> kPriorityShift) & kPriorityMask); }
};

// What a tag (or a class member, for every element of its tags) is configured with.
struct TagAlarmSettings {
  // Bits of the alarm word that belong to the tag rather than to one element.
  static constexpr std::uint32_t kHasAlarms = 1u << 8;
  static constexpr std::uint32_t kAlarmsOff = 1u << 9;
  static constexpr std::uint32_t kTypeCountShift = 11;  // bits 11-14: how many types
  static constexpr std::uint32_t kTranslated = 1u << 15;
  static constexpr std::size_t kStateTextSize = 33;  // characters of one state text, terminator included

  std::uint32_t word = 0;
  double deadband = 0;     // of the limit types
  double devDeadband = 0;  // of the deviation types
  std::u16string setpoint;   // a number or a tag name
  std::u16string remoteAck;  // a tag name
  std::array<std::u16string, 3> states;  // active, inactive, acknowledged
  bool translateFirst = false;  // translate the message before it is expanded
  std::vector<AlarmTypeSettings> types;  // in bit order

  const AlarmTypeSettings* Type(int typeBit) const;
};

// The history settings of a tag, and the marks of the alarm scan.
struct TagHistorySettings {
  static constexpr std::uint32_t kHistoryBit = 1u << 5;
  static constexpr std::uint32_t kTrendGroupShift = 6;  // bits 6-17: the 1-based trend group
  static constexpr std::uint32_t kTrendGroupMask = 0xFFF;
  static constexpr std::uint32_t kNoScanBit = 1u << 18;
  static constexpr std::uint32_t kNoEvaluationBit = 1u << 19;

  std::uint32_t recordBits = 0;  // bits of the element record: 5, 6-17, 18, 19
  double deadband = 0;
  std::optional<double> rangeMin;  // fields 11 and 12 at start
  std::optional<double> rangeMax;
};

struct ParsedTagSettings {
  std::optional<TagAlarmSettings> alarm;  // empty: no alarm type configured
  TagHistorySettings history;
};

// `tagName` names the tag (or "Class.Member") in the log lines.
ParsedTagSettings ParseTagAlarmSettings(const std::vector<TagAttribute>& attributes,
                                        std::u16string_view tagName);

// The alarm state of one element: its word holds the element's bits 0-7 (active set) and 10
// (unacknowledged) and the tag's bits of TagAlarmSettings::word.
class AlarmElementState {
 public:
  static constexpr std::uint32_t kActiveMask = 0xFF;
  static constexpr std::uint32_t kUnacknowledged = 1u << 10;

  explicit AlarmElementState(const TagAlarmSettings& settings) : m_settings(settings), m_word(settings.word) {}

  const TagAlarmSettings& Settings() const { return m_settings; }
  std::uint32_t Word() const { return m_word.load(std::memory_order_acquire); }
  int ActiveSet() const { return static_cast<int>(Word() & kActiveMask); }
  bool Unacknowledged() const { return (Word() & kUnacknowledged) != 0; }
  // Only the element's bits change; the previous word is returned.
  std::uint32_t SetActiveSet(int activeSet);
  std::uint32_t SetUnacknowledged(bool unacknowledged);
  double Deadband() const { return m_settings.deadband; }
  double DevDeadband() const { return m_settings.devDeadband; }

  // The tag's value at its previous evaluation and its time in seconds (0: none yet).
  double PreviousValue() const { return m_previousValue.load(std::memory_order_acquire); }
  std::uint32_t PreviousTime() const { return m_previousTime.load(std::memory_order_acquire); }
  void SetPrevious(double value, std::uint32_t seconds) {
    m_previousValue.store(value, std::memory_order_release);
    m_previousTime.store(seconds, std::memory_order_release);
  }

 private:
  std::uint32_t Change(std::uint32_t mask, std::uint32_t bits);

  const TagAlarmSettings& m_settings;
  std::atomic<std::uint32_t> m_word;
  std::atomic<double> m_previousValue{0};
  std::atomic<std::uint32_t> m_previousTime{0};
};

// --- What the alarm task asks of a tag record (CVFindVar) -----------------------------------
// Null or 0 when the record's element has no alarms (or no alarm of that type). The texts go
// into the caller's buffer as CopyToBuffer does (at most size - 1 characters); the text calls
// answer nonzero when the tag has alarms, also for an empty text.
AlarmElementState* CVGetAlrInfo(const TagRecord& record);
const AlarmTypeSettings* CVGetAlrType(const TagRecord& record, int typeBit);
int CVGetAlrDeviationSetpoint(const TagRecord& record, char16_t* text, int size);
int CVGetAlrRemoteAck(const TagRecord& record, char16_t* text, int size);
int CVGetAlrTypeMessage(const TagRecord& record, int typeBit, char16_t* text, int size);
int CVGetAlrTypeSelection(const TagRecord& record, int typeBit, char16_t* text, int size);
// Nonzero when the tag's messages are translated before their expressions are expanded.
int CVGetAlrResolveOrderTranslate(const TagRecord& record);

}  // namespace zorvik
