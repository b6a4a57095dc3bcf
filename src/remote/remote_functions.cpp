/*
 * Answers one line of client text by running the function whose number leads it. Execute takes the
 * line out of the client, Run checks the number and the access of its row in kFunctions, then
 * passes a Call to the row's function, and Execute sends what Run returned. The functions share
 * the request's read position, so fields must be read in the order they were sent, even those that
 * are not used. Reply text gathers in one string, which is dropped when a function throws.
 */
#include "remote/remote_functions.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/exception_record.h"
#include "core/main_frame.h"
#include "core/message_parameters.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "datasources/trend_data_source_base.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/general_exports.h"
#include "platform/corelib/regional_settings.h"
#include "platform/expr/expression_engine.h"
#include "platform/net/socket_errors.h"
#include "platform/security/remote_calls.h"
#include "platform/security/security.h"
#include "platform/win/file_search.h"
#include "remote/remote_access_policy.h"
#include "remote/remote_function_text.h"
#include "remote/remote_services.h"
#include "tcp/client_socket.h"
#include "tcp/remote_user_scope.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_server_task.h"
#include "util/byte_buffer.h"
#include "util/byte_buffer_hex.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kTraceNoSuchFunction = 474;
constexpr std::uint32_t kTraceFunctionException = 475;
constexpr std::uint32_t kStringLocalStation = 622;
constexpr std::uint32_t kStringUndefinedUser = 180;
constexpr int kExceptionBufferChars = 260;
constexpr int kEventPriority = 999;

// Field capacities, terminator included.
constexpr std::size_t kValueChars = 1025;
// Also the size of the buffer ReportCommand lends out, so a name cut to 387 characters fits there
// with its terminator.
constexpr std::size_t kReportNameChars = 388;
constexpr std::size_t kQueryTextChars = 1026;
constexpr std::size_t kQueryOutputChars = 1025;
constexpr int kExpressionCodeSize = 8192;
constexpr std::size_t kMaxListPathChars = 259;
constexpr std::size_t kLegacyTagChars = 257;
constexpr std::size_t kLegacyText9Chars = 129;
constexpr std::size_t kLegacyUserChars = 33;
constexpr std::size_t kLegacyText3Chars = 256;
constexpr std::size_t kLegacyMessageChars = 1025;
constexpr std::size_t kLegacyStationChars = 34;
constexpr std::size_t kLegacyValueChars = 1026;
constexpr std::size_t kTagNameChars = 1024;

// Set before a tag read and an expression run, so this is the quality the client gets unless the
// call that follows stores another.
constexpr std::uint16_t kPresetQuality = 192;
constexpr std::uint16_t kEventTypeTag = 7;
constexpr std::uint16_t kReportRequestFlag = 0x8000;
constexpr std::intptr_t kReportTaskNotFound = 4;
constexpr std::intptr_t kReportNotRealized = 5;
constexpr int kFirstClientVersionWithRecord = 3;
constexpr int kFirstClientVersionWithNotify = 7;

// What one function run works on. It holds references only, so it must not outlive the Run that
// built it. Each Reply() is a new appender over the same string, and later ones continue the line.
struct Call {
  CClientSocket& client;
  RemoteFunctionRequest& request;
  std::u16string& reply;
  const ClientTrendSourceFinder& finder;
  RemoteFunctionReply Reply() { return RemoteFunctionReply(reply); }
};

using Function = void (*)(Call&);

// Capacity 33 keeps 32 characters. The capacity must be at least 1: 0 would wrap around and cut
// nothing.
std::u16string Cut(std::u16string_view text, std::size_t capacity) {
  return std::u16string(text.substr(0, capacity - 1));
}

// Labels that the client set itself (16, 17) do not say who it is: the platform address does.
void LogUnderLabels(Call& call, std::u16string_view what) {
  // Without a label the peer address equals the platform address and the user is still the
  // "undefined user" text; then no line is written. One changed label is enough for a line.
  CClientSocket& client = call.client;
  const std::u16string peer = client.PeerAddress();
  if (peer == client.PlatformAddress() && client.UserName() == LoadResourceString(kStringUndefinedUser)) return;
  client.TraceClientText(FormatWide(u"TCPServer: %s by client %s under the labels user \"%s\", station \"%s\"", what,
                                    client.PlatformAddress(), client.UserName(), peer));
}

// The station recorded for a tag write: a thin viewer on this machine goes by the local station's
// name, other clients by their peer address, which the client may have set as a label.
std::u16string StationOf(const CClientSocket& client) {
  return client.Kind() == ClientKind::ThinViewer && client.IsLocal() ? LoadResourceString(kStringLocalStation)
                                                                     : client.PeerAddress();
}

void IsEventLoggerEnabled(Call& call) { call.Reply().Append(u"0").AppendInt(EVIsEnabledEventLogger()); }

void IsEventTypeEnabled(Call& call) {
  const int type = call.request.ReadNumber();
  call.Reply().Append(u"0").AppendInt(EVIsEnabledEventType(type));
}

std::u16string CurrentUserText(std::u16string_view user) {
  CWideStringHolder<64> text;
  // A view need not end in a null character, so the name is copied before its pointer is passed
  // on.
  const std::u16string name(user);
  GetCurrentUserText(name.c_str(), &text, 0);
  return std::u16string(text.view());
}

void GenerateEvent(Call& call) {
  CClientSocket& client = call.client;
  RemoteFunctionRequest& request = call.request;
  CEventRecord record;
  record.EventType = static_cast<std::uint16_t>(request.ReadNumber());
  record.EventTime = request.ReadFileTimeFields();
  // The same list drives the reply below, so the texts go back in the order they came in. A change
  // to the list changes both directions of the line.
  for (const auto text : kEventRecordTexts) (record.*text) = request.ReadTabFieldString(false);
  // The client sends the TABs of its custom fields as "|".
  std::u16string custom(record.CustomFields.view());
  std::replace(custom.begin(), custom.end(), u'|', u'\t');
  record.CustomFields = custom;
  // The user must be filled in first, because the default of Text3 is looked up from it.
  if (record.User.view().empty()) record.User = client.UserName();
  if (record.Text3.view().empty()) record.Text3 = CurrentUserText(record.User.view());
  EVGenerateEvent(record);
  LogUnderLabels(call, FormatWide(u"event of type %d", static_cast<int>(record.EventType)));

  RemoteFunctionReply reply = call.Reply();
  // The type goes out as a signed 16-bit number: 65535 is sent as -1.
  reply.Append(u"0").AppendInt(static_cast<std::int16_t>(record.EventType)).AppendFileTime(record.EventTime);
  for (const auto text : kEventRecordTexts) {
    std::u16string field((record.*text).view());
    // The way back of the replacement above: a TAB left inside the field would read as the start
    // of the next one.
    if (text == &CEventRecord::CustomFields) std::replace(field.begin(), field.end(), u'\t', u'|');
    reply.Append(field);
  }
}

std::u16string TagNameOf(const TagAddressKey& key) {
  std::array<char16_t, kTagNameChars + 1> name{};
  DBGetVarName(key, name.data(), static_cast<int>(name.size()));
  return std::u16string(name.data());
}

// Clients before version 3 send fixed-width fields and a SYSTEMTIME.
void GenerateEventLegacy(Call& call) {
  CClientSocket& client = call.client;
  RemoteFunctionRequest& request = call.request;
  const auto type = static_cast<std::uint16_t>(request.ReadNumber());
  const SystemTime time = request.ReadSystemTimeFields();
  // The field holds at most 256 characters, so it always stays a text.
  std::u16string tag = request.ReadTabField(kLegacyTagChars);
  std::u16string text9 = request.ReadTabField(kLegacyText9Chars);
  std::u16string user = request.ReadTabField(kLegacyUserChars);
  std::u16string text3 = request.ReadTabField(kLegacyText3Chars);
  std::u16string message = request.ReadTabField(kLegacyMessageChars);
  std::u16string station = request.ReadTabField(kLegacyStationChars);
  std::u16string value = request.ReadTabField(kLegacyValueChars);
  // Defaults are cut to the width a sent field would have had, so the record holds no more than an
  // old client could send.
  if (user.empty()) user = Cut(client.UserName(), kLegacyUserChars);
  if (text3.empty()) text3 = Cut(CurrentUserText(user), kLegacyText3Chars);

  CEventRecord record;
  record.EventType = type;
  FileTime eventTime;
  // When the date cannot be converted, the record keeps the time it was constructed with.
  if (SystemTimeToFileTime(time, eventTime)) record.EventTime = eventTime;
  record.HeaderWord = 0;
  record.TagName = tag;
  record.User = user;
  record.Text3 = text3;
  record.Message = message;
  record.Value = value;
  record.Station = station;
  record.Text9 = text9;
  EVGenerateEvent(record);
  LogUnderLabels(call, FormatWide(u"event of type %d", static_cast<int>(type)));

  SystemTime back;
  FileTimeToSystemTime(record.EventTime, back);
  // The reply names the tag only for a tag event whose name resolves, and then with the name the
  // database gives. Otherwise the field goes out empty, which keeps the later fields in their
  // places.
  tag.clear();
  if (record.EventType == kEventTypeTag) {
    TagAddressKey key;
    if (DBGetVar(key, record.TagName.view()) != 0) tag = TagNameOf(key);
  }
  RemoteFunctionReply reply = call.Reply();
  reply.Append(u"0").AppendInt(static_cast<std::int16_t>(record.EventType)).AppendSystemTime(back).Append(tag);
  // The record's texts are cut once more to the old field widths, since they are read back after
  // the event was generated.
  reply.Append(Cut(record.Text9.view(), kLegacyText9Chars)).Append(Cut(record.User.view(), kLegacyUserChars));
  reply.Append(Cut(record.Text3.view(), kLegacyText3Chars)).Append(Cut(record.Message.view(), kLegacyMessageChars));
  reply.Append(Cut(record.Station.view(), kLegacyStationChars)).Append(Cut(record.Value.view(), kLegacyValueChars));
}

// The version decides how the same function number is read: version 2 sends the fixed-width
// fields, version 3 and later the whole record.
void GenerateEventFor(Call& call) {
  if (call.client.ClientVersion() >= kFirstClientVersionWithRecord) {
    GenerateEvent(call);
  } else {
    GenerateEventLegacy(call);
  }
}

// An unknown tag answers "0", "1" and nothing more. A known one answers "0", "0", then the value,
// the quality and the two halves of the time stamp.
void ReadTagText(Call& call) {
  const std::u16string name = call.request.ReadTabFieldString(false);
  RemoteFunctionReply reply = call.Reply().Append(u"0");
  TagAddressKey key;
  if (DBGetVar(key, name) == 0) {
    reply.Append(u"1");
    return;
  }
  reply.Append(u"0");
  std::array<char16_t, kValueChars> buffer{};
  std::uint16_t quality = kPresetQuality;
  FileTime stamp{};
  CVReadStringExt(key, buffer.data(), static_cast<int>(buffer.size()), quality, stamp);
  std::u16string value(buffer.data());
  const CClientSocket& client = call.client;
  // The date tag's text depends on the kind and version of the client, so it is rewritten before
  // it goes into the reply.
  if (key.tag == kDateTagNumber)
    FormatDateForClient(value, DateFormFor(client.IsScreenClient(), client.ClientVersion()));
  reply.Append(value).AppendUInt(quality).AppendFileTime(stamp);
}

void WriteTagText(Call& call) {
  CClientSocket& client = call.client;
  const std::u16string name = call.request.ReadTabFieldString(false);
  const std::u16string value = call.request.ReadTabFieldString(false);
  const auto quality = static_cast<std::uint16_t>(call.request.ReadNumber());
  const FileTime stamp = call.request.ReadFileTimeFields();
  TagAddressKey key;
  if (DBGetVar(key, name) == 0) {
    call.Reply().Append(u"0").Append(u"1");
    return;
  }
  // Must stand before the write, which runs under the client's user and peer address; the scope
  // lasts until the function returns.
  RemoteUserScope user(client.UserName(), client.PeerAddress());
  if (CVWriteStringRemoteEx(key, value, quality, stamp, StationOf(client), GetClientKindName(client.Kind()),
                            client.Server().GetTaskId()) == 0) {
    // Peers read "2" as a function that failed, which this write did.
    client.TraceClientText(FormatWide(u"TCPServer: the write of client %s to tag %s was refused", client.PeerAddress(),
                                      name));
    call.Reply().Append(u"2");
    return;
  }
  LogUnderLabels(call, FormatWide(u"write of tag %s", name));
  call.Reply().Append(u"0").Append(u"0");
}

void RunExpression(Call& call) {
  CClientSocket& client = call.client;
  // Line feeds are kept so that an expression of several lines arrives whole; only a TAB or the
  // end of the text ends it.
  const std::u16string expression = call.request.ReadTabFieldString(true);
  // Clients before version 7 are taken as asking for no notification, and no field is read for
  // them.
  const int notify = client.ClientVersion() >= kFirstClientVersionWithNotify ? call.request.ReadNumber() : 0;
  RemoteFunctionReply reply = call.Reply().Append(u"0");
  std::vector<std::uint8_t> code(kExpressionCodeSize);
  int error = 1;
  {
    RemoteUserScope user(client.UserName(), client.PeerAddress());
    // A nonzero result means the text did not compile: the client gets "0", "0". Otherwise "0",
    // "1" is followed by the result's type, text and quality.
    if (MTCompile(expression.c_str(), code.data(), kExpressionCodeSize, 1, &error) != 0) {
      reply.Append(u"0");
    } else {
      reply.Append(u"1");
      MathValue result;
      result.quality = kPresetQuality;
      // Running the text is the function's purpose; its write right was checked before.
      const ClientExpressionGrant grant;
      MTExecute(code.data(), result, 0, 0, -1, u"");
      std::array<char16_t, kMathTextSize> text{};
      MTGetString(text.data(), result, kMathTextSize);
      reply.AppendInt(result.type).Append(text.data()).AppendUInt(static_cast<std::uint16_t>(result.quality));
    }
  }
  // The notification does not depend on the outcome: a text that did not compile still queues it
  // when the client asked for one.
  if (notify == 0) return;
  // The server queues a tag-update item for this client at once.
  CTCPServerTask& server = client.Server();
  TaskMessage message;
  // The client travels as a plain number in the message, which does not keep the object alive.
  CVMakeMessage(message, server.GetTaskId(), UM_TCP_TAGS_ADDED, 0, reinterpret_cast<std::intptr_t>(&client),
                kEventPriority, static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  CVGenerateMessage(message, -1);
  server.SetWorkPending();
}

// Appends nothing, so the reply stays empty and Execute sends no frame.
void Trace(Call& call) { call.client.TraceClientText(call.request.ReadTabFieldString(false)); }

void TrendEndValue(Call& call, bool newest) {
  const std::optional<std::uint64_t> key = ParseTrendKey(call.request.ReadTabFieldString(false));
  RemoteFunctionReply reply = call.Reply().Append(u"0");
  CClientSocket& client = call.client;
  // Held until the function returns, because the source found under it is still used to get and
  // format the time.
  std::lock_guard lock(client.SecondLock());
  // The test is whether a key was read, not its value, so key 0 is looked up like the others. Text
  // that is no key, a table without a finder and an unknown key all end in the same answer: "0",
  // "0", "0".
  CTrendDataSourceBase* source = key && call.finder ? call.finder(client, *key) : nullptr;
  if (source == nullptr) {
    reply.Append(u"0").Append(u"0");
    return;
  }
  CTrendValue value;
  const bool found = newest ? source->GetSourceEndTime(value) : source->GetSourceStartTime(value);
  reply.AppendInt(found ? 1 : 0);
  if (!found) {
    reply.Append(u"0");
    return;
  }
  std::u16string text;
  value.Format(text);
  reply.Append(text);
}

void TrendLastValue(Call& call) { TrendEndValue(call, true); }
void TrendFirstValue(Call& call) { TrendEndValue(call, false); }

void AckAlarms(Call& call) {
  std::array<std::u16string, 5> texts;
  // Fields the client left out read as empty texts, so a short request still makes the call.
  for (std::u16string& text : texts) text = call.request.ReadTabFieldString(false);
  while (!texts[2].empty() && texts[2].back() == u'\r') texts[2].pop_back();
  CClientSocket& client = call.client;
  int result = 0;
  {
    RemoteUserScope user(client.UserName(), client.PeerAddress());
    result = ALAckAlarms(texts[0], texts[1], texts[2], texts[3], texts[4]);
  }
  LogUnderLabels(call, FormatWide(u"acknowledgement of alarms \"%s\" as user \"%s\", station \"%s\"", texts[0],
                                  texts[3], texts[4]));
  // The result is the first field here, with no "0" before it.
  call.Reply().AppendInt(result);
}

// The report task takes the text's first word (up to a blank or '/') as its worksheet, with
// the worksheets' extension when it has none.
bool ReportSheetAdmitted(CClientSocket& client, std::u16string_view text) {
  // Without a blank or '/' the whole text is the sheet. "daily /p" gives "daily" and then
  // "daily.rep"; "daily.xml 2" stays "daily.xml".
  std::u16string sheet(text.substr(0, std::min(text.size(), text.find_first_of(u" /"))));
  if (!std::filesystem::path(Utf16ToUtf8(sheet)).has_extension()) sheet += u".rep";
  std::filesystem::path real;
  // An empty refusal means the sheet is admitted. Only that verdict is used; the resolved path is
  // not handed on, and the report window gets the client's own text.
  const std::u16string_view refusal = ConfineClientPath(sheet, ClientPathUse::Sheet, real);
  if (refusal.empty()) return true;
  client.TraceClientText(FormatWide(u"TCPServer: the report worksheet \"%s\" of client %s is refused: %s", sheet,
                                    client.PeerAddress(), refusal));
  return false;
}

void ReportCommand(Call& call) {
  const int command = call.request.ReadNumber();
  const std::u16string name = call.request.ReadTabField(kReportNameChars);
  std::array<char16_t, kReportNameChars> buffer{};
  CopyToBuffer(name, buffer.data(), static_cast<int>(buffer.size()));
  // Stands when no report task runs; the sheet is then not checked and nothing is sent.
  std::intptr_t result = kReportTaskNotFound;
  if (CVGetNumTaskReport() >= 0 && !ReportSheetAdmitted(call.client, name)) {
    result = kReportNotRealized;
  } else if (CVGetNumTaskReport() >= 0) {
    // No viewer program runs here: the run-time's own window answers the same request.
    const LentParameter lent(buffer.data(), sizeof buffer);
    // The command is joined with the flag and cut to 16 bits: 3 is sent as 0x8003.
    const auto wParam = static_cast<std::uint16_t>(command | kReportRequestFlag);
    std::optional<std::intptr_t> sent = CVExeSendMessageLocal(u"VIEWER", UM_MAIN_REPORT_COMMAND, wParam, lent.lParam());
    // The second send happens only when the first reached no one. An error code from "VIEWER" is
    // an answer and is not asked again.
    if (!sent) sent = CVExeSendMessageLocal(kMainModuleName, UM_MAIN_REPORT_COMMAND, wParam, lent.lParam());
    result = sent.value_or(kReportNotRealized);
  }
  int fileFlag = 0;
  std::u16string text;
  if (result == 0) {
    // The lent buffer now holds the answer, up to its first null. "1", a TAB and "done" give flag
    // 1 and text "done"; without a TAB the flag stays 0 and the whole answer is the text. Other
    // results than 0 send no text, so the name still in the buffer does not go back.
    const std::u16string_view answer(buffer.data());
    const std::size_t tab = answer.find(u'\t');
    if (tab == std::u16string_view::npos) {
      text = answer;
    } else {
      fileFlag = WideAtol(answer.substr(0, tab)) != 0 ? 1 : 0;
      text = answer.substr(tab + 1);
    }
  }
  call.Reply().Append(u"0").AppendInt(result).AppendInt(fileFlag).Append(text);
}

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool HasParentComponent(std::u16string_view name) {
  const std::u16string normal = NormalizeSeparators(name);
  std::size_t start = 0;
  while (start <= normal.size()) {
    // The last component has no '/' after it and ends at the end of the text; start then goes one
    // past the size, which stops the loop.
    const std::size_t end = std::min(normal.find(u'/', start), normal.size());
    if (std::u16string_view(normal).substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

void DeleteWebFile(Call& call) {
  CClientSocket& client = call.client;
  const std::u16string name = call.request.ReadTabFieldString(false);
  // Written before the checks, so a refusal and a deletion answer the same "0"; the difference
  // shows only in the log.
  call.Reply().Append(u"0");
  std::filesystem::path real;
  std::u16string_view refusal = u"it is not a relative name without \"..\"";
  // An empty name, one that is not relative and one with ".." keep the refusal set above; only the
  // rest are checked against the web folder, which replaces or clears it.
  if (!name.empty() && APIsAppendAppPath(name.c_str()) != 0 && !HasParentComponent(name))
    refusal = ConfineClientPath(name, ClientPathUse::Existing, real, APAppWebPath(u""), true);
  if (!refusal.empty()) {
    client.TraceClientText(FormatWide(u"TCPServer: client %s asked to delete \"%s\", which is not a file of the web "
                                      u"folder: nothing deleted (%s)",
                                      client.PeerAddress(), name, refusal));
    return;
  }
  // With an error code the removal does not throw, so a file that cannot be deleted does not turn
  // the answer into "2".
  std::error_code error;
  std::filesystem::remove(ResolvePathNoCase(APAppWebPath(name)), error);
}

void SecurityQuery(Call& call) {
  std::u16string text = call.request.ReadTabField(kQueryTextChars);
  std::array<char16_t, kQueryOutputChars> first{};
  std::array<char16_t, kQueryOutputChars> second{};
  const int result = VcoreQuery47(text, first.data(), static_cast<int>(first.size()), second.data(),
                                  static_cast<int>(second.size()));
  // A query result of 0 is the reply's "1". The text is appended after the call that was given it,
  // and of the two outputs only the second is sent.
  call.Reply().Append(result == 0 ? u"1" : u"0").Append(text).Append(second.data());
}

void SecurityTransform(Call& call) {
  const std::u16string hex = call.request.ReadTabFieldString(false);
  CByteBuffer input;
  CByteBuffer output;
  // Our transform answers nonzero for success: the reply's "1".
  const bool done = input.LoadHex(hex.c_str()) && VcoreTransform(input, output, 1) != 0;
  call.Reply().Append(done ? u"1" : u"0").Append(done ? ByteBufferToHex(output) : std::u16string());
}

void ListFiles(Call& call) {
  CClientSocket& client = call.client;
  // This field and the number after the pattern are read only to move the position; their values
  // play no part.
  call.request.ReadTabFieldString(false);
  const std::u16string pattern = call.request.ReadTabFieldString(false);
  call.request.ReadNumber();
  RemoteFunctionReply reply = call.Reply().Append(u"0").Append(u"0");
  const std::u16string path = NormalizeSeparators(APIsAppendAppPath(pattern.c_str()) != 0 ? APAppPath(pattern) : pattern);
  const std::size_t slash = path.rfind(u'/');
  std::filesystem::path folder;
  std::u16string_view refusal = u"it names no folder";
  if (!pattern.empty() && path.size() <= kMaxListPathChars && slash != std::u16string::npos)
    refusal = ConfineClientPath(path.substr(0, std::max<std::size_t>(slash, 1)), ClientPathUse::Folder, folder);
  if (!refusal.empty()) {
    client.TraceClientText(FormatWide(u"TCPServer: client %s asked for the files \"%s\", which are not in the project "
                                      u"folder: none listed (%s)",
                                      client.PeerAddress(), pattern, refusal));
    // An empty field still adds its TAB, so a refusal looks to the client like a folder without
    // matches.
    reply.Append(u"");
    return;
  }
  std::u16string list;
  // Each name is followed by "|", the last one too: "a.txt|b.txt|". Folders are left out.
  for (const FoundFile& file : FindFiles(Utf8ToUtf16(folder.string()), path.substr(slash + 1)))
    if (!file.isDirectory) list.append(file.name).push_back(u'|');
  reply.Append(list);
}

void SetUserName(Call& call) {
  std::u16string name = call.request.ReadTabFieldString(false);
  // Taken before the move below, after which the name can no longer be tested. An empty name is
  // passed on as well and answers "0".
  const bool set = !name.empty();
  call.client.SetUserName(std::move(name));
  call.Reply().Append(set ? u"1" : u"0");
}

void SetPeerAddress(Call& call) {
  std::u16string address = call.request.ReadTabFieldString(false);
  const bool set = !address.empty();
  call.client.SetPeerAddress(std::move(address));
  call.Reply().Append(set ? u"1" : u"0");
}

void GetLogDebug(Call& call) {
  const int category = call.request.ReadNumber();
  call.Reply().Append(u"0").AppendInt(CVGetLogDebug(category));
}

void ListTranslationFiles(Call& call) {
  std::vector<std::u16string> names;
  CVGetTranslationFileList(names);
  std::u16string joined;
  for (const std::u16string& name : names) {
    // The separator stands between names only, unlike the "|" of the file list.
    if (!joined.empty()) joined.push_back(u';');
    joined.append(name);
  }
  call.Reply().Append(u"0").Append(joined);
}

struct FunctionRow {
  Function run;
  RemoteAccess access;
};

// The order is the protocol: function 5 is the row at index 4, so a row put in between would
// renumber those after it. A missing row would still compile and leave a null function at the end.
constexpr std::array<FunctionRow, kRemoteFunctionCount> kFunctions = {{
    {&IsEventLoggerEnabled, RemoteAccess::Read},
    {&IsEventTypeEnabled, RemoteAccess::Read},
    {&GenerateEventFor, RemoteAccess::Write},
    {&ReadTagText, RemoteAccess::Read},
    {&WriteTagText, RemoteAccess::Write},
    {&RunExpression, RemoteAccess::Write},
    {&Trace, RemoteAccess::Read},
    {&TrendLastValue, RemoteAccess::Read},
    {&TrendFirstValue, RemoteAccess::Read},
    {&AckAlarms, RemoteAccess::Write},
    {&ReportCommand, RemoteAccess::Write},
    {&DeleteWebFile, RemoteAccess::Control},
    {&SecurityQuery, RemoteAccess::Control},
    {&SecurityTransform, RemoteAccess::Control},
    {&ListFiles, RemoteAccess::Read},
    {&SetUserName, RemoteAccess::Read},
    {&SetPeerAddress, RemoteAccess::Read},
    {&GetLogDebug, RemoteAccess::Read},
    {&ListTranslationFiles, RemoteAccess::Read},
}};

}  // namespace

std::u16string RemoteFunctionTable::Run(CClientSocket& client, std::u16string_view text) const {
  RemoteFunctionRequest request(text);
  std::u16string reply;
  // Any 32-bit number may arrive: the index is taken in 64 bits.
  const std::int64_t asked = std::int64_t{request.ReadNumber()} - 1;
  if (asked < 0 || asked >= kRemoteFunctionCount) {
    // The smallest 32-bit number less 1 no longer fits an int, so it is clamped for the trace. The
    // number shown counts from 0: a request for 20 is traced as 19.
    const auto shown = static_cast<int>(std::clamp<std::int64_t>(asked, INT32_MIN, INT32_MAX));
    client.TraceClientText(FormatWide(LoadResourceString(kTraceNoSuchFunction), shown));
    return u"1";
  }
  const int n = static_cast<int>(asked);
  const FunctionRow& row = kFunctions[static_cast<std::size_t>(n)];
  // Read functions skip the policy. For the others the settings are read anew for each request,
  // before the function touches its fields.
  if (row.access != RemoteAccess::Read &&
      !RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(row.access, ClassifyPeer(client))) {
    // The refusal shows the client's own number, from 1, while the exception trace below shows the
    // index from 0.
    client.TraceClientText(RefusalText(row.access, client.PlatformAddress(), u'C', n + 1));
    return u"2";
  }
  Call call{client, request, reply, m_finder};
  try {
    row.run(call);
  } catch (...) {
    const std::u16string message = FormatWide(LoadResourceString(kTraceFunctionException), n);
    // When the exception could not be recorded it is thrown on unchanged, and the client gets no
    // answer from here.
    if (!RecordCaughtException(message, kExceptionBufferChars)) throw;
    CVTrace(message);
    return u"2";
  }
  return reply;
}

void RemoteFunctionTable::Execute(CClientSocket& client) const {
  // The text member holds the request, then the reply.
  std::u16string& text = client.RemoteFunctionText();
  // The reader inside Run works on views of this text, so it needs an owner that lasts through the
  // call while the member is free to take the reply.
  const std::u16string request = std::move(text);
  text = Run(client, request);
  if (text.empty()) return;
  text.push_back(u'\n');
  // The error is fetched at once, as the argument of the close, before another socket call can
  // replace it.
  if (client.Wire().SendText('C', text.c_str()) == -1) client.OnClose(WSAGetLastError());
}

void InstallRemoteFunctions(TcpServiceTable& table, ClientTrendSourceFinder finder) {
  // A std::function must be copyable; through the shared pointer its copies use one table and one
  // finder, which live as long as the last copy.
  auto functions = std::make_shared<const RemoteFunctionTable>(std::move(finder));
  table.Set(TcpService::RemoteFunction, [functions](const ServiceCall& call) { functions->Execute(call.client); });
}

}  // namespace zorvik
