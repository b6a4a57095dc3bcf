// The 10-byte reference of one tag element that every subsystem and record carries. It lives
// here, below the core library that resolves it, so that plain records holding one need no
// more than the utilities.
#pragma once

#include <cstdint>

namespace zorvik {

// The reference of one element: `index` is minus the array position (0 is the tag itself,
// -3 its element 3), the low 13 bits of `member` the 1-based class member (0: none), the low
// byte of `field` a field of the element (0: the value). The upper bits and `extra` belong
// to the callers and take no part in addressing.
struct TagAddressKey {
  std::uint16_t tag = 0;
  std::int16_t index = 0;
  std::uint16_t member = 0;
  std::uint16_t field = 0;
  std::uint16_t extra = 0;

  friend bool operator==(const TagAddressKey&, const TagAddressKey&) = default;
};

}  // namespace zorvik
