/*
 * Serves the recipe, expression and delete-expression commands through handlers that
 * InstallExpressionCommandServices enters in the service table. An expression is compiled at its
 * first request and kept in the client's ClientExpressions, so later requests with the same text
 * run the kept code. A new entry also arms events on its tags, which Disarm switches off again.
 * The entries and the full and disarmed flags are shared under m_lock. Once DisarmAll has run,
 * Evaluate refuses all work, and Release then frees the entries.
 */
#include "tcp/expression_commands.h"

#include <algorithm>

#include "core/main_frame.h"
#include "core/message_parameters.h"
#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/expr/expression_engine.h"
#include "platform/net/socket_errors.h"
#include "tcp/client_socket.h"
#include "tcp/command_names.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_trace.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kTraceRecipeTaskNotRunningWide = 383;
constexpr std::uint32_t kTraceRecipeWithoutTabWide = 384;
constexpr std::uint32_t kTraceRecipeTaskNotRunning = 385;
constexpr std::uint32_t kTraceRecipeWithoutTab = 386;

// The text of an 'R' payload: UTF-16LE in wide mode, else bytes of the same code points up to
// the first line feed; both end at a zero.
std::u16string RecipeText(const ServiceCall& call) {
  std::u16string text;
  if (call.wide) {
    // A lone last byte is ignored: 41 00 42 gives "A". A line feed does not end wide text;
    // ProcessRecipeCommand cuts the file name there instead.
    for (std::size_t at = 0; at + 1 < call.text.size(); at += 2) {
      const auto unit = static_cast<char16_t>(call.text[at] | (call.text[at + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  for (const std::uint8_t byte : call.text) {
    if (byte == 0 || byte == '\n') break;
    text.push_back(static_cast<char16_t>(byte));
  }
  return text;
}

void ProcessRecipeCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  if (CVGetNumTaskRecipe() < 0) {
    TcpTrace(call.wide ? kTraceRecipeTaskNotRunningWide : kTraceRecipeTaskNotRunning, client.PeerAddress());
    return;
  }
  const std::u16string text = RecipeText(call);
  const std::size_t tab = text.find(u'\t');
  if (tab == std::u16string::npos) {
    TcpTrace(call.wide ? kTraceRecipeWithoutTabWide : kTraceRecipeWithoutTab, client.PeerAddress());
    return;
  }
  const auto command = static_cast<std::uint16_t>(WideAtol(std::u16string_view(text).substr(0, tab)));
  std::u16string fileName = text.substr(tab + 1);
  // Without a line feed, find returns npos, the largest size, so min keeps the whole name. With
  // "mix", a line feed and "rest" it is min(8, 3) = 3.
  fileName.resize(std::min(fileName.size(), fileName.find(u'\n')));
  // The recipe task gives a name without an extension that of its worksheets.
  std::u16string sheet = fileName;
  if (!std::filesystem::path(Utf16ToUtf8(sheet)).has_extension()) sheet += u".rcp";
  std::filesystem::path real;
  // An empty refusal means the path is allowed. The check sees the name with its extension, while
  // the main window gets fileName without an added one.
  if (const std::u16string_view refusal = ConfineClientPath(sheet, ClientPathUse::Sheet, real); !refusal.empty()) {
    client.TraceClientText(FormatWide(u"TCPServer: the recipe worksheet \"%s\" of client %s is refused: %s", fileName,
                                      client.PeerAddress(), refusal));
    return;
  }
  // The main window runs it with the recipe task and answers when done; the client gets no
  // reply, so the result is not used.
  const LentParameter lent(fileName.c_str());
  CVExeSendMessage(kMainModuleName, UM_MAIN_RECIPE_COMMAND, command, lent.lParam());
}

void ProcessExpressionCommand(const ServiceCall& call) {
  CClientSocket& client = call.client;
  AnswerExpressionLines(client, call.text, [&client](std::u16string_view expression, std::u16string& result) {
    return client.Expressions().Evaluate(client, expression, result) != 0;
  });
}

void DeleteExpressionCommand(const ServiceCall& call) { call.client.Expressions().Delete(call.client, call.name); }

}  // namespace

ClientExpressions::~ClientExpressions() = default;

// Returns 1 with the value's text in result, or 0 with result untouched when the table is disarmed
// or full or the text does not compile. m_lock is held throughout, so Delete and Release cannot
// free the entry while its code runs.
int ClientExpressions::Evaluate(CClientSocket& client, std::u16string_view text, std::u16string& result) {
  CTCPServerTask& server = client.Server();
  std::lock_guard guard(m_lock);
  if (m_disarmed) return 0;
  CClientExpression* entry = nullptr;
  bool created = false;
  if (const auto found = m_entries.find(text); found != m_entries.end()) {
    entry = found->second.get();
  } else {
    // A negative setting counts as 0; cast directly, it would become a huge limit. Kept texts
    // still run when the table is full. m_full limits the trace to the first refusal until Delete
    // makes room.
    if (m_entries.size() >= static_cast<std::size_t>(std::max(server.Settings().maxClientExpressions, 0))) {
      if (!m_full)
        CVTrace(FormatWide(u"TCPServer: client %s keeps %d expressions, the most [TCP] MaxClientExpressions allows: "
                           u"new ones are not kept",
                           client.PeerAddress(), static_cast<int>(m_entries.size())));
      m_full = true;
      return 0;
    }
    auto made = std::make_unique<CClientExpression>();
    made->text = std::u16string(text);
    made->client = &client;
    // Compiling before the insertion keeps a text that fails from taking a place in the table.
    if (MTCompile(made->text.c_str(), made->code.data(), kExpressionCodeBytes, 0) != 0) {
      if (TcpTraceOn()) client.TraceClientText(FormatWide(u"TCPServer: Couldn't compile expression %s.", made->text));
      return 0;
    }
    entry = made.get();
    m_entries.emplace(made->text, std::move(made));
    created = true;
  }
  MathValue value;
  {
    // Evaluating is what '3' is for; the write right was checked before it reached here.
    const ClientExpressionGrant grant;
    MTExecute2(entry->code.data(), value, -1, -1, server.GetTaskId(), nullptr);
  }
  char16_t buffer[kMathTextSize];
  MTGetString(buffer, value, kMathTextSize);
  result.assign(buffer);
  // Only a new entry arms its tags, so repeated requests do not arm them again. The clamp keeps
  // tagCount within the tags array whatever count comes back.
  if (created) {
    int count = 0;
    MTListVars(entry->code.data(), entry->tags.data(), kMaxExpressionTags, &count);
    entry->tagCount = std::clamp(count, 0, kMaxExpressionTags);
    for (int i = 0; i < entry->tagCount; ++i) server.SetExpressionEvent(entry->tags[i], *entry, true);
  }
  return 1;
}

void ClientExpressions::Delete(CClientSocket& client, std::u16string_view text) {
  std::unique_ptr<CClientExpression> entry;
  {
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(text);
    if (found == m_entries.end()) {
      if (TcpTraceOn()) client.TraceClientText(FormatWide(u"TCPServer: Couldn't find expression %s", text));
      return;
    }
    // Moved out first because erase would destroy the entry while Disarm still needs its tags and
    // address. It is freed after the lock is released.
    entry = std::move(found->second);
    m_entries.erase(found);
    m_full = false;
    Disarm(client, *entry);
  }
}

// Callers hold m_lock. Events go off before the queued messages with the entry's address are
// removed; the other way round, a tag change in between could queue another one.
void ClientExpressions::Disarm(CClientSocket& client, CClientExpression& entry) {
  CTCPServerTask& server = client.Server();
  for (int i = 0; i < entry.tagCount; ++i) server.SetExpressionEvent(entry.tags[i], entry, false);
  if (const int taskId = server.GetTaskId(); taskId >= 0)
    CVDelMessagesInTaskLParam(taskId, reinterpret_cast<std::intptr_t>(&entry));
}

// Entries stay in the table, so Find and Count still see them. The flag is set under the lock that
// Evaluate takes, so no entry can be added and armed afterwards.
void ClientExpressions::DisarmAll(CClientSocket& client) {
  std::lock_guard guard(m_lock);
  if (m_disarmed) return;
  m_disarmed = true;
  for (auto& [text, entry] : m_entries) Disarm(client, *entry);
}

// DisarmAll takes m_lock itself, so it runs before the guard. The server must forget its pointers
// to changed entries before clear frees them.
void ClientExpressions::Release(CClientSocket& client) {
  DisarmAll(client);
  std::lock_guard guard(m_lock);
  for (auto& [text, entry] : m_entries) client.Server().ForgetChangedExpression(entry.get());
  m_entries.clear();
}

std::size_t ClientExpressions::Count() const {
  std::lock_guard guard(m_lock);
  return m_entries.size();
}

// The table keeps ownership, so the pointer is good only until Delete or Release removes the
// entry.
const CClientExpression* ClientExpressions::Find(std::u16string_view text) const {
  std::lock_guard guard(m_lock);
  const auto found = m_entries.find(text);
  return found == m_entries.end() ? nullptr : found->second.get();
}

// Sends one reply even for an empty payload. If A yields 5 and B fails, it reads STX, 3, 1A, tab,
// 5, line feed, 0B, line feed, ETX.
void AnswerExpressionLines(CClientSocket& client, std::span<const std::uint8_t> text,
                           const ExpressionEvaluator& evaluate) {
  // The literal is split because "\x023" would be read as a single character.
  std::u16string reply = u"\x02" u"3";
  std::u16string line;
  std::u16string result;
  ForEachLineName(text, line, [&](std::u16string_view expression) {
    if (evaluate(expression, result)) {
      reply.append(u"1").append(expression).append(u"\t").append(result);
    } else {
      reply.append(u"0").append(expression);
    }
    reply.push_back(u'\n');
  });
  reply.push_back(u'\x03');
  const std::string bytes = ExpressionReplyBytes(reply);
  if (client.Wire().SendUnframed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}) < 0)
    client.OnClose(WSAGetLastError());
}

// Keeps each character's low byte, but writes '?' when that byte is 0x80 or more, or is a control
// code the character itself is not: U+0109 would otherwise arrive as a tab and split the line
// wrongly.
std::string ExpressionReplyBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char16_t unit : text) {
    const auto low = static_cast<std::uint8_t>(unit & 0xFF);
    const bool unfaithful = low >= 0x80 || (low < 0x20 && unit != low);
    bytes.push_back(unfaithful ? '?' : static_cast<char>(low));
  }
  return bytes;
}

void InstallExpressionCommandServices(TcpServiceTable& table) {
  table.Set(TcpService::Recipe, &ProcessRecipeCommand);
  table.Set(TcpService::Expression, &ProcessExpressionCommand);
  table.Set(TcpService::DeleteExpression, &DeleteExpressionCommand);
}

}  // namespace zorvik
