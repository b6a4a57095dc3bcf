// Command 'D' as the real program serves it: the remote services are installed at start-up.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remote/remote_call_test_support.h"
#include "remote/remote_process_fixture.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::RemoteRequest;

TEST(RemoteProcessConcurrency, TheRunningServerAnswersRemoteCalls) {
  test::RemoteProcess process;
  ASSERT_TRUE(process.Start("Level Real \"Tank level\"\r\n")) << process.Program().Output();
  test::Zorvik& zorvik = process.Program();
  test::LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  // The single Out place in the request is why the reply is parsed below for one output.
  ASSERT_TRUE(client.SendFrame('D', RemoteRequest(105).Int(27).Out(0).Payload()));
  const std::optional<test::LoopbackFrame> name = client.ReadFrame();
  ASSERT_TRUE(name) << zorvik.Output();
  const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(name->payload, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::TextOf(reply->outputs[0]), u"Level");
  EXPECT_EQ(reply->result, test::IntBytes(1));

  ASSERT_TRUE(client.SendFrame('D', RemoteRequest(3).Text(u"Plant").Text(u"Name").Text(u"North").Payload()));
  const std::optional<test::LoopbackFrame> written = client.ReadFrame();
  ASSERT_TRUE(written);
  // Low byte first, these ten bytes are a two-byte 1, a four-byte 4 and a four-byte 1.
  EXPECT_EQ(written->payload, (Bytes{1, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  // The program is still running here, so the value must have reached the project file by the time
  // of the reply, not only at shutdown.
  EXPECT_NE(test::ReadFileText(process.Project() / "Test.app").find("Name=North"), std::string::npos);

  // SIGTERM must lead to an orderly end with exit code 0. Waiting first means the output searched
  // below is that of the whole run.
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
