// Every 'D' payload a client sends is decoded, checked and dispatched to the real core
// library, with the session a connection keeps: whatever the bytes, nothing reads or writes
// past a buffer, and every answer is a well-formed reply (or none, when a handler threw).
#include "remote/remote_call.h"
#include "remote/remote_call_session.h"
#include "remote/remote_call_test_support.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The reply's own form: 01 00, size-prefixed blocks, a result of 0, 2 or 4 bytes at the end.
void CheckReply(std::span<const std::uint8_t> reply) {
  Check(reply.size() >= 6 && reply[0] == 1 && reply[1] == 0);
  std::size_t at = 2;
  std::uint32_t last = 0;
  while (at < reply.size()) {
    Check(reply.size() - at >= 4);
    last = static_cast<std::uint32_t>(test::IntOf(reply.subspan(at, 4)));
    at += 4;
    Check(reply.size() - at >= last);
    at += last;
  }
  Check(last == 0 || last == 2 || last == 4);
}

struct Library {
  fuzz::ScratchProject project{"remote_call", "[Options]\r\nCorvaneVersion=1\r\n",
                               "class Motor\nMotor.Speed Real\nLevel Real \"Tank\"\nName String\nPumps Motor[3]\n"};
  RemoteCallExecutor executor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Library library;
  const std::span<const std::uint8_t> request(data, size);
  // What one input registers (tasks, watchers) ends with it, as with a connection.
  RemoteCallSession session(0x00010005, u"fuzz", 8);
  for (const RemotePeer peer : {RemotePeer::Local, RemotePeer::Other}) {
    const bool answered = library.executor.Execute(request, {peer, u"fuzz", &session}, [](std::span<const std::uint8_t> reply) {
      CheckReply(reply);
    });
    Check(answered);
  }
  return 0;
}
