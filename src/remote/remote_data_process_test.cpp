// Grid data, trend sources and trend history as the real program serves them: the services
// are installed at start-up, and a loopback client reads a project's text files and tag
// settings.
#include <signal.h>

#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/remote_data_test_support.h"
#include "remote/remote_process_fixture.h"
#include "tcp/tag_service_fixture.h"

namespace zorvik {
namespace {


// Runs a grid request and then a group format request against the started program over one client,
// and ends with an orderly stop. The tag `Level` gets `history.group=4` at start, which is the
// group the second answer has to carry.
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
  // The answer is a stream of text lines that may be spread over frames, so the text is gathered
  // until the closing `PE` line. Frames of other commands are passed by.
  while (lines.find("PE") == std::string::npos) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame) << zorvik.Output();
    if (frame->command == 'G') lines += std::string(frame->payload.begin(), frame->payload.end());
  }
  // The 9 of the request comes back in each line tag, and `on` is the text set as GridCheckTRUE.
  // The literal is split before `East` because `E` and `a` are hex digits and would be read as
  // part of the `\xFF` escape.
  EXPECT_EQ(lines, "PS9\t;\nPL9\t2\t1\xFFNorth\n2\xFF" "East\nPE9\ton\t0\t0\n");

  ASSERT_TRUE(client.SendFrame('6', test::ClientPayload().U16(0).U64(77).U32(1).U16(0).Str("Level").Get()));
  std::optional<test::LoopbackFrame> formats;
  // Ends on a '6' frame or when no frame comes; the assertion below tells the two apart.
  while ((formats = client.ReadFrame()) && formats->command != '6') {
  }
  ASSERT_TRUE(formats) << zorvik.Output();
  // u16 1, the key, one name: group 4, and format 0 (no trend task has handed the group over).
  EXPECT_EQ(formats->payload, (test::ByteString{1, 0, 77, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  // The output is searched after the process has ended, so messages written while stopping count
  // too.
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos) << zorvik.Output();
}

TEST(RemoteDataProcessConcurrency, TheRunningServerAnswersATrendSourceOverAProjectFile) {
  test::RemoteProcess process;
  ASSERT_TRUE(process.Start("Level Real\r\n")) << process.Program().Output();
  // A numeric horizontal axis: the first column is the position, the second the pen.
  test::WriteFileText(process.Project() / "trend.txt", "0,10\r\n1,11\r\n2,12\r\n3,13\r\n");
  test::Zorvik& zorvik = process.Program();
  test::LoopbackClient client;
  ASSERT_TRUE(process.Join(client)) << zorvik.Output();

  test::ClientPayload create = test::TrendSourceHead(0);
  create.Str("0").U32(1).U16(1).Str("1").Str("k1").U16(2).U16(1).Str("trend.txt\t0\t0\t1\t0\t0\t\r\t1");
  create.U16(0).U16(0).U8(0).U64(0).U32(16384).U16(1).U16(0).Str("").U16(1);
  ASSERT_TRUE(client.SendFrame('5', create.Get()));
  // Sent without waiting for an answer to the creation, so the range request relies on the two
  // frames being handled in order.
  ASSERT_TRUE(client.SendFrame('5', test::TrendSourceRange()));

  std::vector<std::uint16_t> kinds;
  std::vector<double> values;
  while (kinds.empty() || kinds.back() != 2) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame) << zorvik.Output();
    if (frame->command != '5') continue;
    test::PayloadReader in(frame->payload);
    EXPECT_EQ(in.U16(), 3u);
    kinds.push_back(in.U16());
    EXPECT_EQ(in.U64(), 42u);
    EXPECT_EQ(in.U64(), 7u);
    // Kind 3 carries the rows; of the other kinds just the common head is checked.
    if (kinds.back() != 3) continue;
    in.U16();
    const std::uint32_t rows = in.U32();
    EXPECT_EQ(in.U32(), 2u);
    // Values lie row by row, two to a row, so the four rows of the file give eight. Each is a U16,
    // a byte that must be 1, and the eight bytes of a double.
    for (std::uint32_t row = 0; row < rows * 2; ++row) {
      in.U16();
      EXPECT_EQ(in.U8(), 1u);
      values.push_back(std::bit_cast<double>(in.U64()));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::uint16_t>{6, 3, 2}));
  EXPECT_EQ(values, (std::vector<double>{0, 10, 1, 11, 2, 12, 3, 13}));

  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("not built"), std::string::npos) << zorvik.Output();
}

}  // namespace
}  // namespace zorvik
