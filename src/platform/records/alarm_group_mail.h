// An alarm group's e-mail: the definition that the development environment stores in the
// group's ".aem" (or ".eml") archive, the messages queued for sending and the message in flight.
//
// Contract:
// - A new definition holds the defaults: activations mailed, sent on changes of the tag
//   "minute", at most "1000" messages, 15 column kinds of which 0-3 are on, in the order 0-14,
//   one blank between columns, every date and time part but the milliseconds.
// - Serialize reads an archive of schema version 0, 1 or 2 (a higher one reads as 2) and never
//   reads past the archive's data nor allocates more than the data could hold: a string length
//   or column count that runs past the end fails. A failed read resets the definition to its
//   defaults and leaves the archive's position at the start of the field that failed.
// - Load reads a file through Serialize. A missing file changes nothing and logs nothing (the
//   group mails nothing); a file that cannot be read or breaks off gives the defaults and one
//   log line naming the file and the offset.
// - The six tag references are the alarm task's, resolved when it sets the group up; they are
//   not in the file and loading leaves them as they are.
// - Copies are deep; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

class CByteBuffer;

class CAlarmGroupDef {
 public:
  static constexpr std::uint16_t kDefaultColumnCount = 15;
  static constexpr std::uint16_t kDefaultEnabledColumns = 4;

  CAlarmGroupDef();

  bool Serialize(CByteBuffer& archive);
  bool Load(const std::filesystem::path& path);
  void ResetToDefaults() { *this = CAlarmGroupDef(); }

  std::uint16_t Enabled = 0;
  std::u16string Recipients;  // expanded per event
  std::u16string SecondRecipients;
  std::u16string ThirdRecipients;
  std::uint16_t SubjectMode = 0;  // 1 the subject text, 0 the event's text line, other: none
  std::u16string Subject;
  std::uint16_t SeparateMessages = 0;  // every event gets its own message
  std::uint16_t NoRequeue = 0;  // a message that failed is not queued again
  std::uint16_t MailOnActivation = 1;
  std::uint16_t MailOnAcknowledgement = 0;
  std::uint16_t MailOnNormalization = 0;
  std::u16string StatusTag;  // receives the mail status
  std::u16string ErrorTag;  // receives the last mail error text
  // Day, month, year, hours, minutes, seconds, milliseconds.
  std::array<std::uint16_t, 7> DateTimeParts{1, 1, 1, 1, 1, 1, 0};
  std::uint16_t ColumnCount = kDefaultColumnCount;
  std::vector<std::uint16_t> ColumnEnabled;  // ColumnCount flags, one per column kind
  std::vector<std::uint16_t> ColumnOrder;  // ColumnCount column kinds in output order
  std::u16string Separator = u" ";
  std::u16string SendTrigger = u"minute";  // a change of this tag sends the queued mail
  std::u16string MaximumMessages = u"1000";  // a number or a tag name
  std::u16string CountTag;  // receives the number of queued messages
  std::u16string ClearTrigger;  // a change of this tag empties the queue
  std::u16string SuppressionTag;  // nothing is queued while it reads nonzero

  TagAddressKey SendTriggerRef{};
  TagAddressKey CountTagRef{};
  TagAddressKey ClearTriggerRef{};
  TagAddressKey SuppressionTagRef{};
  TagAddressKey StatusTagRef{};
  TagAddressKey ErrorTagRef{};

 private:
  bool ReadFields(CByteBuffer& archive);
};

struct CAlarmMailMessage {
  std::u16string Recipients;
  std::u16string SecondRecipients;
  std::u16string ThirdRecipients;
  std::u16string Subject;
  std::u16string Body;
  int FailedSends = 0;  // sends that failed in a way worth another try
};

// One per alarm worksheet. The queue operations below keep an index of the queued messages by
// recipients and subject, so that finding a message to add an event to costs no walk through
// the queue; code that sets Queue or Count by hand bypasses the index.
struct CAlarmGroupMail {
  static constexpr std::size_t kQueueGrowth = 50;

  CAlarmGroupMail() : Queue(kQueueGrowth) {}

  // The queue's element at index; the queue grows by 50 empty messages at a time to reach it.
  CAlarmMailMessage& QueueSlot(std::size_t index);

  // The position of the oldest queued message whose three recipient texts and subject equal
  // those of `message`; -1 when none does.
  std::int32_t FindQueued(const CAlarmMailMessage& message) const;
  // Behind the last queued message; Count goes up by one.
  void PushQueued(CAlarmMailMessage message);
  // At the front, for a message whose send failed: it goes again as it went, so no later event
  // is added to it (FindQueued passes it by); Count goes up by one.
  void PushQueuedFront(CAlarmMailMessage message);
  // The oldest queued message leaves the queue; Count goes down by one. Count must be above 0.
  CAlarmMailMessage PopQueued();
  // Changes the queued message at `position` (its recipients or subject may change).
  template <typename Change>
  void ChangeQueued(std::int32_t position, Change&& change) {
    Unindex(position);
    change(Queue[static_cast<std::size_t>(position)]);
    Index(position);
  }
  // Empty: 50 empty slots, Count 0.
  void ClearQueue();

  std::deque<CAlarmMailMessage> Queue;  // oldest first; the first Count are queued
  CAlarmMailMessage InFlight;
  CAlarmGroupDef Definition;
  std::int32_t MailId = -1;  // the mail library's identification; -1: none
  std::int32_t Count = 0;

 private:
  static std::u16string KeyOf(const CAlarmMailMessage& message);
  void Index(std::int32_t position);
  void Unindex(std::int32_t position);

  // Each queued message has a sequence number, the front's is m_frontSequence; the index holds
  // them per recipients and subject.
  std::int64_t m_frontSequence = 0;
  std::unordered_map<std::u16string, std::set<std::int64_t>> m_index;
};

}  // namespace zorvik
