/*
 * Carries out write frames and answers them. ProcessWriteTagCommand reads the head of a frame and
 * hands its items one by one to WriteItem, which moves the shared read position along; items have
 * no length of their own, so each must be consumed exactly for the next to be found. The answer is
 * not sent on the spot: the frame's counter is queued with the server, and
 * SendWriteAcknowledgements later sends the gathered counters as one frame or queues them again
 * while the client has no room.
 */
#include "tcp/tag_writes.h"

#include <array>
#include <string>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "tcp/client_socket.h"
#include "tcp/server_jobs.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_update_fan_out.h"
#include "tcp/tag_value_record.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint8_t kItemByKey = 1;
constexpr int kForceByteMinVersion = 11;
constexpr std::uint8_t kCommandAcknowledge = 'O';
constexpr int kLogCategoryTcp = 8;

// One item: its element, its optional quality, stamp and force byte, and its value written.
// False when the frame ends inside it.
bool WriteItem(CClientSocket& client, CByteBuffer& message, const FieldCodes& fields, FileTime defaultStamp) {
  std::uint8_t kind = 0;
  if (!message.ReadInt8(kind)) return false;
  TagAddressKey key;
  bool resolved = true;
  if (kind == kItemByKey) {
    if (!ReadTagAddressKey(message, key)) return false;
    // The unlogged lookups keep the core library from adding lines of its own for bad keys and
    // names, which leaves the reporting to the client's TraceTcp.
    resolved = DBIsValueKeyUnlogged(key) != 0;
    if (!resolved)
      client.TraceTcp(u"TCPServer: Remote client '%s' wrote to an invalid tag (tag id: %d, index: %d, member: %d, field: %d)",
                      client.PeerAddress(), static_cast<int>(key.tag), static_cast<int>(key.index),
                      static_cast<int>(key.member & kMemberMask), static_cast<int>(key.field & kFieldMask));
  } else {
    std::u16string name;
    bool cut = false;
    if (!ReadBoundedText(message, name, kMaxTagNameLength, cut)) return false;
    resolved = DBGetVarUnlogged(key, name) != 0;
    if (!resolved)
      client.TraceTcp(u"TCPServer: Remote client '%s' wrote to unknown tag %s", client.PeerAddress(), name);
  }
  // An item that sends no quality writes the value with the quality the tag has now.
  std::uint16_t quality = resolved ? CVGetQuality(key) : 0;
  FileTime stamp = defaultStamp;
  // Only a write to the value itself carries quality and stamp, in this order. A write to a field
  // such as Count->24 has neither, and reading them there would eat into its value.
  if ((key.field & kFieldMask) == 0) {
    if (fields.Holds(kFieldCodeQuality) && !message.ReadInt16(quality)) return false;
    if (client.Kind() == ClientKind::Tcp && fields.Holds(kFieldCodeTimeStamp) && !message.ReadInt64(stamp.ticks))
      return false;
  }
  std::uint8_t forceFlag = 0;
  // The byte is read whenever the client's version sends it, even if force is then refused,
  // because the value starts behind it.
  if (client.IsScreenClient() && client.ClientVersion() >= kForceByteMinVersion && !message.ReadInt8(forceFlag))
    return false;
  // Comes after the optional fields so that the whole item is passed over and the items behind it
  // still write.
  if (!resolved) {
    TypedValue skipped;
    return ReadTypedValue(message, skipped);
  }
  // Force needs a byte of exactly 1 and either the server's setting or a local client. With the
  // setting off, the same byte gives 0 for a remote client and 1 for a local one.
  const int force = forceFlag == 1 && (client.Server().Settings().writeForce || client.IsLocal()) ? 1 : 0;
  if (!WriteRemoteTagValue(client, message, key, quality, stamp, force)) return false;
  if (CVGetLogDebug(kLogCategoryTcp) != 0 && client.Server().Settings().debug) {
    TagNameRoom name{};
    std::array<char16_t, kMaxValueTextLength + 1> value{};
    // Reads the tag back after the write, so the trace shows what the tag now holds rather than
    // the bytes received.
    CVReadString(key, value.data(), static_cast<int>(value.size()));
    CVTrace(FormatWide(u"TCPServer: Receiving tag %s :: value = %s from %s", ElementName(key, name), value.data(),
                       client.PeerAddress()));
  }
  return true;
}

void ProcessWriteTagCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  CByteBuffer& message = *call.frame;
  const std::uint32_t started = TickCount();
  std::uint8_t command = 0;
  std::uint32_t count = 0;
  message.ReadInt8(command);
  if (!message.ReadInt32(count))
    client.TraceTcp(u"TCPServer: Write frame of client %s has no count", client.PeerAddress());
  // Keeps the announced number, since `count` drops to 0 for a refused frame and the
  // acknowledgement below depends on the original.
  const std::uint32_t counted = count;
  // Taken once per frame, so all items without a stamp of their own get the same time.
  const FileTime now = GetSystemTimeAsFileTime();
  const FieldCodes fields = client.Tags().fields.Get();
  std::uint32_t items = 0;
  // A refused frame is still acknowledged: the client waits for the answer, not the value.
  if (!client.Server().Services().MayWrite(client, u'2')) count = 0;
  // `items` counts the items read to their end, skipped ones included. If the second of two is cut
  // short, the trace names item 1 and the total is 1.
  for (; items < count; ++items) {
    if (!WriteItem(client, message, fields, now)) {
      client.TraceTcp(u"TCPServer: Write frame of client %s ends inside item %d: the rest is not read",
                      client.PeerAddress(), static_cast<int>(items));
      break;
    }
  }
  // A frame that announced no items gets no answer, while one that was refused or broke off does.
  if (counted != 0 && client.Server().Settings().wire.clientWaitResponse != 0)
    client.Server().QueueWriteAcknowledgement(client, call.counter);
  TcpTraceText(u"TCPServer: Received %d tag(s) in %ld ms from '%s' (%d)", static_cast<int>(items),
               static_cast<long>(TicksBetween(started, TickCount())), client.PeerAddress(),
               static_cast<int>(client.Slot()));
}

void SendWriteAcknowledgements(const ServiceCall& call) {
  CClientSocket& client = call.client;
  auto& job = static_cast<CWriteAckJob&>(*call.job);
  ClientTagState& state = client.Tags();
  if (!client.IsWritable()) {
    // Marks the start of the wait at the first refusal only. Zero stands for "not waiting", hence
    // a tick that cannot be zero.
    if (state.notWritableSince == 0) state.notWritableSince = NonZeroTick();
    if (TicksBetween(state.notWritableSince, TickCount()) > kUnwritableCloseMs) {
      state.notWritableSince = 0;
      client.OnClose(kSocketWouldBlock);
      return;
    }
    // Back into the pending list as they were, ahead of the client's waiting updates, to be
    // looked at again a little later; no write of this client ran meanwhile, so none are newer.
    for (const CWriteAckEntry* entry = job.m_entries.Front(); entry != nullptr; entry = entry->next)
      client.Server().QueueWriteAcknowledgement(client, entry->counter, true);
    return;
  }
  // Room was found, so the next wait starts from nothing instead of adding to an earlier one.
  state.notWritableSince = 0;
  CByteBuffer* buffer = client.Server().FanOut().Buffers().Get();
  // The count takes 32 bits and each counter 16, so two frames make a payload of 4 + 2 * 2 = 8
  // bytes, in the order of the job's list.
  buffer->WriteInt32(static_cast<std::uint32_t>(job.m_entries.Count()));
  for (const CWriteAckEntry* entry = job.m_entries.Front(); entry != nullptr; entry = entry->next)
    buffer->WriteInt16(entry->counter);
  client.Wire().SendData(kCommandAcknowledge, {buffer->GetData(), buffer->GetLength()});
  client.Server().FanOut().Buffers().Release(buffer);
}

}  // namespace

// The two handlers belong together: the write handler queues the acknowledgements that the second
// one sends.
void InstallTagWriteServices(TcpServiceTable& table) {
  table.Set(TcpService::WriteTags, &ProcessWriteTagCommand);
  table.Set(TcpService::SendWriteAcks, &SendWriteAcknowledgements);
}

}  // namespace zorvik
