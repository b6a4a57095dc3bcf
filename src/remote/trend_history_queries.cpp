/*
 * Answers trend requests of remote clients: history samples in a binary and a text form, and the
 * trend groups of a list of tags with their formats. Both sample paths parse the request, confine
 * a client-supplied file name to permitted paths, read through ReadSamples and send the request's
 * fields back ahead of the samples. The number of samples is bounded by the client's buffer size
 * as well as by the requested maximum. A request that is cut, names a refused file or fails to
 * read gets no reply.
 */
#include "remote/trend_history_queries.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/win/clock.h"
#include "remote/grid_name_value.h"
#include "remote/remote_data_connection.h"
#include "remote/reply_batch_limit.h"
#include "trends/history/trend_samples.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/object_pool.h"
#include "util/text_tokenizer.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxTagName = 1024;
constexpr std::size_t kMaxFileName = 260;
// FileTime counts steps of 100 ns: 60 s times 10,000,000.
constexpr std::int64_t kTicksPerMinute = 600'000'000;
constexpr std::int64_t kReplyHeadReserve = 4096;  // every field of a reply before its samples
constexpr std::u16string_view kTabOnly = u"\t";

// Shared by all clients and created on first use. A buffer comes back with its former contents, so
// the user resets it before writing.
CObjectPool<CByteBuffer>& ReplyBuffers() {
  static CObjectPool<CByteBuffer> pool;
  return pool;
}

// Samples one reply may carry, the one before the start included.
std::uint64_t SampleCapacity(RemoteDataConnection& client, std::uint32_t maximum) {
  // Half the buffer less the head: a BufferSize of 65536 leaves 32768 - 4096 = 28672 bytes. The
  // limit never falls below its positive floor, which makes the unsigned cast below harmless.
  const std::int64_t room = ReplyBatchLimit(client.BufferSize(), 2, kReplyHeadReserve);
  // The addition is done in 64 bits, because a maximum of 0xFFFFFFFF would wrap to 0 in 32.
  return std::min<std::uint64_t>(std::uint64_t{maximum} + 1, static_cast<std::uint64_t>(room) / sizeof(HistorySample));
}

// The client's name of a history file as a path the client may reach; false (logged) otherwise.
bool ProjectHistoryFile(RemoteDataConnection& client, std::u16string_view name, std::u16string& path) {
  std::filesystem::path real;
  const std::u16string_view refusal = ConfineClientPath(name, ClientPathUse::Existing, real);
  if (refusal.empty()) {
    path = Utf8ToUtf16(real.string());
    return true;
  }
  LogLine(LogLevel::Error, FormatWide(u"TCPServer: trend history file \"%s\" of client %s is refused: %s; the request "
                                      u"is not answered",
                                      name, client.PeerAddress(), refusal));
  return false;
}

struct SampleRead {
  std::vector<HistorySample> samples;
  std::uint32_t count = 0;
};

// Reads into `read` and returns false when the history call reports 0. `g` is passed by reference,
// so the callers send back the value it has after the read. A null `file` asks without a file
// name.
bool ReadSamples(RemoteDataConnection& client, SampleRead& read, std::u16string_view tag, FileTime start, std::uint32_t e,
                 double f, std::uint32_t maximum, const std::u16string* file, FileTime& g) {
  const std::uint64_t capacity = SampleCapacity(client, maximum);
  read.samples.resize(static_cast<std::size_t>(capacity));
  // One less than the room in the vector, which leaves a place for the sample before the start. A
  // maximum of 100 gives 101 places and asks for 100, provided the frame has room for them.
  const std::uint32_t asked = static_cast<std::uint32_t>(capacity - 1);
  const int result = TRGetSamples2(read.samples.data(), read.count, tag, start, e, f, asked,
                                   file != nullptr ? file->c_str() : nullptr, g);
  // The callers index the vector up to this count, so it must not exceed the vector's size.
  read.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(read.count, capacity));
  return result != 0;
}

void TraceCut(RemoteDataConnection& client, char16_t command) {
  CVTrace(FormatWide(u"TCPServer: '%c' request of client %s is cut or counts more than it holds; not answered",
                     command, client.PeerAddress()));
}

// "%u.%u": high word, dot, low word.
FileTime ParseTime(std::u16string_view text) {
  const std::size_t dot = text.find(u'.');
  const std::uint32_t high = WideToULong(text.substr(0, dot));
  const std::uint32_t low = dot == std::u16string_view::npos ? 0 : WideToULong(text.substr(dot + 1));
  return FileTime::FromParts(low, high);
}

std::u16string TimeText(FileTime time) { return FormatWide(u"%u.%u", time.HighDateTime(), time.LowDateTime()); }

}  // namespace

// The bias in force now, looked up per call so that a daylight-saving change is picked up while
// the server runs.
std::int32_t ServerTimeZoneBias() {
  TimeZoneInformation info;
  const FileTime now = TimePointToFileTime(WallTime()).value_or(FileTime{});
  return UtcBiasOf(info, GetTimeZoneInformationAt(now, info));
}

void ProcessTrend(RemoteDataConnection& client, CByteBuffer& frame) {
  std::uint8_t command = 0;
  std::uint32_t a = 0, b = 0, e = 0, maximum = 0, h = 0;
  std::uint64_t c = 0, d = 0, start = 0, g = 0;
  double f = 0;
  std::uint8_t fileFlag = 0;
  char16_t tag[kMaxTagName + 1] = {};
  char16_t file[kMaxFileName + 1] = {};
  // The order of the reads is the wire order, and && stops at the first one that fails. The file
  // name is on the wire only if its flag is not 0; reading it regardless would swallow the fields
  // behind it.
  const bool whole = frame.ReadInt8(command) && frame.ReadInt32(a) && frame.ReadInt32(b) && frame.ReadInt64(c) &&
                     frame.ReadInt64(d) && frame.ReadString(tag, kMaxTagName) && frame.ReadInt64(start) &&
                     frame.ReadInt32(e) && frame.ReadDouble(f) && frame.ReadInt32(maximum) &&
                     frame.ReadInt8(fileFlag) && (fileFlag == 0 || frame.ReadString(file, kMaxFileName)) &&
                     frame.ReadInt64(g) && frame.ReadInt32(h);
  if (!whole) {
    TraceCut(client, u'T');
    return;
  }
  const std::int32_t bias = ServerTimeZoneBias();
  std::u16string path;
  if (fileFlag != 0 && !ProjectHistoryFile(client, file, path)) return;
  SampleRead read;
  FileTime last{g};
  if (!ReadSamples(client, read, tag, FileTime{start}, e, f, maximum, fileFlag != 0 ? &path : nullptr, last)) return;

  CObjectPool<CByteBuffer>& pool = ReplyBuffers();
  CByteBuffer* reply = pool.Get();
  reply->Reset();
  reply->WriteInt32(a).WriteInt32(b).WriteInt64(c).WriteInt64(d);
  reply->WriteString(tag, false);
  reply->WriteInt64(start).WriteInt32(e).WriteDouble(f).WriteInt32(maximum).WriteInt32(read.count);
  reply->WriteInt8(fileFlag);
  // Sends back the name as the client gave it; the resolved server path stays out of the reply.
  if (fileFlag != 0) reply->WriteString(file, client.IsWide());
  reply->WriteInt64(last.ticks).WriteInt32(static_cast<std::uint32_t>(bias));
  for (std::uint32_t i = 0; i < read.count; ++i) reply->WriteInt64(read.samples[i].time.ticks).WriteDouble(read.samples[i].value);
  client.SendData('T', {reply->GetData(), reply->GetLength()});
  pool.Release(reply);
}

void ProcessTrendText(RemoteDataConnection& client, std::u16string_view text) {
  // Drops everything from the first NUL on; without one, find returns npos and the text stays
  // whole.
  text = text.substr(0, text.find(u'\0'));
  if (text.empty() || text[0] != u'G') return;
  CTextTokenizer tokens;
  tokens.Start(text.substr(1));
  // The first token sets the tab as delimiter, and the following calls carry on with it. The
  // tokens must be taken in this order, as each call moves on by one field.
  const std::int32_t id = tokens.NextInt(kTabOnly);
  const std::int32_t b = tokens.NextInt();
  const FileTime c = ParseTime(tokens.NextText());
  const FileTime d = ParseTime(tokens.NextText());
  const std::u16string tag = tokens.NextText().substr(0, kMaxTagName);
  const FileTime start = ParseTime(tokens.NextText());
  const std::int32_t e = tokens.NextInt();
  const double f = WideToDouble(tokens.NextText());
  const std::int32_t maximum = tokens.NextInt();
  const std::int32_t fileFlag = tokens.NextInt();
  const std::u16string file = tokens.NextText().substr(0, kMaxFileName);
  FileTime g = ParseTime(tokens.NextText());
  const std::int32_t clientBias = tokens.NextInt();

  const std::int32_t bias = ServerTimeZoneBias();
  // Moves the start by the difference between the two time zones. With a server bias of -60 and a
  // client bias of 0 the shift is -60 * 600,000,000 ticks, one hour earlier. The shifted time is
  // used for the read only; the reply repeats the start as it was sent.
  const std::int64_t shift = (std::int64_t{bias} - clientBias) * kTicksPerMinute;
  const FileTime shifted{static_cast<std::uint64_t>(static_cast<std::int64_t>(start.ticks) + shift)};
  std::u16string path;
  if (fileFlag != 0 && !ProjectHistoryFile(client, file, path)) return;
  SampleRead read;
  if (!ReadSamples(client, read, tag, shifted, static_cast<std::uint32_t>(e), f, static_cast<std::uint32_t>(maximum),
                   fileFlag != 0 ? &path : nullptr, g))
    return;
  std::u16string reply;
  reply.reserve(client.BufferSize() / 2);
  // The head mirrors the request's fields, with the sample count inserted after the maximum and
  // the server's bias at the end in place of the client's.
  reply += FormatWide(u"G%ld\t%d\t%s\t%s\t%s\t%s\t%d\t%f\t%ld\t%ld\t%d\t%s\t%s\t%ld", id, b, TimeText(c), TimeText(d),
                     tag, TimeText(start), e, f, maximum, read.count, fileFlag, file, TimeText(g), bias);
  for (std::uint32_t i = 0; i < read.count; ++i)
    reply += FormatWide(u"\t%s\t%f", TimeText(read.samples[i].time), read.samples[i].value);
  client.SendText('T', reply);
}

void ProcessTrendGroupFormat(RemoteDataConnection& client, CByteBuffer& frame) {
  std::uint8_t command = 0;
  std::uint16_t unused = 0;
  std::uint64_t key = 0;
  std::uint32_t count = 0;
  // The count is checked against the bytes left before anything is read, so an invented count
  // cannot start a long loop. The product is formed in 64 bits to keep a large count from
  // wrapping.
  bool whole = frame.ReadInt8(command) && frame.ReadInt16(unused) && frame.ReadInt64(key) && frame.ReadInt32(count) &&
               std::uint64_t{count} * CGridNameValue::kMinWireSize <= frame.GetWrittenLength() - frame.GetPosition();
  // Gives 0 for a name that is not found or has no record, the same value as for a tag without a
  // group.
  const auto groupOf = [](const std::u16string& name) -> std::uint32_t {
    TagAddressKey key{};
    TagRecord record;
    if (DBGetVar(key, name) == 0 || CVFindVar(key, nullptr, &record, 1) == 0) return 0;
    return (record.bits >> TagHistorySettings::kTrendGroupShift) & TagHistorySettings::kTrendGroupMask;
  };
  // Only each name's group is kept, four bytes per name of at least three on the wire: a frame
  // of a great many empty names cannot grow the server beyond a few times its size.
  std::vector<std::uint32_t> groups;
  CGridNameValue pair;
  for (std::uint32_t i = 0; i < count && whole; ++i) {
    // A pair that cannot be read ends the loop, and the whole request is then dropped: no partial
    // list is sent.
    whole = pair.SerializeBuffer(frame, false);
    if (whole) groups.push_back(groupOf(pair.GetName()));
  }
  if (!whole) {
    TraceCut(client, u'6');
    return;
  }
  CByteBuffer reply;
  reply.WriteInt16(1).WriteInt64(key).WriteInt32(count);
  // All groups go first and all formats after them, both in the order of the names, so the client
  // pairs them by position.
  for (const std::uint32_t group : groups) reply.WriteInt32(group);
  // Groups count from 1 in the tag's record but from 0 in TRGetGroupFormat: group 3 asks for index
  // 2. Group 0 has no format and sends 0, which also avoids asking for index -1.
  for (const std::uint32_t group : groups)
    reply.WriteInt32(group != 0 ? static_cast<std::uint32_t>(TRGetGroupFormat(static_cast<int>(group) - 1)) : 0);
  client.SendData('6', {reply.GetData(), reply.GetLength()});
}

}  // namespace zorvik
