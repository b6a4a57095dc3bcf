// Every grid, trend source and trend history payload a client sends ('G' in both text forms,
// 'U', '5', '7', 'T' in both forms, '6') is handled against a scratch project with a text file
// and a trend group: whatever the bytes, nothing reads or writes past a buffer and every binary
// reply starts with its fixed head. The first input byte picks the command and the text mode;
// trend sources stay between inputs, so later inputs reach the sources earlier ones made.
#include <span>
#include <string>

#include "platform/corelib/history_engine.h"
#include "remote/client_data_objects.h"
#include "remote/client_grid_request.h"
#include "remote/client_trend_data_source.h"
#include "remote/remote_data_connection.h"
#include "remote/remote_data_services.h"
#include "remote/trend_history_queries.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"
#include "util/byte_buffer.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Collects nothing: it only checks the form of what is sent.
class FuzzConnection final : public RemoteDataConnection {
 public:
  bool wide = false;
  bool IsWide() const override { return wide; }
  int ClientVersion() const override { return 25; }
  bool IsClosing() const override { return false; }
  std::uint32_t BufferSize() const override { return 16384; }
  RemotePeer Peer() const override { return RemotePeer::Local; }
  const std::u16string& PeerAddress() const override { return m_address; }
  void SendText(std::uint8_t command, const std::u16string&) override { Check(command == 'G' || command == 'T'); }
  void SendData(std::uint8_t command, std::span<const std::uint8_t> payload) override {
    if (command == 'U') Check(payload.size() >= 19 && payload[0] == 0 && payload[1] == 0);
    if (command == '6') Check(payload.size() >= 14 && payload[0] == 1 && payload[1] == 0);
    if (command == '5') Check(payload.size() >= 12 && payload[0] == 3 && payload[1] == 0);
  }
  void ServeTagUpdates() override {}
  std::recursive_mutex& SecondLock() override { return m_lock; }
  ClientDataObjects& Objects() override { return m_objects; }

 private:
  std::u16string m_address = u"fuzz";
  std::recursive_mutex m_lock;
  ClientDataObjects m_objects;
};

struct Scratch {
  Scratch() {
    fuzz::WriteFile(project.root / "project" / "plant.txt", "1,North\r\n2,East\r\n\r\n");
    fuzz::WriteFile(project.root / "project" / "trend.txt",
                    "2024-06-15 12:00:00,1.5\r\n2024-06-15 12:00:01,2.5\r\n2024-06-15 12:00:02,x\r\n");
    TRSetGroup(0, TrendGroupDescription{0, 0, 0, {}});
  }
  fuzz::ScratchProject project{"remote_data", "[Options]\r\nCorvaneVersion=1\r\n", "Level Real history.group=1\n"};
  FuzzConnection connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Scratch scratch;
  if (size < 2) return 0;
  FuzzConnection& connection = scratch.connection;
  connection.wide = (data[0] & 0x80) != 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  CByteBuffer frame;
  frame.Write(payload.data(), payload.size());
  frame.Rewind();
  switch (data[0] & 0x7F) {
    case 'G':
      ProcessGridCommand(connection, WidenServiceText(payload, connection.wide));
      break;
    case 'U':
      ProcessDataSourceRequest(connection, frame);
      break;
    case 'T':
      ProcessTrend(connection, frame);
      break;
    case 't':
      ProcessTrendText(connection, WidenServiceText(payload, connection.wide, u'\n'));
      break;
    case '6':
      ProcessTrendGroupFormat(connection, frame);
      break;
    case '5':
    case '7': {
      // The handler reads the whole frame body, its command byte first.
      CByteBuffer body;
      body.WriteInt8(data[0] & 0x7F).Write(payload.data(), payload.size());
      ProcessTrendSourceCommand(connection, body);
      break;
    }
    default:
      break;
  }
  return 0;
}
