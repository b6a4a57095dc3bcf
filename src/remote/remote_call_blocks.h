// What the handler families of the remote calls share: their refusal line, the blocks of
// archive texts they read, the blocks they answer with, and little-endian fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote_call.h"
#include "util/byte_buffer.h"
#include "util/little_endian.h"
#include "util/tag_address_key.h"

namespace zorvik {

// "TCPServer: remote call <id> of client <address> refused: <why>".
void RefuseCall(RemoteCallContext& call, std::u16string_view why);

// A block argument: a 32-bit count equal to the int argument `countArg`, then that many
// texts in the archive form. Nothing when the count differs or a text is cut (logged).
std::optional<std::vector<std::u16string>> ReadBlockTexts(RemoteCallContext& call, int blockArg, int countArg);

// The argument becomes the buffer's bytes.
void SetBufferBlock(RemoteCallContext& call, int arg, const CByteBuffer& buffer);

inline std::uint16_t LoadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(GetLittleEndian(at, 2)); }
inline std::uint32_t LoadU32(const std::uint8_t* at) { return static_cast<std::uint32_t>(GetLittleEndian(at, 4)); }
inline std::uint64_t LoadU64(const std::uint8_t* at) { return GetLittleEndian(at, 8); }
inline void StoreU16(std::uint8_t* at, std::uint16_t value) { PutLittleEndian(at, value, 2); }
inline void StoreU32(std::uint8_t* at, std::uint32_t value) { PutLittleEndian(at, value, 4); }
inline void StoreU64(std::uint8_t* at, std::uint64_t value) { PutLittleEndian(at, value, 8); }

}  // namespace zorvik
