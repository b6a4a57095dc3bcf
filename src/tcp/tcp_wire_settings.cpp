/*
 * Reads the [TCP] keys into one settings struct, replacing sizes that cannot be used with
 * defaults.
 */
#include "tcp/tcp_wire_settings.h"

#include <algorithm>
#include <limits>

#include "platform/corelib/corelib_settings.h"

namespace zorvik {
namespace {

constexpr const char16_t* kSection = u"TCP";
constexpr int kLeastFrameSize = 16;

}  // namespace

TcpWireSettings ReadTcpWireSettings() {
  TcpWireSettings settings;
  // The older key is only the default of the newer one, so EnableBinaryControl=0 wins over
  // EnableCryptography=1.
  settings.enableBinaryControl =
      APGetInt(kSection, u"EnableBinaryControl", APGetInt(kSection, u"EnableCryptography", 0));
  settings.supportPreviousClient = APGetInt(kSection, u"SupportPreviousClient", 0);
  const int bufferSize = APGetInt(kSection, u"BufferSize", static_cast<int>(kDefaultTcpBufferSize));
  // Tested while still signed: -5 cast to unsigned would become 4294967291.
  settings.bufferSize = bufferSize > 0 ? static_cast<std::uint32_t>(bufferSize) : kDefaultTcpBufferSize;
  // Multiplied in 64 bits, then capped to fit an int: BufferSize=1000000000 gives 4000000000,
  // which becomes 2147483647.
  const std::uint64_t fourBuffers = 4ULL * settings.bufferSize;
  const int defaultFrameSize = static_cast<int>(std::min<std::uint64_t>(fourBuffers, std::numeric_limits<int>::max()));
  const int maxFrameSize = APGetInt(kSection, u"MaxFrameSize", defaultFrameSize);
  settings.maxFrameSize = static_cast<std::uint32_t>(maxFrameSize >= kLeastFrameSize ? maxFrameSize : defaultFrameSize);
  settings.clientWaitResponse = APGetInt(kSection, u"ClientWaitResponse", 0);
  return settings;
}

bool ReadUseWebIpSecurity() { return APGetInt(kSection, u"UseWebIPSecurity", 0) != 0; }

}  // namespace zorvik
