// The data-protection library's state query, which the TCP server sends to its screen clients.
//
// Contract:
// - DataProtectionGetState answers 1 while the open project uses Data Protection (it holds
//   the protection file kDataProtectionStateFile) and this device has the keys to read it (the
//   Data Protection settings carry both key texts); else 0. No key is ever logged.
#pragma once

#include <string_view>

namespace zorvik {

inline constexpr std::u16string_view kDataProtectionStateFile = u"DataProtection/DataProtectionFile.dpf";

int DataProtectionGetState();

}  // namespace zorvik
