// The demo project in the real zorvik program: its OPC DA client task reads the tank levels from
// the run-time's own OPC DA server and writes a setpoint back, as a user watches it from the
// terminal. The client starts first and finds the server once it is registered; a stop and a
// start of the server are bridged by the client's reconnection.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "testing/demo_process_fixture.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

using test::Zorvik;

class OpcDemoProcessConcurrency : public test::DemoProcessTest {
 protected:
  void SetUp() override {
    // Without the scheduler and the math, nothing but the terminal moves the levels.
    CopyDemo({"sched", "math"}, "[OEM]\r\nSplashWndTime=0\r\n");
  }
  // A terminal watch of `tag` that sees `value` (true), or gives up after the bound.
  bool Sees(const std::string& tag, const std::string& value) const {
    std::unique_ptr<Zorvik> watch = Run({"get", tag, "--every", "100"}, false);
    const bool seen = watch->WaitFor(tag + " = " + value + "\n");
    if (!seen) {
      const std::string& output = watch->Output();
      ADD_FAILURE() << tag << " never became " << value << "; last seen: "
                    << output.substr(output.size() > 300 ? output.size() - 300 : 0);
    }
    return seen;
  }
};

TEST_F(OpcDemoProcessConcurrency, TheClientMirrorsTheLevelsWritesBackAndReconnectsAfterAServerRestart) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:OPCCLIENT"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  ASSERT_EQ(Terminal({"start", "OPCSERVER"}).first, 0);

  ASSERT_EQ(Terminal({"set", "Level[0]", "37.5"}).first, 0);
  EXPECT_TRUE(Sees("OpcLevel[0]", "37.5"));
  ASSERT_EQ(Terminal({"set", "Level[1]", "12"}).first, 0);
  EXPECT_TRUE(Sees("OpcLevel[1]", "12"));
  ASSERT_EQ(Terminal({"set", "OpcSetpoint", "55.5"}).first, 0);
  EXPECT_TRUE(Sees("RemoteSetpoint", "55.5"));

  const auto stopped = Terminal({"stop", "OPCSERVER"});
  EXPECT_EQ(stopped.first, 0) << stopped.second;
  ASSERT_EQ(Terminal({"set", "Level[0]", "81"}).first, 0);
  ASSERT_EQ(Terminal({"start", "OPCSERVER"}).first, 0);
  EXPECT_TRUE(Sees("OpcLevel[0]", "81"));
  ASSERT_EQ(Terminal({"set", "OpcSetpoint", "7"}).first, 0);
  EXPECT_TRUE(Sees("RemoteSetpoint", "7"));

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  EXPECT_EQ(instance->Output().find("OPCClient::Exception"), std::string::npos) << instance->Output();
  EXPECT_EQ(instance->Output().find("OPCServer::Exception"), std::string::npos) << instance->Output();
}

}  // namespace
}  // namespace zorvik
