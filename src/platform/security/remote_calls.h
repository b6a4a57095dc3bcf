// What the security library offers the TCP server for its remote clients: the connect flag of
// web and thin clients, the key check before a remote user name is put in force, a query and
// a byte transform. Remote user names stay unverified labels of the thread that runs the
// client's command (security.h): such a thread has the guest's rights only.
//
// Contract:
// - VcoreConnectInfo answers the project setting [Security] ConnectInfo (default 0).
// - VcoreDecodeSetting gives the label that SetRemoteUserSetting receives for a client's user
//   name, only to a caller that holds the remote-user key: the project setting [Security]
//   RemoteUserKey, whose default is kDefaultRemoteUserKey. A caller with another key gets 0
//   and an empty name (and a log line).
// - VcoreQuery47 and VcoreTransform use no key and reveal nothing of the security settings
//   beyond what the calling thread may already do.
// - Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

class CByteBuffer;

inline constexpr std::u16string_view kDefaultRemoteUserKey = u"ZorvikRemoteUser";

int VcoreConnectInfo();

// The key in force ([Security] RemoteUserKey).
std::u16string RemoteUserKey();
// 1 and the label in `user`: the name without control characters, at most 64 characters.
int VcoreDecodeSetting(const char16_t* key, std::u16string& user);

// The query named by `text` (case ignored; written back upper-cased):
//   "USER"       first: the calling thread's remote user, second: its station; 0.
//   "ALLOWED n"  first: "1" or "0", whether the calling thread may do action n; 0.
// Any other text: both outputs empty and 1. The function table's 13 answers "1" for 0.
int VcoreQuery47(std::u16string& text, char16_t* first, int firstSize, char16_t* second, int secondSize);

// Fills `output` (from position 0) from the written bytes of `input`. Modes: 0 copies,
// 1 scrambles (each byte complemented, its 4-bit halves swapped: its own inverse). 1 on
// success; 0 (with a log line, output empty) for another mode. Remote call 900 hands this
// result on as it is; the function table's 14 answers "1" for success from it.
int VcoreTransform(const CByteBuffer& input, CByteBuffer& output, int mode);

}  // namespace zorvik
