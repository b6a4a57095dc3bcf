// The signature rows of each family of remote core-library calls, a row per function id.
#pragma once

#include <vector>

#include "remote/remote_call.h"

namespace zorvik {

// Ids 1-18: paths and settings.
const std::vector<RemoteCallRow>& SettingsFamilyRows();
// Ids 100-142: the tags database, the OPC item list, the grid data source rows.
const std::vector<RemoteCallRow>& TagDatabaseFamilyRows();

// Shorthands of the row tables.
namespace remote_args {
inline constexpr RemoteArgSpec kInt{RemoteArg::Int};
inline constexpr RemoteArgSpec kText{RemoteArg::Text};
inline constexpr RemoteArgSpec kUnused{RemoteArg::Unused};
inline constexpr RemoteArgSpec kBlockOut{RemoteArg::BlockOut};
inline constexpr RemoteArgSpec kPassInt{RemoteArg::Pass, 4};
inline constexpr RemoteArgSpec kPassKey{RemoteArg::Pass, 10};
inline constexpr RemoteArgSpec TextOut(std::uint32_t capacity) { return {RemoteArg::TextOut, capacity}; }
inline constexpr RemoteArgSpec TextOutCount(std::int8_t countArg, bool plusOne) {
  return {RemoteArg::TextOutCount, 0, countArg, plusOne};
}
inline constexpr RemoteArgSpec PassArray(std::uint32_t elementBytes, std::int8_t countArg) {
  return {RemoteArg::PassArray, elementBytes, countArg};
}
}  // namespace remote_args

}  // namespace zorvik
