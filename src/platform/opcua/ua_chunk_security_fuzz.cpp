// The checks of secured chunks: the asymmetric security header, signatures, decryption and
// padding. The first byte picks the policy, the mode and the message kind; the second says
// what the rest is: raw bytes a server might send, or a body that the server's twin protects
// and one byte of which (chosen by the third and fourth) may then change. Raw bytes must not
// crash; a protected chunk must arrive exactly as it was sent, and a changed one never at all.
#include <cstdlib>
#include <span>

#include "platform/opcua/ua_chunk_security.h"
#include "platform/opcua/ua_security_test_pair.h"

namespace {

using namespace zorvik::opcua;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto policies = SecuredPolicies();
  const MessageSecurityMode mode = (data[0] >> 2) & 1 ? MessageSecurityMode::SignAndEncrypt : MessageSecurityMode::Sign;
  const MessageKind kind = (data[0] >> 3) & 1 ? MessageKind::OpenChannel : MessageKind::Message;
  static const auto pairs = [] {
    std::vector<std::unique_ptr<testing::SecurityPair>> made;
    for (const UaSecurityPolicy& each : SecuredPolicies()) {
      made.push_back(testing::MakeSecurityPair(each, MessageSecurityMode::Sign));
      made.push_back(testing::MakeSecurityPair(each, MessageSecurityMode::SignAndEncrypt));
    }
    return made;
  }();
  const testing::SecurityPair& pair =
      *pairs[(data[0] % policies.size()) * 2 + (mode == MessageSecurityMode::SignAndEncrypt ? 1 : 0)];
  const std::span<const std::uint8_t> rest(data + 4, size - 4);
  UaLimits limits;
  limits.maxMessageSize = 1 << 20;
  std::vector<std::uint8_t> received;

  if (data[1] & 1) {
    pair.client.Unprotect(rest, received, limits);
    return 0;
  }
  const std::vector<std::uint8_t> plain = testing::PlainChunk(pair.server, kind, rest);
  Require(!plain.empty());
  std::vector<std::uint8_t> chunk = plain;
  Require(pair.server.Protect(kind, chunk, testing::HeaderSize(pair.server, kind)) == kGood);
  const bool change = (data[1] & 2) != 0;
  if (change) chunk[(static_cast<std::size_t>(data[2]) << 8 | data[3]) % chunk.size()] ^= (data[1] | 1);
  const StatusCode status = pair.client.Unprotect(chunk, received, limits);
  if (change) {
    Require(status != kGood && received.empty());
  } else {
    Require(status == kGood && received == plain);
  }
  return 0;
}
