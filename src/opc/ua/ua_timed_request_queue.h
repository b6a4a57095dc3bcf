// The write confirmations of the OPC UA client task: per group and item row, the tick by which
// a data change must confirm a write. A row whose tick passes is reported to the owner once and
// forgotten.
//
// Contract:
// - Add and Check run on the task thread, Remove on the connection library's threads; each
//   holds the queue's lock for its whole work.
// - Check reports expired rows (group, then row, ascending) to the owner while it holds the
//   lock; the owner may take the database lock then, never the other way round.
// - Deadlines are tick counts on the injectable clock: a row has expired when its deadline
//   minus now, taken as a signed 32-bit number, is negative, which holds across a wrap.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "opc/ua/ua_client_sink.h"

namespace zorvik::opcua {

class TimedRequestQueue {
 public:
  // Added to every period: a server gets one publishing interval plus this to report back.
  static constexpr std::uint32_t kGraceMs = 2000;

  explicit TimedRequestQueue(UaClientSink& owner) : m_owner(owner) {}

  // Each row is due at now + grace + period; a pending row gets the new deadline.
  void Add(std::int32_t group, const std::int32_t* rows, std::int32_t count, std::int32_t period);
  // Forgets the row; true when the group had pending rows.
  bool Remove(std::int32_t group, std::int32_t row);
  void Check();
  std::size_t PendingCount() const;

 private:
  UaClientSink& m_owner;
  mutable std::mutex m_lock;
  std::map<std::int32_t, std::map<std::int32_t, std::uint32_t>> m_requests;
};

}  // namespace zorvik::opcua
