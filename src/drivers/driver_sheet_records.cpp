/*
 * Resets the main sheet to its empty state and copies read blocks, duplicating what a block owns
 * and sharing what it only points at.
 */
#include "drivers/driver_sheet_records.h"

namespace zorvik {
namespace {
void SetEmptyExpression(std::vector<std::uint8_t>& code) {
  code.assign(kEmptyExpressionSize, 0);
  // The first byte holds the form's size, 4; HasDisableExpression looks only at the vector's size.
  code[0] = static_cast<std::uint8_t>(kEmptyExpressionSize);
}
}  // namespace

CDriverMainSheet::CDriverMainSheet() { SetEmptyExpression(disableExpression); }

void CDriverMainSheet::Clear() {
  SetEmptyExpression(disableExpression);
  readStatus = readCompleted = writeStatus = writeCompleted = TagAddressKey{};
  rangeScaling = 0;
  rawLow = rawHigh = 0;
  lineCount = 0;
  firstValue = 0;
  lines.clear();
  onScreen.clear();
}

CDriverReadBlock& CDriverReadBlock::operator=(const CDriverReadBlock& other) {
  // Without this check the appends below would insert a block's vectors into themselves.
  if (this == &other) return *this;
  readBlock = other.readBlock;
  number = other.number;
  trigger = other.trigger;
  station = other.station;
  header = other.header;
  itemStations = other.itemStations;
  itemHeaders = other.itemHeaders;
  itemAddresses = other.itemAddresses;
  // The block owns these records, so each is cloned; the hosts and lines below are copied as
  // pointers to the same objects.
  for (const auto& record : other.writeStates) writeStates.push_back(std::make_unique<WriteStateRecord>(*record));
  hosts.insert(hosts.end(), other.hosts.begin(), other.hosts.end());
  lines.insert(lines.end(), other.lines.begin(), other.lines.end());
  return *this;
}

}  // namespace zorvik
