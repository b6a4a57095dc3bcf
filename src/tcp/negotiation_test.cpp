/*
 * Checks the negotiation mostly through a table: each row plays its commands in order against
 * fresh modes and a client version of 0. The result of the last command is compared, and so is the
 * state that the whole list left behind; the results of earlier commands are overwritten unseen. A
 * separate test sends the two mode switches repeatedly, since they carry no payload and give no
 * answer.
 */
#include "tcp/negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

using Reply = NegotiationResult::Reply;

struct Command {
  std::uint8_t command;
  std::string payload;
};

// One row of the table: the settings and client kind, the commands to play, and what must come of
// them. The name becomes part of the test's name.
struct NegotiationCase {
  const char* name;
  int enableBinaryControl;
  int supportPreviousClient;
  ClientKind kind;
  std::vector<Command> commands;
  // Of the last command:
  Reply reply;
  // Empty when the connection is to stay open.
  std::optional<int> closeError;
  // Also stands for the expected disconnect flag, which the test derives from it.
  int traceId;
  // After all of them:
  std::uint16_t protocol;
  bool scrambled;
  int clientVersion;
};

// The length is given because the text starts with a zero byte; without it the string would end
// there and be empty. It must be defined before kCases, which copies it during initialization in
// the order of this file.
const std::string kTwoByteFourteen("\x00\x0E", 2);

// Rows come in neighbouring pairs around a limit or a setting. In the second, 'P' "3" passes the
// protocol minimum, but 'V' arrives unscrambled and is refused with -1 and 447; its version stays
// 0 because the payload "25" is never read.
const std::vector<NegotiationCase> kCases = {
    {"BinaryControlRefusesProtocol2", 1, 0, ClientKind::Tcp, {{'P', "2"}}, Reply::None, 10013, 630, 2, false, 0},
    {"BinaryControlRefusesVersionBeforeScrambling", 1, 0, ClientKind::Tcp, {{'P', "3"}, {'V', "25"}}, Reply::None, -1,
     447, 3, false, 0},
    {"BinaryControlAcceptsProtocol3Scrambled", 1, 0, ClientKind::Tcp, {{'P', "3"}, {'*', ""}, {'V', "25"}},
     Reply::VersionAnswer, std::nullopt, 0, 3, true, 25},
    {"PreviousClientsSupported", 1, 1, ClientKind::Viewer, {{'P', "3"}, {'V', "25"}}, Reply::VersionAnswer,
     std::nullopt, 0, 3, false, 25},
    {"BinaryControlTwoChecksOnlyTheProtocol", 2, 0, ClientKind::Tcp, {{'P', "3"}, {'V', "25"}}, Reply::VersionAnswer,
     std::nullopt, 0, 3, false, 25},
    {"NoBinaryControlAcceptsProtocol2", 0, 0, ClientKind::Web, {{'P', "2"}, {'V', "25"}}, Reply::VersionAnswer,
     std::nullopt, 0, 2, false, 25},
    {"ScreenClientOfVersion13", 0, 0, ClientKind::Viewer, {{'V', "13"}}, Reply::Incompatible, 10013, 0, 1, false, 13},
    {"ThinClientOfVersion14", 0, 0, ClientKind::ThinViewer, {{'V', "14"}}, Reply::VersionAnswer, std::nullopt, 0, 1,
     false, 14},
    {"RpcClientOfVersion7", 0, 0, ClientKind::Rpc, {{'V', "07"}}, Reply::None, 10013, 0, 1, false, 7},
    {"RpcClientOfVersion8", 0, 0, ClientKind::Rpc, {{'V', "8"}}, Reply::VersionAnswer, std::nullopt, 0, 1, false, 8},
    {"TcpClientOfAnyVersion", 0, 0, ClientKind::Tcp, {{'V', "01"}}, Reply::VersionAnswer, std::nullopt, 0, 1, false, 1},
    {"VersionInTwoBytes", 0, 0, ClientKind::Web, {{'V', kTwoByteFourteen}}, Reply::VersionAnswer, std::nullopt, 0, 1,
     false, 14},
    {"VersionOfTwoDigitsOnly", 0, 0, ClientKind::Web, {{'V', "139"}}, Reply::Incompatible, 10013, 0, 1, false, 13},
    {"EmptyVersionIsZero", 0, 0, ClientKind::Web, {{'V', ""}}, Reply::Incompatible, 10013, 0, 1, false, 0},
    {"VersionWithoutItsSecondByte", 0, 0, ClientKind::Tcp, {{'V', "\x01"}}, Reply::VersionAnswer, std::nullopt, 0, 1,
     false, 256},
    {"NonNumericVersionIsZero", 0, 0, ClientKind::Tcp, {{'V', "xy"}}, Reply::VersionAnswer, std::nullopt, 0, 1, false,
     0},
    {"EmptyProtocolIsZero", 0, 0, ClientKind::Tcp, {{'P', "2"}, {'P', ""}}, Reply::None, std::nullopt, 0, 0, false, 0},
    {"NonNumericProtocolUnderBinaryControl", 1, 0, ClientKind::Tcp, {{'P', "abc"}}, Reply::None, 10013, 630, 0, false,
     0},
    {"ProtocolClampedTo16Bits", 0, 0, ClientKind::Tcp, {{'P', "70000"}}, Reply::None, std::nullopt, 0, 0xFFFF, false,
     0},
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, ChangesModesAndAnswers) {
  const NegotiationCase& c = GetParam();
  TcpWireSettings settings;
  settings.enableBinaryControl = c.enableBinaryControl;
  settings.supportPreviousClient = c.supportPreviousClient;
  WireModes modes;
  int clientVersion = 0;
  NegotiationResult last;
  for (const Command& command : c.commands) {
    // The same modes and clientVersion go into each call, so a '*' early in the list can decide
    // how a later 'V' is treated.
    last = ApplyNegotiation(command.command,
                            {reinterpret_cast<const std::uint8_t*>(command.payload.data()), command.payload.size()},
                            modes, c.kind, clientVersion, settings, u"10.1.2.3");
  }
  EXPECT_EQ(last.reply, c.reply);
  EXPECT_EQ(last.closeError, c.closeError);
  // Disconnecting goes with a traced refusal only: a screen client of version 13 expects close
  // error 10013 with trace id 0, and so no disconnect flag.
  EXPECT_EQ(last.disconnect, c.traceId != 0);
  EXPECT_EQ(last.traceId, c.traceId);
  // Rows without a 'P' expect 1 here, so they rest on the protocol that a fresh WireModes starts
  // with.
  EXPECT_EQ(modes.protocolVersion, c.protocol);
  EXPECT_EQ(modes.scrambled, c.scrambled);
  EXPECT_EQ(clientVersion, c.clientVersion);
}

// The generator names each test after its row, so the names must be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Commands, Negotiation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NegotiationModes, WideAndScrambledOnlySwitchOn) {
  WireModes modes;
  int version = 0;
  const TcpWireSettings settings;
  // Each command comes twice, so code that toggled a mode instead of setting it would end with
  // both off and fail below.
  for (const std::uint8_t command : {'W', '*', 'W', '*'}) {
    EXPECT_TRUE(IsNegotiationCommand(command));
    const NegotiationResult result = ApplyNegotiation(command, {}, modes, ClientKind::Tcp, version, settings, u"");
    EXPECT_EQ(result.reply, Reply::None);
    EXPECT_FALSE(result.closeError);
  }
  EXPECT_TRUE(modes.wide);
  EXPECT_TRUE(modes.scrambled);
  EXPECT_FALSE(IsNegotiationCommand('7'));
}

}  // namespace
}  // namespace zorvik
