// The text of a driver's unsolicited message: header and station, tab-separated.
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

// Runs of tabs count as one separator and leading tabs are skipped; fields after the station
// are ignored. An empty header means the message names nothing.
struct UnsolicitedText {
  explicit UnsolicitedText(std::u16string_view text);
  // The wide entry points get a null station when the message has none.
  const char16_t* WideStation() const { return hasStation ? station.c_str() : nullptr; }

  std::u16string header;
  std::u16string station;
  bool hasStation = false;
};

}  // namespace zorvik
