/*
 * Handles trend requests of a remote client and sends the query results back as '5' messages.
 * ProcessTrendSourceCommand reads the head, then either appends a new source and reads its pens,
 * or finds the source by key and stamp under the second lock and runs the subcommand after that
 * lock is released. During a time range the base calls the hooks, which copy rows and annotations
 * into pooled queues; the flush methods turn a queue into one message in the shared buffer
 * m_reply. The connection is attached for just that request, and a stored cancel byte or the
 * base's flag stops the query between rows.
 */
#include "remote/client_trend_data_source.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "datasources/grid_data_source.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "remote/client_data_objects.h"
#include "remote/remote_access_policy.h"
#include "remote/remote_data_connection.h"
#include "remote/reply_batch_limit.h"
#include "tcp/tcp_trace.h"
#include "util/text_tokenizer.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Values of the head's second word. A value not listed here reaches the default branch of
// ProcessTrendSourceCommand and does nothing.
enum Subcommand : std::uint16_t {
  kCreate = 0,
  kTimeRange = 1,
  kReset = 4,
  kDelete = 5,
  kSetWord = 7,
  kCancel = 11,
};

constexpr std::uint8_t kImmediateCommand = '7';
constexpr std::uint32_t kMaxPairs = 131070;
constexpr int kSequenceWindow = 100;
constexpr std::int64_t kTrendBatchReserve = 2048;
// Format, kind, key and stamp, then the samples' series, count and row length.
constexpr std::int64_t kSamplesHeadBytes = 2 + 2 + 8 + 8 + 2 + 4 + 4;
// Without its texts, and the most an archive text adds to its characters.
constexpr std::int64_t kAnnotationFixedBytes = 2 + 2 + 4 + CTrendValue::kWireSize + 4;
constexpr std::int64_t kArchiveTextOverhead = 3 + 7;
constexpr std::uint16_t kAxisWordNumeric = 1;
// 2147483647 / 7 gives 306783378, and seven times that is 2147483646, which still fits an int32.
constexpr std::int32_t kMaxCapacity = std::numeric_limits<std::int32_t>::max() / 7;

// Sources beyond the limit leave one log line per burst; a burst ends with the next create.
std::atomic<bool> g_trendLimitBurst{false};

// The stamp stays 0 for versions below kStampVersion. The source's constructor stores 0 for them
// too, so the stamp comparison passes for old clients without a special case.
struct Head {
  std::uint16_t version = 0;
  std::uint16_t subcommand = 0;
  std::uint64_t key = 0;
  std::uint64_t stamp = 0;
};

// Leaves the frame positioned at the body, so the caller can go on reading the subcommand's own
// fields. An immediate frame carries one more byte after its command, which is read and dropped.
// False means the frame ended early or the subcommand is not allowed there.
bool ReadHead(CByteBuffer& frame, bool immediate, Head& head) {
  frame.Rewind();
  std::uint8_t commandBytes[2];
  if (!frame.Read(commandBytes, immediate ? 2 : 1)) return false;
  if (!frame.ReadInt16(head.version) || !frame.ReadInt16(head.subcommand)) return false;
  // A '7' may carry nothing but a cancel; otherwise a long time-range query could start on the
  // thread that has to stay free to deliver cancels.
  if (immediate && head.subcommand != kCancel) return false;
  if (!frame.ReadInt64(head.key)) return false;
  return head.version < CClientTrendDataSource::kStampVersion || frame.ReadInt64(head.stamp);
}

// Ten characters count as 10 + 2 * 10 = 30 bytes.
std::int64_t ArchiveTextBytes(std::u16string_view text) {
  return kArchiveTextOverhead + 2 * static_cast<std::int64_t>(text.size());
}

// The connection answers through the source for one request; the source is left without it.
class AttachedClient {
 public:
  // The slot is the source's m_client, so the source must outlive this object. The destructor
  // clears the slot on every way out of the request and does not restore an earlier value, so
  // attachments must not be nested.
  AttachedClient(RemoteDataConnection*& slot, RemoteDataConnection& client) : m_slot(slot) { m_slot = &client; }
  ~AttachedClient() { m_slot = nullptr; }
  AttachedClient(const AttachedClient&) = delete;
  AttachedClient& operator=(const AttachedClient&) = delete;

 private:
  RemoteDataConnection*& m_slot;
};

// What a source keeps before its pens: the base's settings, fields, pools and reply buffer.
constexpr std::size_t kSourceBytes = sizeof(CClientTrendDataSource) + 4096;
// What one pen keeps besides its two texts.
constexpr std::size_t kPairBytes = sizeof(CGridNameValue) + 96;

// One flag for the whole process: a refusal for one client also silences those of other clients
// until some create keeps its source and pens.
std::atomic<bool> g_memoryBurst{false};

// The exchange returns the old value, so when several threads are refused at once exactly one of
// them logs.
void NoteMemoryRefusal(RemoteDataConnection& client, std::u16string_view what) {
  if (g_memoryBurst.exchange(true)) return;
  CVTrace(FormatWide(u"TCPServer: %s of client %s refused: %s (further refusals are not logged until one is kept)",
                     what, client.PeerAddress(), kClientMemoryRefusal));
}

// Returns null when the source is refused. The limit check and the insertion share one hold of the
// second lock; otherwise two creates could both see the last free place and both take it.
std::shared_ptr<CClientTrendDataSource> AppendSource(RemoteDataConnection& client, const Head& head) {
  ClientDataObjects& objects = client.Objects();
  std::lock_guard guard(client.SecondLock());
  const int limit = ReadRemoteAccessSettings().maxClientObjects;
  if (objects.trendSources.size() >= static_cast<std::size_t>(limit)) {
    if (!g_trendLimitBurst.exchange(true))
      CVTrace(FormatWide(u"TCPServer: trend source of client %s refused: the client keeps %d trend sources, "
                         u"[TCP] MaxClientObjects",
                         client.PeerAddress(), limit));
    return nullptr;
  }
  g_trendLimitBurst = false;
  auto source = std::make_shared<CClientTrendDataSource>(head.key, head.version, head.stamp);
  // The fixed cost is charged before the source joins the list. On refusal the local pointer is
  // the sole owner, so returning frees the source.
  if (!source->m_memory.Resize(kSourceBytes)) {
    NoteMemoryRefusal(client, u"trend source");
    return nullptr;
  }
  objects.trendSources.push_back(source);
  return source;
}

// The query is told to stop before the sources are closed, so closing need not wait for a full
// run. Both steps come before the second lock is taken, because a cancel or another lookup needs
// that lock meanwhile.
void DeleteSource(RemoteDataConnection& client, const std::shared_ptr<CClientTrendDataSource>& source) {
  source->SetQueryCancelled(true);
  source->CloseSources();
  bool unlinked = false;
  {
    ClientDataObjects& objects = client.Objects();
    std::lock_guard guard(client.SecondLock());
    // Searches by object and not by key, so a delete can remove just the source it was started on.
    const auto it = std::find(objects.trendSources.begin(), objects.trendSources.end(), source);
    if (it != objects.trendSources.end()) {
      objects.trendSources.erase(it);
      unlinked = true;
    }
  }
  // Another frame took it out and frees it: this one only lets go of its reference.
  if (!unlinked) TcpTraceText(u"TCPServer: Datasource deletion failed.");
}

}  // namespace

// MaxSamples is read once here; a changed setting applies to sources created afterwards.
CClientTrendDataSource::CClientTrendDataSource(std::uint64_t key, std::uint16_t version, std::uint64_t stamp)
    : m_key(key),
      m_stamp(version >= kStampVersion ? stamp : 0),
      m_nMaxSamples(APGetInt(u"Trend", u"MaxSamples", 50)) {
  SetVersion(version);
}

// The queues hold raw pointers taken from the pools. Whatever was not flushed goes back here,
// while the pools still exist.
CClientTrendDataSource::~CClientTrendDataSource() {
  for (CTrendValueArray* row : m_pendingRows) m_pendingRowPool.Release(row);
  for (CTrendPen* record : m_pendingAnnotations) m_pendingRecordPool.Release(record);
}

// --- Requests -------------------------------------------------------------------------------

bool CClientTrendDataSource::ReadNameValueList(CByteBuffer& frame) {
  std::uint32_t count = 0;
  if (!frame.ReadInt32(count)) return false;
  // The base was given raw pointers to the elements of m_pairs, so the fields must leave the base
  // before the elements are destroyed.
  if (!m_pairs.empty()) {
    RemoveAllFields();
    m_pairs.clear();
  }
  m_pairMemory.Clear();
  m_memoryRefused = false;
  // An empty or too large count means no pens rather than an error: the caller goes on with the
  // field right behind the count.
  if (count < 1 || count > kMaxPairs) return true;
  const std::uint32_t left = frame.GetWrittenLength() - frame.GetPosition();
  // Refuses a count the remaining bytes cannot hold before any pair is allocated. Dividing the
  // bytes keeps the test free of a product that could overflow.
  if (count > left / CGridNameValue::kMinWireSize) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    CGridNameValue pair;
    if (!pair.SerializeBuffer(frame, false)) return false;
    // Each pen is charged before it is kept. A refusal drops the pens already read as well and
    // sets the flag that tells the caller this was memory and not a short frame; a short frame
    // keeps the pens read so far.
    if (!m_pairMemory.Grow(kPairBytes + (pair.GetName().size() + pair.GetValue().size()) * sizeof(char16_t))) {
      RemoveAllFields();
      m_pairs.clear();
      m_pairMemory.Clear();
      m_memoryRefused = true;
      return false;
    }
    // The pointer handed to the base stays valid when the vector grows, because the vector moves
    // the unique_ptr and not the field.
    m_pairs.push_back(std::make_unique<PairField>(std::move(pair)));
    AddField(m_pairs.back().get());
  }
  return true;
}

// Reads the body in wire order, each later version adding fields at the end. Options take effect
// as they are read, so a frame that ends early leaves the earlier ones set and never reaches
// SetupFields; the source itself stays in the client's list.
bool CClientTrendDataSource::ReadPensRequest(CByteBuffer& frame) {
  CWideStringHolder<64> name;
  if (!frame.ReadString(name)) return false;
  SetTimeField(name.view());
  if (!ReadNameValueList(frame)) return false;
  std::uint16_t kind = 0;
  std::uint16_t axisWord = 0;
  CWideStringHolder<64> settings;
  if (!frame.ReadInt16(kind) || !frame.ReadInt16(axisWord) || !frame.ReadString(settings)) return false;
  SetType(kind);
  CGridDataSource* source = GetDataSource(false);
  if (source != nullptr) {
    CTextTokenizer tokens;
    source->ReadSettingsText(settings.view(), tokens);
  }
  const std::uint16_t version = ProtocolVersion();
  std::uint16_t word = 1;
  if (version >= 1) {
    // This value is not used, but it must be read so that the fields behind it line up.
    CTrendValue ignored;
    if (!frame.ReadInt16(word) || !ignored.Serialize(frame, 0)) return false;
  }
  SetEdgeRows(word != 0);
  if (version >= 2) {
    std::uint32_t capacity = 0;
    if (!frame.ReadInt32(capacity) || !frame.ReadInt16(word)) return false;
    // The clamp works on the unsigned value, so a capacity above 2147483647 becomes the maximum
    // and not a negative number.
    SetMaxRowsPerFetch(static_cast<int>(std::min<std::uint32_t>(capacity, kMaxCapacity)));
    SetTimeWindowMode(word != 0);
  }
  if (version >= 3) {
    if (!frame.ReadInt16(word)) return false;
    SetNoTimeCriteria(word != 0);
  }
  if (version >= 4) {
    CWideStringHolder<64> table;
    if (!frame.ReadString(table)) return false;
    SetAnnotationSourceText(table.view());
    // The annotation source takes the sample source's settings and the table as its file or
    // table name when it is made.
    if (!table.view().empty()) {
      CGridDataSource* annotations = GetAnnotationSource(true);
      if (annotations != nullptr && kind == kDatabase) annotations->SetFlag();
    }
  }
  if (version >= 5) {
    if (!frame.ReadInt16(word)) return false;
    SetKeepSourcesOpen(word != 0);
  }
  if (source != nullptr) source->SetFlag();
  SetNumericAxis(axisWord == kAxisWordNumeric);
  // Zero means that no cancel is stored; IsQueryCancelled skips the sequence comparison for it.
  m_cancel = 0;
  SetupFields();
  return true;
}

// The whole body is read before the connection is attached, so a frame that ends early starts no
// query and sends no reply.
bool CClientTrendDataSource::ProcessTimeRange(CByteBuffer& frame, RemoteDataConnection& client) {
  CTrendValue start;
  CTrendValue end;
  if (!start.Serialize(frame, 0) || !end.Serialize(frame, 0)) return false;
  const std::uint16_t version = ProtocolVersion();
  if (version >= kStampVersion && !frame.ReadInt8(m_sequence)) return false;
  if (version >= 6) {
    std::uint16_t flag = 0;
    std::uint32_t count = 0;
    if (!frame.ReadInt16(flag) || !frame.ReadInt32(count)) return false;
    SetDecimation(flag != 0,
                  static_cast<int>(std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max())));
  }
  // Must come before SetTimeRange: without a connection IsQueryCancelled reports true and
  // SendPendingMessage drops its message.
  AttachedClient attached(m_client, client);
  SetTimeRange(start, end);
  // Rows below the batch limits are still queued when the query returns. They must go out before
  // OnQueryComplete, because the acceptance closes the request's messages; it is sent after a
  // cancelled query too.
  FlushSamples();
  FlushAnnotations();
  OnQueryComplete();
  return true;
}

// --- Replies --------------------------------------------------------------------------------

void CClientTrendDataSource::BeginMessage(std::uint16_t kind) {
  // All messages of a source share this buffer, so one must be sent before the next begins, or its
  // content is lost.
  m_reply.Reset();
  m_reply.WriteInt16(kReplyFormat).WriteInt16(kind).WriteInt64(m_key);
  if (ProtocolVersion() >= kStampVersion) m_reply.WriteInt64(m_stamp);
}

void CClientTrendDataSource::SendPendingMessage() {
  if (m_client != nullptr) m_client->SendData('5', {m_reply.GetData(), m_reply.GetWrittenLength()});
}

void CClientTrendDataSource::NotifyQueryState(bool) {}

// The head is taken off here, so the callers can compare the result with the plain sum of their
// row or record bytes.
std::int64_t CClientTrendDataSource::BatchBytes() const {
  const std::uint32_t bufferSize = m_client != nullptr ? m_client->BufferSize() : 0;
  return ReplyBatchLimit(bufferSize, 2, kTrendBatchReserve) - kSamplesHeadBytes;
}

void CClientTrendDataSource::OnRow(const CTrendValueArray& row, bool bPrepend) {
  const std::uint32_t series = bPrepend ? 1 : 0;
  if (!m_pendingRows.empty() && (series != m_series || row.GetSize() != m_pendingRows.front()->GetSize()))
    FlushSamples();
  m_series = series;
  CTrendValueArray* copy = m_pendingRowPool.Get();
  // The row belongs to the caller and is needed after this call returns, so its values are copied
  // into a pooled row.
  copy->CopyValues(row);
  m_pendingRows.push_back(copy);
  m_pendingRowBytes += static_cast<std::int64_t>(CTrendValue::kWireSize) * row.GetSize();
  if (static_cast<std::int64_t>(m_pendingRows.size()) > m_nMaxSamples || m_pendingRowBytes >= BatchBytes())
    FlushSamples();
  // Runs after each row, so the connection gets its turn within a long query too.
  if (m_client != nullptr) m_client->ServeTagUpdates();
}

void CClientTrendDataSource::FlushSamples() {
  if (m_pendingRows.empty()) return;
  // The first row's length holds for the whole queue, because OnRow flushes before it accepts a
  // row of another length.
  const int length = m_pendingRows.front()->GetSize();
  BeginMessage(kSamples);
  m_reply.WriteInt16(static_cast<std::uint16_t>(m_series))
      .WriteInt32(static_cast<std::uint32_t>(m_pendingRows.size()))
      .WriteInt32(static_cast<std::uint32_t>(length));
  for (CTrendValueArray* row : m_pendingRows) {
    for (int i = 0; i < length; ++i) (*row)[i].Serialize(m_reply, 1);
    m_pendingRowPool.Release(row);
  }
  m_pendingRows.clear();
  m_pendingRowBytes = 0;
  SendPendingMessage();
}

void CClientTrendDataSource::OnAnnotation(const CTrendPen& record) {
  CTrendPen* copy = m_pendingRecordPool.Get();
  *copy = record;
  m_pendingAnnotations.push_back(copy);
  // An estimate from above, made before anything is serialized: two empty texts still count 2 * 10
  // bytes on top of the fixed part.
  m_pendingAnnotationBytes +=
      kAnnotationFixedBytes + ArchiveTextBytes(record.m_content.view()) + ArchiveTextBytes(record.m_details.view());
  if (m_pendingAnnotations.size() > kMaxPendingAnnotations || m_pendingAnnotationBytes >= BatchBytes())
    FlushAnnotations();
  if (m_client != nullptr) m_client->ServeTagUpdates();
}

void CClientTrendDataSource::FlushAnnotations() {
  if (m_pendingAnnotations.empty()) return;
  BeginMessage(kAnnotations);
  m_reply.WriteInt32(static_cast<std::uint32_t>(m_pendingAnnotations.size()));
  for (CTrendPen* record : m_pendingAnnotations) {
    record->Serialize(m_reply, CTrendPen::kStore);
    m_pendingRecordPool.Release(record);
  }
  m_pendingAnnotations.clear();
  m_pendingAnnotationBytes = 0;
  SendPendingMessage();
}

void CClientTrendDataSource::OnQueryComplete() {
  BeginMessage(kRangeAccepted);
  SendPendingMessage();
  // Clears the base's flag last, so a cancel of this request does not stop the next one.
  SetQueryCancelled(false);
}

void CClientTrendDataSource::OnWindowOverlap(const CTrendValue& start, const CTrendValue& end) {
  BeginMessage(kRangeAdjusted);
  // Serialize also reads into its object when its second argument is 0, so it is called on copies
  // of the constant bounds.
  CTrendValue first = start;
  CTrendValue second = end;
  first.Serialize(m_reply, 1);
  second.Serialize(m_reply, 1);
  SendPendingMessage();
}

void CClientTrendDataSource::Refresh() {
  // The client is told before the base refreshes, so this message precedes any the base causes.
  BeginMessage(kRefresh);
  SendPendingMessage();
  CTrendDataSourceBase::Refresh();
}

void CClientTrendDataSource::BeginUpdate() {
  CTrendDataSourceBase::BeginUpdate();
  BeginMessage(kQueryBegin);
  SendPendingMessage();
  NotifyQueryState(true);
}

void CClientTrendDataSource::EndUpdate(bool bNotify) {
  // The base is always ended with true; bNotify decides just whether the client gets the end
  // message.
  CTrendDataSourceBase::EndUpdate(true);
  if (bNotify) {
    BeginMessage(kQueryEnd);
    SendPendingMessage();
  }
  NotifyQueryState(false);
}

void CClientTrendDataSource::SetQueryStatus(int count) {
  CTrendDataSourceBase::SetQueryStatus(count);
  if (ProtocolVersion() < kStampVersion) return;
  BeginMessage(kRecordCount);
  m_reply.WriteInt32(static_cast<std::uint32_t>(count));
  for (int i = 0; i < 4; ++i) m_reply.WriteInt32(0);
  SendPendingMessage();
}

bool CClientTrendDataSource::IsQueryCancelled() {
  // A source without a connection, or with one that is closing, has nobody to send to, so the
  // query ends.
  if (m_client == nullptr || m_client->IsClosing()) return true;
  std::uint8_t cancel = m_cancel.load();
  // Sequence 12 against cancel 10 is 2 ahead, so the cancel is old and dropped. Sequence 200
  // against cancel 50 is 150 ahead, more than the window of 100, so the cancel counts as a later
  // one that wrapped, and the query stops. Sequence 5 against cancel 250 stops because 5 is not
  // above 250.
  if (cancel != 0) {
    // The cancel names this request or a later one, allowing for the sequence's wrap-around.
    if (m_sequence <= cancel || m_sequence - cancel > kSequenceWindow) {
      SetQueryCancelled(true);
      return true;
    }
    // Clears the byte only if it still holds the old cancel; a plain store could wipe out a newer
    // one that a '7' has just written.
    m_cancel.compare_exchange_strong(cancel, 0);
  }
  return CTrendDataSourceBase::IsQueryCancelled();
}

// --- Commands -------------------------------------------------------------------------------

void ProcessTrendSourceCommand(RemoteDataConnection& client, CByteBuffer& frame) {
  // A client that has not given its version gets nothing done, and the length test makes reading
  // the first byte valid.
  if (client.ClientVersion() == 0 || frame.GetWrittenLength() == 0) return;
  const bool immediate = frame.GetData()[0] == kImmediateCommand;
  Head head;
  if (!ReadHead(frame, immediate, head)) return;
  std::shared_ptr<CClientTrendDataSource> source;
  if (head.subcommand == kCreate) {
    source = AppendSource(client, head);
    // The pens are read after the source joined the list and without the second lock. A frame that
    // merely ended early logs nothing.
    if (source != nullptr && !source->ReadPensRequest(frame) && source->MemoryRefused())
      NoteMemoryRefusal(client, u"trend pens");
    if (source != nullptr && !source->MemoryRefused()) g_memoryBurst = false;
    return;
  }
  {
    ClientDataObjects& objects = client.Objects();
    std::lock_guard guard(client.SecondLock());
    source = objects.FindTrendSource(head.key);
    if (source == nullptr) {
      // A cancel may arrive after its source was deleted, so it is not reported.
      if (head.subcommand != kCancel) TcpTraceText(u"TCPServer: Invalid data source message");
      return;
    }
    // A client may reuse a key; the stamp keeps a frame meant for an earlier source from acting on
    // the present one.
    if (source->Stamp() != head.stamp) return;
    if (head.subcommand == kCancel) {
      std::uint8_t cancel = 0;
      if (source->ProtocolVersion() >= CClientTrendDataSource::kStampVersion && frame.ReadInt8(cancel))
        source->SetCancelByte(cancel);
      return;
    }
  }
  // Runs without the second lock, held alive by the local reference. A query may take long, and
  // the cancel meant for it needs the lock to get in.
  switch (head.subcommand) {
    case kTimeRange:
      source->ProcessTimeRange(frame, client);
      break;
    case kReset:
      source->ResetSamples();
      break;
    case kDelete:
      DeleteSource(client, source);
      break;
    case kSetWord: {
      std::uint16_t word = 0;
      if (frame.ReadInt16(word)) source->SetConnectTagValue(word != 0);
      break;
    }
    default:
      break;
  }
}

}  // namespace zorvik
