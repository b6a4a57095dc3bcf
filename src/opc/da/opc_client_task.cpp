// The OPC DA client task's life: construction, start, the thread's start and end, finish.
#include "opc/da/opc_client_task.h"

#include <algorithm>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "opc/da/opc_cmd_target.h"
#include "opc/da/opc_libraries.h"
#include "platform/com/com_types.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Takes the task from construction to its end and passes server data between threads. StartTask
// registers the task, loads the worksheets and sizes the group tables; OnThreadStart then enters a
// COM apartment and sets the groups up in it. OnThreadEnd undoes this on the same thread, and
// Finish clears the tables after stopping the thread. Data calls that arrive on server threads are
// queued by HoldServerData under a lock and stored by StoreHeldServerData on the task thread.
constexpr std::uint32_t kApartmentFailedText = 337;
constexpr std::uint32_t kOleFailedText = 338;
constexpr char16_t kOle32Path[] = u"\\Windows\\OLE32.DLL";

// Header field letters: fields 8 to 25 declare none.
const std::u16string& HeaderLetters() {
  static const std::u16string letters = [] {
    std::u16string text(28, u'\0');
    const std::u16string_view first = u"SSVVVTSR";
    std::copy(first.begin(), first.end(), text.begin());
    text[26] = u'I';
    text[27] = u'R';
    return text;
  }();
  return letters;
}

// The parsed number is signed and then converted, so a result of -1 would become 4294967295, a
// very long time.
std::uint32_t SettingNumber(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                            int size) {
  return static_cast<std::uint32_t>(WideAtol(ProjectText(section, key, defaultValue, size)));
}

std::unique_ptr<COPCClientTaskBase> MakeCOPCClientTask() { return std::make_unique<COPCClientTask>(); }

}  // namespace

void TraceOpc(std::uint32_t id, const std::vector<FormatArg>& args) {
  // The category is tested first, so the resource is loaded and formatted only when the line will
  // be written.
  if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(FormatWideArgs(LoadResourceString(id), args));
}

void InstallOpcClientTask() {
  SetOpcClientTaskFactory(&MakeCOPCClientTask);
  InstallOpcLibraries();
}

COPCClientTask::COPCClientTask(const Ole32Functions& ole32) : m_ole32(ole32) {
  m_name = kTaskName;
  SetSheetNaming(u"OpcCl", u".opc", 0);
  SetHeaderFields(HeaderLetters());
  // The letters stand in the order of the body column constants, from the tag at 0 to the scale
  // offset at 4.
  SetBodyColumns(u"TSRFF");
  // Read here because GrowGroupTables consults it to decide whether groups get write states.
  m_driverAndOpc = static_cast<std::int32_t>(SettingNumber(u"Options", u"DriverAndOPC", u"0", 32));
  m_timeRetryAddItems = SettingNumber(u"OPC", u"TimeRetryAddItems", u"10000", 32);
}

COPCClientTask::~COPCClientTask() {
  OpcCallbackTarget::Close(this);
  if (m_thread != nullptr) StopThread(false);
}

std::intptr_t COPCClientTask::MainWindow() const { return static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()); }

bool COPCClientTask::StartTask(bool createThread) {
  m_name = kTaskName;
  if (createThread && !CreateTaskThread()) return false;
  // The scan comes before the worksheets are loaded, because its count decides whether a project
  // without worksheets can still start.
  ScanCommUrlTags();
  m_virtualGroupCount = static_cast<int>(m_virtualGroups.size());
  if (!RegisterTask(MainWindow())) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  if (!LoadSheets()) {
    if (m_virtualGroupCount == 0) {
      CVTrace(u"OPCClient: no worksheet OpcCl001.opc could be read and no tag names an OPC item: the task does not start");
      // From here on the task is registered, so a failure has to undo that as well as stop the
      // thread.
      EndRegistration();
      StopThread(true);
      return false;
    }
    // Only the virtual groups are served.
    FreeSheets();
  }
  // Worksheet groups take the first indexes and virtual groups follow: 2 worksheets and 3 virtual
  // groups make 5, with the virtual ones at 2 to 4.
  m_totalGroupCount = GetSheetCountLoaded() + m_virtualGroupCount;
  m_connectTimeout = SettingNumber(u"OPC", u"ConnectTimeout", u"10000", 32);
  GrowGroupTables(m_totalGroupCount);
  // Only the first character counts: "0" and "0abc" turn the expansion off, "" and "1" on.
  m_expandTag = !EqualsNoCase(ProjectText(u"OPC", u"ExpandTag", u"0", 2), u"0");
  m_timePolling = SettingNumber(u"OPC", u"TimePolling", u"0", 256);
  m_timeRetryConnect = SettingNumber(u"OPC", u"TimeRetryConnect", u"10000", 256);
  m_lastConnectTick = TickCount();
  return true;
}

// Tables only grow here: asking for 3 when there are 5 changes nothing, and m_groupCount stays 5.
// Growing may move the elements, so references into the tables must be taken afterwards.
void COPCClientTask::GrowGroupTables(int count) {
  const auto size = static_cast<std::size_t>(std::max(count, 0));
  if (m_groupItems.size() < size) m_groupItems.resize(size);
  if (m_rowFirstItem.size() < size) m_rowFirstItem.resize(size);
  if (m_groups.size() < size) m_groups.resize(size);
  if (m_itemCount.size() < size) m_itemCount.resize(size, 0);
  if (m_driverAndOpc != 0 && m_writeStates.size() < size) m_writeStates.resize(size);
  m_groupCount = static_cast<int>(m_groups.size());
}

bool COPCClientTask::OnThreadStart() {
  // A thread resumed only to end (a failed start) sets nothing up.
  if (IsStopRequested()) return false;
  HRESULT result = m_ole32.CoInitializeEx(nullptr, kCoinitApartmentThreaded);
  // kSFalse means that COM was already initialised on this thread. It still counts as an
  // initialisation and needs its own CoUninitialize, so it is treated as success.
  if (result != kSOk && result != kSFalse) {
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(LoadResourceString(kApartmentFailedText));
    // A thread that already belongs to the multithreaded apartment cannot become single-threaded,
    // but it can join that apartment again.
    result = m_ole32.CoInitializeEx(nullptr, kCoinitMultithreaded);
    if (result != kSOk && result != kSFalse) {
      CZorvikApp::CEMessageBox(kOleFailedText, kMbOk);
      return false;
    }
    // Set before the callback target opens and before any group exists, so the mode is settled
    // when the first data call arrives.
    m_multithreaded = true;
  }
  m_comInitialised = true;
  // The groups set up below may be called back at once.
  OpcCallbackTarget::Open(this);
  // COM security has to be settled before the process first marshals an interface, so this
  // precedes the group set-up. The module is held until the end of this if statement.
  if (const std::unique_ptr<LoadedModule> ole32 = LoadModuleIfPresent(kOle32Path);
      ole32 != nullptr && ole32->FindEntry("CoGetMalloc") != nullptr)
    CallStartupCoInitializeSecurity(m_ole32);
  const int sheets = GetSheetCountLoaded();
  for (int g = 0; g < sheets; ++g) InitSheet(g);
  for (int g = sheets; g < m_totalGroupCount; ++g) BuildVirtualGroup(g);
  // Runs after both loops, because it works on the items and connections they set up.
  UpdateItemStates();
  if (CVGetLogDebug(kOpcTraceCategory) != 0)
    CVTrace(FormatWide(u"OPCClient: %d worksheet group(s) and %d virtual group(s) set up in the %s apartment", sheets,
                       m_totalGroupCount - sheets, m_multithreaded.load() ? u"multithreaded" : u"single-threaded"));
  return true;
}

void COPCClientTask::OnThreadEnd() {
  // Messages still queued refer to groups that the next line takes out of use.
  CVCleanMessageQueue(GetTaskId());
  for (std::size_t g = 0; g < m_groupItems.size(); ++g) ExitSheet(static_cast<int>(g));
  // Released outside the lock: a value's interface may call into its server.
  std::deque<OpcHeldData> held;
  {
    const std::lock_guard guard(m_heldLock);
    held.swap(m_heldData);
  }
  // Held values may contain interfaces, which have to be released while the apartment still
  // exists, so this precedes CoUninitialize.
  held.clear();
  // Pairs one CoUninitialize with the successful CoInitializeEx; clearing the flag below keeps a
  // second call from leaving twice.
  if (m_comInitialised) {
    m_ole32.CoUninitialize();
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(u"OPCClient: every group torn down, the apartment left");
  }
  m_comInitialised = false;
}

void COPCClientTask::Finish() {
  OpcCallbackTarget::Close(this);
  // A task without an ID has no registration to finish, so a second call or one after a failed
  // start ends here.
  if (GetTaskId() < 0) return;
  // The thread is stopped before the tables are cleared, because the cycle uses them without a
  // lock.
  StopThread(false);
  if (m_driverAndOpc != 0) m_writeStates.clear();
  m_groups.clear();
  m_groupCount = 0;
  m_itemCount.clear();
  m_groupItems.clear();
  m_rowFirstItem.clear();
  FinishTask();
}

void COPCClientTask::RequestScreenItemsUpdate() {
  const int taskId = GetTaskId();
  // The ID is copied once, so the value tested is also the one put into the message.
  if (taskId < 0) return;
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_OPC_SCREEN_ITEMS_UPDATE, 0, 0, 1, MainWindow());
  CVGenerateMessage(message, -1);
}

void COPCClientTask::FreeTaskMemory(void* block) const {
  const CZorvikApp* application = CZorvikApp::Current();
  if (application != nullptr && application->m_comAllocator != nullptr) {
    application->m_comAllocator->Free(block);
    return;
  }
  m_ole32.CoTaskMemFree(block);
}

void COPCClientTask::HoldServerData(OpcHeldData data) {
  const std::lock_guard guard(m_heldLock);
  // With 1024 calls waiting, the next one is only counted. Its data is a parameter and is
  // destroyed after the guard, so interfaces in it are released outside the lock.
  if (m_heldData.size() >= kMaxHeldServerData) {
    ++m_heldDropped;
    return;
  }
  m_heldData.push_back(std::move(data));
}

// Takes one call per round, oldest first, and stores it with the lock released, so server threads
// can go on queueing meanwhile. Calls added during the loop are stored too, until the queue is
// found empty.
void COPCClientTask::StoreHeldServerData() {
  for (;;) {
    std::optional<OpcHeldData> data;
    std::size_t dropped = 0;
    {
      const std::lock_guard guard(m_heldLock);
      // Reading and resetting the count in one step under the lock means that each dropped call is
      // reported once.
      dropped = std::exchange(m_heldDropped, 0);
      if (!m_heldData.empty()) {
        data.emplace(std::move(m_heldData.front()));
        m_heldData.pop_front();
      }
    }
    if (dropped != 0)
      CVTrace(FormatWide(u"OPCClient: %u data call(s) of the servers dropped: more than %u waited for the task",
                         dropped, kMaxHeldServerData));
    // Comes after the report, so drops are logged even when nothing is left to store.
    if (!data) return;
    StoreHeldData(*this, *data);
  }
}

std::size_t COPCClientTask::HeldServerDataCount() const {
  const std::lock_guard guard(m_heldLock);
  return m_heldData.size();
}

COPCCmdTarget* COPCClientTask::ServerConnection(const std::u16string& serverKey) const {
  // Looks the key up with find, since indexing the map would add an entry for an unknown server.
  const auto found = m_servers.find(serverKey);
  return found != m_servers.end() ? found->second.connection() : nullptr;
}

}  // namespace zorvik
