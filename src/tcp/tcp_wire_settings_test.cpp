/*
 * Checks the [TCP] settings by writing a project file for each case and reading it back through
 * the real readers. Each row pairs the section's text with all the values expected from it, so a
 * row also proves that keys it leaves out keep their defaults.
 */
#include "tcp/tcp_wire_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"

namespace zorvik {
namespace {

class WireSettings : public CoreLibProjectTest {};

TEST_F(WireSettings, ProjectKeysAndTheirDefaults) {
  struct Case {
    const char* tcpSection;
    int enableBinaryControl;
    int supportPreviousClient;
    std::uint32_t bufferSize;
    std::uint32_t maxFrameSize;
    int clientWaitResponse;
    bool useWebIpSecurity;
  };
  // The BufferSize=-5 row shows the two sizes are judged apart: the buffer returns to 262144,
  // while 100 stands because it is at least 16.
  const std::vector<Case> cases = {
      {"", 0, 0, 262144, 1048576, 0, false},
      {"EnableCryptography=1\r\n", 1, 0, 262144, 1048576, 0, false},
      {"EnableCryptography=1\r\nEnableBinaryControl=0\r\n", 0, 0, 262144, 1048576, 0, false},
      {"EnableBinaryControl=1\r\nSupportPreviousClient=1\r\nUseWebIPSecurity=1\r\n", 1, 1, 262144, 1048576, 0, true},
      {"BufferSize=1000\r\nClientWaitResponse=2500\r\n", 0, 0, 1000, 4000, 2500, false},
      {"BufferSize=-5\r\nMaxFrameSize=100\r\n", 0, 0, 262144, 100, 0, false},
      {"MaxFrameSize=5\r\n", 0, 0, 262144, 1048576, 0, false},
      {"MaxFrameSize=many\r\n", 0, 0, 262144, 1048576, 0, false},
  };
  for (const Case& c : cases) {
    // The [TCP] header ends the fixed part, so the keys of the case fall into that section.
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\n" + std::string(c.tcpSection));
    const TcpWireSettings settings = ReadTcpWireSettings();
    // EXPECT lets the remaining checks and cases run after a mismatch, and the streamed section
    // text tells which case failed.
    EXPECT_EQ(settings.enableBinaryControl, c.enableBinaryControl) << c.tcpSection;
    EXPECT_EQ(settings.supportPreviousClient, c.supportPreviousClient) << c.tcpSection;
    EXPECT_EQ(settings.bufferSize, c.bufferSize) << c.tcpSection;
    EXPECT_EQ(settings.maxFrameSize, c.maxFrameSize) << c.tcpSection;
    EXPECT_EQ(settings.clientWaitResponse, c.clientWaitResponse) << c.tcpSection;
    EXPECT_EQ(ReadUseWebIpSecurity(), c.useWebIpSecurity) << c.tcpSection;
  }
}

}  // namespace
}  // namespace zorvik
