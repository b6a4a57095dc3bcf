// Loopback clients of a running server with its tag services: joining at protocol 2 with a
// client version, commands that wait until their job ran, and payloads built as clients build
// them. The worker pool runs on threads of its own, so the suites that use it are concurrency
// suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/corelib/tag_list.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_writes.h"
#include "tcp/tcp_server_fixture.h"

namespace zorvik::test {

// A payload as a client writes it.
class ClientPayload {
 public:
  ClientPayload& U8(std::uint8_t v) { return Raw(&v, 1); }
  ClientPayload& U16(std::uint16_t v) { return Le(v, 2); }
  ClientPayload& U32(std::uint32_t v) { return Le(v, 4); }
  ClientPayload& U64(std::uint64_t v) { return Le(v, 8); }
  ClientPayload& F64(double v) { return U64(std::bit_cast<std::uint64_t>(v)); }
  ClientPayload& Str(std::string_view text) {
    U8(static_cast<std::uint8_t>(text.size()));
    return Raw(text.data(), text.size());
  }
  ClientPayload& Key(const TagAddressKey& key) {
    return U16(key.tag).U16(static_cast<std::uint16_t>(key.index)).U16(key.member).U16(key.field).U16(key.extra);
  }
  const ByteString& Get() const { return bytes_; }

 private:
  ClientPayload& Le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ClientPayload& Raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  ByteString bytes_;
};

// The head of a '5' (trend source) request of the source keyed 42 (group 7).
inline ClientPayload TrendSourceHead(std::uint16_t subcommand) {
  ClientPayload payload;
  payload.U16(6).U16(subcommand).U64(42).U64(7);
  return payload;
}
// Asks the source for the samples from 0 to 3, which opens what it names.
inline ByteString TrendSourceRange() {
  return TrendSourceHead(1).U16(0).U8(1).F64(0).U16(0).U8(1).F64(3).U8(1).U16(0).U32(0).Get();
}

inline TagAddressKey KeyOf(std::u16string_view name) {
  TagAddressKey key;
  EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
  return key;
}

// Writes a Real and an Integer tag, a new value each turn, on a thread of its own until it is
// destroyed: the tags change under whatever the test does meanwhile.
class TagChurn {
 public:
  TagChurn(std::u16string_view real, std::u16string_view integer)
      : m_thread([this, realKey = KeyOf(real), integerKey = KeyOf(integer)] {
          for (int i = 0; m_running.load(); ++i) {
            CVWriteDouble(realKey, i, -1);
            CVWriteInt(integerKey, i, -1);
          }
        }) {}
  ~TagChurn() {
    m_running = false;
    m_thread.join();
  }
  TagChurn(const TagChurn&) = delete;
  TagChurn& operator=(const TagChurn&) = delete;

 private:
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

class TagServiceTest : public TcpServerTest {
 protected:
  explicit TagServiceTest(std::u16string_view tags) : tags_(tags) {}
  void SetUp() override {
    TcpServerTest::SetUp();
    library_.LoadTagList(ParseTagList(tags_));
  }
  bool Start() {
    if (!StartServer()) return false;
    InstallTagSubscriptionServices(server_->Services());
    InstallTagWriteServices(server_->Services());
    return true;
  }
  template <typename Work>
  auto WhileCycling(Work work) {
    auto result = std::async(std::launch::async, work);
    CycleUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }
  CClientSocket* Join(LoopbackClient& client, char digit, int version) {
    CClientSocket* socket = Greeted(client, digit);
    if (socket == nullptr || !SendProtocol(client, socket, "2")) return nullptr;
    client.Modes().protocolVersion = 2;
    const std::string digits = {static_cast<char>('0' + version / 10), static_cast<char>('0' + version % 10)};
    if (!client.SendFrame('V', digits) || !CycleUntil([&] { return socket->ClientVersion() == version; }))
      return nullptr;
    // The version answer; a screen client may get its periodic frames first.
    for (int frames = 0; frames < 8; ++frames) {
      const std::optional<LoopbackFrame> frame = Next(client);
      if (!frame) return nullptr;
      if (frame->command == 'V') return socket;
      ADD_FAILURE() << "frame " << frame->command;
    }
    return nullptr;
  }
  // The server's side of the client's connection holds little: when the client does not read
  // (give it a small receive buffer as well), its send queue fills soon after.
  static bool SmallSendBuffer(const CClientSocket& socket) {
    const int small = 4096;
    return ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }
  std::optional<LoopbackFrame> Next(LoopbackClient& client) {
    return WhileCycling([&] { return client.ReadFrame(); });
  }
  // Sends and waits until the client's job ran it.
  bool Command(LoopbackClient& client, CClientSocket* socket, std::uint8_t command, const ByteString& payload) {
    const std::uint16_t before = socket->Wire().Reader().ReceivedCounter();
    if (!client.SendFrame(command, payload)) return false;
    return CycleUntil([&] {
      return socket->Wire().Reader().ReceivedCounter() != before && server_->QueuedFrames(*socket) == 0 &&
             !socket->ReadLockedFlag(ClientFlag::Busy) && server_->PendingJobKinds(socket).empty();
    });
  }
 private:
  std::u16string tags_;
};

}  // namespace zorvik::test
