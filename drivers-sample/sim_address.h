// The address syntax of the simulator driver (see README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

enum class Kind { Ramp, Sine, Random, Register, Fail, Slow, Alarm, Notify, Push, Idle, Echo };

struct Address {
  Kind kind = Kind::Idle;
  double low = 0;     // RAMP, RANDOM
  double high = 0;    // RAMP, RANDOM
  double step = 0;    // RAMP; SINE: the period in seconds
  std::int32_t number = 0;  // REG register, FAIL status, SLOW count, NOTIFY message, ECHO group
  std::int32_t item = 0;    // ECHO item
  bool text = false;        // REG:n:S, the register seen as a text
  std::u16string name;      // ALARM tag name, PUSH header
};

inline constexpr std::int32_t kRegisters = 10000;
inline constexpr std::int32_t kMaxSlow = 1000;

// Empty for a text that is not an address of the simulator.
std::optional<Address> ParseAddress(std::u16string_view text);

// The value type the simulator wants for an address: 2 (Real), 3 (String), or -1.
std::int32_t TypeOf(std::u16string_view text);

// Case-insensitive comparison of ASCII letters, as the simulator compares stations.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace sim
