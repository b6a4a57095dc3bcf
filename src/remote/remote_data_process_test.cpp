// Grid data and trend history as the real program serves them: the services are installed
// at start-up, and a loopback client reads a project's text file and tag settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/remote_process_fixture.h"
#include "tcp/tag_service_fixture.h"

namespace zorvik {
namespace {


TEST(RemoteDataProcessConcurrency, TheRunningServerAnswersGridsAndGroupFormats) {
  test::RemoteProcess process;
  ASSERT_TRUE(process.Start("Level Real history.group=4\r\n", "[Objects]\r\nGridCheckTRUE=on\r\n"))
      << process.Program().Output();
  test::WriteFileText(process.Project() / "plant.txt", "1;North\r\n2;East\r\n");
  test::Zorvik& zorvik = process.Program();
  test::LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  ASSERT_TRUE(client.SendFrame('G', std::string_view("P9\t0\t0\t0\t1\t\r\t10\tplant.txt\t0\t0\t0\t1\t0\t\r\t0\t\r")));
  std::string lines;
  while (lines.find("PE") == std::string::npos) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame) << zorvik.Output();
    if (frame->command == 'G') lines += std::string(frame->payload.begin(), frame->payload.end());
  }
  EXPECT_EQ(lines, "PS9\t;\nPL9\t2\t1\xFFNorth\n2\xFF" "East\nPE9\ton\t0\t0\n");

  ASSERT_TRUE(client.SendFrame('6', test::ClientPayload().U16(0).U64(77).U32(1).U16(0).Str("Level").Get()));
  std::optional<test::LoopbackFrame> formats;
  while ((formats = client.ReadFrame()) && formats->command != '6') {
  }
  ASSERT_TRUE(formats) << zorvik.Output();
  // u16 1, the key, one name: group 4, and format 0 (no trend task has handed the group over).
  EXPECT_EQ(formats->payload, (test::ByteString{1, 0, 77, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
