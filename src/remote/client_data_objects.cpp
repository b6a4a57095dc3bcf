/*
 * Looks up a client's grids and trend sources by linear search; a found trend source is shared, so
 * it outlives its removal from the list.
 */
#include "remote/client_data_objects.h"

namespace zorvik {

CClientGridRequest* ClientDataObjects::FindGrid(std::int32_t gridId) const {
  for (const auto& grid : grids)
    if (grid->m_gridId == gridId) return grid.get();
  return nullptr;
}

std::shared_ptr<CClientTrendDataSource> ClientDataObjects::FindTrendSource(std::uint64_t key) const {
  for (const auto& source : trendSources)
    if (source->Key() == key) return source;
  return nullptr;
}

}  // namespace zorvik
