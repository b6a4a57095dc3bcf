/*
 * Serves the text form of three client commands: adding fields, subscribing tags and writing tags.
 * InstallTextTagServices puts the handlers into the service table, and each one splits its command
 * into lines. Subscribing works in timed groups: SubscribeTagText creates the entries of one line
 * and builds their text, AddTagsText collects the results into a reply, and SendGroup sends it
 * before the next group starts. The field list stored by the fields command shapes the element
 * text of later subscriptions, so a client has to send its fields first.
 */
#include "tcp/text_tag_commands.h"

#include <vector>

#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/client_socket.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_text.h"
#include "tcp/tag_update_fan_out.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Serves twice: as the time one reply group may collect lines, and as the time SubscribeTagText
// works on a large array between pauses.
constexpr std::uint32_t kGroupMs = 100;
constexpr std::uint32_t kGroupYieldMs = 20;
constexpr std::uint32_t kElementPauseMs = 10;
constexpr std::uint8_t kCommandAddTags = '0';
constexpr std::uint8_t kCommandError = 'E';
constexpr std::uint8_t kOverflowCode[2] = {'0', '1'};

std::u16string TextOf(const ServiceCall& call) { return CommandText(call.text, call.wide); }

void AddFieldsText(const ServiceCall& call) {
  CClientSocket& client = call.client;
  TcpTraceText(u"TCPServer: Starting add fields from client %s", client.PeerAddress());
  const std::uint32_t started = TickCount();
  // The names are appended to a local list that is stored once at the end, so the client's state
  // never holds a half-extended list.
  FieldCodes codes = client.Tags().fields.Get();
  bool full = false;
  int added = 0;
  // Unlike the binary form, the list grows: a second 'F' appends.
  ForEachTextLine(TextOf(call), true, [&](std::u16string_view name) {
    if (AppendFieldCode(client, codes, name, full)) ++added;
  });
  client.Tags().fields.Set(codes);
  TcpTraceText(u"TCPServer: Finishing add %d fields, in %ld ms", added,
               static_cast<long>(TicksBetween(started, TickCount())));
}

// Sends what a group built: 'E' "01" to a TCP client whose tag overflowed, else the reply.
// False when the send failed (the connection is closed).
bool SendGroup(CClientSocket& client, const std::u16string& reply, bool overflow) {
  // Stays 0 when there is nothing to send, which counts as success below; only a negative result
  // closes the client.
  int sent = 0;
  // The error takes the place of the group's whole reply. A client of another kind gets the normal
  // reply, where the overflowing tag appears as a '0' line.
  if (overflow && client.Kind() == ClientKind::Tcp) {
    sent = client.Wire().SendData(kCommandError, kOverflowCode);
    TcpTraceText(u"TCPServer: Error message size. Warning sent to client.");
  } else if (!reply.empty()) {
    sent = client.Wire().SendText(kCommandAddTags, reply.c_str());
  }
  if (sent >= 0) return true;
  client.OnClose(WSAGetLastError());
  return false;
}

void AddTagsText(const ServiceCall& call) {
  CClientSocket& client = call.client;
  TcpTraceText(u"TCPServer: Starting add tags from client %s", client.PeerAddress());
  const std::uint32_t started = TickCount();
  const std::size_t bufferSize = client.Server().Settings().wire.bufferSize;
  std::vector<std::u16string_view> lines;
  // The collected lines are views into this string, so it must be a named variable that outlives
  // the loop; a temporary would leave them dangling.
  const std::u16string text = TextOf(call);
  ForEachTextLine(text, false, [&](std::u16string_view line) { lines.push_back(line); });
  std::u16string reply;
  std::u16string elements;
  reply.reserve(bufferSize / 2);
  std::size_t taken = 0;
  // Each pass builds and sends one group. A command without lines still makes one pass, which
  // sends nothing and ends the loop.
  while (true) {
    reply.clear();
    const std::uint32_t groupStart = TickCount();
    bool overflow = false;
    while (taken < lines.size() && TicksBetween(groupStart, TickCount()) < kGroupMs) {
      const std::u16string_view line = lines[taken++];
      const std::size_t tab = line.find(u'\t');
      // Without a TAB the position is npos and the whole line is the name, which then serves as
      // alias too. The line "A", TAB, "B" subscribes A and is answered as B.
      const std::u16string_view name = line.substr(0, tab);
      const std::u16string_view alias = tab == std::u16string_view::npos ? name : line.substr(tab + 1);
      elements.clear();
      if (SubscribeTagText(client, elements, name, alias, overflow) != 0) {
        reply += u'1';
        reply += alias;
        reply += u'\t';
        reply += elements;
      } else {
        reply += u'0';
        reply += alias;
      }
      reply += u'\n';
      // Must leave right after an overflow, because SubscribeTagText resets the flag on its next
      // call and the error would be lost. The size bound ends a group at 65536 characters with the
      // default buffer of 262144.
      if (overflow || reply.size() >= bufferSize / 4) break;
    }
    if (!SendGroup(client, reply, overflow) || taken == lines.size()) break;
    // Only a group that ran past its time yields, so one cut short by size goes straight on. The
    // closing flag is looked at here so that a long list does not keep working for a client that
    // is leaving.
    if (TicksBetween(groupStart, TickCount()) > kGroupMs) {
      if (client.ReadLockedFlag(ClientFlag::Closing)) break;
      SleepFor(kGroupYieldMs);
    }
  }
  TcpTraceText(u"TCPServer: Finishing add %d tag(s) in %ld ms", static_cast<int>(taken),
               static_cast<long>(TicksBetween(started, TickCount())));
}

void WriteTagsText(const ServiceCall& call) {
  CClientSocket& client = call.client;
  // Asked before any line is parsed, so a refusal drops the whole command.
  if (!client.Server().Services().MayWrite(client, u'2')) return;
  const std::uint32_t started = TickCount();
  int queued = 0;
  ForEachTextLine(TextOf(call), false, [&](std::u16string_view line) {
    // Only the first TAB separates, so a value may contain further ones: "A", TAB, "1", TAB, "2"
    // writes "1", TAB, "2" to A.
    const std::size_t tab = line.find(u'\t');
    if (tab == std::u16string_view::npos) {
      client.TraceTcp(u"TCPServer: Write line of client %s without a TAB ignored: %s", client.PeerAddress(), line);
      return;
    }
    // Counts only the lines the write queue accepted, so the number traced below can be smaller
    // than the number of lines received.
    if (client.Server().TextWrites().Append(line.substr(0, tab), line.substr(tab + 1), client)) ++queued;
  });
  TcpTraceText(u"TCPServer: Received %d tag(s) in %ld ms from '%s' (%d)", queued,
               static_cast<long>(TicksBetween(started, TickCount())), client.PeerAddress(),
               static_cast<int>(client.Slot()));
}

}  // namespace

// Returns 1 when every element was subscribed, else 0. The overflow flag separates text that grew
// too long from an alias already in use or a tag that cannot be resolved. The element texts are
// appended to elementText with TABs between them, so the caller clears it before each line.
int SubscribeTagText(CClientSocket& client, std::u16string& elementText, std::u16string_view name,
                     std::u16string_view alias, bool& overflow) {
  overflow = false;
  const bool versionFields = client.ClientVersion() >= kFieldsMinVersion;
  ClientTagState& state = client.Tags();
  const std::u16string aliasText(alias);
  if (!versionFields) {
    // Below the fields version one alias holds all elements of a tag, so a repeated alias is
    // refused before anything is created. The lock covers just this test and is not held during
    // the tag lookup.
    std::lock_guard guard(state.subscriptionLock);
    if (state.subscriptions.contains(aliasText)) {
      client.TraceTcp(u"TCPServer: Tag %s already used", alias);
      return 0;
    }
  }
  TagAddressKey request;
  if (DBGetVarUnlogged(request, name) == 0) return 0;
  TagElements elements;
  // A name that addresses element 0 explicitly asks for the whole array, as a bare name does.
  if (!FindTagElements(request, request.index != 0, elements)) return 0;
  const FieldCodes fields = state.fields.Get();
  // An alias that differs from the name only in letter case counts as the tag's own name.
  const bool ownName = !EqualsNoCase(alias, name);
  // The limit is in characters of two bytes, so half the buffer size fills the whole buffer:
  // 262144 gives 131072 characters.
  const std::size_t limit = client.Server().Settings().wire.bufferSize / 2;
  TagUpdateFanOut& fanOut = client.Server().FanOut();
  std::uint32_t sliceStart = TickCount();
  bool first = true;
  std::u16string elementName;
  for (int e = elements.firstElement; e <= elements.lastElement; ++e) {
    for (int m = elements.firstMember; m <= elements.lastMember; ++m) {
      // From version 2 every element has a name of its own; below, the alias names them all.
      const std::u16string_view entryAlias = versionFields && ownName ? alias : std::u16string_view{};
      CClientTagItem* item = NewTagEntry(client, request, elements, e, m, entryAlias, elementName);
      if (!first) elementText += u'\t';
      first = false;
      AppendElementText(elementText, item->key, fields, client.ClientVersion());
      if (versionFields) {
        // An entry that was not added has no list to hold it, so it is released here.
        if (!AddSubscriptionEntry(client, elementName, item)) fanOut.ReleaseTagItem(item);
      } else {
        if (ownName) item->name = std::make_shared<const std::u16string>(aliasText);
        fanOut.SetTagEvent(*item, true);
        std::lock_guard guard(state.subscriptionLock);
        // The first element creates the list and later ones join it in element order, which is why
        // the duplicate test stands before the loop and not inside it.
        state.subscriptions[aliasText].push_back(item);
      }
      // A worker has no message queue to pump: the pause alone remains.
      if (TicksBetween(sliceStart, TickCount()) > kGroupMs) {
        SleepFor(kElementPauseMs);
        // Restarted after the pause, so the time slept is not counted as work.
        sliceStart = TickCount();
      }
      // Tested after appending, so the text can pass the limit by one element before the loop
      // stops.
      if (elementText.size() > limit) {
        overflow = true;
        return 0;
      }
    }
  }
  return 1;
}

// Call this before a server is built: a server copies the installed table then and would not see
// handlers set later.
void InstallTextTagServices(TcpServiceTable& table) {
  table.Set(TcpService::AddFieldsText, &AddFieldsText);
  table.Set(TcpService::AddTagsText, &AddTagsText);
  table.Set(TcpService::WriteTagsText, &WriteTagsText);
}

}  // namespace zorvik
