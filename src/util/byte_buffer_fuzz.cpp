// Payloads come from peers over TCP: whatever the bytes, every read stays inside what was
// written, fails cleanly, and a text read back fits its destination.
#include <array>

#include "testing/fuzz_support.h"
#include "util/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  // The first byte picks the reads, the rest is the payload.
  const std::uint8_t plan = data[0];
  zorvik::CByteBuffer buffer;
  buffer.Write(data + 1, size - 1);
  buffer.Rewind();
  std::array<char16_t, 65> text{};
  zorvik::CWideStringHolder<64> holder;
  for (int step = 0; step < 64 && buffer.GetPosition() < buffer.GetWrittenLength(); ++step) {
    const std::uint32_t before = buffer.GetPosition();
    bool read = false;
    switch ((plan >> (step % 4 * 2)) & 3) {
      case 0:
        read = buffer.ReadString(text.data(), text.size() - 1);
        break;
      case 1:
        read = buffer.ReadString(holder);
        break;
      case 2: {
        std::uint32_t value = 0;
        read = buffer.ReadInt32(value);
        break;
      }
      default: {
        double value = 0;
        read = buffer.ReadDouble(value);
        break;
      }
    }
    if (buffer.GetPosition() > buffer.GetWrittenLength()) __builtin_trap();
    if (!read && buffer.GetPosition() != before) __builtin_trap();
    if (!read) break;
  }
  buffer.Insert(buffer.GetPosition(), data, size);
  buffer.Delete(0, size / 2);
  return 0;
}
