// The commands that act on the run-time beyond tags: 'R' runs a recipe command in the main
// window, '3' evaluates expressions that each client keeps compiled, '4' forgets them.
//
// Contract:
// - A kept expression is compiled once per client and text (compared as sent) and arms the
//   first kMaxExpressionTags tags it reads once; every change of one of them posts
//   UM_TCP_EXPRESSION_CHANGED with the entry to the server task.
// - A client keeps at most [TCP] MaxClientExpressions texts; a further new one answers as an
//   expression that does not compile, with a log line.
// - Before an entry is freed its events are disarmed and every waiting message naming it is
//   removed, so the server task never sees a freed entry.
// - The '3' reply goes out unframed in the text shape, whatever the connection negotiated:
//   STX '3', per line "1" text TAB result LF or "0" text LF, ETX; one byte per character, "?"
//   where the low byte would not stand for the character.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
class TcpServiceTable;

inline constexpr int kExpressionCodeBytes = 2048;
inline constexpr int kMaxExpressionTags = 64;
inline constexpr int kDefaultMaxClientExpressions = 4096;

struct CClientExpression {
  std::u16string text;
  std::array<std::uint8_t, kExpressionCodeBytes> code{};
  std::array<TagAddressKey, kMaxExpressionTags> tags{};
  int tagCount = 0;
  CClientSocket* client = nullptr;
};

// One client's kept expressions. Its commands run one at a time, but the teardown of a
// closing connection can meet one, so the map has a lock of its own.
class ClientExpressions {
 public:
  ClientExpressions() = default;
  ClientExpressions(const ClientExpressions&) = delete;
  ClientExpressions& operator=(const ClientExpressions&) = delete;
  ~ClientExpressions();

  // 1 with the result text when it ran, 0 when it did not compile or no room is left.
  int Evaluate(CClientSocket& client, std::u16string_view text, std::u16string& result);
  void Delete(CClientSocket& client, std::u16string_view text);
  // The connection closes: every entry disarmed and its waiting messages removed; the entries
  // stay until Release.
  void DisarmAll(CClientSocket& client);
  // The connection is destroyed: the server forgets the entries, which are then freed.
  void Release(CClientSocket& client);

  std::size_t Count() const;
  // The entry of a text, or null (tests watch the server's changed list with it).
  const CClientExpression* Find(std::u16string_view text) const;

 private:
  static void Disarm(CClientSocket& client, CClientExpression& entry);

  mutable std::mutex m_lock;
  std::map<std::u16string, std::unique_ptr<CClientExpression>, std::less<>> m_entries;
  bool m_disarmed = false;
  bool m_full = false;  // logged once until an entry leaves
};

// The reply text as bytes: the low byte of each unit, "?" for a unit whose low byte is
// 0x80-0xFF, or below 0x20 (0 included) while the unit itself is not.
std::string ExpressionReplyBytes(std::u16string_view text);

// Answers a '3' payload: every line given to `evaluate`, which returns true with the result
// when the line ran. A failed send runs the connection's close notification.
using ExpressionEvaluator = std::function<bool(std::u16string_view expression, std::u16string& result)>;
void AnswerExpressionLines(CClientSocket& client, std::span<const std::uint8_t> text,
                           const ExpressionEvaluator& evaluate);

void InstallExpressionCommandServices(TcpServiceTable& table);

}  // namespace zorvik
