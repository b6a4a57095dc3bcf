// The TCP server task with the remote services, listening on a free loopback port with its
// thread running, for the benchmarks whose clients reach it over the loopback. It finishes
// when it goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/corelib/corelib_settings.h"
#include "remote/remote_services.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"
#include "util/wide_text.h"

namespace zorvik::bench {

class RemoteBenchServer {
 public:
  RemoteBenchServer() {
    InstallRemoteServices(m_server.Services());
    m_started = m_server.StartTask(true);
    if (m_started) m_server.ResumeAndWait();
  }
  ~RemoteBenchServer() {
    if (m_started) m_server.Finish();
  }
  RemoteBenchServer(const RemoteBenchServer&) = delete;
  RemoteBenchServer& operator=(const RemoteBenchServer&) = delete;

  bool Started() const { return m_started; }
  std::uint16_t Port() const { return m_port; }
  // Connects, greets as the client kind `digit` and negotiates protocol 2.
  bool Connect(test::LoopbackClient& client, char digit) const {
    return client.Connect(m_port) && client.SendGreeting(digit) && !client.ReadGreetingAnswer().empty() &&
           client.Negotiate(2, false, false, 25);
  }

 private:
  // The project's [TCP] settings, made before the server reads them.
  static std::uint16_t ListenOn(std::uint16_t port) {
    APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
    APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
    return port;
  }

  std::uint16_t m_port = ListenOn(test::FreeLoopbackPort());
  CTCPServerTask m_server;
  bool m_started = false;
};

}  // namespace zorvik::bench
