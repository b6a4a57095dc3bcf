// What one client keeps of the remote grid and trend services: its grid requests and trend
// sources, each in the order they came. Owned by the client's connection and deleted with it.
//
// Contract:
// - The lists are changed only under the connection's second lock. A grid is used by the
//   client's running command; a trend source also by a request that holds it (see
//   client_trend_data_source.h), which keeps it alive after it left the list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/client_grid_request.h"
#include "remote/client_trend_data_source.h"
#include "tcp/client_remote_state.h"

namespace zorvik {

class ClientDataObjects final : public ClientServiceObjects {
 public:
  // The first grid of that id, or null.
  CClientGridRequest* FindGrid(std::int32_t gridId) const;

  // The first trend source of that key, or null.
  std::shared_ptr<CClientTrendDataSource> FindTrendSource(std::uint64_t key) const;

  std::vector<std::unique_ptr<CClientGridRequest>> grids;
  std::vector<std::shared_ptr<CClientTrendDataSource>> trendSources;
};

}  // namespace zorvik
