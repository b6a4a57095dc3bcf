// The configuration of one library connection, as LoadConfiguration reads it: a section of
// the project's settings file for a name beginning with ".", else the file
// "<name>.UaConnection" in the configuration folder (README: keys and defaults).
//
// Contract:
// - EndpointUrl is required: without it the load fails with a log line naming the file.
// - The security keys must make a valid whole (a known policy, a mode that fits it, TrustOnFirstUse
//   0 or 1, UserName with Password, the Password enciphered with the Data Protection cipher):
//   otherwise the load fails with a log line naming the key, never its value.
// - A number that is not a positive integer (or, for a limit, out of its range) keeps the
//   default, with one log line naming the key; nothing else is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "opc/ua/ua_client.h"

namespace zorvik::opcua {

struct UaConnectionSettings {
  UaClientSettings client;
  // Commands of the task waiting for the connection's thread.
  std::size_t commandQueue = 4096;
};

// The file and section a connection's configuration lives in.
struct UaConnectionSource {
  std::u16string file;
  std::u16string section;
};
UaConnectionSource ConfigurationSource(std::u16string_view path, std::u16string_view name);

// Null (and a log line) when the source has no EndpointUrl.
std::optional<UaConnectionSettings> LoadUaConnectionSettings(std::u16string_view path, std::u16string_view name);

}  // namespace zorvik::opcua
