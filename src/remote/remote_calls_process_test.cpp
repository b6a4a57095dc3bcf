// The core services and expression families as the real program serves them to loopback
// clients: what a connection registered ends with it, foreign messages are refused while the
// program goes on, and code compiled by the server runs there.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "remote/remote_call_test_support.h"
#include "remote/remote_process_fixture.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::IntBytes;
using test::RemoteReply;
using test::RemoteRequest;

// Sends one request and reads the next frame as its answer, which pairs correctly as long as a
// single request is outstanding. A failed send, a missing frame and a reply that does not parse
// all give nullopt.
std::optional<RemoteReply> Ask(test::LoopbackClient& client, const RemoteRequest& request, std::size_t outputs) {
  if (!client.SendFrame('D', request.Payload())) return std::nullopt;
  const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
  if (!frame) return std::nullopt;
  return test::ParseRemoteReply(frame->payload, outputs);
}

Bytes TextBlock(std::initializer_list<std::u16string_view> texts) {
  CByteBuffer buffer;
  const auto count = static_cast<std::uint32_t>(texts.size());
  buffer.Write(&count, sizeof count);
  for (const std::u16string_view text : texts) buffer.WriteString(text, true);
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

TEST(RemoteCallsProcessConcurrency, ConnectionsKeepTheirTasksAndRunOnlyServerCompiledCode) {
  test::RemoteProcess process;
  ASSERT_TRUE(process.Start("Count Integer\r\n")) << process.Program().Output();
  test::Zorvik& zorvik = process.Program();
  // Held by pointer so that the first client can be destroyed before the second one joins.
  auto first = std::make_unique<test::LoopbackClient>();
  ASSERT_TRUE(process.Join(*first)) << zorvik.Output();

  const std::optional<RemoteReply> task = Ask(*first, RemoteRequest(332).Text(u"REMOTE_PT").Int(0).Int(0), 0);
  ASSERT_TRUE(task);
  const std::int32_t taskId = test::IntOf(task->result);
  ASSERT_GE(taskId, 0);
  EXPECT_EQ(Ask(*first, RemoteRequest(346).Text(u"REMOTE_PT"), 0)->result, IntBytes(taskId));

  // A posted message whose receiver reads lParam as an address is refused; the program goes on.
  const std::optional<RemoteReply> posted =
      Ask(*first, RemoteRequest(333).Text(u"ZORVIK").Int(0x40D).In({1, 0}).Int(0x12345678), 0);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->result, Bytes{});
  // The line comes from another process, so the test waits for it instead of looking once.
  EXPECT_TRUE(zorvik.WaitFor("message 0x40D may carry an address")) << zorvik.Output();

  const std::optional<RemoteReply> codes =
      Ask(*first, RemoteRequest(810).In(TextBlock({u"Count*2"})).Int(1).Out(0).Out(4).Out(0), 3);
  ASSERT_TRUE(codes);
  const std::optional<RemoteReply> key = Ask(*first, RemoteRequest(100).Out(10).Text(u"Count"), 1);
  ASSERT_TRUE(key);
  // Count is set to 21 after the expression was compiled; the run reads the tag then and gives 42.
  ASSERT_TRUE(Ask(*first, RemoteRequest(340).In(key->outputs[0]).Int(21).Int(-1), 0));
  const std::optional<RemoteReply> run = Ask(*first, RemoteRequest(811).In(codes->outputs[0]).Int(1).Out(0), 1);
  ASSERT_TRUE(run);
  ASSERT_GE(run->outputs[0].size(), 10u);
  // A record starts with a two-byte word, so the type is at offset 2 and an integer's value at
  // offset 6.
  EXPECT_EQ(test::IntOf({run->outputs[0].data() + 2, 4}), 1) << "an integer result";
  EXPECT_EQ(test::IntOf({run->outputs[0].data() + 6, 4}), 42);
  Bytes changed = codes->outputs[0];
  // The last byte belongs to the code, not to a count or length, so the block still parses and
  // what fails is the comparison with the compiled codes.
  changed.back() ^= 0x01;
  const std::optional<RemoteReply> refused = Ask(*first, RemoteRequest(811).In(changed).Int(1).Out(0), 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(test::IntOf({refused->outputs[0].data() + 2, 4}), 0) << "a cleared record";

  // The task ends with the connection that registered it.
  first->Close();
  first.reset();
  test::LoopbackClient second;
  ASSERT_TRUE(process.Join(second)) << zorvik.Output();
  bool ended = false;
  // The server notices the closed connection in its own time, so the name is polled every 50 ms
  // for up to 60 seconds until the lookup gives -1.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < until) {
    const std::optional<RemoteReply> number = Ask(second, RemoteRequest(346).Text(u"REMOTE_PT"), 0);
    ASSERT_TRUE(number);
    ended = number->result == IntBytes(-1);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);

  zorvik.Signal(SIGTERM);
  // Exit code 0 shows that the program survived the refused message and the changed code and still
  // ends in order on SIGTERM.
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
