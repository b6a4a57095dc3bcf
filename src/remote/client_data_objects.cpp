#include "remote/client_data_objects.h"

namespace zorvik {

CClientGridRequest* ClientDataObjects::FindGrid(std::int32_t gridId) const {
  for (const auto& grid : grids)
    if (grid->m_gridId == gridId) return grid.get();
  return nullptr;
}

}  // namespace zorvik
