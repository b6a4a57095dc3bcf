// Requests of command 'D' built field by field and replies read back, for the tests, the fuzz
// seeds and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "remote/remote_call.h"

namespace zorvik::test {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 0xBEEF becomes EF BE.
inline void PutU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void PutU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline Bytes IntBytes(std::int32_t value) {
  Bytes out;
  PutU32(out, static_cast<std::uint32_t>(value));
  return out;
}
inline Bytes KeyBytes(const TagAddressKey& key) {
  Bytes out;
  // The order of the words is the layout of a key argument, 10 bytes in all; the signed index goes
  // out as its 16-bit pattern.
  for (const std::uint16_t word : {key.tag, static_cast<std::uint16_t>(key.index), key.member, key.field, key.extra})
    PutU16(out, word);
  return out;
}
// Without the terminator "Level" is 10 bytes instead of 12, which makes the malformed text
// argument of the tests.
inline Bytes TextBytes(std::u16string_view text, bool terminated = true) {
  Bytes out;
  for (const char16_t c : text) PutU16(out, c);
  if (terminated) PutU16(out, 0);
  return out;
}
inline std::u16string TextOf(std::span<const std::uint8_t> bytes) {
  std::u16string text;
  // Written as at + 1 < size because size() - 1 would wrap on an empty span. An odd last byte is
  // ignored.
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto c = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}
// Reads without a check: the caller must supply at least (element + 1) * 4 bytes.
inline std::int32_t IntOf(std::span<const std::uint8_t> bytes, std::size_t element = 0) {
  const std::uint8_t* at = bytes.data() + element * 4;
  // The top byte is made unsigned before the shift, so the whole value is put together unsigned
  // and converted once: FF FF FF FF gives -1.
  return static_cast<std::int32_t>(at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24));
}

// Collects arguments and writes them out in Payload(), checking nothing, so malformed requests can
// be built too. The setters return the object for chaining, and the order of the calls is the
// order of the arguments.
class RemoteRequest {
 public:
  explicit RemoteRequest(std::uint32_t id, std::uint16_t leadingWord = 0) : m_id(id), m_leadingWord(leadingWord) {}

  // An argument with its bytes; `size` other than the byte count makes a request that lies.
  RemoteRequest& Arg(std::uint8_t direction, Bytes bytes, std::optional<std::uint32_t> size = std::nullopt) {
    // Braced initializers are evaluated left to right, so bytes.size() is read before the vector
    // is moved away. Putting the bytes before the size would break this.
    m_args.push_back({direction, size.value_or(static_cast<std::uint32_t>(bytes.size())), std::move(bytes)});
    return *this;
  }
  RemoteRequest& In(Bytes bytes) { return Arg(kDirectionInput, std::move(bytes)); }
  RemoteRequest& Int(std::int32_t value) { return In(IntBytes(value)); }
  RemoteRequest& Text(std::u16string_view text) { return In(TextBytes(text)); }
  // Names a size but holds no bytes, so even an output of 4 GB makes a short payload.
  RemoteRequest& Out(std::uint32_t size) { return Arg(kDirectionOutput, {}, size); }
  RemoteRequest& InOut(Bytes bytes) { return Arg(2, std::move(bytes)); }
  // Replaces the count written in the header and leaves the arguments as they are.
  RemoteRequest& Count(std::uint32_t count) {
    m_count = count;
    return *this;
  }

  // The header takes 2 + 4 + 4 bytes and each argument 1 + 4 plus its data: id 105 with one int
  // gives 10 + 9 = 19 bytes.
  Bytes Payload() const {
    Bytes out;
    PutU16(out, m_leadingWord);
    PutU32(out, m_id);
    PutU32(out, m_count.value_or(static_cast<std::uint32_t>(m_args.size())));
    for (const Argument& arg : m_args) {
      out.push_back(arg.direction);
      PutU32(out, arg.size);
      if (arg.direction != kDirectionOutput) out.insert(out.end(), arg.bytes.begin(), arg.bytes.end());
    }
    return out;
  }

 private:
  struct Argument {
    std::uint8_t direction;
    std::uint32_t size;
    Bytes bytes;
  };
  std::uint32_t m_id;
  std::uint16_t m_leadingWord;
  std::optional<std::uint32_t> m_count;
  std::vector<Argument> m_args;
};

struct RemoteReply {
  std::vector<Bytes> outputs;  // the non-input arguments in order
  Bytes result;
};

// The reply read with the directions of its request; nothing when it does not have that form.
inline std::optional<RemoteReply> ParseRemoteReply(std::span<const std::uint8_t> bytes, std::size_t outputs) {
  std::size_t at = 0;
  const auto take = [&](std::size_t n, Bytes* into) {
    // at never passes the end, so the subtraction cannot wrap, and an announced size of 0xFFFFFFFF
    // simply fails.
    if (bytes.size() - at < n) return false;
    if (into) into->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  Bytes word;
  if (!take(2, &word) || word != Bytes{1, 0}) return std::nullopt;
  RemoteReply reply;
  // Runs once more than there are outputs; the last block is the result.
  for (std::size_t i = 0; i <= outputs; ++i) {
    Bytes size;
    if (!take(4, &size)) return std::nullopt;
    Bytes block;
    // Going through uint32_t keeps a size with its top bit set from being sign-extended.
    if (!take(static_cast<std::size_t>(static_cast<std::uint32_t>(IntOf(size))), &block)) return std::nullopt;
    if (i == outputs) {
      reply.result = std::move(block);
    } else {
      reply.outputs.push_back(std::move(block));
    }
  }
  // Bytes left over mean that the caller's number of outputs does not match the reply.
  if (at != bytes.size()) return std::nullopt;
  return reply;
}

// Runs the request through the executor: the reply bytes, or nothing when none was sent.
inline std::optional<Bytes> RunRemoteCall(RemoteCallExecutor& executor, const Bytes& request,
                                          RemoteCaller caller = {RemotePeer::Local, u"127.0.0.1"}) {
  std::optional<Bytes> reply;
  // The span does not own its bytes, so they are copied inside the callback. If it is not called,
  // reply stays empty.
  executor.Execute(request, caller, [&](std::span<const std::uint8_t> bytes) { reply.emplace(bytes.begin(), bytes.end()); });
  return reply;
}

}  // namespace zorvik::test
