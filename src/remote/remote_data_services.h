// The grid and trend services of the remote services in the TCP server's service table:
// 'G' and 'U' (grid data), '5' and '7' (trend sources), 'T' and '6' (trend history).
//
// Contract:
// - Installed with the other remote services, before a server is built.
// - Texts reach the handlers wide: UTF-16 as the client sent them in wide mode, else each
//   byte as the code point of the same value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tcp/tcp_services.h"

namespace zorvik {

void InstallRemoteDataServices(TcpServiceTable& table);

// The service call's text as the handlers read it; an 8-bit text ends at `end` when given.
std::u16string WidenServiceText(std::span<const std::uint8_t> text, bool wide, char16_t end = 0);

}  // namespace zorvik
