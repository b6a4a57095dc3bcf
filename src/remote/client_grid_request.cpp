/*
 * Streams the rows of grid data sources to remote clients and applies their edits, in two
 * protocols. ProcessGridCommand takes text commands: 'P' sets up a grid that the connection keeps
 * and sends its rows, 'I', 'D' and 'U' edit through that kept grid's source, and 'R' drops it, so
 * an edit needs an earlier 'P' of the same id. ProcessDataSourceRequest reads a binary request
 * into a source that lives for that request alone. Both send a header, batches of rows bounded by
 * the client's buffer size, and an end message.
 */
#include "remote/client_grid_request.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "datasources/grid_data_source_via.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "remote/client_data_objects.h"
#include "remote/remote_access_policy.h"
#include "remote/remote_data_connection.h"
#include "remote/reply_batch_limit.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRecordTextMax = 65536;
constexpr int kCheckTextSize = 129;
constexpr std::int64_t kGridBatchReserve = 2048;
constexpr std::uint16_t kNarrowSeparator = 0x00FF;
// The bytes BeginFrame writes: 2 + 4 * 4 + 1 = 19. SendRecords inserts the row count at this
// offset, so the two must change together.
constexpr std::size_t kHeadSize = 19;
constexpr std::uint32_t kMinColumnWireSize = 5;  // an empty name and its width
// The grid id is read up to a tab only; later fields use the tokenizer's own separators.
constexpr std::u16string_view kTabOnly = u"\t";

// Any other number, such as 1, gets the plain CGridDataSource.
enum GridSourceType : std::uint16_t { kTextFile = 0, kDatabase = 2, kVibration = 3 };

// Refusals leave one log line per burst; a burst ends with the next edit that runs.
std::atomic<bool> g_refusalBurst{false};
// Grids beyond the limit likewise.
std::atomic<bool> g_gridLimitBurst{false};

std::u16string CheckText(const char16_t* key, const char16_t* defaultText) {
  char16_t buffer[kCheckTextSize] = {};
  APGetStr(u"Objects", key, defaultText, buffer, kCheckTextSize);
  return buffer;
}

// A lone carriage return stands for the empty text.
std::u16string TokenText(std::u16string text) { return text == u"\r" ? std::u16string() : text; }

std::int64_t BatchLimit(RemoteDataConnection& client) {
  return ReplyBatchLimit(client.BufferSize(), 2, kGridBatchReserve);
}

void SendGridText(RemoteDataConnection& client, const std::u16string& text) {
  client.SendText('G', text);
}

void SendGridHeader(CClientGridRequest& request, RemoteDataConnection& client) {
  std::u16string separators = request.m_source->GetSeparatorSet();
  // A tab divides the fields of this message, so it cannot be sent as a separator. A set of tab
  // and semicolon goes out as the semicolon; a set of only a tab goes out as a carriage return,
  // which stands for empty text.
  std::erase(separators, u'\t');
  if (separators.empty()) separators = u"\r";
  SendGridText(client, FormatWide(u"PS%ld\t%s\n", request.m_gridId, separators));
}

void SendGridEnd(CClientGridRequest& request, RemoteDataConnection& client) {
  SendGridText(client, FormatWide(u"PE%ld\t%s\t%s\t%d\n", request.m_gridId, request.m_checkTrue,
                                  request.m_checkFalse, request.m_source->IsReadOnly() ? 1 : 0));
}

void SendGridBatch(CClientGridRequest& request, RemoteDataConnection& client, int count, const std::u16string& rows) {
  SendGridText(client, FormatWide(u"PL%ld\t%d\t", request.m_gridId, count) + rows);
}

// The current record's text; sources differ in whether their count takes in the terminator.
std::u16string_view FetchRecordText(CGridDataSource& source, std::vector<char16_t>& buffer) {
  // A negative count becomes 0 and one past the buffer is cut to it, then the text ends at the
  // first terminator, if there is one. The view points into `buffer` and holds only until the next
  // fetch.
  const int written = std::clamp(source.GetRecordText(buffer.data(), kRecordTextMax), 0, kRecordTextMax);
  const std::u16string_view text(buffer.data(), static_cast<std::size_t>(written));
  return text.substr(0, text.find(u'\0'));
}

bool EditAllowed(RemoteDataConnection& client, char16_t letter, std::int32_t gridId) {
  if (RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(RemoteAccess::Write, client.Peer())) {
    // The flag is shared by all clients, so an allowed edit of any of them lets the next refusal
    // be logged again.
    g_refusalBurst = false;
    return true;
  }
  // exchange returns the earlier value, so just the first refusal of a burst writes a line, even
  // with several connections at once.
  if (!g_refusalBurst.exchange(true))
    CVTrace(RefusalText(RemoteAccess::Write, client.PeerAddress(), u'G', gridId) +
            FormatWide(u" (grid edit '%c'; further refusals are not logged until an edit runs)", letter));
  return false;
}

// Without the write right a grid only reads: a text file opened for writing would also hold
// off the project's own writers while the grid keeps it open.
void ReadOnlyForReaders(CGridDataSource& source, RemoteDataConnection& client) {
  // Other kinds of source are left as they are; their edits are still stopped by EditAllowed.
  auto* text = dynamic_cast<CGridDataSourceTextFile*>(&source);
  if (text != nullptr && !RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(RemoteAccess::Write, client.Peer()))
    text->SetReadOnly(1);
}

CClientGridRequest* FindOrAppendGrid(RemoteDataConnection& client, std::int32_t gridId) {
  ClientDataObjects& objects = client.Objects();
  // One lock spans the search and the append. The pointer is used after the lock is released:
  // growth of the vector moves only the owning pointers, not the grids.
  std::lock_guard guard(client.SecondLock());
  // A known id is returned before the limit is looked at, so a full client can still repopulate
  // the grids it has.
  if (CClientGridRequest* grid = objects.FindGrid(gridId)) return grid;
  const int limit = ReadRemoteAccessSettings().maxClientObjects;
  if (objects.grids.size() >= static_cast<std::size_t>(limit)) {
    if (!g_gridLimitBurst.exchange(true))
      CVTrace(FormatWide(u"TCPServer: grid %ld of client %s refused: the client keeps %d grids, [TCP] MaxClientObjects",
                         gridId, client.PeerAddress(), limit));
    return nullptr;
  }
  g_gridLimitBurst = false;
  objects.grids.push_back(std::make_unique<CClientGridRequest>());
  return objects.grids.back().get();
}

void ProcessGridPopulate(RemoteDataConnection& client, CTextTokenizer& tokens) {
  const std::int32_t gridId = tokens.NextInt(kTabOnly);
  CClientGridRequest* request = FindOrAppendGrid(client, gridId);
  // A grid refused for the limit gets no reply at all.
  if (request == nullptr) return;
  request->Reinitialise(gridId);
  request->m_firstInteger = tokens.NextInt();
  request->m_secondInteger = tokens.NextInt();
  request->m_sourceType = static_cast<std::uint16_t>(tokens.NextInt());
  // Must follow the type just read, since Reinitialise has set the grid back to a text file
  // source.
  request->RecreateSource();
  request->m_columnCount = static_cast<std::uint16_t>(tokens.NextInt());
  // Taken only now, because a reference from before RecreateSource would not follow m_source.
  CGridDataSource& source = *request->m_source;
  source.RemoveAllColumns();
  // The loop also ends when the text runs out, so a count larger than the columns sent adds no
  // empty ones.
  for (std::uint16_t i = 0; i < request->m_columnCount && !tokens.AtEnd(); ++i) {
    const std::u16string name = TokenText(tokens.NextText());
    source.AddColumn(name, tokens.NextInt());
  }
  source.ReadSettingsText({}, tokens);
  // The source takes its own settings from the same tokens first, so the filter can only be read
  // after them.
  request->m_filter = TokenText(tokens.NextText());
  // Has to come before SendGridRows, which opens the source.
  ReadOnlyForReaders(*request->m_source, client);
  SendGridRows(*request, client);
}

void RemoveGrid(RemoteDataConnection& client, std::int32_t gridId) {
  // Declared before the guard and so destroyed after it: the grid and its source are torn down
  // once the lock is released.
  std::unique_ptr<CClientGridRequest> removed;
  ClientDataObjects& objects = client.Objects();
  std::lock_guard guard(client.SecondLock());
  for (auto it = objects.grids.begin(); it != objects.grids.end(); ++it) {
    if ((*it)->m_gridId != gridId) continue;
    removed = std::move(*it);
    // The erase invalidates the iterator, so the loop must be left at once. Only the first grid of
    // the id goes.
    objects.grids.erase(it);
    return;
  }
}

}  // namespace

std::unique_ptr<CGridDataSource> CreateGridDataSourceByType(std::uint16_t type, bool withVibration) {
  std::unique_ptr<CGridDataSource> source;
  if (type == kTextFile) {
    source = std::make_unique<CGridDataSourceTextFile>();
  } else if (type == kDatabase) {
    source = std::make_unique<CGridDataSourceDatabase>();
  } else if (type == kVibration && withVibration) {
    // Without `withVibration`, as for 'U' requests, type 3 falls through to the plain source.
    source = std::make_unique<CGridDataSourceVIA>();
  } else {
    source = std::make_unique<CGridDataSource>();
  }
  source->SetFlag();
  return source;
}

CClientGridRequest::CClientGridRequest() : m_source(CreateGridDataSourceByType(kTextFile, true)) {
  m_checkTrue = CheckText(u"GridCheckTRUE", u"1");
  m_checkFalse = CheckText(u"GridCheckFALSE", u"0");
}

void CClientGridRequest::Reinitialise(std::int32_t gridId) {
  // Set before RecreateSource, so the fresh source is a text file until 'P' names another type.
  m_sourceType = kTextFile;
  m_gridId = gridId;
  m_firstInteger = 0;
  RecreateSource();
  m_secondInteger = 0;
  m_columnCount = 0;
  m_filter.clear();
  // Read again, so a grid that is populated anew takes the project's present texts.
  m_checkTrue = CheckText(u"GridCheckTRUE", u"1");
  m_checkFalse = CheckText(u"GridCheckFALSE", u"0");
}

// Every path sends one header and one end message, so the client sees the reply finish even when
// the source fails to open or has no rows.
void SendGridRows(CClientGridRequest& request, RemoteDataConnection& client) {
  CGridDataSource& source = *request.m_source;
  if (source.IsOpen()) source.Close();
  if (!client.IsWide()) source.SetSeparatorChar(kNarrowSeparator);
  // Opened before the header is sent, so the separators are asked of the source after Open; the
  // 'U' reply asks before it.
  const bool open = source.Open();
  SendGridHeader(request, client);
  if (!open) {
    SendGridEnd(request, client);
    return;
  }
  if (!source.Query(request.m_filter) || !source.MoveFirst()) {
    source.Close();
    SendGridEnd(request, client);
    return;
  }
  const std::int64_t limit = BatchLimit(client);
  std::vector<char16_t> record(kRecordTextMax + 1);
  std::u16string rows;
  // A batch is below the limit before its last record, so it can pass it by at most one record and
  // its newline. The reserve covers that and the text is not reallocated.
  rows.reserve(static_cast<std::size_t>(limit) + kRecordTextMax + 1);
  int count = 0;
  do {
    if (client.IsClosing()) break;
    ++count;
    const std::u16string_view text = FetchRecordText(source, record);
    if (text.empty()) {
      rows += u'\r';
    } else {
      rows += text;
    }
    rows += u'\n';
    // Tested after a whole record was added, so a record is never split between batches.
    if (static_cast<std::int64_t>(rows.size()) >= limit) {
      SendGridBatch(request, client, count, rows);
      rows.clear();
      count = 0;
    }
    // Runs after each record, so tag updates are not held up until a long grid is finished.
    client.ServeTagUpdates();
  } while (source.MoveNext());
  // Skipped when the last record just completed a batch, so no batch with a count of 0 is sent.
  if (count > 0) SendGridBatch(request, client, count, rows);
  SendGridEnd(request, client);
  source.EndRead();
}

void ProcessGridCommand(RemoteDataConnection& client, std::u16string_view text) {
  text = text.substr(0, std::u16string_view(text).find(u'\0'));
  if (text.empty()) return;
  const char16_t letter = text[0];
  const std::u16string_view rest = text.substr(1);
  if (letter == u'R') {
    RemoveGrid(client, WideAtol(rest));
    return;
  }
  CTextTokenizer tokens;
  tokens.Start(rest);
  if (letter == u'P') {
    ProcessGridPopulate(client, tokens);
    return;
  }
  if (letter != u'I' && letter != u'D' && letter != u'U') return;
  const std::int32_t gridId = tokens.NextInt(kTabOnly);
  CClientGridRequest* request = nullptr;
  {
    ClientDataObjects& objects = client.Objects();
    // The lock covers just the search; the edit itself, which may reach a file or a database, runs
    // without it.
    std::lock_guard guard(client.SecondLock());
    request = objects.FindGrid(gridId);
  }
  // The grid is looked up first, so an edit of an unknown id neither logs a refusal nor ends a
  // burst.
  if (request == nullptr || !EditAllowed(client, letter, gridId)) return;
  CGridDataSource& source = *request->m_source;
  if (letter == u'I') {
    source.AddRecord(TokenText(tokens.NextText()));
    return;
  }
  const std::int32_t record = tokens.NextInt();
  // 'D' and 'U' name a record by number; if the source cannot move there, the edit is dropped
  // without a reply.
  if (!source.MoveTo(record)) return;
  if (letter == u'D') {
    source.DeleteRecord();
  } else {
    source.UpdateRecord(TokenText(tokens.NextText()));
  }
}

// --- 'U' --------------------------------------------------------------------------------------

CClientGridSource::CClientGridSource() : m_source(CreateGridDataSourceByType(kTextFile, false)) {}

// Starts every reply with the words and key of the request, returned as they came, then a letter
// for the kind: 'S' separators, 'L' rows, 'E' end.
void CClientGridSource::BeginFrame(CByteBuffer& frame, char kind) const {
  frame.Reset();
  frame.WriteInt16(0)
      .WriteInt32(static_cast<std::uint32_t>(m_requestWord1))
      .WriteInt32(m_requestKey[0])
      .WriteInt32(m_requestKey[1])
      .WriteInt32(static_cast<std::uint32_t>(m_requestWord2))
      .WriteInt8(static_cast<std::uint8_t>(kind));
}

void CClientGridSource::Send(RemoteDataConnection& client, const CByteBuffer& frame) const {
  client.SendData('U', {frame.GetData(), frame.GetLength()});
}

void CClientGridSource::SendRecords(RemoteDataConnection& client, CByteBuffer& frame, std::uint32_t count) const {
  // The count is known only once the batch is full, so it is inserted behind the head afterwards,
  // low byte first: 300 becomes 2C 01 00 00.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                                 static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
  frame.Insert(kHeadSize, bytes, sizeof bytes);
  Send(client, frame);
}

void CClientGridSource::ProcessRequest(CByteBuffer& request, RemoteDataConnection& client) {
  std::uint16_t version = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t columnCount = 0;
  // The chain stops at the first field that cannot be read, so later fields are never taken from
  // the wrong place.
  bool whole = request.ReadInt16(version) && request.ReadInt32(word1) && request.ReadInt32(m_requestKey[0]) &&
               request.ReadInt32(m_requestKey[1]) && request.ReadInt32(word2) && request.ReadInt16(m_sourceType);
  m_requestWord1 = static_cast<std::int32_t>(word1);
  m_requestWord2 = static_cast<std::int32_t>(word2);
  if (whole) m_source = CreateGridDataSourceByType(m_sourceType, false);
  whole = whole && request.ReadString(m_filter) && request.ReadInt32(columnCount);
  const std::uint64_t left = request.GetWrittenLength() - request.GetPosition();
  // Compares the claimed columns with the bytes left before any is read: 100 bytes allow at most
  // 20 columns. The product is taken in 64 bits, so a huge count cannot wrap to a small one.
  if (!whole || std::uint64_t{columnCount} * kMinColumnWireSize > left) {
    CVTrace(FormatWide(u"TCPServer: data source request of client %s is cut or counts more columns than it holds; "
                       u"not answered",
                       client.PeerAddress()));
    return;
  }
  m_source->RemoveAllColumns();
  CWideStringHolder<64> name;
  for (std::uint32_t i = 0; i < columnCount; ++i) {
    std::uint32_t width = 0;
    if (!request.ReadString(name) || !request.ReadInt32(width)) break;
    m_source->AddColumn(name.view(), static_cast<std::int32_t>(width));
  }
  m_source->ReadSettings(request);
  ReadOnlyForReaders(*m_source, client);
  std::uint8_t noReply = 0;
  // The flag is the last field, so a request cut anywhere in its columns or settings normally ends
  // here unanswered.
  if (!request.ReadInt8(noReply)) {
    CVTrace(FormatWide(u"TCPServer: data source request of client %s ends before its reply flag; not answered",
                       client.PeerAddress()));
    return;
  }
  if (noReply == 0) SendRows(client);
}

void CClientGridSource::SendRows(RemoteDataConnection& client) {
  CGridDataSource& source = *m_source;
  if (source.IsOpen()) source.Close();
  if (!client.IsWide()) source.SetSeparatorChar(kNarrowSeparator);
  CByteBuffer frame;
  BeginFrame(frame, 'S');
  frame.WriteString(source.GetSeparatorSet(), true);
  Send(client, frame);
  // Reuses the one frame, whose earlier content BeginFrame discards, so rows must be sent before
  // this is called.
  const auto sendEnd = [&] {
    BeginFrame(frame, 'E');
    frame.WriteInt32(source.IsReadOnly() ? 1 : 0);
    Send(client, frame);
  };
  if (!source.Open()) {
    sendEnd();
    return;
  }
  if (!source.Query(m_filter.view()) || !source.MoveFirst()) {
    source.Close();
    sendEnd();
    return;
  }
  const std::int64_t limit = BatchLimit(client);
  std::vector<char16_t> record(kRecordTextMax + 1);
  std::uint32_t count = 0;
  BeginFrame(frame, 'L');
  do {
    ++count;
    frame.WriteString(FetchRecordText(source, record), true);
    // The length includes the 19 bytes of the head but not the 4 of the count, which go in after
    // this test.
    if (static_cast<std::int64_t>(frame.GetLength()) >= limit) {
      SendRecords(client, frame, count);
      BeginFrame(frame, 'L');
      count = 0;
    }
  } while (source.MoveNext());
  // With no rows pending the frame holds only a head, and it is dropped.
  if (count > 0) SendRecords(client, frame, count);
  sendEnd();
  source.EndRead();
}

void ProcessDataSourceRequest(RemoteDataConnection& client, CByteBuffer& request) {
  // Nothing is kept for the client: the source is destroyed on return, and the next request starts
  // from a new one.
  CClientGridSource source;
  source.ProcessRequest(request, client);
}

}  // namespace zorvik
