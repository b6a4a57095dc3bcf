// The pieces of the tag requests that the load clients (the fan-out benchmark's, the demo
// soak's) build by hand: counts, names, and a screen client's join.
#pragma once

#include <cstdint>
#include <string>

#include "tcp/loopback/loopback_client.h"

namespace zorvik::test {

inline void PutU32(ByteString& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A name after its one-byte length.
inline void PutName(ByteString& bytes, const std::string& name) {
  bytes.push_back(static_cast<std::uint8_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
}

// Connects, greets as kind 1 and negotiates protocol 2: true when every step was answered.
inline bool Join(LoopbackClient& client, int port) {
  return client.Connect(static_cast<std::uint16_t>(port)) && client.SendGreeting('1') &&
         !client.ReadGreetingAnswer().empty() && client.Negotiate(2, false, false, 25);
}

}  // namespace zorvik::test
