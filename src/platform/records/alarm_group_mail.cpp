/*
 * Reads an alarm group's e-mail definition from an archive and keeps the queue of messages waiting
 * to be sent. Load passes a file's bytes to Serialize, which reads the fields in file order and
 * falls back to the defaults when one fails. The queue pairs a deque with an index from recipients
 * and subject to sequence numbers, and m_frontSequence turns such a number back into a position.
 * The deque, the index, m_frontSequence and Count therefore have to change together.
 */
#include "platform/records/alarm_group_mail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "util/atomic_file.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The archive's fields in order; each read fails without moving the position.
class DefinitionReader {
 public:
  explicit DefinitionReader(CByteBuffer& archive) : archive_(archive) {}

  bool Word(std::uint16_t& value) { return archive_.ReadInt16(value); }

  bool Text(std::u16string& value) {
    CWideStringHolder<64> text;
    if (!archive_.ReadString(text)) return false;
    value.assign(text.view());
    return true;
  }

  // count words into an array made anew, only when they all lie in the archive.
  bool Words(std::vector<std::uint16_t>& values, std::uint16_t count) {
    // Checked before allocating: a count of 65535 needs 131070 bytes, and with fewer left nothing
    // is allocated or read.
    if (std::size_t{count} * 2 > archive_.GetWrittenLength() - archive_.GetPosition()) return false;
    values = std::vector<std::uint16_t>(count);
    for (auto& value : values) archive_.ReadInt16(value);
    return true;
  }

  // The schema-0 form: a number stored as its decimal text.
  bool Number(std::u16string& value) {
    std::uint32_t number = 0;
    if (!archive_.ReadInt32(number)) return false;
    value = FormatWide(u"%u", number);
    return true;
  }

 private:
  CByteBuffer& archive_;
};

}  // namespace

CAlarmGroupDef::CAlarmGroupDef() : ColumnEnabled(kDefaultColumnCount, 0), ColumnOrder(kDefaultColumnCount) {
  std::fill_n(ColumnEnabled.begin(), kDefaultEnabledColumns, 1);
  std::iota(ColumnOrder.begin(), ColumnOrder.end(), 0);
}

// ReadFields writes straight into the members, so a failure leaves a mix of old and new values
// that the reset removes.
bool CAlarmGroupDef::Serialize(CByteBuffer& archive) {
  if (ReadFields(archive)) return true;
  ResetToDefaults();
  return false;
}

// The operands stand in file order and short-circuiting stops at the first failure, so reordering
// them changes the format. Archives below version 2 have no NoRequeue word and leave that member
// as it was.
bool CAlarmGroupDef::ReadFields(CByteBuffer& archive) {
  DefinitionReader in(archive);
  std::uint16_t version = 0;
  if (!in.Word(version)) return false;
  if (!in.Word(Enabled) || !in.Text(Recipients) || !in.Text(SecondRecipients) || !in.Text(ThirdRecipients) ||
      !in.Word(SubjectMode) || !in.Text(Subject) || !in.Word(SeparateMessages))
    return false;
  if (version >= 2 && !in.Word(NoRequeue)) return false;
  if (!in.Word(MailOnActivation) || !in.Word(MailOnAcknowledgement) || !in.Word(MailOnNormalization) ||
      !in.Text(StatusTag) || !in.Text(ErrorTag))
    return false;
  for (auto& part : DateTimeParts)
    if (!in.Word(part)) return false;
  // One count sizes both arrays, so it must be read first.
  if (!in.Word(ColumnCount) || !in.Words(ColumnEnabled, ColumnCount) || !in.Words(ColumnOrder, ColumnCount))
    return false;
  if (!in.Text(Separator) || !in.Text(SendTrigger)) return false;
  const bool maximum = version >= 1 ? in.Text(MaximumMessages) : in.Number(MaximumMessages);
  return maximum && in.Text(CountTag) && in.Text(ClearTrigger) && in.Text(SuppressionTag);
}

bool CAlarmGroupDef::Load(const std::filesystem::path& path) {
  std::string bytes;
  const int failure = ReadWholeFile(path, bytes);
  if (failure == ENOENT) return false;
  if (failure != 0) {
    ResetToDefaults();
    LogLine(LogLevel::Error, FormatWide(u"Alarm group e-mail definition %s cannot be read (%s); the defaults are used",
                                        path.string(), std::strerror(failure)));
    return false;
  }
  CByteBuffer archive;
  archive.Write(bytes.data(), bytes.size());
  archive.Rewind();
  if (Serialize(archive)) return true;
  // The reset touches only the definition, so the archive's position still marks the field that
  // failed.
  LogLine(LogLevel::Error, FormatWide(u"Alarm group e-mail definition %s breaks off at offset %u; the defaults are used",
                                      path.string(), archive.GetPosition()));
  return false;
}

// Growth repeats until the index fits: with 100 slots, index 170 takes two steps, to 200.
CAlarmMailMessage& CAlarmGroupMail::QueueSlot(std::size_t index) {
  while (index >= Queue.size()) Queue.resize(Queue.size() + kQueueGrowth);
  return Queue[index];
}

// The zero character after each recipient text keeps "ab", "c" apart from "a", "bc". Body and
// FailedSends play no part in the key.
std::u16string CAlarmGroupMail::KeyOf(const CAlarmMailMessage& message) {
  std::u16string key;
  key.reserve(message.Recipients.size() + message.SecondRecipients.size() + message.ThirdRecipients.size() +
              message.Subject.size() + 3);
  for (const std::u16string* text : {&message.Recipients, &message.SecondRecipients, &message.ThirdRecipients}) {
    key += *text;
    key += u'\0';
  }
  return key + message.Subject;
}

// Sequence numbers outlast a pop: with the front at 5, position 2 is number 7; after one pop the
// front is 6 and the message, now at position 1, is still 7.
void CAlarmGroupMail::Index(std::int32_t position) {
  m_index[KeyOf(Queue[static_cast<std::size_t>(position)])].insert(m_frontSequence + position);
}

// Builds the key from the message's present texts, so it must run before they change or move away.
// A message that was never indexed is passed over.
void CAlarmGroupMail::Unindex(std::int32_t position) {
  const auto found = m_index.find(KeyOf(Queue[static_cast<std::size_t>(position)]));
  if (found == m_index.end()) return;
  found->second.erase(m_frontSequence + position);
  if (found->second.empty()) m_index.erase(found);
}

std::int32_t CAlarmGroupMail::FindQueued(const CAlarmMailMessage& message) const {
  const auto found = m_index.find(KeyOf(message));
  if (found == m_index.end() || found->second.empty()) return -1;
  // The set is ordered, so its first number belongs to the oldest match.
  const std::int64_t position = *found->second.begin() - m_frontSequence;
  return position >= 0 && position < Count ? static_cast<std::int32_t>(position) : -1;
}

void CAlarmGroupMail::PushQueued(CAlarmMailMessage message) {
  QueueSlot(static_cast<std::size_t>(Count)) = std::move(message);
  // Index reads the key from the slot, so the message must be in place first; Count is still its
  // position here.
  Index(Count);
  ++Count;
}

void CAlarmGroupMail::PushQueuedFront(CAlarmMailMessage message) {
  Queue.push_front(std::move(message));
  // The others move back one place, and lowering the front keeps their numbers right: number 0
  // goes from position 0 to 0 - (-1) = 1.
  --m_frontSequence;
  ++Count;
}

CAlarmMailMessage CAlarmGroupMail::PopQueued() {
  // Must come before the move, which takes away the texts that the key is built from.
  Unindex(0);
  CAlarmMailMessage oldest = std::move(Queue.front());
  Queue.pop_front();
  ++m_frontSequence;
  --Count;
  return oldest;
}

void CAlarmGroupMail::ClearQueue() {
  Queue.assign(kQueueGrowth, CAlarmMailMessage{});
  // Sequence numbers start again at 0, so old entries left here would point at new messages.
  m_index.clear();
  m_frontSequence = 0;
  Count = 0;
}

}  // namespace zorvik
