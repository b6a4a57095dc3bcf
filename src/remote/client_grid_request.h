// The grids a remote client keeps on the server (command 'G', text form) and the one-frame
// grid queries of command 'U' (binary form): each builds a grid data source of the type the
// client names, opens and queries it and streams its record texts back.
//
// Contract:
// - Both run as the client's only running command (a worker of the server's pool), so a
//   grid and its source are used by one thread at a time; the grid list itself changes only
//   under the client's second lock, since the client's destructor reads it from elsewhere.
// - Record frames hold at most half of [TCP] BufferSize less 2048 characters (bytes for 'U'),
//   never less than the batch floor (reply_batch_limit.h).
// - A client keeps at most [TCP] MaxClientObjects grids; a 'P' for one more is refused with a
//   log line and no reply.
// - 'I', 'D' and 'U' edit files and tables: they run only for peers with the Write right;
//   everything else reads.
// - A failed send runs the client's close notification; the request goes on with its next step.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "datasources/grid_data_source.h"
#include "util/wide_string_holder.h"

namespace zorvik {

class CByteBuffer;
class RemoteDataConnection;

// The source for a type: 0 text file, 2 database, 3 vibration-analysis records (only where
// `withVibration`), the base class (open, empty) for anything else; its flag set.
std::unique_ptr<CGridDataSource> CreateGridDataSourceByType(std::uint16_t type, bool withVibration);

class CClientGridRequest {
 public:
  CClientGridRequest();

  // Back to a fresh text-file grid with that id and the project's check texts.
  void Reinitialise(std::int32_t gridId);
  void RecreateSource() { m_source = CreateGridDataSourceByType(m_sourceType, true); }

  std::int32_t m_gridId = 0;
  std::int32_t m_firstInteger = 0;
  std::uint16_t m_sourceType = 0;
  std::int32_t m_secondInteger = 0;
  std::uint16_t m_columnCount = 0;
  std::u16string m_filter;
  std::unique_ptr<CGridDataSource> m_source;
  std::u16string m_checkTrue;
  std::u16string m_checkFalse;
};

// 'G': `text` is the payload after the command byte, already wide.
void ProcessGridCommand(RemoteDataConnection& client, std::u16string_view text);
// Sends the start, record and end lines of the grid's current source.
void SendGridRows(CClientGridRequest& request, RemoteDataConnection& client);

class CClientGridSource {
 public:
  CClientGridSource();
  virtual ~CClientGridSource() = default;

  // Reads the request from the buffer's cursor and, unless it asks for none, replies.
  void ProcessRequest(CByteBuffer& request, RemoteDataConnection& client);

 private:
  void SendRows(RemoteDataConnection& client);
  void BeginFrame(CByteBuffer& frame, char kind) const;
  void Send(RemoteDataConnection& client, const CByteBuffer& frame) const;
  // The count goes in behind the head, then the frame.
  void SendRecords(RemoteDataConnection& client, CByteBuffer& frame, std::uint32_t count) const;

  std::int32_t m_requestWord1 = 0;
  std::uint32_t m_requestKey[2] = {};
  std::int32_t m_requestWord2 = 0;
  std::uint16_t m_sourceType = 0;
  CWideStringHolder<64> m_filter;
  std::unique_ptr<CGridDataSource> m_source;
};

// 'U': the frame's cursor stands past the command byte.
void ProcessDataSourceRequest(RemoteDataConnection& client, CByteBuffer& request);

}  // namespace zorvik
