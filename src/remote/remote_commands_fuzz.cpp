// Every 'C', 'R', '3' and '4' payload a client sends runs through the real command table with
// the services the program installs, for a client of today's version and one before version 3,
// in 8-bit and wide text, and its text through the function table's field readers: whatever
// the bytes, nothing reads or writes past a buffer and the readers only move on. The first
// input byte picks: bit 0 wide, bit 1 the older client, bits 2-3 the command.
#include <memory>
#include <span>
#include <string>

#include "remote/remote_function_text.h"
#include "remote/remote_services.h"
#include "tcp/client_socket.h"
#include "tcp/expression_commands.h"
#include "tcp/tcp_server_task.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"
#include "util/byte_buffer.h"

namespace {

using namespace zorvik;

constexpr std::uint8_t kCommands[] = {'C', 'R', '3', '4'};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A client of the server's own, never connected: its sends fail and only mark it closed.
struct Client {
  Client(CTCPServerTask& server, const char* version) : socket(server) {
    WireModes modes = socket.Wire().Modes();
    modes.protocolVersion = 2;
    socket.Wire().SetModes(modes);
    Run('V', std::span(reinterpret_cast<const std::uint8_t*>(version), std::char_traits<char>::length(version)));
  }
  void Run(std::uint8_t command, std::span<const std::uint8_t> payload) {
    CByteBuffer frame;
    frame.Write(&command, 1);
    frame.Write(payload.data(), static_cast<std::uint32_t>(payload.size()));
    socket.ProcessCommand(frame, 1);
  }
  CClientSocket socket;
};

struct Scratch {
  Scratch() {
    InstallExpressionCommandServices(InstalledTcpServices());
    InstallRemoteServices(InstalledTcpServices());
    server = std::make_unique<CTCPServerTask>();
    current = std::make_unique<Client>(*server, "25");
    legacy = std::make_unique<Client>(*server, "02");
  }
  fuzz::ScratchProject project{"remote_commands", "[Options]\r\nCorvaneVersion=1\r\n",
                               "Level Real\nName String\nCount Integer\n"};
  std::unique_ptr<CTCPServerTask> server;
  std::unique_ptr<Client> current;
  std::unique_ptr<Client> legacy;
};

// The field readers over the text as the dispatcher widens it: the position only moves on.
void ReadFields(std::span<const std::uint8_t> bytes) {
  std::u16string text;
  for (const std::uint8_t byte : bytes) text.push_back(byte);
  RemoteFunctionRequest request(text);
  std::size_t last = 0;
  for (int field = 0; field < 24; ++field) {
    switch (field % 5) {
      case 0: Check(request.ReadTabField(kNumberFieldChars).size() < kNumberFieldChars); break;
      case 1: request.ReadTabFieldString(field % 2 == 0); break;
      case 2: request.ReadFileTimeFields(); break;
      case 3: request.ReadSystemTimeFields(); break;
      default: ParseTrendKey(request.ReadTabFieldString(false)); break;
    }
    Check(request.Position() >= last && request.Position() <= text.size());
    last = request.Position();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Scratch scratch;
  if (size < 1) return 0;
  const std::uint8_t plan = data[0];
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  ReadFields(payload);
  Client& client = (plan & 2) != 0 ? *scratch.legacy : *scratch.current;
  WireModes modes = client.socket.Wire().Modes();
  modes.wide = (plan & 1) != 0;
  client.socket.Wire().SetModes(modes);
  const std::uint8_t command = kCommands[(plan >> 2) & 3];
  client.Run(command, payload);
  return 0;
}
