// Loopback clients of a running server with the remote grid and trend services: joining in
// 8-bit or wide text mode, reading the frames of one request, and the readers of reply
// payloads. The worker pool runs on threads of its own, so the suites are concurrency suites.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_services.h"
#include "platform/win/clock.h"
#include "tcp/tag_service_fixture.h"
#include "testing/sleep_skipping_clock.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace zorvik::test {

// Reads a reply payload field by field; a field past the end fails the test.
class PayloadReader {
 public:
  explicit PayloadReader(const ByteString& payload) {
    buffer_.Write(payload.data(), payload.size());
    buffer_.Rewind();
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }
  double F64() {
    double v = 0;
    EXPECT_TRUE(buffer_.ReadDouble(v));
    return v;
  }
  std::u16string Str() {
    CWideStringHolder<64> text;
    EXPECT_TRUE(buffer_.ReadString(text));
    return std::u16string(text.view());
  }
  // Whether the next archive text is in the wide form (FF FE FF).
  bool NextStrIsWide() const {
    const std::uint32_t at = buffer_.GetPosition();
    return buffer_.GetWrittenLength() - at >= 3 && buffer_.GetData()[at] == 0xFF && buffer_.GetData()[at + 1] == 0xFE &&
           buffer_.GetData()[at + 2] == 0xFF;
  }
  bool AtEnd() const { return buffer_.GetPosition() == buffer_.GetWrittenLength(); }

 private:
  std::uint64_t Le(std::size_t width) {
    std::uint64_t value = 0;
    std::uint8_t bytes[8] = {};
    EXPECT_TRUE(buffer_.Read(bytes, width));
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
  }
  CByteBuffer buffer_;
};

// A wide archive text as clients write one.
inline ClientPayload& WideStr(ClientPayload& payload, std::u16string_view text) {
  payload.U8(0xFF).U16(0xFFFE).U8(0xFF);
  payload.U8(static_cast<std::uint8_t>(text.size()));
  for (char16_t ch : text) payload.U16(ch);
  return payload;
}

// The fixture's sleep-skipping clock with a wall time that starts at `start`: the history
// readers bound their searches by the wall clock's year.
class SleepSkippingClockFrom final : public Clock {
 public:
  SleepSkippingClockFrom(SleepSkippingClock& inner, FileTime start)
      : inner_(inner), start_(*FileTimeToTimePoint(start)), startTick_(inner.TickCount()) {}
  std::uint32_t TickCount() const override { return inner_.TickCount(); }
  std::chrono::system_clock::time_point WallTime() const override {
    return start_ + std::chrono::milliseconds(inner_.TickCount() - startTick_);
  }
  void AddSleeper(Waiter* waiter) override { inner_.AddSleeper(waiter); }
  void RemoveSleeper(Waiter* waiter) override { inner_.RemoveSleeper(waiter); }

 private:
  SleepSkippingClock& inner_;
  std::chrono::system_clock::time_point start_;
  std::uint32_t startTick_;
};

class RemoteDataTest : public TagServiceTest {
 protected:
  explicit RemoteDataTest(std::u16string_view tags = u"Level Real\n") : TagServiceTest(tags) {}

  bool StartRemote() {
    if (!Start()) return false;
    InstallRemoteServices(server_->Services());
    return true;
  }
  // A TCP client at protocol 2 with client version 25, in wide text mode when asked.
  CClientSocket* JoinAs(LoopbackClient& client, bool wide, const char* source = nullptr) {
    CClientSocket* socket = Greeted(client, '1', source);
    if (socket == nullptr || !SendProtocol(client, socket, "2")) return nullptr;
    client.Modes().protocolVersion = 2;
    if (wide) {
      if (!client.SendFrame('W') || !CycleUntil([&] { return socket->Wire().Modes().wide; })) return nullptr;
      client.Modes().wide = true;
    }
    if (!client.SendFrame('V', "25") || !CycleUntil([&] { return socket->ClientVersion() == 25; })) return nullptr;
    const std::optional<LoopbackFrame> answer = Next(client);
    return answer && answer->command == 'V' ? socket : nullptr;
  }
  // A text frame in the client's text mode.
  bool SendText(LoopbackClient& client, std::uint8_t command, std::u16string_view text) {
    const std::string bytes = client.Modes().wide ? Utf16ToLeBytes(text) : Narrow(text);
    return client.SendFrame(command, bytes);
  }
  // Frames until `last` says one was the last; each one's command must be `command`.
  std::vector<LoopbackFrame> ReadUntil(LoopbackClient& client, std::uint8_t command,
                                       const std::function<bool(const LoopbackFrame&)>& last) {
    std::vector<LoopbackFrame> frames;
    WhileCycling([&] {
      while (true) {
        std::optional<LoopbackFrame> frame = client.ReadFrame();
        if (!frame) {
          ADD_FAILURE() << "no frame";
          return 0;
        }
        if (frame->command != command) continue;  // tag updates and periodic frames pass by
        frames.push_back(std::move(*frame));
        if (last(frames.back())) return 0;
      }
    });
    return frames;
  }
  // The text of a text frame in the client's mode.
  static std::u16string TextOf(const LoopbackClient& client, const LoopbackFrame& frame) {
    std::u16string text;
    if (const_cast<LoopbackClient&>(client).Modes().wide) {
      for (std::size_t i = 0; i + 1 < frame.payload.size(); i += 2)
        text.push_back(static_cast<char16_t>(frame.payload[i] | frame.payload[i + 1] << 8));
    } else {
      text.assign(frame.payload.begin(), frame.payload.end());
    }
    return text;
  }
  // Now is 15 June 2024, 12:00 UTC, and on.
  SleepSkippingClockFrom wallClock_{clock_, FileTime{133629264000000000ULL}};
  ScopedClock wallScope_{wallClock_};

  // Each character as one byte (the 8-bit form clients send).
  static std::string Narrow(std::u16string_view text) {
    std::string bytes;
    for (char16_t ch : text) bytes.push_back(static_cast<char>(ch & 0xFF));
    return bytes;
  }
};

// The names the remote data tests use unqualified; a test brings them in with
// `using namespace test::remote_data_names;`.
namespace remote_data_names {
namespace fs = std::filesystem;
using zorvik::test::ByteString;
using zorvik::test::ClientPayload;
using zorvik::test::LoopbackClient;
using zorvik::test::LoopbackFrame;
using zorvik::test::PayloadReader;
}  // namespace remote_data_names

}  // namespace zorvik::test
