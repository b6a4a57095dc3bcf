// The real TCP server task with the remote services, on a free loopback port, running on its
// own thread, for the benchmarks of the remote services.
#pragma once

#include <cstdint>
#include <string>

#include "platform/corelib/corelib_settings.h"
#include "remote/remote_services.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "util/wide_text.h"

namespace zorvik::bench {

// The port it listens on, 0 when it did not start.
inline std::uint16_t StartRemoteServer(CTCPServerTask& server) {
  const std::uint16_t port = test::FreeLoopbackPort();
  APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
  APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
  InstallRemoteServices(server.Services());
  if (!server.StartTask(true)) return 0;
  server.ResumeAndWait();
  return port;
}

}  // namespace zorvik::bench
