// The TCP client task's data flow: subscriptions after a link, received values into the local
// tags, local changes out to the servers, and request mode.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/win/clock.h"
#include "tcp/tag_text.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_client_task.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Leads each record in the binary '0' and '2' frames, where names are written out.
constexpr std::uint8_t kNamedRecord = 2;
// From this many waiting entries on, a pass gets kBusyBudgetMs instead of its share of the cycle
// slice.
constexpr std::size_t kBusyQueue = 10000;
constexpr std::uint32_t kBusyBudgetMs = 500;

std::u16string VarName(const TagAddressKey& key) {
  TagNameRoom room{};
  return std::u16string(ElementName(key, room));
}

// The bare tag name, without index or member; empty when the lookup fails.
std::u16string TagName(int tag) {
  std::array<char16_t, kMaxTagNameLength + 1> name{};
  if (DBGetTagName(tag, name.data(), static_cast<int>(name.size())) == 0) return {};
  return std::u16string(name.data());
}

// The time stamp field is formatted here from the element's own stamp, so the field code is
// cleared before the lookup. Other fields are read as text with the key unchanged.
std::u16string ValueText(const TagAddressKey& key) {
  if ((key.field & 0xFF) == kFieldCodeTimeStamp) {
    TagAddressKey element = key;
    element.field = 0;
    std::u16string text;
    AppendTimeStamp(text, CVGetTimeStamp(element));
    return text;
  }
  std::array<char16_t, kMaxValueTextLength + 1> value{};
  CVReadStringUnblock(key, value.data(), static_cast<int>(value.size()));
  return std::u16string(value.data());
}

// Leaves out field and extra, so a change of an element's quality still matches the row that names
// the element.
bool SameElement(const TagAddressKey& a, const TagAddressKey& b) {
  return a.tag == b.tag && a.index == b.index && (a.member & kMemberMask) == (b.member & kMemberMask);
}

}  // namespace

// Uses the parts that tell queue entries apart, folded as hash * 31 + part: tag 5 with index 2
// starts as 5 * 31 + 2 = 157. The index is cut to 16 bits first, so a negative one is not
// sign-extended.
std::size_t CTCPClientTask::ChangeKeyHash::operator()(const TCPClientTagItem& item) const {
  const TagAddressKey& k = item.key;
  std::size_t hash = k.tag;
  for (const std::size_t part : {static_cast<std::size_t>(static_cast<std::uint16_t>(k.index)),
                                 static_cast<std::size_t>(k.member), static_cast<std::size_t>(k.field),
                                 static_cast<std::size_t>(k.extra), static_cast<std::size_t>(item.sheet),
                                 static_cast<std::size_t>(item.row)})
    hash = hash * 31 + part;
  return hash;
}

// Sheet and row count as well, so one tag used in two rows has two entries, each sent under its
// own remote name.
bool CTCPClientTask::ChangeKeyEqual::operator()(const TCPClientTagItem& a, const TCPClientTagItem& b) const {
  return a.key == b.key && a.sheet == b.sheet && a.row == b.row;
}

void CTCPClientTask::SendFieldList(CTCPClientSocket& socket) {
  if (socket.Mode() != kModeTags) return;
  const RequestedFields fields = RequestFields(ReadClientFieldSlots(), socket.Connection().allFields != 0);
  // Stored before the test for an empty list, because RemoteName and AppendWrite consult these ids
  // even when no field was requested.
  socket.SetFieldIds(fields.ids);
  if (fields.names.empty()) return;
  const std::vector<std::uint8_t> payload = FieldListPayload(fields, socket.Modes().protocolVersion);
  socket.SendData('F', payload);
}

// Request mode registers all the rows in a single frame. Tag mode splits them over '0' frames, as
// text lines below protocol 2 and as counted records from 2 on. Other modes send nothing.
void CTCPClientTask::SendAddTags(CTCPClientSocket& socket) {
  const int sheet = socket.Sheet();
  std::vector<TCPClientRow>& rows = SheetRows(sheet);
  const std::u16string& address = socket.Connection().serverAddress;
  if (socket.Mode() == kModeRequest) {
    if (rows.empty()) return;
    std::vector<std::u16string> names;
    int withTag = 0;
    for (const TCPClientRow& row : rows) {
      if (row.localTag.tag == 0) {
        // A row without a tag still takes a place in the list. Answers name rows by position, and
        // ApplyRequestAnswer would otherwise write to the wrong tag.
        names.emplace_back(u" ");
        continue;
      }
      ++withTag;
      names.push_back(!row.remoteName.empty() ? row.remoteName : TagName(row.localTag.tag));
    }
    const std::string frame = GroupRegistrationFrame(socket.Requests().Take(), sheet, names);
    if (socket.SendRaw({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}) >= 0)
      TcpTrace(kTraceClientRegistering, withTag, address);
    return;
  }
  if (socket.Mode() != kModeTags) return;
  int& pending = socket.PendingLinkReplies();
  pending = 0;
  const bool text = socket.Modes().protocolVersion < 2;
  // A frame goes out once it has passed a quarter of the buffer size, so it can exceed this by the
  // last row. The text form counts characters, the binary form bytes.
  const std::size_t limit = WireSettings().bufferSize / 4;
  std::u16string lines;
  CByteBuffer buffer;
  // Holds the place of the record count, which is known only when the frame is sent and is then
  // written over offset 0.
  buffer.WriteInt32(0);
  std::uint32_t inFrame = 0;
  // Sends what has gathered and starts an empty frame; without rows it does nothing, so the final
  // call is harmless after an exact split. The traced number is the running total of rows, not
  // those of this frame.
  const auto send = [&] {
    if (inFrame == 0) return;
    int sent = 0;
    if (text) {
      sent = socket.SendText('0', lines.c_str());
      lines.clear();
    } else {
      buffer.SetBytes(0, &inFrame, sizeof inFrame);
      sent = socket.SendData('0', {buffer.GetData(), buffer.GetLength()});
      buffer.Reset();
      buffer.WriteInt32(0);
    }
    inFrame = 0;
    if (sent >= 0) TcpTrace(kTraceClientSendingTags, pending, address);
  };
  for (const TCPClientRow& row : rows) {
    int size = 0;
    if (row.localTag.tag == 0 || DBGetTagSize(row.localTag.tag, size) == 0) continue;
    // A scalar, an indexed element or a name typed with brackets is spelled out in full. What
    // remains is an array named as a whole, which goes by its tag name.
    std::u16string local = size == 0 || row.localTag.index != 0 || row.explicitIndex ? VarName(row.localTag)
                                                                                        : TagName(row.localTag.tag);
    std::u16string remote = row.remoteName;
    // With remote "B" and local "A" the text line is "B", a tab and "A". Without a remote name,
    // "A" moves to the first place and the second stays empty.
    if (remote.empty()) {
      remote = local;
      local.clear();
    }
    ++pending;
    ++inFrame;
    if (text) {
      lines += remote;
      if (!local.empty()) lines += u'\t' + local;
      lines += u'\n';
    } else {
      buffer.WriteInt8(kNamedRecord).WriteString(remote, false).WriteString(local, false);
    }
    if ((text ? lines.size() : buffer.GetLength()) > limit) send();
  }
  send();
}

void CTCPClientTask::SendGroupRelease(CTCPClientSocket& socket) {
  const std::string frame = GroupReleaseFrame(socket.Requests().Take(), socket.Sheet());
  socket.SendRaw({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
}

// Both views are copied into the queue, so the caller's buffer may be reused as soon as this
// returns.
void CTCPClientTask::QueueReceivedValue(int sheet, std::u16string_view name, std::u16string_view value) {
  if (m_receivedValues.size() >= kMaxReceivedValues) {
    ++m_droppedReceivedValues;
    if (!m_dropBurst) {
      m_dropBurst = true;
      CVTrace(FormatWide(u"TCPClient: %d received values wait; later ones are dropped until they are written",
                         static_cast<int>(kMaxReceivedValues)));
    }
    return;
  }
  m_receivedValues.push_back({sheet, std::u16string(name), std::u16string(value)});
}

// TaskMain passes null and takes values of all worksheets in order of arrival; with a socket, only
// those of its worksheet are taken and the others keep their order.
void CTCPClientTask::ApplyReceivedValues(const CTCPClientSocket* socket, bool noLimit) {
  const std::size_t waiting = m_receivedValues.size();
  if (waiting == 0) return;
  const std::uint32_t budget =
      waiting >= kBusyQueue ? kBusyBudgetMs : static_cast<std::uint32_t>(std::max(m_settings.cycleSlice, 0) / 3);
  const std::uint32_t start = TickCount();
  int processed = 0;
  for (auto it = m_receivedValues.begin(); it != m_receivedValues.end();) {
    // At least one value is handled before the time counts, so even a budget of 0 makes progress.
    // With a slice of 200 the budget is 66 ms.
    if (!noLimit && TicksBetween(start, TickCount()) >= budget && processed > 0) break;
    if (socket != nullptr && it->sheet != socket->Sheet()) {
      ++it;
      continue;
    }
    CTCPClientSocket* owner = it->sheet < ConnectionCount() ? Connection(it->sheet).socket : nullptr;
    if (socket != nullptr) owner = const_cast<CTCPClientSocket*>(socket);
    // A value whose worksheet has no socket any more is removed without being written, because the
    // context for writing comes from the socket.
    if (owner != nullptr) ApplyReceivedValue(it->name, it->value, owner->ValueContext());
    it = m_receivedValues.erase(it);
    ++processed;
  }
  // A new burst begins only after the queue has run empty; room for a few values does not bring
  // the message back.
  if (m_receivedValues.empty()) m_dropBurst = false;
  if (processed > 0)
    TcpTrace(kTraceClientUpdated, processed, static_cast<int>(waiting), static_cast<long>(TicksBetween(start, TickCount())));
}

void CTCPClientTask::DiscardQueuedChanges(const CTCPClientSocket& socket) {
  for (auto it = m_changeQueue.begin(); it != m_changeQueue.end();) {
    if (it->sheet == socket.Sheet()) {
      // The index entry goes first because its key is read from the list element that the next
      // line destroys.
      m_queuedChanges.erase(*it);
      it = m_changeQueue.erase(it);
    } else {
      ++it;
    }
  }
}

// Tag mode queues the change for SendPendingWrites; otherwise a value request goes out at once and
// nothing is queued.
void CTCPClientTask::OnTagChanged(int sheet, TCPClientTagItem* item, std::uint32_t field, std::intptr_t source) {
  TCPClientConnection& connection = Connection(sheet);
  CTCPClientSocket* socket = connection.socket;
  if (item == nullptr || !connection.linked || socket == nullptr) return;
  // A value this task wrote came from a server: sending it back could undo a newer one there.
  if (source == GetTaskId()) return;
  if (socket->Mode() == kModeTags) {
    TCPClientTagItem copy = *item;
    // A server below version 2 gets field 0, so changes of value, quality or time fall together
    // into one entry. For later servers the low byte is kept: 0x0103 becomes 3.
    copy.key.field = field != 0 && socket->ServerVersion() >= 2 ? static_cast<std::uint16_t>(field & 0xFF) : 0;
    if (m_queuedChanges.contains(copy)) return;
    m_changeQueue.push_back(copy);
    // The map keeps the list position next to the key, and both must change together: an entry
    // left only in the map would block further changes of that item.
    m_queuedChanges.emplace(copy, std::prev(m_changeQueue.end()));
    return;
  }
  std::vector<TCPClientRow>& rows = SheetRows(sheet);
  if (item->row < 0 || static_cast<std::size_t>(item->row) >= rows.size()) return;
  const TCPClientRow& row = rows[static_cast<std::size_t>(item->row)];
  // A row can have several items, but in this form only the element that the row itself names is
  // sent.
  if (!SameElement(item->key, row.localTag)) return;
  socket->SendValueRequest(!row.remoteName.empty() ? row.remoteName : TagName(row.localTag.tag), ValueText(item->key));
}

// Gives an empty name when the field was not agreed with the server, the row is gone or the
// element has no name. AppendWrite then skips the item.
std::u16string CTCPClientTask::RemoteName(const CTCPClientSocket& socket, const TCPClientTagItem& item) {
  const int field = item.key.field & 0xFF;
  const TCPClientConnection& connection = Connection(item.sheet);
  if (!FieldTravels(socket.FieldIds(), connection.allFields != 0, field)) return {};
  std::vector<TCPClientRow>& rows = SheetRows(item.sheet);
  if (item.row < 0 || static_cast<std::size_t>(item.row) >= rows.size()) return {};
  const TCPClientRow& row = rows[static_cast<std::size_t>(item.row)];
  const std::u16string local = VarName(item.key);
  if (local.empty()) return {};
  return RemoteItemName({.localName = local,
                         .remoteName = row.remoteName,
                         .rowElement = SameElement(item.key, row.localTag),
                         .hasField = field != 0,
                         .protocol = socket.Modes().protocolVersion});
}

// Adds one item to either the text or the binary buffer and returns false if it does not travel. A
// text line could read "B", tab, "12|192|" and the time; the binary record puts quality and time
// before the value.
bool CTCPClientTask::AppendWrite(CTCPClientSocket& socket, const TCPClientTagItem& item, std::u16string& text,
                                 CByteBuffer& buffer) {
  const std::u16string remote = RemoteName(socket, item);
  if (remote.empty()) return false;
  const int field = item.key.field & 0xFF;
  const FieldCodes& ids = socket.FieldIds();
  const std::u16string value = ValueText(item.key);
  // Quality and time are looked up for the element itself, so the field code is removed from this
  // copy.
  TagAddressKey element = item.key;
  element.field = 0;
  if (socket.Modes().protocolVersion < 2) {
    text += remote;
    text += u'\t';
    text += value;
    // Quality and time go only with a plain value. A change of a single field carries just that
    // field.
    if (field == 0 && socket.ServerVersion() >= 2) {
      if (ids.Holds(kFieldCodeQuality)) {
        text += u'|';
        AppendNumber(text, CVGetQuality(element));
      }
      if (ids.Holds(kFieldCodeTimeStamp)) {
        text += u'|';
        AppendTimeStamp(text, CVGetTimeStamp(element));
      }
    }
    text += u'\n';
  } else {
    buffer.WriteInt8(kNamedRecord).WriteString(remote, false);
    if (field == 0) {
      if (ids.Holds(kFieldCodeQuality)) buffer.WriteInt16(CVGetQuality(element));
      if (ids.Holds(kFieldCodeTimeStamp)) buffer.WriteInt64(CVGetTimeStamp(element).ticks);
    }
    AppendValueRecord(buffer, item.key, {.wide = socket.Modes().wide});
    // The frame has not been sent yet, hence the next counter. PollLinkedSocket later expires
    // entries that got no answer.
    if (socket.ServerWaitsResponse())
      socket.Writes().Register(socket.NextFrameCounter(), item.key, TickCount());
  }
  if (m_settings.enableDebug)
    TcpTrace(kTraceClientSendingTag, VarName(item.key), value, Connection(item.sheet).serverAddress);
  return true;
}

// The first entry whose socket is ready and writable decides the socket, and only its entries are
// gathered; the rest stay in place for a later call.
void CTCPClientTask::SendBatch(std::uint32_t budgetStart, std::uint32_t budget, std::size_t total) {
  const std::uint32_t started = TickCount();
  CTCPClientSocket* batchSocket = nullptr;
  std::u16string text;
  CByteBuffer buffer;
  buffer.WriteInt32(0);
  std::uint32_t count = 0;
  const std::size_t limit = WireSettings().bufferSize / 4;
  for (auto it = m_changeQueue.begin(); it != m_changeQueue.end();) {
    // Time counts only once a socket is chosen, so entries of links that cannot send do not use up
    // the search.
    if (TicksBetween(budgetStart, TickCount()) >= budget && batchSocket != nullptr) break;
    const int sheet = it->sheet;
    CTCPClientSocket* socket = sheet < ConnectionCount() ? Connection(sheet).socket : nullptr;
    if (batchSocket == nullptr) {
      if (socket == nullptr || !socket->Ready() || !socket->Writable()) {
        ++it;
        continue;
      }
      batchSocket = socket;
    }
    if (socket != batchSocket) {
      ++it;
      continue;
    }
    const TCPClientConnection& connection = Connection(sheet);
    if (connection.linked && !connection.serverAddress.empty() && AppendWrite(*socket, *it, text, buffer)) ++count;
    // An entry that does not travel is removed too; left in the queue, it would be tried again in
    // each pass.
    m_queuedChanges.erase(*it);
    it = m_changeQueue.erase(it);
    if (text.size() >= limit || buffer.GetLength() >= limit) break;
  }
  // Entries may have been removed although none was added, and then no empty frame is sent.
  if (batchSocket == nullptr || count == 0) return;
  int sent = 0;
  if (batchSocket->Modes().protocolVersion < 2) {
    sent = batchSocket->SendText('2', text.c_str());
  } else {
    buffer.SetBytes(0, &count, sizeof count);
    sent = batchSocket->SendData('2', {buffer.GetData(), buffer.GetLength()});
  }
  if (sent >= 0)
    TcpTrace(kTraceClientSendingBuffered, static_cast<int>(count), static_cast<int>(total),
             static_cast<long>(TicksBetween(started, TickCount())), batchSocket->Connection().serverAddress);
}

// A quarter of the cycle slice, 50 ms for 200, is spent on frame after frame. Each round may serve
// another socket, since SendBatch chooses anew from the front of the queue.
void CTCPClientTask::SendPendingWrites() {
  const std::size_t total = m_changeQueue.size();
  if (total == 0) return;
  const std::uint32_t budget =
      total >= kBusyQueue ? kBusyBudgetMs : static_cast<std::uint32_t>(std::max(m_settings.cycleSlice, 0) / 4);
  const std::uint32_t start = TickCount();
  while (!m_changeQueue.empty() && TicksBetween(start, TickCount()) < budget) {
    const std::size_t before = m_changeQueue.size();
    SendBatch(start, budget, total);
    // Only changes of links that cannot take them are left.
    if (m_changeQueue.size() == before) break;
  }
}

// The flag is set first and taken back when a socket is not ready, so the next cycle walks the
// worksheets again. A worksheet without a socket does not hold it back; ConnectSheet clears the
// flag when a master connects.
void CTCPClientTask::PushAllValues() {
  if (m_pushDone) return;
  m_pushDone = true;
  for (int sheet = 0; sheet < ConnectionCount(); ++sheet) {
    CTCPClientSocket* socket = Connection(sheet).socket;
    if (socket == nullptr) continue;
    if (!socket->Ready()) {
      m_pushDone = false;
      continue;
    }
    if (!Connection(sheet).clientIsMaster || ReceiveOnly(sheet)) continue;
    // The values take the path of real changes, through the task's message queue and TaskProc, so
    // the checks of OnTagChanged apply to them as well.
    for (const TCPClientRow& row : SheetRows(sheet))
      for (const std::unique_ptr<TCPClientTagItem>& item : row.items) CVGenerateMessage(ChangeMessage(sheet, *item), GetTaskId());
  }
}

// Rows count from 1 in the answer: row 1 is rows[0], and 0 or a number above the row count is
// traced and dropped. A status other than 0 writes no value and touches the quality only if the
// setting asks for it.
void CTCPClientTask::ApplyRequestAnswer(int sheet, int status, int row, std::u16string_view value) {
  std::vector<TCPClientRow>& rows = SheetRows(sheet);
  if (row < 1 || static_cast<std::size_t>(row) > rows.size()) {
    TcpTraceText(u"TCPClient: worksheet %d has no row %d for a request-mode answer", sheet + 1, row);
    return;
  }
  const TCPClientRow& target = rows[static_cast<std::size_t>(row - 1)];
  if (status != 0) {
    TcpTrace(kTraceClientCannotRead, target.remoteName, status, sheet, row);
    if (m_settings.setQualityToBadOnError && target.localTag.tag != 0) CVSetQuality(target.localTag, 0, GetTaskId());
    return;
  }
  TcpTrace(kTraceClientReceiving, value, target.remoteName, static_cast<long>(TickCount()));
  if (target.localTag.tag != 0) CVWriteString(target.localTag, value, WriterId(sheet));
}

}  // namespace zorvik
