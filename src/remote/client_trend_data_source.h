// The trend data sources a remote trend control keeps on the server (command '5') and the
// cancel that overtakes a running request (command '7'): the trend data source base does the
// querying, this class sends what it hands out back to the client as frames '5'.
//
// Contract:
// - The connection's list of sources changes only under its second lock. A request holds its
//   own reference to the source it runs on, so a delete that unlinks the source meanwhile
//   frees it only after that request has left it; a delete frees only what it unlinked itself.
// - '7' runs on the server task thread while a '5' of the same client may be running: it
//   only looks the source up under the second lock and stores the cancel byte, which is
//   atomic; the running query reads it when the base asks whether to stop.
// - Replies go out only while a time-range request runs on the source (its connection is
//   attached for that request); without one the source asks any running query to stop.
// - A client keeps at most [TCP] MaxClientObjects sources; a create for one more is refused
//   with a log line per burst and no reply.
// - Counts read from a frame are checked against the bytes left before any loop; a frame that
//   ends early is dropped where it ends.
// - Sample rows go out when more than [Trend] MaxSamples of them wait, when they would pass
//   half of [TCP] BufferSize less 2048 bytes (never below the batch floor), and when the
//   series or the row length changes, so every message carries one series of equal rows.
//   Annotations likewise, past 50 records or the same byte limit.
// - The pens request's capacity is kept below what makes the base's row limit (seven times
//   it) overflow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "datasources/trend_data_source_base.h"
#include "datasources/trend_value.h"
#include "remote/grid_name_value.h"
#include "util/byte_buffer.h"
#include "util/client_memory.h"
#include "util/object_pool.h"

namespace zorvik {

class RemoteDataConnection;

class CClientTrendDataSource : public CTrendDataSourceBase {
 public:
  enum MessageKind : std::uint16_t {
    kRangeAccepted = 2,
    kSamples = 3,
    kRefresh = 6,
    kQueryBegin = 8,
    kQueryEnd = 9,
    kRangeAdjusted = 10,
    kRecordCount = 12,
    kAnnotations = 13,
  };
  static constexpr std::uint16_t kReplyFormat = 3;
  static constexpr std::uint16_t kStampVersion = 3;
  static constexpr std::size_t kMaxPendingAnnotations = 50;

  CClientTrendDataSource(std::uint64_t key, std::uint16_t version, std::uint64_t stamp);
  ~CClientTrendDataSource() override;

  std::uint64_t Key() const { return m_key; }
  std::uint64_t Stamp() const { return m_stamp; }
  std::uint16_t ProtocolVersion() const { return static_cast<std::uint16_t>(GetVersion()); }
  std::uint8_t CancelByte() const { return m_cancel; }
  void SetCancelByte(std::uint8_t cancel) { m_cancel = cancel; }
  std::uint8_t RequestSequence() const { return m_sequence; }
  int MaxSamples() const { return m_nMaxSamples; }

  // Sub 0's body: fields, source and options. False when the frame ended early.
  bool ReadPensRequest(CByteBuffer& frame);
  // Sub 1: the window's query, its last samples and annotations, then kind 2.
  bool ProcessTimeRange(CByteBuffer& frame, RemoteDataConnection& client);

  // Hooks of the base.
  void OnRow(const CTrendValueArray& row, bool bPrepend) override;
  void OnAnnotation(const CTrendPen& record) override;
  void OnQueryComplete() override;
  void OnWindowOverlap(const CTrendValue& start, const CTrendValue& end) override;
  void Refresh() override;
  void BeginUpdate() override;
  void EndUpdate(bool bNotify) override;
  void SetQueryStatus(int count) override;
  bool IsQueryCancelled() override;

  virtual void BeginMessage(std::uint16_t kind);
  // A hook for owners that show whether a query runs; nothing here.
  virtual void NotifyQueryState(bool running);

  void FlushSamples();
  void FlushAnnotations();

  // What the source holds of its client's memory bounds for itself (util/client_memory.h).
  ClientMemoryHold m_memory;
  // The last pens request held more than the bounds let the client keep.
  bool MemoryRefused() const { return m_memoryRefused; }

 private:
  // One pen of the client: the pair's name is its source column, its value the key that
  // annotations name it by.
  class PairField final : public CTrendField {
   public:
    explicit PairField(CGridNameValue pair) : m_pair(std::move(pair)) {}
    std::u16string& GetName(std::u16string& out) override { return out = m_pair.GetName(); }
    std::u16string& GetKey(std::u16string& out) override { return out = m_pair.GetValue(); }
    bool IsActive() override { return true; }

   private:
    CGridNameValue m_pair;
  };

  // Replaces the pair array; false when the frame ended early.
  bool ReadNameValueList(CByteBuffer& frame);
  void SendPendingMessage();
  bool Attached() const { return m_client != nullptr; }
  std::int64_t BatchBytes() const;

  std::vector<std::unique_ptr<PairField>> m_pairs;
  ClientMemoryHold m_pairMemory;
  bool m_memoryRefused = false;
  CObjectPool<CTrendValueArray> m_pendingRowPool{10};
  CObjectPool<CTrendPen> m_pendingRecordPool{10};
  std::vector<CTrendValueArray*> m_pendingRows;
  std::vector<CTrendPen*> m_pendingAnnotations;
  std::int64_t m_pendingRowBytes = 0;
  std::int64_t m_pendingAnnotationBytes = 0;
  RemoteDataConnection* m_client = nullptr;
  std::uint64_t m_key;
  std::uint64_t m_stamp;
  std::uint32_t m_series = 0;
  CByteBuffer m_reply;
  std::atomic<std::uint8_t> m_cancel{0};
  std::uint8_t m_sequence = 0;
  int m_nMaxSamples;
};

// '5' and '7': `frame` is the whole frame body, its command byte first.
void ProcessTrendSourceCommand(RemoteDataConnection& client, CByteBuffer& frame);

}  // namespace zorvik
