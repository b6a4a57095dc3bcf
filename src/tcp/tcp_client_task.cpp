/*
 * Runs the client end of the TCP links on a task thread, with one connection record and one set of
 * rows per worksheet. StartTask registers the task and loads the sheets; the thread then builds
 * each worksheet through InitSheet, which reads the header, subscribes to tags and starts the
 * connect. TaskMain then repeats a fixed cycle: received values, messages, retries, pending
 * writes, deletion of closed sockets, polling, initial push. Tag changes return as messages to
 * TaskProc, which queues a write or rebuilds the link. ExitSheet undoes InitSheet and must run
 * before the records are cleared.
 */
#include "tcp/tcp_client_task.h"

#include <algorithm>
#include <array>

#include "core/sheet_cell.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/tcp_trace.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kClientTaskName[] = u"TCPCl";
// Header fields and body columns of a worksheet, by their type letters.
constexpr char16_t kHeaderLetters[] = u"STSEIII";
// Column 0 holds the local tag name, column 1 the remote one. With an empty remote name the local
// name is used on the server too.
constexpr char16_t kBodyLetters[] = u"SS";
// These numbers index kHeaderLetters from 0: field 1 is the 'T' and is read as a TagAddressKey, 2
// and 3 are read as text, 4 to 6 as 32-bit integers. The casts of GetHeaderCell rely on that, so
// letters and numbers have to change together.
constexpr int kFieldStatusTag = 1;
constexpr int kFieldServerAddress = 2;
constexpr int kFieldDisable = 3;
constexpr int kFieldAllFields = 4;
constexpr int kFieldReceiveOnly = 5;
constexpr int kFieldClientIsMaster = 6;
constexpr int kExpressionBufferSize = 8192;
constexpr int kMaxDisableTags = 60;
constexpr std::uint32_t kThreadStartDelayMs = 1000;
// The payload of a '2' frame begins with a 32-bit item count, so four zero bytes make a write
// frame that carries no items.
constexpr std::array<std::uint8_t, 4> kKeepAlive = {0, 0, 0, 0};

}  // namespace

// SendPeriod and ConnectRetryTimeout are not read here; they keep the struct's defaults until
// StartTask reads them.
TcpClientSettings ReadTcpClientSettings() {
  TcpClientSettings settings;
  settings.cycleSlice = APCorvaneGetInt(u"TimeSlice", u"TCPClient", 200);
  settings.keepAliveTimeClient = static_cast<std::uint32_t>(APGetInt(u"TCP", u"KeepAliveTimeClient", 60000));
  settings.setQualityToBadOnError = APGetInt(u"TCP", u"SetQualityToBadOnError", 0) == 1;
  // Only the word TRUE, in upper or lower case, turns this on; a value such as 1 leaves it off.
  settings.enableDebug = EqualsNoCase(APGetStr(u"TCP", u"EnableDebug", u"FALSE").substr(0, 255), u"TRUE");
  settings.wire = ReadTcpWireSettings();
  return settings;
}

std::unique_ptr<CTCPClientTaskBase> CTCPClientTask::Make() { return std::make_unique<CTCPClientTask>(); }

void InstallTcpClientTask() { SetTcpClientTaskFactory(&CTCPClientTask::Make); }

CTCPClientTask::CTCPClientTask() : m_settings(ReadTcpClientSettings()) {
  m_name = kClientTaskName;
  SetSheetNaming(kClientTaskName, u".tcp", 0);
  SetHeaderFields(kHeaderLetters);
  SetBodyColumns(kBodyLetters);
  // Both clocks start now, so the first retry pass and the first send wait for a full period
  // instead of being measured from tick 0.
  m_lastRetryCheck = TickCount();
  m_lastSend = m_lastRetryCheck;
}

// The connections' sockets go first: a socket being deleted takes itself off m_closedSockets, so
// the copy made afterwards does not hold one that was in both places. The copy is needed because
// the same removal would change the vector under the loop.
CTCPClientTask::~CTCPClientTask() {
  for (const std::unique_ptr<TCPClientConnection>& connection : m_connections) delete connection->socket;
  for (CTCPClientSocket* socket : std::vector<CTCPClientSocket*>(m_closedSockets)) delete socket;
}

std::intptr_t CTCPClientTask::MainWindow() const {
  return static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle());
}

// Builds up in the order thread, registration, sheets. A failure undoes the steps already taken in
// reverse, so the registration ends before the thread is stopped.
bool CTCPClientTask::StartTask(bool ownThread) {
  // Read at each start, so a restart picks up edited values, while the constructor's settings last
  // as long as the object.
  m_settings.sendPeriod = static_cast<std::uint32_t>(APGetInt(u"TCP", u"SendPeriod", 100));
  m_settings.connectRetryTimeout = static_cast<std::uint32_t>(APGetInt(u"TCP", u"ConnectRetryTimeout", 30));
  if (ownThread && !CreateTaskThread()) return false;
  if (!RegisterTask(MainWindow())) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  if (!LoadSheets()) {
    EndRegistration();
    StopThread(true);
    return false;
  }
  TcpTrace(kTraceClientStarted);
  return true;
}

bool CTCPClientTask::OnThreadStart() {
  // A thread resumed only to end (a failed start) sets nothing up.
  if (IsStopRequested()) return false;
  SleepFor(kThreadStartDelayMs);
  GrowConnections(GetSheetCountLoaded());
  for (int sheet = 0; sheet < GetSheetCountLoaded(); ++sheet) InitSheet(sheet);
  return true;
}

// Waiting messages are dropped first because they can carry pointers to the row items that
// ExitSheet frees. ExitSheet uses the records, armed events and rows, so these containers are
// cleared only after the loop.
void CTCPClientTask::OnThreadEnd() {
  CVCleanMessageQueue(GetTaskId());
  for (int sheet = 0; sheet < ConnectionCount(); ++sheet) ExitSheet(sheet);
  m_receivedValues.clear();
  m_connections.clear();
  m_armedEvents.clear();
  m_sheetRows.clear();
  m_changeQueue.clear();
  m_queuedChanges.clear();
}

// Task 7 and worksheet 2 give 0x00020007. The mask keeps the task id out of the high word, which
// belongs to the worksheet.
std::int32_t CTCPClientTask::WriterId(int sheet) const {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(GetTaskId()) & 0xFFFFu) |
                                   (static_cast<std::uint32_t>(sheet) << 16));
}

// A negative task id leaves nothing to finish. The thread is stopped before the closed sockets are
// deleted because its cycle walks the same list.
void CTCPClientTask::Finish() {
  if (GetTaskId() < 0) return;
  StopThread(false);
  for (CTCPClientSocket* socket : std::vector<CTCPClientSocket*>(m_closedSockets)) delete socket;
  FinishTask();
  TcpTrace(kTraceClientFinished);
}

// Only grows. The records are held by pointer, so a growing vector moves the pointers and not the
// records that sockets refer to. m_armedEvents is indexed by the same worksheet number and has to
// be at least as long.
void CTCPClientTask::GrowConnections(int count) {
  while (ConnectionCount() < count) m_connections.push_back(std::make_unique<TCPClientConnection>());
  if (m_armedEvents.size() < m_connections.size()) m_armedEvents.resize(m_connections.size());
}

std::u16string CTCPClientTask::HeaderText(int sheet, int field) const {
  const auto* text = static_cast<const std::u16string*>(GetHeaderCell(sheet, field));
  return text != nullptr ? *text : std::u16string();
}

// Resets the record, overwriting the socket pointer without deleting the socket, so a worksheet
// set up earlier must have gone through ExitSheet. The disabled state is settled before
// SetUpSheetRows, because that ends in ConnectSheet, which tests it.
void CTCPClientTask::InitSheet(int sheet) {
  if (sheet < 0) return;
  m_pushDone = false;
  GrowConnections(sheet + 1);
  TCPClientConnection& connection = Connection(sheet);
  const auto* status = static_cast<const TagAddressKey*>(GetHeaderCell(sheet, kFieldStatusTag));
  connection.statusTag = status != nullptr ? *status : TagAddressKey{};
  if (connection.statusTag.tag != 0) CVWriteInt(connection.statusTag, 0, GetTaskId());
  connection.disabled = EvaluateDisabled(sheet, true);
  connection.socket = nullptr;
  connection.linked = false;
  connection.allFields = 0;
  connection.rowsReady = false;
  connection.clientIsMaster = false;
  SetUpSheetRows(sheet);
}

bool CTCPClientTask::ReceiveOnly(int sheet) const {
  const auto* receiveOnly = static_cast<const std::int32_t*>(GetHeaderCell(sheet, kFieldReceiveOnly));
  return receiveOnly != nullptr && *receiveOnly != 0;
}

std::vector<TCPClientRow>& CTCPClientTask::SheetRows(int sheet) {
  if (sheet < 0 || static_cast<std::size_t>(sheet) >= m_sheetRows.size()) {
    m_noRows.clear();
    return m_noRows;
  }
  return m_sheetRows[static_cast<std::size_t>(sheet)];
}

// Arming, cancelling and pushing all build their message here, so the three agree. The item
// travels as a raw pointer in lParam and must outlive both its subscription and every queued
// message.
TaskMessage CTCPClientTask::ChangeMessage(int sheet, const TCPClientTagItem& item) const {
  TaskMessage message;
  CVMakeMessage(message, GetTaskId(), UM_TCPC_TAG_CHANGED, static_cast<std::uint16_t>(sheet),
                reinterpret_cast<std::intptr_t>(&item), kTcpMessagePriority, MainWindow());
  return message;
}

// Connecting comes last so that the rows exist when the link is up and SendAddTags lists them.
// rowsReady makes a second call do nothing until FreeSheetRows clears it.
void CTCPClientTask::SetUpSheetRows(int sheet) {
  TCPClientConnection& connection = Connection(sheet);
  if (connection.rowsReady) return;
  ArmServerAddress(sheet);
  EvaluateServerAddress(sheet);
  const auto* allFields = static_cast<const std::int32_t*>(GetHeaderCell(sheet, kFieldAllFields));
  connection.allFields = allFields != nullptr ? *allFields : 0;
  const auto* master = static_cast<const std::int32_t*>(GetHeaderCell(sheet, kFieldClientIsMaster));
  connection.clientIsMaster = master != nullptr && *master == 1;
  if (m_sheetRows.size() <= static_cast<std::size_t>(sheet)) m_sheetRows.resize(static_cast<std::size_t>(sheet) + 1);
  std::vector<TCPClientRow>& rows = m_sheetRows[static_cast<std::size_t>(sheet)];
  rows.clear();
  const bool watch = !ReceiveOnly(sheet);
  const int rowCount = GetSheetRowCount(sheet);
  rows.resize(static_cast<std::size_t>(std::max(rowCount, 0)));
  for (int r = 0; r < rowCount; ++r) {
    TCPClientRow& row = rows[static_cast<std::size_t>(r)];
    const auto* local = static_cast<const std::u16string*>(GetBodyCell(sheet, r, 0));
    const auto* remote = static_cast<const std::u16string*>(GetBodyCell(sheet, r, 1));
    row.localName = local != nullptr ? *local : std::u16string();
    row.remoteName = remote != nullptr ? *remote : std::u16string();
    // With index 0 the key alone cannot tell "A[0]" from "A", so the bracket is remembered;
    // SendAddTags then names the element and not the whole tag.
    row.explicitIndex = row.localName.find(u'[') != std::u16string::npos;
    std::u16string why;
    if (DBGetVarExplained(row.localTag, row.localName, why) == 0) {
      // The failed row keeps its place with tag 0, so row numbers still match the worksheet. Later
      // steps test localTag.tag to pass over it.
      row.localTag = TagAddressKey{};
      if (why.empty()) why = FormatWide(u"'%s': no tag list is loaded", row.localName);
      LogRowMistake(LogLevel::Error, sheet, r, why + u"; the row links nothing");
      continue;
    }
    BuildRowItems(row, sheet, r);
    if (row.items.empty())
      TcpTraceText(u"TCPClient: worksheet %d row %d: the tag or its class is not known: %s", sheet + 1, r + 1,
                   row.localName);
    if (!watch) continue;
    for (const std::unique_ptr<TCPClientTagItem>& item : row.items) CVPrepareEvent(1, item->key, ChangeMessage(sheet, *item), 1);
  }
  ConnectSheet(sheet);
  connection.rowsReady = true;
}

// Cancels the subscription, then removes queued messages that carry the item's address, and frees
// the items last. In another order a message could reach OnTagChanged with a pointer to a freed
// item.
void CTCPClientTask::FreeSheetRows(int sheet) {
  if (static_cast<std::size_t>(sheet) >= m_sheetRows.size()) return;
  std::vector<TCPClientRow>& rows = m_sheetRows[static_cast<std::size_t>(sheet)];
  const bool watched = !ReceiveOnly(sheet);
  for (TCPClientRow& row : rows) {
    for (const std::unique_ptr<TCPClientTagItem>& item : row.items) {
      if (watched) CVPrepareEvent(0, item->key, ChangeMessage(sheet, *item), 1);
      if (GetTaskId() >= 0) CVDelMessagesInTaskLParam(GetTaskId(), reinterpret_cast<std::intptr_t>(item.get()));
    }
  }
  rows.clear();
  Connection(sheet).rowsReady = false;
}

// The group release needs a live socket, so it goes out before DeleteSocket. Each event is
// cancelled with the stored key and message that armed it.
void CTCPClientTask::ExitSheet(int sheet) {
  if (sheet < 0 || sheet >= ConnectionCount()) return;
  TCPClientConnection& connection = Connection(sheet);
  if (connection.socket != nullptr && connection.socket->Mode() == kModeRequest && !SheetRows(sheet).empty())
    SendGroupRelease(*connection.socket);
  DeleteSocket(sheet);
  std::vector<ArmedEvent>& armed = m_armedEvents[static_cast<std::size_t>(sheet)];
  for (const ArmedEvent& event : armed) CVPrepareEvent(0, event.key, event.message, 1);
  armed.clear();
  if (connection.rowsReady) FreeSheetRows(sheet);
  connection.rowsReady = false;
}

// Compiles and runs the expression on each call. An expression that fails to compile or to execute
// counts as not disabled, so a mistake in it leaves the link on.
bool CTCPClientTask::EvaluateDisabled(int sheet, bool arm) {
  std::vector<std::uint8_t> code(kExpressionBufferSize);
  const std::u16string expression = HeaderText(sheet, kFieldDisable);
  std::u16string why;
  if (MTCompileUnlogged(expression.c_str(), code.data(), kExpressionBufferSize, why) != 0) {
    // Said once, when the sheet is set up; a later change of its tags compiles it again.
    if (arm)
      LogHeaderMistake(LogLevel::Error, sheet, kFieldDisable,
                       SheetExpressionMistake(expression, why, u"the connection is never disabled"));
    return false;
  }
  if (arm) {
    std::array<TagAddressKey, kMaxDisableTags> keys{};
    int count = 0;
    MTListVars(code.data(), keys.data(), kMaxDisableTags, &count);
    TaskMessage message;
    CVMakeMessage(message, GetTaskId(), UM_TCPC_DISABLE_CHANGED, static_cast<std::uint16_t>(sheet), 0,
                  kTcpMessagePriority, MainWindow());
    // The clamp keeps the index inside the array, whatever count comes back. Only events that were
    // really armed are stored, since ExitSheet cancels each stored one.
    for (int i = 0; i < std::clamp(count, 0, kMaxDisableTags); ++i) {
      const TagAddressKey& key = keys[static_cast<std::size_t>(i)];
      if (CVPrepareEvent(1, key, message, 1) != 0) m_armedEvents[static_cast<std::size_t>(sheet)].push_back({key, message});
    }
  }
  MathValue value;
  if (MTExecute(code.data(), value, -1, -1, GetTaskId()) == 0) return false;
  return MTGetReal(value) != 0;
}

// There is room for one key, so at most one tag in the address is watched. A plain address without
// tags arms nothing.
void CTCPClientTask::ArmServerAddress(int sheet) {
  const std::u16string address = HeaderText(sheet, kFieldServerAddress);
  TagAddressKey key{};
  int count = 0;
  CVGetVarsInString(address.c_str(), &key, 1, &count);
  if (count < 1) return;
  TaskMessage message;
  CVMakeMessage(message, GetTaskId(), UM_TCPC_ADDRESS_CHANGED, static_cast<std::uint16_t>(sheet), 0, kTcpMessagePriority,
                MainWindow());
  if (CVPrepareEvent(1, key, message, 1) != 0) m_armedEvents[static_cast<std::size_t>(sheet)].push_back({key, message});
}

// The zeroed buffer is one element longer than the size passed on, so the text read back is
// terminated even when the result fills it.
void CTCPClientTask::EvaluateServerAddress(int sheet) {
  std::array<char16_t, kServerAddressChars + 1> result{};
  const std::u16string address = HeaderText(sheet, kFieldServerAddress);
  CVExecuteString(address.c_str(), result.data(), static_cast<int>(kServerAddressChars), 1);
  Connection(sheet).serverAddress = std::u16string(result.data());
}

// Serves the first connect, the retry pass and the address and disable messages. An existing
// socket is reused, and the master flag is read from the header again each time.
void CTCPClientTask::ConnectSheet(int sheet) {
  TCPClientConnection& connection = Connection(sheet);
  if (connection.socket == nullptr && !connection.disabled) {
    auto* socket = new CTCPClientSocket(*this, sheet, connection);
    connection.socket = socket;
    if (!socket->CreateHandle()) {
      // Fetched before the delete, because socket calls made during it could replace the thread's
      // last error.
      const int error = WSAGetLastError();
      delete socket;
      TcpTrace(kTraceClientNoSocket, static_cast<long>(error));
      return;
    }
  }
  if (connection.socket == nullptr) return;
  const auto* master = static_cast<const std::int32_t*>(GetHeaderCell(sheet, kFieldClientIsMaster));
  connection.clientIsMaster = master != nullptr && *master == 1;
  connection.socket->SetClientIsMaster(connection.clientIsMaster);
  // Every new link of a master worksheet pushes its values again.
  if (connection.clientIsMaster) m_pushDone = false;
  if (!connection.disabled) connection.socket->ConnectToServer();
}

void CTCPClientTask::DeleteSocket(int sheet) {
  TCPClientConnection& connection = Connection(sheet);
  delete connection.socket;
  connection.socket = nullptr;
  connection.linked = false;
}

// An entry must be unique: Finish and the destructor delete from a copy of this list, where a
// duplicate would be deleted twice.
void CTCPClientTask::ListClosed(CTCPClientSocket* socket) {
  if (std::find(m_closedSockets.begin(), m_closedSockets.end(), socket) == m_closedSockets.end())
    m_closedSockets.push_back(socket);
}

void CTCPClientTask::ForgetSocket(CTCPClientSocket* socket) {
  m_closedSockets.erase(std::remove(m_closedSockets.begin(), m_closedSockets.end(), socket), m_closedSockets.end());
}

void CTCPClientTask::TaskMain() {
  if (m_busy) return;
  // The guard clears the flag on every way out. Re-entry can happen because RunMessages pumps
  // window messages in the middle of the cycle.
  struct BusyScope {
    explicit BusyScope(bool& busy) : flag(busy) { flag = true; }
    ~BusyScope() { flag = false; }
    bool& flag;
  } busy(m_busy);
  if (!m_receivedValues.empty()) ApplyReceivedValues(nullptr, false);
  RunMessages();
  RetryConnections();
  // The test is strict: with a period of 100 the writes go out after 101 ms at the earliest, and
  // changes gather in the queue meanwhile.
  if (TicksBetween(m_lastSend, TickCount()) > m_settings.sendPeriod) {
    SendPendingWrites();
    m_lastSend = TickCount();
  }
  DeleteClosedSockets();
  PollSockets();
  PushAllValues();
}

// A third of the cycle slice goes to messages, 66 ms for a slice of 200; from 10000 waiting
// messages on it is 500 ms. Window messages are pumped once even without a task id, as the
// sockets' notifications arrive there.
void CTCPClientTask::RunMessages() {
  const int taskId = GetTaskId();
  std::uint32_t budget = static_cast<std::uint32_t>(std::max(m_settings.cycleSlice, 0) / 3);
  if (taskId >= 0 && CVGetNumMessages(taskId) >= kClientBusyMessageCount) budget = kClientBusyMessageBudgetMs;
  m_cycleMessageBudget = budget;
  PumpWindowMessages(true);
  if (taskId < 0) return;
  const std::uint32_t start = TickCount();
  TaskMessage message;
  while (TicksBetween(start, TickCount()) < budget && CVGetMessage(message, taskId) != 0)
    TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam, message.detail);
}

// With a timeout of 30 a pass starts once more than 30000 ms have gone by. Linked worksheets are
// left alone, and so is a connect younger than kConnectPendingLimitMs; an older one is completed
// as refused before it is tried again.
void CTCPClientTask::RetryConnections() {
  const std::uint32_t now = TickCount();
  if (TicksBetween(m_lastRetryCheck, now) <= m_settings.connectRetryTimeout * 1000) return;
  for (int sheet = 0; sheet < ConnectionCount(); ++sheet) {
    TCPClientConnection& connection = Connection(sheet);
    if (connection.linked) continue;
    if (CTCPClientSocket* socket = connection.socket; socket != nullptr && socket->Connecting()) {
      if (TicksBetween(socket->ConnectStart(), now) < kConnectPendingLimitMs) continue;
      socket->CompleteConnect(kSocketConnectionRefused);
    }
    ConnectSheet(sheet);
  }
  m_lastRetryCheck = now;
}

// Ends because each deleted socket leaves the list through ForgetSocket; the loop itself removes
// nothing.
void CTCPClientTask::DeleteClosedSockets() {
  while (!m_closedSockets.empty()) delete m_closedSockets.back();
}

void CTCPClientTask::PollSockets() {
  for (int sheet = 0; sheet < ConnectionCount(); ++sheet) {
    CTCPClientSocket* socket = Connection(sheet).socket;
    if (socket == nullptr) continue;
    if (!socket->TcpConnected()) {
      socket->PollConnect();
      continue;
    }
    PollLinkedSocket(*socket);
  }
}

void CTCPClientTask::PollLinkedSocket(CTCPClientSocket& socket) {
  const std::uint32_t now = TickCount();
  if (socket.Modes().protocolVersion >= 2 && TicksBetween(socket.LastSendTime(), now) > m_settings.keepAliveTimeClient)
    socket.SendData('2', kKeepAlive);
  // A server that has not read for a minute gets no more of our frames.
  if (const SendQueue* queue = socket.Queue(); queue != nullptr && queue->OverBoundMs() > kBlockedLinkMs) {
    TcpTrace(kTraceClientBlocked, socket.Connection().serverAddress);
    // This frees the object behind the socket parameter, so the address is traced before it and
    // nothing may touch the socket after it.
    DeleteSocket(socket.Sheet());
    return;
  }
  socket.OnReceive(0);
  // The socket may have closed while it read; it stays until the next cycle deletes it.
  socket.Writes().Expire(TickCount());
}

std::intptr_t CTCPClientTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                       std::intptr_t lParam) {
  // This form has no detail to pass on; 0 makes OnTagChanged treat the change as one of the value
  // itself.
  return TaskProc(window, messageId, wParam, lParam, 0);
}

std::intptr_t CTCPClientTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                       std::intptr_t lParam, std::uint32_t extra) {
  const int sheet = wParam;
  // A message can name a worksheet without a record, for example after OnThreadEnd cleared them.
  // The number comes from an unsigned 16-bit value, so it cannot be negative.
  if (sheet >= ConnectionCount()) return 1;
  TCPClientConnection& connection = Connection(sheet);
  switch (messageId) {
    case UM_TCPC_TAG_CHANGED:
      OnTagChanged(sheet, reinterpret_cast<TCPClientTagItem*>(lParam), extra, window);
      break;
    case UM_TCPC_ADDRESS_CHANGED:
      // The new address is stored before the old link is dropped, since ConnectSheet works from
      // the stored one.
      EvaluateServerAddress(sheet);
      DeleteSocket(sheet);
      ConnectSheet(sheet);
      break;
    case UM_TCPC_DISABLE_CHANGED:
      connection.disabled = EvaluateDisabled(sheet, false);
      if (connection.disabled) {
        if (connection.socket != nullptr && !connection.socket->Connecting()) DeleteSocket(sheet);
      } else if (connection.socket == nullptr) {
        ConnectSheet(sheet);
      }
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zorvik
