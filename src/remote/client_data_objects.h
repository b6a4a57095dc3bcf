// What one client keeps of the remote grid and trend services: its grid requests, in the
// order they came. Owned by the client's connection and deleted with it.
//
// Contract:
// - The list is changed only under the connection's second lock and used by the client's
//   running command.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/client_grid_request.h"
#include "tcp/client_remote_state.h"

namespace zorvik {

class ClientDataObjects final : public ClientServiceObjects {
 public:
  // The first grid of that id, or null.
  CClientGridRequest* FindGrid(std::int32_t gridId) const;

  std::vector<std::unique_ptr<CClientGridRequest>> grids;
};

}  // namespace zorvik
