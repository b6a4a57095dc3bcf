// The answer to an admitted greeting: the server's protocol settings and, for clients that
// show screens, what they need to format and translate values as the server does. One
// unframed 8-bit text (never scrambled), fields separated by DLE, "%e" numbers as C writes
// them ("1.000000e+00"):
//   block 1 (every client):   STX flags DLE 1 DLE 2 DLE 2 DLE binary-control DLE ClientWaitResponse
//   block 2 (screen clients): DLE build-id-1 DLE build-id-2 DLE UTC bias DLE data protection
//   block 3 (viewer clients and local thin-client viewers): date order, separator, the two
//     translation texts and numbers, then the decimal-points, display-unit and event-scripts
//     tables, each its count and its entries
//   ETX
// flags is 65537 for a web or thin client while VcoreConnectInfo says so, else 1; binary
// control is 2 while it is required, else 0.
//
// Contract:
// - Table sizes are asked again before every entry, so a table that shrinks meanwhile ends
//   its loop early. An entry that cannot be read goes out with the defaults: an empty name,
//   the reset display unit (empty, 1.0, 0.0), number 0 and empty texts; the count stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/corelib/regional_settings.h"
#include "tcp/client_kind.h"
#include "tcp/tcp_wire_settings.h"

namespace zorvik {

inline constexpr int kConnectFlags = 1;
inline constexpr int kConnectInfoFlag = 0x10000;
inline constexpr int kBinaryControlRequired = 2;

// Each character into one byte; one that does not fit in 8 bits becomes '?'.
std::string NarrowCopy(std::u16string_view text);

// Where the answer's facts come from: the core library, the security and the data-protection
// library. A test may replace a source to show an entry that cannot be read.
class ConnectInfoSource {
 public:
  virtual ~ConnectInfoSource() = default;
  virtual int ConnectInfo() const;
  virtual int DataProtectionState() const;
  virtual int UtcBias() const;
  virtual int DecimalPointsCount() const;
  virtual int DecimalPointsEntry(int index, double& value, int& decimals) const;
  virtual int DisplayUnitCount() const;
  virtual int DisplayUnitEntry(int index, char16_t* name, int size, DisplayUnitInfo& info) const;
  virtual int EventScriptsCount() const;
  virtual int EventScriptsEntry(int index, int& number, char16_t* first, int firstSize, char16_t* second,
                                int secondSize) const;
};

// The two 16-bit identifiers of this build that screen clients receive: the major version,
// and minor * 100 + patch.
int BuildIdentifier1();
int BuildIdentifier2();

std::string BuildConnectAnswer(ClientKind kind, bool local, const TcpWireSettings& settings,
                               const ConnectInfoSource& source = ConnectInfoSource());

}  // namespace zorvik
