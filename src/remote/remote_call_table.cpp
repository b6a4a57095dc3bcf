/*
 * Finds the row of a function id through an array indexed by the id, filled once from the family
 * tables on the first lookup.
 */
#include <array>

#include "remote/remote_call_families.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kNoFunctionId = 1000;
constexpr std::size_t kIdSpan = 1400;

void AnswerNoFunction(RemoteCallContext& call) { call.SetResult32(0); }

const RemoteCallRow kNoFunctionRow{kNoFunctionId, RemoteAccess::Read, {}, AnswerNoFunction};

// Keeps pointers into the family vectors, so these must not change afterwards. Each row id must be
// below kIdSpan, as the index is not checked here.
std::array<const RemoteCallRow*, kIdSpan> IndexRows() {
  std::array<const RemoteCallRow*, kIdSpan> index{};
  for (const auto* family : {&SettingsFamilyRows(), &TagDatabaseFamilyRows(), &CoreServicesFamilyRows(), &ExpressionFamilyRows(),
                              &AlarmFamilyRows()})
    for (const RemoteCallRow& row : *family) index[row.id] = &row;
  index[kNoFunctionId] = &kNoFunctionRow;
  return index;
}

}  // namespace

const RemoteCallRow* FindRemoteCallRow(std::int64_t id) {
  static const std::array<const RemoteCallRow*, kIdSpan> index = IndexRows();
  // Checked before the cast; ids without a row also give null.
  if (id < 0 || id >= static_cast<std::int64_t>(kIdSpan)) return nullptr;
  return index[static_cast<std::size_t>(id)];
}

}  // namespace zorvik
