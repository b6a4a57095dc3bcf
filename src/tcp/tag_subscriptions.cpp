/*
 * Turns a client's binary commands into subscriptions, field lists, on-screen marks and tag
 * writes, and answers the add-tags command. The handlers are reached through the service table
 * filled at the end; those that parse a frame skip the command byte, read a count and then take
 * the items one by one. An added tag is resolved to a range of elements and members, and each pair
 * becomes an entry from the fan-out that is either listed under its name or handed back. The
 * client's tag state is shared between commands: subscriptions and screen marks are touched here
 * under its subscription lock. The field list has to be set before tags are added, because a reply
 * carries the fields known at that moment.
 */
#include "tcp/tag_subscriptions.h"

#include <array>
#include <optional>
#include <string>

#include "core/resource_strings.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/display_queries.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/client_socket.h"
#include "tcp/tag_update_fan_out.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kStringLocalStation = 622;
constexpr std::size_t kMaxFieldNameLength = 255;
// Kind 1 identifies the tag by key. Kind 3 adds a time stamp and a typed value after the
// identification. Other kinds are read as a name and an alias without a value.
constexpr std::uint8_t kItemByKey = 1;
constexpr std::uint8_t kItemWithValue = 3;
constexpr int kLogCategoryTcp = 8;
constexpr int kKeyValueItemMinVersion = 10;
constexpr int kDisplayUnitMinVersion = 11;
constexpr std::uint32_t kSliceMs = 100;
constexpr std::uint32_t kYieldMs = 20;
constexpr std::uint16_t kRemoteWriteQuality = 192;
// The top three bits of a member word; NewTagEntry carries them from the request into each
// expanded entry.
constexpr std::uint16_t kMemberFlagBits = 0xE000;
constexpr std::uint8_t kCommandDisconnect = 'X';

// A listed code that is outside these ranges and is neither the time stamp nor the quality adds no
// bytes to the add-tags reply.
bool IsValueFieldCode(int code) {
  return (code >= 2 && code <= 23) || code == 58 || (code >= 68 && code <= 72);
}

// Returns a copy because ElementName works in a local room that is gone when this function
// returns.
std::u16string NameOf(const TagAddressKey& key) {
  TagNameRoom room{};
  return std::u16string(ElementName(key, room));
}

ValueRecordForm FormFor(CClientSocket& client) {
  return {.wide = client.Wire().Modes().wide, .date = DateFormFor(client.IsScreenClient(), client.ClientVersion())};
}

// The item number counts from 0: a frame cut inside its second item is traced as item 1. A count
// that cannot be read is traced as item 0 too.
void TraceShortFrame(const CClientSocket& client, const char16_t* command, std::uint32_t item) {
  client.TraceTcp(u"TCPServer: %s frame of client %s ends inside item %d: the rest is not read", command,
                  client.PeerAddress(), static_cast<int>(item));
}

void TraceCutName(const CClientSocket& client, std::u16string_view name) {
  client.TraceTcp(u"TCPServer: Remote client '%s' sent a name longer than %d characters: %s", client.PeerAddress(),
                  static_cast<int>(kMaxTagNameLength), name);
}

// Lines 1-4 of one element of the add-tags reply.
void AppendElementLines(CClientSocket& client, CByteBuffer& block, const TagAddressKey& key, std::uint32_t recordFlag,
                        const FieldCodes& fields) {
  const ValueRecordForm form = FormFor(client);
  AppendValueRecord(block, key, form);
  // This byte exists only for clients that are not of kind Tcp, so both sides must agree on the
  // kind to stay aligned. NewTagEntry sets the flag from a condition, hence 0 or 1.
  if (client.Kind() != ClientKind::Tcp) block.WriteInt8(static_cast<std::uint8_t>(recordFlag));
  // Fields follow in the client's own order and without their codes, so the client can tell them
  // apart only by the list it sent.
  for (const std::int32_t code : fields.List()) {
    if (code == kFieldCodeTimeStamp) {
      block.WriteInt64(CVGetTimeStamp(key).ticks);
    } else if (code == kFieldCodeQuality) {
      block.WriteInt16(CVGetQuality(key));
    } else if (IsValueFieldCode(code)) {
      AppendValueRecord(block, WithFieldCode(key, code), form);
    }
  }
  // The unit block is left out entirely, without even a 0 byte, unless a screen client of version
  // 11 or later is a viewer or local.
  if (!client.IsScreenClient() || (client.Kind() != ClientKind::Viewer && !client.IsLocal()) ||
      client.ClientVersion() < kDisplayUnitMinVersion)
    return;
  DisplayUnitInfo unit;
  // A failed query must not leave a partly filled unit to be sent, so the reset values replace it.
  if (CVGetVarDisplayUnitInfo(key, unit) == 0) CopyDisplayUnitInfo(unit, ResetDisplayUnitInfo());
  // The default unit shrinks to a single 0 byte. Any other is announced by 1 and followed by the
  // text and both doubles, so the first byte tells the reader how much follows.
  if (unit.first == 1.0 && unit.second == 0.0 && EqualsNoCase(unit.unit, u"")) {
    block.WriteInt8(0);
    return;
  }
  block.WriteInt8(1).WriteString(unit.unit, true).WriteDouble(unit.first).WriteDouble(unit.second);
}

// True after 100 ms of work when the client began closing; else yields and starts a new slice.
bool ClosingAfterSlice(CClientSocket& client, std::uint32_t& sliceStart) {
  // Until more than 100 ms have passed the closing flag is not even read, which keeps the call
  // cheap inside tight loops.
  if (TicksBetween(sliceStart, TickCount()) <= kSliceMs) return false;
  if (client.ReadLockedFlag(ClientFlag::Closing)) return true;
  SleepFor(kYieldMs);
  // The new slice starts after the sleep, so the 20 ms pause is not counted as work.
  sliceStart = TickCount();
  return false;
}

// Expands one requested tag into its elements and members, registers each new one and writes
// the element block: false when the tag cannot be used or the client began closing.
bool SubscribeTag(CClientSocket& client, CByteBuffer& block, const TagAddressKey& request, std::u16string_view name,
                  std::u16string_view alias) {
  // A bare array name expands only for clients without screens. The bracket is tested besides the
  // index because "Arr[0]" has index 0, just like "Arr", yet asks for one element.
  const bool singleElement =
      client.IsScreenClient() || name.find(u'[') != std::u16string_view::npos || request.index != 0;
  TagElements elements;
  if (!FindTagElements(request, singleElement, elements)) return false;
  TagUpdateFanOut& fanOut = client.Server().FanOut();
  ClientTagState& state = client.Tags();
  // One copy serves the whole tag, so its elements are answered with the same fields.
  const FieldCodes fields = state.fields.Get();
  // An alias that differs from the name only in case does not count as one: tag "Count" with alias
  // "COUNT" is listed as "Count".
  const bool ownName = !EqualsNoCase(alias, name);
  // Holds the place of the element count, which is known only after the loops. The block must be
  // empty on entry, since the count is later stored at offset 0.
  block.WriteInt32(0);
  std::uint32_t count = 0;
  std::uint32_t sliceStart = TickCount();
  for (int e = elements.firstElement; e <= elements.lastElement; ++e) {
    for (int m = elements.firstMember; m <= elements.lastMember; ++m) {
      std::u16string elementName;
      CClientTagItem* item = NewTagEntry(client, request, elements, e, m, ownName ? alias : std::u16string_view{},
                                         elementName);
      // A name already in use does not refuse the tag: the client still gets the current value,
      // but no second entry is listed.
      const bool added = AddSubscriptionEntry(client, elementName, item);
      AppendElementLines(client, block, item->key, item->recordFlag, fields);
      // Handed back only after its key and flag were written to the block. An entry that was added
      // now belongs to the subscription list and must not be released here.
      if (!added) fanOut.ReleaseTagItem(item);
      ++count;
      // Leaves the count in the block at 0, so the caller has to drop the block. Entries listed so
      // far stay in the client's subscriptions.
      if (ClosingAfterSlice(client, sliceStart)) return false;
    }
  }
  block.SetBytes(0, &count, sizeof count);
  return true;
}

// One request as read from the frame. A zero key.tag or an empty name marks it as impossible to
// subscribe, while the alias is still needed to answer the refusal.
struct AddTagItem {
  std::uint8_t kind = 0;
  bool keyForm = false;
  TagAddressKey key;
  std::u16string name;
  std::u16string alias;
};

// False means only that the frame ended inside the item. An unknown tag returns true, so that it
// is answered as refused and reading goes on with the next item.
bool ReadAddTagItem(CClientSocket& client, CByteBuffer& message, AddTagItem& item) {
  // The caller reuses one item for the whole frame. Without the reset a key item, which brings no
  // alias, would keep the alias of the item before it.
  item = AddTagItem{};
  if (!message.ReadInt8(item.kind)) return false;
  // Kind 3 has two layouts: a screen client of version 10 or later sends a key, any other client a
  // name and an alias.
  item.keyForm = item.kind == kItemByKey || (item.kind == kItemWithValue && client.IsScreenClient() &&
                                             client.ClientVersion() >= kKeyValueItemMinVersion);
  if (item.keyForm) {
    if (!ReadTagAddressKey(message, item.key)) return false;
    // A key that names nothing is traced with the refused item.
    if (DBGetVarNameUnlogged(item.key, item.name) == 0) item.name.clear();
  } else {
    // A text over the limit is not a failure: it is traced and the lookup goes on with what was
    // kept.
    bool nameCut = false;
    bool aliasCut = false;
    if (!ReadBoundedText(message, item.name, kMaxTagNameLength, nameCut) ||
        !ReadBoundedText(message, item.alias, kMaxTagNameLength, aliasCut))
      return false;
    if (nameCut) TraceCutName(client, item.name);
    if (aliasCut) TraceCutName(client, item.alias);
    if (DBGetVarUnlogged(item.key, item.name) == 0) {
      item.key = TagAddressKey{};
      client.TraceTcp(u"TCPServer: Remote client '%s' asked for unknown tag %s", client.PeerAddress(), item.name);
    }
  }
  // Gives key items and items with an empty alias a text to be listed and traced under.
  if (item.alias.empty()) item.alias = item.name;
  return true;
}

void ProcessAddTagCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  CByteBuffer& message = *call.frame;
  TagUpdateFanOut& fanOut = client.Server().FanOut();
  TcpTraceText(u"TCPServer: Starting add tags from client %s", client.PeerAddress());
  const std::uint32_t started = TickCount();
  // Both buffers are borrowed from the fan-out and must go back, so the loop below leaves through
  // break or the ended flag and not through return.
  CByteBuffer* reply = fanOut.Buffers().Get();
  CByteBuffer* block = fanOut.Buffers().Get();
  reply->Reset();
  block->Reset();
  reply->WriteInt32(0);
  std::uint8_t command = 0;
  std::uint32_t count = 0;
  message.ReadInt8(command);
  if (!message.ReadInt32(count)) TraceShortFrame(client, u"Add tags", 0);
  // A threshold checked after each item, not a hard cap. With a buffer size of 256 the limit is
  // 64, and the item that reaches it still travels in that frame.
  const std::size_t frameLimit = client.Server().Settings().wire.bufferSize / 4;
  std::uint32_t inFrame = 0;
  std::uint32_t handled = 0;
  bool ended = false;
  std::uint32_t sliceStart = TickCount();
  AddTagItem item;
  TypedValue value;
  // Stores the count over the placeholder, sends, and prepares an empty frame for the next items.
  // False means the send failed and the client has been told to close, so nothing more may be
  // sent.
  const auto sendFrame = [&] {
    reply->SetBytes(0, &inFrame, sizeof inFrame);
    const int sent = client.Wire().SendData('0', {reply->GetData(), reply->GetLength()});
    reply->Reset();
    reply->WriteInt32(0);
    inFrame = 0;
    if (sent >= 0) return true;
    client.OnClose(WSAGetLastError());
    return false;
  };
  std::optional<bool> mayWrite;  // asked at the first value item
  for (std::uint32_t i = 0; i < count && !ended; ++i) {
    if (client.ReadLockedFlag(ClientFlag::Closing)) {
      ended = true;
      break;
    }
    if (!ReadAddTagItem(client, message, item)) {
      TraceShortFrame(client, u"Add tags", i);
      break;
    }
    block->Reset();
    // The tests run in order, so nothing is registered for an item without a tag or a name. A
    // refused item's block is not sent.
    const bool accepted = item.key.tag != 0 && !item.name.empty() &&
                          SubscribeTag(client, *block, item.key, item.name, item.alias);
    reply->WriteInt8(accepted ? 1 : 0);
    // The answer repeats the identification in the form the request used, so the client can match
    // it. A refused item consists of the 0 byte and this alone.
    if (item.keyForm) {
      WriteTagAddressKey(*reply, item.key);
    } else {
      reply->WriteString(item.alias, false);
    }
    if (accepted) {
      reply->Write(block->GetData(), block->GetLength());
    } else if (item.keyForm) {
      client.TraceTcp(u"TCPServer: Remote client '%s' sent request for invalid tag (tag id: %d, index: %d, member: %d)",
                      client.PeerAddress(), static_cast<int>(item.key.tag), static_cast<int>(item.key.index),
                      static_cast<int>(item.key.member & kMemberMask));
    } else {
      client.TraceTcp(u"TCPServer: Remote client '%s' sent request for invalid tag (tag: %s)", client.PeerAddress(),
                      item.alias);
    }
    bool complete = true;
    // The reply lines were built before this point, so they show the value from before the write.
    if (item.kind == kItemWithValue) {
      // Kept for the later value items of this command, so permission is asked at most once per
      // command.
      if (!mayWrite) mayWrite = client.Server().Services().MayWrite(client, u'0');
      std::uint64_t stamp = 0;
      // The value must be consumed even when it may not be written or the tag was refused;
      // otherwise its bytes would be taken for the next item.
      TypedValue refused;
      complete = message.ReadInt64(stamp) &&
                 (*mayWrite && DBIsValueKeyUnlogged(item.key) != 0 ? WriteRemoteTagValue(client, message, item.key, kRemoteWriteQuality, FileTime{stamp}, 0)
                            : ReadTypedValue(message, refused));
      if (!complete) TraceShortFrame(client, u"Add tags", i);
    }
    // Counted even when its value was cut off, because its answer is already in the reply and the
    // frame's count must match.
    ++inFrame;
    ++handled;
    if (!complete) break;
    // The last item sends whatever is pending. Sending zeroes inFrame, so the send after the loop
    // has work only when the loop was left early.
    if (reply->GetLength() >= frameLimit || i + 1 == count) {
      if (!sendFrame()) ended = true;
      continue;
    }
    // Large requests of small tags are paced here, while SubscribeTag paces a single tag with many
    // elements by its own slice.
    if (ClosingAfterSlice(client, sliceStart)) ended = true;
  }
  // A frame cut short still answers the items read before the cut.
  if (!ended && inFrame > 0 && !client.ReadLockedFlag(ClientFlag::Closing)) sendFrame();
  fanOut.Buffers().Release(reply);
  fanOut.Buffers().Release(block);
  TcpTraceText(u"TCPServer: Finishing add %d tag(s) in %ld ms", static_cast<int>(handled),
               static_cast<long>(TicksBetween(started, TickCount())));
}

void ProcessAddFieldCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  CByteBuffer& message = *call.frame;
  TcpTraceText(u"TCPServer: Starting add fields from client %s", client.PeerAddress());
  const std::uint32_t started = TickCount();
  std::uint8_t command = 0;
  std::uint16_t count = 0;
  message.ReadInt8(command);
  FieldCodes codes;
  if (!message.ReadInt16(count)) TraceShortFrame(client, u"Add fields", 0);
  bool full = false;
  std::u16string name;
  for (std::uint16_t i = 0; i < count; ++i) {
    bool cut = false;
    if (!ReadBoundedText(message, name, kMaxFieldNameLength, cut)) {
      TraceShortFrame(client, u"Add fields", i);
      break;
    }
    // The result is ignored on purpose of the loop: unknown names are passed over. The five names
    // "25", "24", "nofield", "4", "6" leave four codes if only "nofield" is unknown.
    AppendFieldCode(client, codes, name, full);
  }
  // The new list replaces the former one as a whole. A count of 0, or a frame cut inside the first
  // name, leaves the client without fields.
  client.Tags().fields.Set(codes);
  TcpTraceText(u"TCPServer: Finishing add %d fields, in %ld ms", static_cast<int>(codes.count),
               static_cast<long>(TicksBetween(started, TickCount())));
}

// Removes exactly the entry with this name. After an array was added as "A", unsubscribing "A"
// leaves "A[1]" and its other elements subscribed.
void UnsubscribeTag(const ServiceCall& call) {
  CClientSocket& client = call.client;
  ClientTagState& state = client.Tags();
  std::vector<CClientTagItem*> entries;
  {
    std::lock_guard guard(state.subscriptionLock);
    const auto found = state.subscriptions.find(std::u16string(call.name));
    if (found == state.subscriptions.end()) {
      client.TraceTcp(u"TCPServer: Couldn't find tag %s", call.name);
      return;
    }
    // Takes the entries out under the lock, so they belong to this call alone and the fan-out can
    // be called below with the lock free.
    entries.swap(found->second);
    state.subscriptions.erase(found);
  }
  TagUpdateFanOut& fanOut = client.Server().FanOut();
  for (CClientTagItem* item : entries) {
    // The event is switched off while the entry is still held; after the release the pointer must
    // not be used.
    fanOut.SetTagEvent(*item, false);
    fanOut.ReleaseTagItem(item);
  }
}

void ProcessChangeScreen(const ServiceCall& call) {
  CClientSocket& client = call.client;
  CByteBuffer& message = *call.frame;
  std::uint8_t command = 0;
  std::uint32_t open = 0;
  std::uint32_t count = 0;
  message.ReadInt8(command);
  if (!message.ReadInt32(open) || !message.ReadInt32(count)) {
    TraceShortFrame(client, u"Change screen", 0);
    // Skips the keys, since a half-read header says nothing reliable about them. A screen client
    // still gets its screen-changed post below.
    count = 0;
  }
  ClientTagState& state = client.Tags();
  for (std::uint32_t i = 0; i < count; ++i) {
    TagAddressKey key;
    if (!ReadTagAddressKey(message, key)) {
      TraceShortFrame(client, u"Change screen", i);
      break;
    }
    // Held for one key at a time, covering both the count and the on-screen call so that the two
    // change together.
    std::lock_guard guard(state.subscriptionLock);
    std::int32_t marks = 0;
    state.screenMarks.Lookup(key, marks);
    if (open != 0) {
      state.screenMarks[key] = marks + 1;
      CVSetVarOnScreen(key, 1);
    } else if (marks != 0) {
      // Each close undoes one earlier open of this client. Two opens give 2; the first close
      // leaves 1, the second removes the key, and a third finds 0 and does nothing, so marks set
      // by others are not taken away.
      CVSetVarOnScreen(key, 0);
      if (marks == 1) {
        // Removing the key at the last close keeps the map to keys with at least one open screen.
        state.screenMarks.RemoveKey(key);
      } else {
        state.screenMarks[key] = marks - 1;
      }
    }
  }
  if (client.IsScreenClient()) client.PostScreenChanged();
}

void ProcessDisconnectCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  const std::u16string_view text = client.Kind() == ClientKind::Viewer
                                        ? u"TCPServer: Viewer Client '%s' requested disconnect."
                                        : u"TCPServer: Web Thin Client '%s' requested disconnect.";
  TcpTraceText(text, client.PeerAddress());
  // Answers with the same command and leaves the connection open; only a failed send closes it
  // from here.
  if (client.Wire().SendText(kCommandDisconnect, u"") < 0) client.OnClose(WSAGetLastError());
}

}  // namespace

bool FindTagElements(const TagAddressKey& request, bool singleElement, TagElements& elements) {
  elements = TagElements{};
  if (request.tag == 0) return false;
  int arraySize = 0;
  int type = 0;
  std::u16string className;
  if (DBGetTagSize(request.tag, arraySize) == 0 || DBGetTagType(request.tag, type, &className) == 0) return false;
  int memberCount = 0;
  // Types 0 to 3 are plain values. Anything above is a class, whose members are numbered from 1,
  // with member 0 standing for the tag itself.
  if (type > 3) {
    if (DBClassFindName(className, elements.classNumber) == 0) return false;
    DBClassGetMemberCount(elements.classNumber, memberCount);
  }
  // The size is itself a valid index: Real[3] covers elements 0 to 3, four in number. A plain tag
  // has size 0 and so gives the single element 0.
  elements.lastElement = arraySize;
  if (arraySize != 0 && singleElement) {
    // Keys hold array indexes negated, so index -2 asks for element 2; NewTagEntry negates it
    // back.
    elements.firstElement = elements.lastElement = -request.index;
    elements.elementsExpanded = false;
  }
  const int requestedMember = request.member & kMemberMask;
  elements.lastMember = memberCount;
  // Member 0 of a class asks for everything: a class with two members gives 0 to 2, three entries
  // per element. A named member narrows the range and keeps its name out of the alias.
  if (type > 3 && requestedMember != 0) {
    elements.firstMember = elements.lastMember = requestedMember;
    elements.membersExpanded = false;
  }
  return true;
}

// The entry comes from the fan-out and is not listed yet: the caller must pass it to
// AddSubscriptionEntry, and release it if that returns false.
CClientTagItem* NewTagEntry(CClientSocket& client, const TagAddressKey& request, const TagElements& elements,
                            int element, int member, std::u16string_view alias, std::u16string& elementName) {
  CClientTagItem* item = client.Server().FanOut().GetTagItem();
  item->key = request;
  item->key.index = static_cast<std::int16_t>(-element);
  item->key.member = static_cast<std::uint16_t>((request.member & kMemberFlagBits) | (member & kMemberMask));
  TagRecord record;
  // The record is looked at only when the variable was found; otherwise the flag is 0.
  item->recordFlag = CVFindVar(item->key, nullptr, &record, 0) != 0 && (record.bits & TagRecord::kRemoteFlagBit) != 0;
  item->owner = &client;
  if (alias.empty()) {
    elementName = NameOf(item->key);
    return item;
  }
  elementName = alias;
  // Element 0 and member 0 add no suffix. Alias "A" on Real[3] gives "A", "A[1]", "A[2]", "A[3]";
  // alias "P" on a class tag gives "P", "P.Speed" and so on.
  if (element >= 1 && elements.elementsExpanded) elementName += FormatWide(u"[%d]", element);
  if (member >= 1 && elements.membersExpanded) {
    TagNameRoom memberName{};
    DBClassGetMemberName(elements.classNumber, member, memberName.data(), static_cast<int>(memberName.size()));
    elementName += u'.';
    elementName += memberName.data();
  }
  item->name = std::make_shared<const std::u16string>(elementName);
  return item;
}

bool AddSubscriptionEntry(CClientSocket& client, const std::u16string& name, CClientTagItem* item) {
  ClientTagState& state = client.Tags();
  {
    std::lock_guard guard(state.subscriptionLock);
    if (state.subscriptions.contains(name)) {
      client.TraceTcp(u"TCPServer: Tag %s already used", name);
      return false;
    }
  }
  // Called between two locked sections, with the lock free. The name stays unclaimed meanwhile
  // because a client's handlers run as one job, so no second add of the same client can slip in.
  client.Server().FanOut().SetTagEvent(*item, true);
  std::lock_guard guard(state.subscriptionLock);
  state.subscriptions[name].push_back(item);
  return true;
}

// An unknown name returns false without a trace, and a field named twice is added twice. The
// caller keeps `full` across its loop so that the overflow is logged once.
bool AppendFieldCode(CClientSocket& client, FieldCodes& codes, std::u16string_view name, bool& full) {
  int code = 0;
  if (DBAddressField(name, code) == 0) return false;
  if (codes.count < kMaxFieldCodes) {
    codes.codes[codes.count++] = code;
    return true;
  }
  if (!full) {
    full = true;
    CVTrace(FormatWide(u"TCPServer: client %s named more than %d fields: %s and the ones after it are left out",
                       client.PeerAddress(), static_cast<int>(kMaxFieldCodes), name));
  }
  return false;
}

std::int32_t WriterIdentity(int taskId, std::uint16_t slot) {
  // Task 5 and slot 3 give 5 + 3 * 65536 = 196613. Masking keeps a large or negative task id out
  // of the slot's half; slots from 32768 up make the result negative.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(taskId) & 0xFFFFu) |
                                   (static_cast<std::uint32_t>(slot) << 16));
}

std::int32_t WriterIdentity(const CClientSocket& client) {
  return WriterIdentity(client.Server().GetTaskId(), client.Slot());
}

bool WriteRemoteTagValue(CClientSocket& client, CByteBuffer& message, const TagAddressKey& key,
                         std::uint16_t quality, FileTime stamp, int force) {
  TypedValue value;
  if (!ReadTypedValue(message, value)) return false;
  if (value.textCut) client.TraceTcp(u"TCPServer: Remote client '%s' sent a text longer than %d characters",
                                     client.PeerAddress(), static_cast<int>(kMaxValueTextLength));
  if (!value.Writable()) {
    client.TraceTcp(u"TCPServer: Remote client '%s' sent a value of unknown type %d", client.PeerAddress(),
                    static_cast<int>(value.type));
    // True because the message did not end early: the caller goes on with the next item instead of
    // treating the frame as cut.
    return true;
  }
  const std::u16string station = client.Kind() == ClientKind::ThinViewer && client.IsLocal()
                                     ? LoadResourceString(kStringLocalStation)
                                     : client.PeerAddress();
  CVWriteRemoteExtEx2(key, value.type, value.Pointer(), quality, stamp, station, GetClientKindName(client.Kind()), 0,
                      force, -1, -1, WriterIdentity(client), 0);
  // A station label is the client's own word: the line beside it names the real peer.
  if (CVGetLogDebug(kLogCategoryTcp) != 0 && station == client.PeerAddress() && station != client.PlatformAddress())
    client.TraceClientText(FormatWide(u"TCPServer: write of station '%s' came from peer %s", station,
                                      client.PlatformAddress()));
  return true;
}

void InstallTagSubscriptionServices(TcpServiceTable& table) {
  table.Set(TcpService::AddFields, &ProcessAddFieldCommand);
  table.Set(TcpService::AddTags, &ProcessAddTagCommand);
  table.Set(TcpService::UnsubscribeTag, &UnsubscribeTag);
  table.Set(TcpService::ChangeScreen, &ProcessChangeScreen);
  table.Set(TcpService::Disconnect, &ProcessDisconnectCommand);
  // Needs no frame: the context alone decides the flag passed on, which is true only for 1.
  table.Set(TcpService::SendTagUpdates, [](const ServiceCall& call) {
    call.client.Server().FanOut().SendUpdates(call.client, call.context == 1);
  });
}

}  // namespace zorvik
