/*
 * Carries out the 'A' requests with which a client makes, pages, acknowledges and removes its
 * alarm lists. ProcessAlarmCommand turns the bytes into UTF-16, takes the client's second lock and
 * passes the text to a short-lived AlarmRequest, which picks the action by one letter, or by two
 * after a 'C'. Making a list only stores its settings; text lists get their rows later, when the
 * periodic check calls CheckAllAlarmLists. Fields carry no names, so the order in which they are
 * read is the protocol.
 */
#include "remote/alarm_list_requests.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/history_engine.h"
#include "platform/net/socket_errors.h"
#include "platform/win/file_search.h"
#include "remote/alarm_list_checks.h"
#include "remote/client_alarm_lists.h"
#include "remote/remote_access_policy.h"
#include "remote/remote_services.h"
#include "tcp/client_kind.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/diagnostic_log.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Used in both directions: read as empty text in requests, and sent by SendAlarmGroups for a group
// without a name.
constexpr char16_t kEmptyField[] = u"\r";
constexpr std::size_t kMaxPattern = 1025;

// The fields behind the identifier.
class RequestFields {
 public:
  explicit RequestFields(std::u16string_view fields) { m_tokens.Start(fields); }

  // Each call uses up the next field, so callers must read in the order of the request, even
  // values they then drop.
  std::int32_t Int() { return m_tokens.NextInt(); }
  // A text field in which a lone CR means the empty text.
  std::u16string Text() {
    std::u16string text = m_tokens.NextText();
    if (text == kEmptyField) text.clear();
    return text;
  }
  // A longer text is cut, not refused.
  std::u16string Pattern(std::size_t places) {
    std::u16string text = Text();
    if (text.size() > places) text.resize(places);
    return text;
  }
  // A FILETIME as two numbers, the high half first; each half as sent, signed or not.
  FileTime Time() {
    // Parsed as 64 bits and then cut to 32, so -1 and 4294967295 both give 0xFFFFFFFF. The halves
    // are read in two statements because C++ does not fix the order in which function arguments
    // are evaluated.
    const auto high = static_cast<std::uint32_t>(WideToInt64(m_tokens.NextText()));
    const auto low = static_cast<std::uint32_t>(WideToInt64(m_tokens.NextText()));
    return FileTime::FromParts(low, high);
  }
  bool AtEnd() const { return m_tokens.AtEnd(); }

 private:
  CTextTokenizer m_tokens;
};

// Decides by the kind of access and the class of the peer. Only the first of a run of refusals is
// logged: refused, refused, allowed, refused gives two log lines.
bool Allowed(CClientSocket& client, ClientAlarmLists& lists, RemoteAccess access, std::int32_t id) {
  if (RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(access, ClassifyPeer(client))) {
    lists.RefusalNoted = false;
    return true;
  }
  if (!lists.RefusalNoted) {
    lists.RefusalNoted = true;
    CVTrace(RefusalText(access, client.PlatformAddress(), u'A', id) +
            u" (further refusals are not logged until a request is allowed)");
  }
  return false;
}

// Lives for one request and keeps references to the client, its lists and the settings. The caller
// must hold the client's second lock throughout.
class AlarmRequest {
 public:
  AlarmRequest(CClientSocket& client, const AlarmListSettings& settings, bool wide)
      : m_client(client), m_settings(settings), m_wide(wide), m_lists(AlarmListsOf(client)) {}

  // The sub-command text: its letters, the identifier and the fields.
  void Run(std::u16string_view text) {
    if (text.empty()) return;
    const char16_t command = text[0];
    if (command == u'C') {
      // A lone 'C' has no second letter to pick an action by.
      if (text.size() < 2) return;
      RunControl(text[1], text.substr(2));
      return;
    }
    const std::u16string_view rest = text.substr(1);
    switch (command) {
      case u'G':
        SendAlarmGroups(m_client);
        break;
      case u'S':
        CreateList(IdOf(rest), FieldsOf(rest));
        break;
      case u'P':
        SendPage(IdOf(rest), FieldsOf(rest));
        break;
      case u'A':
        AcknowledgePage(WideAtol(rest));
        break;
      case u'L':
        AcknowledgeList(WideAtol(rest));
        break;
      case u'R':
        Remove(WideAtol(rest));
        break;
      default:
        break;
    }
  }

 private:
  // For the request "S12\t0\t20" the rest is "12\t0\t20": the identifier is 12 and the fields are
  // "0\t20". Without a tab the whole rest is the identifier and there are no fields.
  static std::int32_t IdOf(std::u16string_view rest) { return WideAtol(rest.substr(0, rest.find(u'\t'))); }
  static RequestFields FieldsOf(std::u16string_view rest) {
    const std::size_t tab = rest.find(u'\t');
    return RequestFields(tab == std::u16string_view::npos ? std::u16string_view{} : rest.substr(tab + 1));
  }

  void RunControl(char16_t command, std::u16string_view rest) {
    switch (command) {
      case u'S':
        CreateControl(IdOf(rest), FieldsOf(rest));
        break;
      case u'A':
        AcknowledgeWithComment(IdOf(rest), FieldsOf(rest));
        break;
      case u'L':
        AcknowledgeTags(IdOf(rest), FieldsOf(rest));
        break;
      case u'D':
        DeleteHistoryRow(IdOf(rest), FieldsOf(rest));
        break;
      default:
        break;
    }
  }

  // Asked only for an identifier that is not in use yet, so a client at its limit can still
  // redefine the lists it has. The limit counts each kind by itself, but both kinds share one
  // note, which stays set until a list is removed.
  bool RoomForAnother(std::size_t lists, std::int32_t id) {
    const auto most = static_cast<std::size_t>(ReadRemoteAccessSettings().maxClientObjects);
    if (lists < most) return true;
    if (!m_lists.BoundNoted) {
      m_lists.BoundNoted = true;
      CVTrace(FormatWide(u"TCPServer: alarm list %d of client %s not made: the client holds %u lists of its kind "
                         u"(MaxClientObjects)",
                         id, m_client.PeerAddress(), static_cast<unsigned>(most)));
    }
    return false;
  }

  // An identifier already in use resets its list in place, so repeating a request does not add a
  // second one.
  void CreateList(std::int32_t id, RequestFields fields) {
    CClientAlarmList* list = m_lists.FindList(id);
    if (list == nullptr) {
      if (!RoomForAnother(m_lists.Lists.size(), id)) return;
      list = m_lists.Lists.emplace_back(std::make_unique<CClientAlarmList>(m_settings)).get();
    }
    list->ListId = id;
    // Rows and count of an earlier definition go before the new fields are read, so no old row is
    // taken for one of the new list.
    list->NeedsRebuild = 1;
    list->LastBuildTick = 0;
    list->ListCount = 0;
    list->ClearRowArrays();
    list->IsHistory = fields.Int();
    list->PageSize = fields.Int();
    // The order of this array is the order of the fields in the request; moving an entry gives the
    // values to the wrong members.
    for (std::int32_t* field : {&list->Year, &list->Month, &list->GroupFilter, &list->PriorityFrom,
                                &list->PriorityTo, &list->DayFrom, &list->DayTo, &list->ShowDay, &list->ShowMonth,
                                &list->ShowYear, &list->ShowHour, &list->ShowMinute, &list->ShowSecond,
                                &list->ShowMillisecond, &list->ShowAckMark, &list->TagNameWidth,
                                &list->MessageWidth})
      *field = fields.Int();
    list->SelectionFilter = fields.Text();
    list->ShowAckTime = fields.Int();
    list->ShowNormTime = fields.Int();
    list->SortMode = fields.Int();
    // Both have to be read all the same, or FirstRow would get the first of them.
    fields.Int();  // two numbers that the lists have no use for
    fields.Int();
    list->FirstRow = fields.Int();
  }

  // The first row stays with the list, and a later AcknowledgePage starts from it.
  void SendPage(std::int32_t id, RequestFields fields) {
    CClientAlarmList* list = m_lists.FindList(id);
    if (list == nullptr) return;
    list->FirstRow = fields.Int();
    SendAlarmListPage(*list, m_client);
  }

  // Writes 0 to the tag's acknowledge field while it reads nonzero.
  void AcknowledgeWrite(TagAddressKey key, bool blockingRead) {
    // Replaces only the field bits of the key. The key is passed by value, so the caller's row key
    // stays as it was.
    key.field = static_cast<std::uint16_t>((key.field & ~kFieldMask) | kFieldAck);
    const int unacknowledged = blockingRead ? CVReadInt(key) : CVReadIntUnblock(key);
    // A tag that is already acknowledged gets no second write.
    if (unacknowledged == 0) return;
    CVWriteIntRemote(key, 0, m_client.PeerAddress(), GetClientKindName(m_client.Kind()),
                     m_client.Server().GetTaskId());
  }

  // Acknowledges at most one tag per request: the first row of the page that is unacknowledged and
  // still matches its row key.
  void AcknowledgePage(std::int32_t id) {
    if (!Allowed(m_client, m_lists, RemoteAccess::Write, id)) return;
    const CClientAlarmList* list = m_lists.FindList(id);
    if (list == nullptr || list->ListCount < 1 || list->IsHistory != 0 || list->Records.empty() ||
        list->PageSize < 1)
      return;
    const int maxAlarms = list->Settings.maxAlarms;
    // The list is known to have records here, so the last index is at least 0 and the clamp below
    // has a valid range.
    const auto last = static_cast<std::int64_t>(list->Records.size()) - 1;
    for (int i = 0; i < maxAlarms && i < list->PageSize; ++i) {
      // FirstRow comes from the client, so the sum is made in 64 bits and cannot overflow. With
      // maxAlarms 100, 40 records and FirstRow 98, i = 0 gives row 98, which is clamped to 39, and
      // i = 2 gives 100, which is replaced by 2. A negative row becomes 0.
      std::int64_t row = static_cast<std::int64_t>(list->FirstRow) + i;
      if (row >= maxAlarms) row = i;
      const auto index = static_cast<std::size_t>(std::clamp<std::int64_t>(row, 0, last));
      const CAlarmRecord& record = list->Records[index]->record;
      // The row keys are held apart from the records, so the two must agree on the tag before
      // anything is written.
      if (record.Flags.Unacknowledged() != 0 && record.Key == list->RowKeys[index]) {
        AcknowledgeWrite(list->RowKeys[index], m_wide);
        return;
      }
    }
  }

  // Covers all rows of the list, not just the page shown. Rows that need no acknowledgement drop
  // out in AcknowledgeWrite, which reads the tag first.
  void AcknowledgeList(std::int32_t id) {
    if (!Allowed(m_client, m_lists, RemoteAccess::Write, id)) return;
    for (const auto& list : m_lists.Lists) {
      if (list->ListId != id || list->IsHistory != 0) continue;
      // Keeps the loop inside RowKeys whatever the count says.
      const int rows = std::min(list->ListCount, static_cast<int>(list->RowKeys.size()));
      for (int i = 0; i < rows; ++i) AcknowledgeWrite(list->RowKeys[static_cast<std::size_t>(i)], false);
    }
  }

  // The text lists are searched first and the control lists only if none there has the identifier,
  // so one request removes at most one list. A removal also lets the next hit on the limit be
  // logged again.
  void Remove(std::int32_t id) {
    const auto remove = [&](auto& lists) {
      const auto found = std::find_if(lists.begin(), lists.end(), [&](const auto& list) { return list->ListId == id; });
      if (found == lists.end()) return false;
      lists.erase(found);
      m_lists.BoundNoted = false;
      return true;
    };
    if (!remove(m_lists.Lists)) remove(m_lists.Controls);
  }

  // Sets every member to its start value before reading, because which fields follow depends on
  // the client's version and on the extension count; members without a field must not keep values
  // of an earlier definition.
  void CreateControl(std::int32_t id, RequestFields fields) {
    CClientAlarmControl* control = m_lists.FindControl(id);
    if (control == nullptr) {
      if (!RoomForAnother(m_lists.Controls.size(), id)) return;
      control = m_lists.Controls.emplace_back(std::make_unique<CClientAlarmControl>()).get();
    }
    CClientAlarmControl& c = *control;
    c.ListId = id;
    c.UseTimeWindow = 0;
    c.ListKind = 0;
    c.RowCount = 0;
    c.ExtensionCount = 0;
    c.LastAlarmTime = c.LastEventTime = c.WindowStart = c.WindowEnd = c.CurrentDay = FileTime{};
    // At -1 the day files are read from their start.
    c.AlarmDayPosition = c.EventDayPosition = -1;
    c.LastChangeTick = 0xFFFFFFFFu;
    c.RestartPending = c.FirstListPending = 1;
    c.DefaultColour1 = 0xFFFFFF;
    c.DefaultColour2 = 0;
    c.MaxRows = c.RowLimit = c.DailyWindow = c.TranslateMessages = c.MinPriority = c.MaxPriority = 0;
    std::fill_n(c.GroupSelected.begin(), 256, 0);
    c.GroupText.clear();
    c.SelectionPattern.clear();
    c.TypeFilter.clear();
    c.TagNamePattern.clear();
    c.MessagePattern.clear();
    c.UserPattern.clear();
    c.StartText.clear();
    c.EndText.clear();
    SetAlarmFilterText(c, u"");

    const int most = APGetInt(u"Objects", u"MaxMessagesAlarmControl", kDefaultMaxMessagesAlarmControl);
    const std::int32_t maxRows = fields.Int();
    // The unsigned comparison also catches negative numbers: -1 becomes 4294967295 and is replaced
    // by the maximum, while 0 stays 0. RowLimit below is compared signed, so a negative limit is
    // kept as sent.
    c.MaxRows = static_cast<std::uint32_t>(maxRows) > static_cast<std::uint32_t>(most) ? most : maxRows;
    c.TranslateMessages = fields.Int();
    c.DefaultColour1 = static_cast<std::uint32_t>(fields.Int());
    c.DefaultColour2 = static_cast<std::uint32_t>(fields.Int());
    // Held back until the extensions are known: it gives the list kind only when the request does
    // not send one itself.
    const std::int32_t currentAlarms = fields.Int();
    c.ParseGroupList(fields.Text());
    c.SetSelectionPattern(fields.Pattern(kMaxSelectionPattern));
    c.MinPriority = fields.Int();
    c.MaxPriority = fields.Int();
    const int version = m_client.ClientVersion();
    std::u16string filter;
    // Versions 9 and 10 send a filter text in place of the three patterns. Version 8 sends the
    // patterns only, 10 the filter only, and 11 the patterns and then the filter.
    if (version < 9 || version >= 11) {
      c.TagNamePattern = CAlarmControlQuery::Pattern(fields.Pattern(kMaxPattern));
      c.MessagePattern = CAlarmControlQuery::Pattern(fields.Pattern(kMaxPattern));
      c.UserPattern = CAlarmControlQuery::Pattern(fields.Pattern(kMaxPattern));
    }
    if (version >= 9) filter = fields.Pattern(kMaxAlarmFilterText);
    SetAlarmFilterText(c, filter);
    c.UseTimeWindow = static_cast<std::int16_t>(fields.Int());
    const std::int32_t rowLimit = fields.Int();
    c.RowLimit = rowLimit > most ? most : rowLimit;
    c.StartText = fields.Text();
    c.EndText = fields.Text();
    c.DailyWindow = fields.Int();
    // Tells how many optional parts follow: from 1 on the list kind and the type filter, from 2 on
    // the state filter as well.
    c.ExtensionCount = fields.Int();
    std::int32_t listKind = currentAlarms == 0 ? 1 : 0;
    if (c.ExtensionCount >= 1) {
      listKind = fields.Int();
      c.TypeFilter = fields.Pattern(kMaxPattern);
    }
    c.ListKind = listKind;
    c.StateFilter = c.ExtensionCount >= 2 ? fields.Int() : 0;
  }

  // The alarm-control list of the request, when the client may ask this of it.
  CClientAlarmControl* PermittedControl(RemoteAccess access, std::int32_t id) {
    // Access is checked before the lookup, so a refusal is noted even when no list has the
    // identifier.
    return Allowed(m_client, m_lists, access, id) ? m_lists.FindControl(id) : nullptr;
  }

  void AcknowledgeWithComment(std::int32_t id, RequestFields fields) {
    CClientAlarmControl* control = PermittedControl(RemoteAccess::Write, id);
    if (control == nullptr) return;
    const std::u16string tagName = fields.Text();
    const std::u16string comment = fields.Text();
    TagAddressKey key;
    if (DBGetVar(key, tagName) == 0) return;
    const std::u16string_view commentView = comment;
    // The engine gets the user and the comment before the acknowledge field is written. When it
    // returns 0, the tag is left unacknowledged.
    if (ALSetRemoteAckUser(key, true, m_client.UserName(), &commentView) == 0) return;
    AcknowledgeWrite(key, false);
    // Puts back the start value from CreateControl, and only after the acknowledgement went
    // through.
    control->LastChangeTick = 0xFFFFFFFFu;
  }

  void AcknowledgeTags(std::int32_t id, RequestFields fields) {
    CClientAlarmControl* control = PermittedControl(RemoteAccess::Write, id);
    if (control == nullptr) return;
    const std::int32_t count = fields.Int();
    // The count is the client's word, so the end of the fields also stops the loop: a count of
    // 1000000 with three names ends after three.
    for (std::int32_t i = 0; i < count && !fields.AtEnd(); ++i) {
      TagAddressKey key;
      // The name is used up even if no tag has it, so the following names still line up.
      if (DBGetVar(key, fields.Text()) == 0) continue;
      if (ALSetRemoteAckUser(key, false, m_client.UserName(), nullptr) != 0) AcknowledgeWrite(key, false);
    }
    control->LastChangeTick = 0xFFFFFFFFu;
  }

  // Needs Control access, whereas the acknowledgements need Write.
  void DeleteHistoryRow(std::int32_t id, RequestFields fields) {
    CClientAlarmControl* control = PermittedControl(RemoteAccess::Control, id);
    if (control == nullptr) return;
    const std::u16string text1 = fields.Text();
    const bool alarm = fields.Int() != 0;
    // All four times are sent for either kind of row and must be read in turn. An alarm is found
    // by the first three, an event by the fourth alone.
    const FileTime a = fields.Time();
    const FileTime b = fields.Time();
    const FileTime c = fields.Time();
    const FileTime d = fields.Time();
    const std::int32_t number = fields.Int();
    const std::u16string text2 = fields.Text();
    const int deleted = alarm ? ALDeleteMessage(text1, a, b, c, number, text2) : EVDeleteMessage(text1, d, number, text2);
    // A read that goes on from the old positions sees only appended lines and would miss the
    // deletion, so a history list without a time window starts its day again.
    if (deleted != 0 && control->ListKind != 0 && control->UseTimeWindow == 0)
      control->AlarmDayPosition = control->EventDayPosition = -1;
  }

  CClientSocket& m_client;
  const AlarmListSettings& m_settings;
  const bool m_wide;
  ClientAlarmLists& m_lists;
};

// The low byte comes first. An odd byte at the end is dropped, so five bytes give two characters.
std::u16string WideRequest(std::span<const std::uint8_t> text) {
  std::u16string request(text.size() / 2, u'\0');
  for (std::size_t i = 0; i < request.size(); ++i)
    request[i] = static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8));
  return request;
}

// Each byte as a signed 8-bit value, so ASCII stays as it is.
std::u16string WidenedRequest(std::span<const std::uint8_t> text) {
  // The sign is extended for bytes from 0x80 up: 0xE9 is -23 and becomes 0xFFE9.
  std::u16string request(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    request[i] = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(text[i])));
  return request;
}

}  // namespace

void ProcessAlarmCommand(CClientSocket& client, std::span<const std::uint8_t> text, bool wide,
                         const AlarmListSettings& settings) {
  std::u16string request = wide ? WideRequest(text) : WidenedRequest(text);
  // Ends the text at its first NUL, so anything the client sent behind it is ignored.
  request.resize(std::u16string_view(request.c_str()).size());
  std::lock_guard lock(client.SecondLock());
  AlarmRequest(client, settings, wide).Run(request);
}

// The reply is "G" and the count, then a tab and a name for each group, and a line feed at the
// end.
void SendAlarmGroups(CClientSocket& client) {
  const int count = ALGetGroupCount();
  std::u16string text = FormatWide(u"G%d", count);
  for (int number = 1; number <= count; ++number) {
    const CAlarmGroupRecord* group = ALGetGroup(number);
    if (group == nullptr) continue;
    std::u16string name = group->Name();
    if (name.empty()) {
      const std::u16string sheet = APAppConfigPath(FormatWide(u"ALARM%03d.ALR", number));
      // An unnamed group is called by its number if its sheet file exists: with ALARM002.ALR
      // there, group 2 is sent as "Group 002". Otherwise a lone CR stands for the empty name.
      name = !sheet.empty() && FindPathNoCase(sheet) ? FormatWide(u"Group %03d", number) : std::u16string(kEmptyField);
    }
    text += u'\t';
    text += name;
  }
  text += u'\n';
  if (client.Wire().SendText('A', text.c_str()) == -1) client.OnClose(WSAGetLastError());
  // Asking for the groups is what turns the periodic checks on; until the flag is set, they return
  // at once.
  client.SetAlarmFlag(true);
}

void CheckAllAlarmLists(CClientSocket& client) {
  if (!client.AlarmFlag()) return;
  // AlarmListChecks already holds this lock when it calls here, so it has to be one that the same
  // thread can take again.
  std::lock_guard lock(client.SecondLock());
  ClientAlarmLists& lists = AlarmListsOf(client);
  for (const auto& list : lists.Lists) BuildAlarmList(*list, client);
}

void InstallAlarmListServices(TcpServiceTable& table) {
  // Read once at installation and kept alive by the handler that captures it, so all requests work
  // with the same limits.
  auto settings = std::make_shared<const AlarmListSettings>(ReadAlarmListSettings());
  table.Set(TcpService::AlarmLists, [settings](const ServiceCall& call) {
    ProcessAlarmCommand(call.client, call.text, call.wide, *settings);
  });
  InstallAlarmListChecks(table);
}

}  // namespace zorvik
