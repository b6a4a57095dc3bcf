// What the channel does with requests of the stack itself before they reach the socket.
#include <gtest/gtest.h>

#include <optional>

#include "opc/ua/ua_channel.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

TEST(UaChannelTest, APostedRequestThatDoesNotEncodeCompletesAtOnceWithTheEncodersStatus) {
  UaChannelSettings settings;
  settings.limits.maxArrayLength = 2;
  UaChannel channel(settings, {});
  struct Row {
    std::size_t acknowledgements;
    StatusCode expected;
    bool logged;
  };
  // Within the limit the request reaches the (closed) channel; beyond it, it never does.
  const Row table[] = {{2, kBadConnectionClosed, false}, {3, kBadEncodingLimitsExceeded, true}};
  for (const Row& row : table) {
    test::CapturedLog log;
    PublishRequest request;
    request.subscriptionAcknowledgements.resize(row.acknowledgements);
    std::optional<StatusCode> completed;
    int calls = 0;
    channel.PostService(request, UaClock::now() + std::chrono::seconds(1),
                        [&](StatusCode status, std::span<const std::uint8_t> body) {
                          completed = status;
                          ++calls;
                          EXPECT_TRUE(body.empty());
                        });
    EXPECT_EQ(calls, 1) << row.acknowledgements;
    EXPECT_EQ(completed, row.expected) << row.acknowledgements;
    EXPECT_EQ(log.Has({u"could not be encoded", u"0x80080000"}), row.logged) << Utf16ToUtf8(log.Text());
  }
}

}  // namespace
}  // namespace zorvik::opcua
