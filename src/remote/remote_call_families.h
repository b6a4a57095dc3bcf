// The signature rows of each family of remote core-library calls, a row per function id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "remote/remote_call.h"
#include "tcp/client_text_trace.h"

namespace zorvik {

// Ids 1-18: paths and settings.
const std::vector<RemoteCallRow>& SettingsFamilyRows();
// Ids 100-142: the tags database, the OPC item list, the grid data source rows.
const std::vector<RemoteCallRow>& TagDatabaseFamilyRows();
// Ids 300-376: tag reads and writes, events, task queues, log, translation, time texts.
const std::vector<RemoteCallRow>& CoreServicesFamilyRows();
// Ids 800-811: the expression engine's function lists, compiling and running.
const std::vector<RemoteCallRow>& ExpressionFamilyRows();
// Ids 900, 1100-1106 and 1300: the byte transform, the active alarms and alarm watchers.
const std::vector<RemoteCallRow>& AlarmFamilyRows();

class RemoteCallSession;
// Client text that a call writes to the log (ids 303 and 372), through the connection's
// limiter shared with its other commands (control characters replaced, lines cut, at most
// 20 lines a second). Category -1: the plain trace.
void TraceClientText(const RemoteCaller& caller, ClientTraceCategory where, std::u16string_view text);
// The one list of secret settings: every key of [Security], any key whose name holds
// "password" or "pwd", the mail and FTP block [CNP] Data and the key of its cipher, [Options]
// ConfigurationFlags.
bool IsSecretSetting(std::u16string_view section, std::u16string_view key);
// Every settings read of a client (arguments 0 and 1 the section and key), whatever its kind
// and whatever the client's rights: a secret is never served. Refused (logged, true back): a
// text read answers the empty text in `textOut`, a number read its default (argument 2).
enum class SettingReadKind { Text, Number };
bool RefusedSecretSetting(RemoteCallContext& call, SettingReadKind kind, int textOut = -1);
// A text of c elements of m + 1 characters each fits a reply: m lowered so that it does.
std::int64_t ClampedElementCapacity(std::int64_t count, std::int64_t capacity);

// The most tags that a call listing the tags of a text or of compiled code answers.
inline constexpr int kMaxListedTags = 128;

// Handlers shared by the families: 0 and nothing else; an empty text out and 0.
inline void AnswerZero(RemoteCallContext& call) { call.SetResult32(0); }
template <int textOut>
void AnswerEmptyText(RemoteCallContext& call) {
  call.BeginTextOut(textOut);
  call.EndTextOut(textOut);
  call.SetResult32(0);
}

// Shorthands of the row tables.
namespace remote_args {
inline constexpr RemoteArgSpec kInt{RemoteArg::Int};
inline constexpr RemoteArgSpec kText{RemoteArg::Text};
inline constexpr RemoteArgSpec kUnused{RemoteArg::Unused};
inline constexpr RemoteArgSpec kBlockOut{RemoteArg::BlockOut};
inline constexpr RemoteArgSpec kPassInt{RemoteArg::Pass, 4};
inline constexpr RemoteArgSpec kPassKey{RemoteArg::Pass, 10};
inline constexpr RemoteArgSpec kU16{RemoteArg::U16};
inline constexpr RemoteArgSpec kDouble{RemoteArg::Double};
inline constexpr RemoteArgSpec Pass(std::uint32_t bytes) { return {RemoteArg::Pass, bytes}; }
inline constexpr RemoteArgSpec TextOut(std::uint32_t capacity) { return {RemoteArg::TextOut, capacity}; }
inline constexpr RemoteArgSpec TextOutCount(std::int8_t countArg, bool plusOne) {
  return {RemoteArg::TextOutCount, 0, countArg, plusOne};
}
inline constexpr RemoteArgSpec PassArray(std::uint32_t elementBytes, std::int8_t countArg) {
  return {RemoteArg::PassArray, elementBytes, countArg};
}
}  // namespace remote_args

}  // namespace zorvik
