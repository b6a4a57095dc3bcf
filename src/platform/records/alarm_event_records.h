// The alarm item and the event item: what the alarm task, the drivers, the OPC clients and the
// remote services hand to the core library's alarm and event engines and read back.
//
// Contract:
// - Both are plain records of their fields in the order of their images (alarm_record_image.h),
//   which is where the byte layout binds; in memory only the fields count.
// - Every text holder owns its buffer. A new or cleared record holds the empty texts inline,
//   zero numbers and times, an empty selection and station; an event record's word after its
//   time is 0x7fffffff.
// - A copy copies exactly the fields, texts whole (a long one into a buffer of the copy's own).
// - The station keeps at most 15 characters and the selection at most 7; their last
//   characters are always 0.
// - Not locked: a record belongs to one owner at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/file_time.h"
#include "util/tag_address_key.h"
#include "util/wide_string_holder.h"

namespace zorvik {

// The packed flag word of an alarm. A setter keeps only as many low bits of the value as its
// field is wide and touches no other field.
struct CAlarmFlags {
  std::uint32_t word = 0;

  std::uint32_t AckRequired() const { return Get(0, 1); }
  void SetAckRequired(std::uint32_t value) { Set(0, 1, value); }
  std::uint32_t Unacknowledged() const { return Get(1, 1); }
  void SetUnacknowledged(std::uint32_t value) { Set(1, 1, value); }
  // The condition holds.
  std::uint32_t Active() const { return Get(2, 1); }
  void SetActive(std::uint32_t value) { Set(2, 1, value); }
  // Counted among the unacknowledged sounding alarms.
  std::uint32_t Beep() const { return Get(3, 1); }
  void SetBeep(std::uint32_t value) { Set(3, 1, value); }
  // The HiHi and Hi bits of the tag's active types right after the activation.
  std::uint32_t ActiveHiBits() const { return Get(4, 2); }
  void SetActiveHiBits(std::uint32_t value) { Set(4, 2, value); }
  // One bit: 1 HiHi, 2 Hi, 4 Lo, 8 LoLo, 16 Rate, 32 Deviation+, 64 Deviation-.
  std::uint32_t TypeBit() const { return Get(6, 8); }
  void SetTypeBit(std::uint32_t value) { Set(6, 8, value); }
  std::uint32_t Priority() const { return Get(14, 10); }
  void SetPriority(std::uint32_t value) { Set(14, 10, value); }
  // An acknowledgement leaves the user as it is.
  std::uint32_t KeepUser() const { return Get(24, 1); }
  void SetKeepUser(std::uint32_t value) { Set(24, 1, value); }
  // Carried along, never interpreted here.
  std::uint32_t Reserved() const { return Get(25, 7); }
  void SetReserved(std::uint32_t value) { Set(25, 7, value); }

  friend bool operator==(const CAlarmFlags&, const CAlarmFlags&) = default;

 private:
  static constexpr std::uint32_t Mask(int width) { return (1u << width) - 1; }
  std::uint32_t Get(int shift, int width) const { return (word >> shift) & Mask(width); }
  void Set(int shift, int width, std::uint32_t value) {
    word = (word & ~(Mask(width) << shift)) | ((value & Mask(width)) << shift);
  }
};

// Where an alarm comes from; external alarms do not count in their group's counter tags.
inline constexpr std::int32_t kAlarmSourceTag = 0;
inline constexpr std::int32_t kAlarmSourceOpc = 1;  // acknowledged through the OPC queue
inline constexpr std::int32_t kAlarmSourceDriver = 2;

// One item of the active-alarm list.
struct CAlarmRecord {
  static constexpr std::size_t kSelectionSize = 8;  // 7 characters and the terminator
  static constexpr std::size_t kStationSize = 17;
  static constexpr std::size_t kStationMaxLength = 15;

  CAlarmRecord() = default;
  // Field by field in layout order; the texts whole, each into storage of the target's own.
  CAlarmRecord(const CAlarmRecord&) = default;
  CAlarmRecord& operator=(const CAlarmRecord&) = default;

  // Back to the state of a new record; every heap text buffer is given back. Of the selection
  // and the station only the first character is cleared.
  void Clear();
  // Gives back the buffers of the message, user, comment, user text and custom fields and
  // empties them; the key text and text 6 keep theirs.
  void FreeStrings();

  // At most the first 7 (selection) or 15 (station) characters are kept.
  void SetSelection(std::u16string_view text);
  void SetStation(std::u16string_view text);
  // The text up to its terminator.
  std::u16string_view GetSelection() const;
  std::u16string_view GetStation() const;

  TagAddressKey Key{};
  CAlarmFlags Flags{};
  std::uint16_t Group = 0;  // 1-based alarm group (worksheet) of the alarm type
  double Value = 0;
  FileTime ActivationTime{};  // UTC, as the other two
  FileTime AckTime{};
  FileTime NormTime{};
  char16_t Selection[kSelectionSize] = {};
  CWideStringHolder<64> Message;
  CWideStringHolder<64> User;  // the user of the last state change
  CWideStringHolder<64> Comment;  // handed in with an acknowledgement
  CWideStringHolder<64> UserText;  // the security library's text for the user
  char16_t Station[kStationSize] = {};
  double PreviousValue = 0;  // the tag's value at its previous evaluation
  std::int32_t Bias = 0;  // the local time-zone bias in minutes at the activation
  CWideStringHolder<64> KeyText;  // the key of the item in the active-alarm list
  CWideStringHolder<64> Text6;
  CWideStringHolder<64> CustomFields;  // several texts joined by tabs
  // The handle of an external source's definition (a table index, never an address: remote
  // clients receive it); 0 for tag alarms.
  std::uint32_t SourceDefinition = 0;
  std::int32_t SourceKind = kAlarmSourceTag;
};

// One entry of the event log.
struct CEventRecord {
  static constexpr std::int32_t kClearedWord = 0x7fffffff;
  static constexpr std::size_t kTrailingBlockSize = 32;

  CEventRecord() = default;
  virtual ~CEventRecord() = default;
  CEventRecord(const CEventRecord&) = default;
  CEventRecord& operator=(const CEventRecord&) = default;

  // The header fields and texts back to those of a new record, heap buffers given back; the
  // trailing block keeps what it holds.
  void Clear();

  std::uint16_t EventType = 0;  // 6: a general event
  std::uint16_t SecondWord = 0;  // 0 in every record this system builds
  FileTime EventTime{};  // UTC
  std::int32_t HeaderWord = kClearedWord;
  CWideStringHolder<64> TagName;
  CWideStringHolder<64> User;
  CWideStringHolder<64> Text3;
  CWideStringHolder<64> Message;
  CWideStringHolder<64> Value;  // the tag's value as text
  CWideStringHolder<64> PreviousValue;
  CWideStringHolder<64> Station;
  CWideStringHolder<64> Comment;
  CWideStringHolder<64> Text9;
  CWideStringHolder<64> CustomFields;  // several texts joined by tabs
  // Filled by other subsystems from event structures of their own; zero in a new record so that
  // no image ever carries memory that nobody wrote.
  std::array<std::uint8_t, kTrailingBlockSize> TrailingBlock{};
};

// The ten texts of an event record in record order: the first to the tenth text.
inline constexpr std::array<CWideStringHolder<64> CEventRecord::*, 10> kEventRecordTexts = {
    &CEventRecord::TagName, &CEventRecord::User,          &CEventRecord::Text3,   &CEventRecord::Message,
    &CEventRecord::Value,   &CEventRecord::PreviousValue, &CEventRecord::Station, &CEventRecord::Comment,
    &CEventRecord::Text9,   &CEventRecord::CustomFields};

}  // namespace zorvik
