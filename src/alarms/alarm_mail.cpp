// CAlarmTask: the alarm e-mail of each group: events queued as messages (one text line per
// event), handed to the mail library at the group's send trigger.
#include <algorithm>
#include <array>
#include <cmath>

#include "alarms/alarm_task.h"
#include "core/zorvik_app.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/mail_accounts.h"
#include "platform/corelib/regional_settings.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kTextSize = CAlarmTask::kMailTextSize;
constexpr int kTranslatedSize = 1025;
constexpr int kLimitCeiling = 32000;
// Column kinds run from 0 to 14, one for each case in BuildAlarmMailText; a new kind needs both
// changed.
constexpr std::size_t kColumnKinds = 15;
constexpr int kDatePartCount = 3;  // day, month, year come first among the seven parts
enum DateTimePart { kDay, kMonth, kYear, kHours, kMinutes, kSeconds, kMilliseconds };

// Without a current application object, texts stay untranslated.
bool TranslationOn() {
  const CZorvikApp* app = CZorvikApp::Current();
  return app != nullptr && app->m_translate;
}

// The buffer has one character more than the size passed on and starts zeroed, so the result ends
// properly even when the translation fills it. With translation off the text comes back whole, not
// cut to `size`.
std::u16string Translated(std::u16string_view text, int size = kTranslatedSize) {
  if (!TranslationOn()) return std::u16string(text);
  std::vector<char16_t> out(static_cast<std::size_t>(size) + 1, 0);
  CVTranslate(text, out.data(), size);
  return out.data();
}

// Zero ticks stand for an event that has not happened.
bool IsSet(FileTime time) { return time.ticks != 0; }

// Activation time unless acknowledged or normalized; else the one set, the later of both when
// both are (the acknowledgement on a tie).
FileTime LatestEventTime(const CAlarmRecord& record) {
  const bool acked = IsSet(record.AckTime);
  const bool normed = IsSet(record.NormTime);
  if (!acked && !normed) return record.ActivationTime;
  // The strict comparison lets the acknowledgement win a tie; the value column relies on this when
  // it picks the acknowledged state's text.
  if (acked && normed) return record.NormTime.ticks > record.AckTime.ticks ? record.NormTime : record.AckTime;
  return acked ? record.AckTime : record.NormTime;
}

// Expects a single bit. A combination such as 3 matches no case and gives an empty name, which
// leaves the column empty.
std::u16string_view MailTypeName(std::uint32_t typeBit) {
  switch (typeBit) {
    case 1:
      return u"HiHi";
    case 2:
      return u"Hi";
    case 4:
      return u"Lo";
    case 8:
      return u"LoLo";
    case 16:
      return u"Change";
    case 32:
      return u"Deviation+";
    case 64:
      return u"Deviation-";
    default:
      return u"";
  }
}

std::u16string_view EventKindName(int kind) {
  switch (kind) {
    case kAlarmActivation:
      return u"Active";
    case kAlarmAcknowledgement:
      return u"Ack";
    case kAlarmNormalization:
      return u"Norm";
    default:
      return u"";
  }
}

bool HasRecipient(const CAlarmMailMessage& message) {
  return !message.Recipients.empty() || !message.SecondRecipients.empty() || !message.ThirdRecipients.empty();
}

}  // namespace

// --- Text of an event ----------------------------------------------------------------------

void CAlarmTask::FormatMailTime(FileTime utc, const CAlarmGroupDef& definition, std::u16string& text) {
  // An event that has not happened leaves its column empty.
  if (!IsSet(utc)) return;
  // Local time, as the alarm list and the history show the same event.
  FileTime time = utc;
  // When the conversion fails, the time is shown in UTC rather than left out.
  if (!FileTimeToLocalFileTime(utc, time)) time = utc;
  std::array<char16_t, 64> dateText{};
  std::array<char16_t, 64> timeText{};
  ALMakeDateTime(nullptr, timeText.data(), time);
  const auto on = [&](DateTimePart part) { return definition.DateTimeParts[static_cast<std::size_t>(part)] != 0; };
  const bool anyDatePart = std::any_of(definition.DateTimeParts.begin(),
                                       definition.DateTimeParts.begin() + kDatePartCount,
                                       [](std::uint16_t flag) { return flag != 0; });
  if (anyDatePart) {
    // The local calendar date.
    SystemTime date;
    FileTimeToSystemTime(time, date);
    // A part that is switched off is passed as 0, so the formatting function gets just the chosen
    // ones.
    CVGetDateFormated(on(kDay) ? date.wDay : 0, on(kMonth) ? date.wMonth : 0, on(kYear) ? date.wYear : 0,
                      dateText.data(), static_cast<int>(dateText.size()));
    text += dateText.data();
    text += u' ';
  }
  const std::u16string_view clock(timeText.data());
  // The parts below are cut out at fixed places of "hh:mm:ss.mmm", which takes 12 characters. From
  // a shorter text nothing is taken, and the date stands alone.
  if (clock.size() < 12) return;
  bool any = false;
  // A part brings its mark only when another time part stands before it. From 14:05:09.123,
  // minutes and seconds give "05:09", and hours with milliseconds give "14.123".
  const auto part = [&](DateTimePart which, std::u16string_view mark, std::size_t at, std::size_t length) {
    if (!on(which)) return;
    if (any) text += mark;
    text += clock.substr(at, length);
    any = true;
  };
  part(kHours, u"", 0, 2);
  part(kMinutes, u":", 3, 2);
  part(kSeconds, u":", 6, 2);
  part(kMilliseconds, u".", 9, 3);
}

// Prefers the tag's own state texts and falls back to the number when the tag is not found, has no
// alarm or has an empty text for that state.
std::u16string CAlarmTask::FormatAlarmValue(const CAlarmRecord& record, double value, bool acknowledgedLast) {
  TagRecord tagRecord;
  const AlarmElementState* alarm =
      CVFindVar(record.Key, nullptr, &tagRecord, 0) != 0 ? CVGetAlrInfo(tagRecord) : nullptr;
  if (alarm != nullptr) {
    const auto& states = alarm->Settings().states;
    // The third text is for an acknowledgement as the latest event; otherwise the whole part of
    // the value decides. So 0.7 counts as zero and takes the second text, while -1.5 takes the
    // first.
    const std::u16string& state = acknowledgedLast ? states[2] : std::trunc(value) != 0 ? states[0] : states[1];
    if (!state.empty()) return Translated(state.substr(0, TagAlarmSettings::kStateTextSize - 1));
  }
  // The range is tested before the cast, since converting a double outside int's range is
  // undefined behaviour. Infinities, NaN, fractions and values of 2147483648 and beyond take the
  // other format.
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 2147483648.0)
    return FormatWide(u"%d", static_cast<int>(value));
  return FormatWide(u"%f", value);
}

std::u16string CAlarmTask::BuildAlarmMailText(int kind, const CAlarmRecord& record, const CAlarmGroupMail& mail) {
  const CAlarmGroupDef& definition = mail.Definition;
  std::u16string text;
  // Neither the count nor the order table may be exceeded, whichever is shorter.
  const std::size_t positions = std::min<std::size_t>(definition.ColumnCount, definition.ColumnOrder.size());
  for (std::size_t position = 0; position < positions; ++position) {
    // The order table turns a position into a column kind; the enabled flags below are indexed by
    // the kind, not by the position.
    const std::size_t column = definition.ColumnOrder[position];
    // A kind outside the table or the flags adds nothing, rather than read past them.
    if (column >= kColumnKinds || column >= definition.ColumnCount || column >= definition.ColumnEnabled.size() ||
        definition.ColumnEnabled[column] == 0)
      continue;
    // The separator depends on the text so far, not on the column. An empty column in the middle
    // still gets one, as in "a;;b" with ";", but empty columns at the start leave none, so the
    // first text opens the line.
    if (!text.empty()) text += definition.Separator;
    switch (column) {
      case 0:
        if (record.Flags.AckRequired() != 0 && record.Flags.Unacknowledged() != 0) text += u'*';
        break;
      case 1:
        FormatMailTime(record.ActivationTime, definition, text);
        break;
      case 2: {
        std::array<char16_t, kTextSize> name{};
        // A result of 0 means no name was found, and the column stays empty.
        if (DBGetVarName(record.Key, name.data(), kTextSize) != 0) text += name.data();
        break;
      }
      case 3:
        text += record.Message.view();
        break;
      case 4:
        text += Translated(EventKindName(kind));
        break;
      case 5:
        FormatMailTime(record.AckTime, definition, text);
        break;
      case 6:
        FormatMailTime(record.NormTime, definition, text);
        break;
      case 7:
        FormatMailTime(LatestEventTime(record), definition, text);
        break;
      case 8:
        text += FormatWide(u"%d", static_cast<int>(record.Flags.Priority()));
        break;
      case 9:
        if (const std::u16string_view name = MailTypeName(record.Flags.TypeBit()); !name.empty())
          text += Translated(name);
        break;
      case 10: {
        // Both tests are needed: the acknowledgement must have happened and must also be the
        // latest event.
        const bool acknowledgedLast = IsSet(record.AckTime) && LatestEventTime(record).ticks == record.AckTime.ticks;
        text += FormatAlarmValue(record, record.Value, acknowledgedLast);
        break;
      }
      case 11:
        text += record.User.view();
        break;
      case 12:
        if (const CAlarmGroupRecord* group = ALGetGroup(record.Group)) text += Translated(group->Name());
        break;
      case 13:
        text += record.GetSelection();
        break;
      case 14:
        text += record.Comment.view();
        break;
      default:
        break;
    }
  }
  return text;
}

// --- Queueing --------------------------------------------------------------------------------

std::u16string CAlarmTask::ExpandMailText(const std::u16string& text) {
  std::array<char16_t, kTextSize> out{};
  CVExecuteStringExt2(text.c_str(), out.data(), kTextSize, 1, 0, 0, GetTaskId(), 0, 0, -1, 0);
  return out.data();
}

// Runs once per event: it builds the event's line and either adds it to a message already waiting
// or queues a new one, then trims the queue and updates the count tag.
void CAlarmTask::QueueAlarmMail(int kind, const CAlarmRecord& record) {
  // Groups count from 1, so entry 0 of m_groupMail is not used here.
  if (record.Group < 1 || static_cast<std::size_t>(record.Group) >= m_groupMail.size()) return;
  CAlarmGroupMail& mail = m_groupMail[record.Group];
  const CAlarmGroupDef& definition = mail.Definition;
  const bool wanted = (kind == kAlarmActivation && definition.MailOnActivation != 0) ||
                      (kind == kAlarmAcknowledgement && definition.MailOnAcknowledgement != 0) ||
                      (kind == kAlarmNormalization && definition.MailOnNormalization != 0);
  if (!wanted) return;
  TagConstant maximum;
  CVGetVarCte(maximum, definition.MaximumMessages, u"the alarm e-mail's maximum messages");
  double number = 0;
  CVGetCteVC(maximum, number);
  // Written as !(number > 0) so that NaN gives 0 too. The ceiling is applied before the cast: 2.9
  // becomes 2, and 50000 becomes 32000.
  const int limit = !(number > 0) ? 0 : number >= kLimitCeiling ? kLimitCeiling : static_cast<int>(number);
  if (definition.SeparateMessages != 0 && limit == 0) return;

  CAlarmMailMessage message;
  // Recipients are expanded now, at the event, so a message sent much later still goes to those
  // who applied then.
  message.Recipients = ExpandMailText(definition.Recipients);
  message.SecondRecipients = ExpandMailText(definition.SecondRecipients);
  message.ThirdRecipients = ExpandMailText(definition.ThirdRecipients);
  if (definition.SubjectMode == 1) {
    std::array<char16_t, kTextSize> subject{};
    ExpandText(definition.Subject.c_str(), subject.data(), kTextSize, m_settings.TranslateBeforeExpansion);
    message.Subject = Translated(subject.data(), kTextSize);
  }
  // The search comes before the body is filled in, when the message holds its recipients and, in
  // mode 1, its subject. With separate messages there is no search, and each event gets a message
  // of its own.
  const std::int32_t found = definition.SeparateMessages == 0 ? mail.FindQueued(message) : -1;
  const std::u16string line = BuildAlarmMailText(kind, record, mail);
  const auto addLine = [&](CAlarmMailMessage& target) {
    if (!target.Body.empty()) target.Body += u"\r\n";
    target.Body += line;
    // In mode 0 the subject is the event line itself; when lines are joined, each new one replaces
    // it, so the subject shows the latest event.
    if (definition.SubjectMode == 0) target.Subject = line;
  };
  if (found >= 0) {
    mail.ChangeQueued(found, addLine);
  } else {
    addLine(message);
    mail.PushQueued(std::move(message));
  }
  // Checked after the new message is in, so the queue gives way rather than the new event: with a
  // limit of 3, a fourth message makes the count 4 and one is taken off.
  if (static_cast<std::uint32_t>(mail.Count) > static_cast<std::uint32_t>(limit)) mail.PopQueued();
  if (definition.CountTagRef.tag != 0) CVWriteInt(definition.CountTagRef, mail.Count, GetTaskId());
}

// --- Sending ---------------------------------------------------------------------------------

bool CAlarmTask::RequeueFailedMail(CAlarmGroupMail& mail, int status) {
  CAlarmMailMessage& inFlight = mail.InFlight;
  if (status == kMailRefused) {
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: the e-mail \"%s\" to %s was refused: it is not sent again",
                                          m_name, inFlight.Subject, inFlight.Recipients));
    return false;
  }
  // A status other than failed needs no second try, and a message without any recipient could not
  // succeed with one.
  if (status != kMailFailed || mail.Definition.NoRequeue != 0 || !HasRecipient(inFlight)) return false;
  // A message that keeps failing would hold the queue's front for ever.
  if (++inFlight.FailedSends >= kMailSendTries) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: the e-mail \"%s\" to %s could not be sent in %d tries: it is "
                                        u"dropped",
                                        m_name, inFlight.Subject, inFlight.Recipients, kMailSendTries));
    return false;
  }
  LogLine(LogLevel::Warning, FormatWide(u"Task %s: the e-mail \"%s\" to %s could not be sent (try %d of %d): it "
                                        u"is sent again at a later trigger",
                                        m_name, inFlight.Subject, inFlight.Recipients, inFlight.FailedSends,
                                        kMailSendTries));
  // Queued before InFlight is reset below, since it is copied from there. The copy carries
  // FailedSends with it, so the tries add up over several sends until kMailSendTries is reached.
  mail.PushQueuedFront(inFlight);
  if (mail.Definition.CountTagRef.tag != 0) CVWriteInt(mail.Definition.CountTagRef, mail.Count, GetTaskId());
  inFlight = CAlarmMailMessage{};
  return true;
}

// Sends at most one message per trigger, and a group has one send under way at a time. The outcome
// of a send is looked up at a later trigger through MailId, where -1 means none is outstanding.
void CAlarmTask::SendGroupMail(int group) {
  const CZorvikApp* app = CZorvikApp::Current();
  // All four functions of the mail library must be there before a message leaves the queue;
  // otherwise it would be taken out with no way to send or follow it.
  if (group < 1 || group > GetSheetCountLoaded() || static_cast<std::size_t>(group) >= m_groupMail.size() ||
      app == nullptr || app->m_sendMailEx == nullptr || app->m_getLastStatusEx == nullptr ||
      app->m_getLastErrorEx == nullptr || app->m_removeId == nullptr)
    return;
  auto* sendMail = reinterpret_cast<MailSendMailEx*>(app->m_sendMailEx);
  auto* getLastStatus = reinterpret_cast<MailGetLastStatusEx*>(app->m_getLastStatusEx);
  auto* getLastError = reinterpret_cast<MailGetLastErrorEx*>(app->m_getLastErrorEx);
  auto* removeId = reinterpret_cast<MailRemoveID*>(app->m_removeId);
  CAlarmGroupMail& mail = m_groupMail[static_cast<std::size_t>(group)];
  const CAlarmGroupDef& definition = mail.Definition;
  if (mail.Count <= 0) return;
  // Suppression only holds the messages back; they stay queued for a later trigger.
  if (definition.SuppressionTagRef.tag != 0 && CVReadBool(definition.SuppressionTagRef) != 0) return;
  if (mail.MailId != -1) {
    const int status = getLastStatus(mail.MailId);
    if (status == kMailStillSending) return;
    // The status has to be read and acted on before removeId gives up the id it belongs to.
    RequeueFailedMail(mail, status);
    removeId(mail.MailId);
    mail.MailId = -1;
  }
  // Kept in the group rather than in a local, because RequeueFailedMail needs the whole message
  // again at a later trigger if this send fails.
  mail.InFlight = mail.PopQueued();
  std::array<char16_t, kTextSize> server{}, sender{}, user{}, password{};
  CVGetSmtpServer(server.data(), kTextSize);
  CVGetMyAddressFromSmtpServer(sender.data(), kTextSize);
  CVGetSMTPUserFromSmtpServer(user.data(), kTextSize);
  CVGetSMTPPassFromSmtpServer(password.data(), kTextSize);
  const CAlarmMailMessage& message = mail.InFlight;
  // Stays -1 if the call sets no id, and the next trigger then has no earlier send to ask about.
  int id = -1;
  const int result = sendMail(server.data(), sender.data(), message.Recipients.c_str(), message.SecondRecipients.c_str(),
                              message.ThirdRecipients.c_str(), message.Subject.c_str(), message.Body.c_str(), 0, 0,
                              &id, CVGetAuthTypeFromSmtpServer(), user.data(), password.data());
  // Clears the local copy as soon as the call has returned, before the tags are written.
  password.fill(0);
  mail.MailId = id;
  if (result == kMailThreadFailed) CVTrace(u"ALARM::Error creating thread for sending mail!");
  // This is the state just after the start, not the final outcome of the send.
  if (definition.StatusTagRef.tag != 0) CVWriteInt(definition.StatusTagRef, getLastStatus(id), GetTaskId());
  if (definition.ErrorTagRef.tag != 0) {
    // One character beyond the size passed on stays zero and ends the text.
    std::array<char16_t, kTextSize + 1> error{};
    if (getLastError(id, error.data(), kTextSize) != 0)
      CVWriteString(definition.ErrorTagRef, Translated(error.data(), kTextSize), GetTaskId());
  }
  // Written last, with the sent message already off the queue.
  if (definition.CountTagRef.tag != 0) CVWriteInt(definition.CountTagRef, mail.Count, GetTaskId());
}

}  // namespace zorvik
