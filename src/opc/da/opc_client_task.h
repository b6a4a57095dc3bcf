// COPCClientTask: the task that links tags to items of OPC DA servers. One group per ".opc"
// worksheet ("OpcCl001.opc" is group 0), then the virtual groups made from tags whose
// communication URL names an OPC item. The groups are set up from the task's own COM
// apartment; a cycle takes the task's messages, pumps the servers' calls into the apartment,
// polls, retries failed items, watches the servers' status and sets empty groups up again.
//
// Contract:
// - Threads: construction, StartTask, Finish and the destructor run on the task manager's
//   thread; OnThreadStart, the cycle, InitSheet and OnThreadEnd on the task thread.
//   RequestScreenItemsUpdate may be called from any thread: it only queues message 1030.
// - The apartment: a single-threaded one, whose servers' calls run on the task thread when
//   the cycle pumps (one window message per task message and one more). When the thread
//   cannot have one it joins the multithreaded apartment; the servers' data calls then arrive
//   on their threads, maybe while the task waits in a call to the same server, so they only
//   hand a copy to the task (HoldServerData) and the cycle stores it where it pumps.
// - Times are on the injectable clock (platform/win/clock.h), as unsigned 32-bit differences.
// - Group numbers in texts are the group index + 1.
// - A cycle's exception is caught by its guard: "OPCClient::Exception::TaskMain::<checkpoint>"
//   with a dump, a debug line and a general event of type 6; the next cycle runs normally.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"
#include "opc/da/opc_client_records.h"
#include "opc/da/opc_cmd_target.h"
#include "platform/corelib/math_value.h"
#include "platform/com/ole32_functions.h"
#include "util/wide_text.h"

namespace zorvik {

inline constexpr int kOpcTraceCategory = 9;

// Logs resource string `id` with `args` while trace category 9 is on.
void TraceOpc(std::uint32_t id, const std::vector<FormatArg>& args = {});

// The task's own messages; the group state has three ids (disable, rate and deadband).
enum OpcClientMessage : std::uint32_t {
  UM_OPC_WRITE_ITEM = 1024,
  UM_OPC_REINIT_GROUP = 1025,
  UM_OPC_GROUP_STATE = 1026,
  UM_OPC_REFRESH_GROUP = 1029,
  UM_OPC_SCREEN_ITEMS_UPDATE = 1030,
  UM_OPC_ITEM_NAME_CHANGED = 1032,
  UM_OPC_WRITE_ITEM_STATE = kWriteStateMessage,
};

struct OpcWriteTexts;

class COPCClientTask : public COPCClientTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"OPCClient";
  static constexpr std::uint32_t kStatusWatchMs = 5000;
  static constexpr int kMaxExpressionTags = 64;
  static constexpr int kGuardBufferSize = 260;

  // `ole32` is the process's table unless a test gives its own.
  explicit COPCClientTask(const Ole32Functions& ole32 = Ole32());
  ~COPCClientTask() override;

  bool StartTask(bool createThread) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  void Finish() override;
  void InitSheet(int n) override;
  // Takes group n out of use: disarms its messages, removes its items and OPC group, releases
  // its interfaces and its share of the server connection, and clears its record.
  void ExitSheet(int n) override;
  void RequestScreenItemsUpdate() override;
  // The task's messages (sender: the task whose tag write caused the message); always TRUE.
  // Indexes outside the tables throw CInvalidArgException, except those of 1434, which is
  // then ignored; a 1434's write-state copy is freed on every path.
  std::intptr_t TaskProc(std::intptr_t sender, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  using KTTaskExt::TaskProc;

  // Frees a block an OPC server handed out: with the application's COM allocator when it has
  // one, else with CoTaskMemFree.
  void FreeTaskMemory(void* block) const;
  // The core library asked the communication tasks to read the tags' URLs again.
  void RestartVirtualGroups();
  // Keeps a server's data call for the cycle (any thread). At most kMaxHeldServerData wait;
  // later ones are dropped, counted, and reported once when the cycle catches up.
  void HoldServerData(OpcHeldData data);
  // Stores the data calls held so far (the task thread).
  void StoreHeldServerData();
  std::size_t HeldServerDataCount() const;
  static constexpr std::size_t kMaxHeldServerData = 1024;

  // --- Values from the servers into tags ---------------------------------------------------
  // Scales `value` for item i of group g in place: read (server to tag) value / factor +
  // offset, write (value - offset) x factor, each step skipped when its field is 0; a failing
  // conversion leaves the value as it was.
  void ScaleValue(VARIANT& value, int g, int i, bool write);
  // Reads item i of group g from the server's cache into its tag with all 16 quality bits; a
  // failure, VT_EMPTY or an array marks the tag bad (the status tag gets the failure).
  void ReadSingleItem(OpcClientItem* item, int g, int i);
  // The text a received value gives item i of group g (at most kMaxValueText characters, a
  // Real tag's decimal separator made '.'), or none when it is not stored: an array or a
  // failed conversion, traced (by the category test unless `traceAlways`).
  std::optional<std::u16string> ValueToText(const VARIANT& value, int g, int i, bool traceAlways);
  // Whether a write of item i of group g waits in the task's queue (message 1024, or 1434 with
  // DriverAndOPC); the changes the task wrote itself are echoes, not writes.
  bool IsWriteWaiting(int g, int i);
  // The group and item of a client handle; false, with string 662, when it names no valid item.
  bool FindItemByClientHandle(OPCHANDLE handle, int& g, int& i) const;
  // Whether a reply of group g with `transactionId` is taken: 0 (a data change), or the
  // transaction of the refresh that waits for it, which it ends; false with string 664.
  bool CheckRefreshTransaction(std::uint32_t transactionId, int g);
  // The name of group n's OPC group: its number, at most four digits.
  static std::u16string GroupName(int n);
  // The tag's name, at most size - 1 characters.
  static std::u16string TagName(const TagAddressKey& tag, int size);

  static constexpr std::size_t kMaxVirtualGroupTags = 1000;
  static constexpr std::size_t kMaxVirtualGroupKey = 255;
  static constexpr int kVirtualTagNameSize = 255;  // characters with the terminator
  static constexpr std::size_t kMaxValueText = 1023;
  static constexpr std::size_t kMaxItemIdText = 1024;
  static constexpr std::uint32_t kRefreshTransactionId = 1;

  // Read access for the task's other parts and for tests.
  int GroupCount() const { return m_groupCount; }
  int TotalGroupCount() const { return m_totalGroupCount; }
  int VirtualGroupCount() const { return m_virtualGroupCount; }
  const OpcClientGroup& Group(int n) const { return CheckedAt(m_groups, n, "group"); }
  const std::vector<OpcClientItem>& GroupItems(int n) const { return CheckedAt(m_groupItems, n, "group"); }
  OpcClientItem& Item(int g, int i) { return CheckedAt(CheckedAt(m_groupItems, g, "group"), i, "item"); }
  const std::vector<std::int32_t>& RowFirstItem(int n) const { return CheckedAt(m_rowFirstItem, n, "group"); }
  std::int32_t ItemCount(int n) const { return CheckedAt(m_itemCount, n, "group"); }
  bool DriverAndOpc() const { return m_driverAndOpc != 0; }
  bool ExpandTag() const { return m_expandTag; }
  std::uint32_t TimePolling() const { return m_timePolling; }
  std::uint32_t LastPollTick() const { return m_lastPollTick; }
  std::uint32_t TimeRetryAddItems() const { return m_timeRetryAddItems; }
  std::uint32_t TimeRetryConnect() const { return m_timeRetryConnect; }
  std::uint32_t ConnectTimeout() const { return m_connectTimeout; }
  bool IsMultithreaded() const { return m_multithreaded.load(); }
  std::size_t ServerCount() const { return m_servers.size(); }

 protected:
  // The server status watch's connection for a server key; null when there is none.
  COPCCmdTarget* ServerConnection(const std::u16string& serverKey) const;
  std::map<std::u16string, OpcServerEntry>& Servers() { return m_servers; }
  OpcClientGroup& MutableGroup(int n) { return CheckedAt(m_groups, n, "group"); }
  std::vector<OpcClientItem>& MutableGroupItems(int n) { return CheckedAt(m_groupItems, n, "group"); }
  std::int32_t& MutableItemCount(int n) { return CheckedAt(m_itemCount, n, "group"); }
  std::vector<WriteStateRecord>& MutableWriteStates(int n) { return CheckedAt(m_writeStates, n, "group"); }

  // Gathers every element and member of the application tags whose communication URL names
  // an OPC item into urlTags and virtualGroups (kept until the next rescan empties them) and
  // counts the virtual groups.
  virtual void ScanCommUrlTags();
  // One element of the scan: taken when the project uses it and its URL has the OPC scheme;
  // its server's first virtual group with room gets it, else a new group is opened.
  void AddCommUrlTag(TagAddressKey reference);
  // Sets virtual group g up from the virtualGroups entry at position g - sheet count (in key
  // order): its record and items from the URLs, its dump file, its connection. The tables
  // grow to hold g; a group without an entry or server stays out of use.
  virtual void BuildVirtualGroup(int g);
  // Writes group g in the worksheet layout to "Dump\OPCCL<g + 1>.OPC" under the web folder;
  // a file that cannot be made is skipped without a word.
  void DumpVirtualSheet(int g);
  // The items that worksheet n's rows give, and the items of one row from `next` on
  // (`next` advances past them).
  virtual int CountSheetItems(int n);
  virtual void ExpandRow(int n, int row, int& next, int last);
  // Sets group n up on its server; a failure leaves it out of use (serverProgId none).
  virtual void ConnectGroup(int n);
  // Stores what AddItems answered for `count` definitions of group n.
  void ApplyAddItemsResults(int count, int n, const OPCITEMDEF* definitions, const OPCITEMRESULT* results,
                            const HRESULT* errors);
  // Puts item i on group g's retry list once; its position there (-1 without a list).
  int AddRetryItem(int g, std::uint16_t item);
  // Takes item i off group g's retry list; the others keep their order.
  void RemoveRetryItem(int g, std::uint16_t item);
  // Puts the on-screen-only items of the worksheet groups whose tags are shown into their
  // server groups and takes the others out.
  virtual void UpdateItemStates();
  // Offers the items on the worksheet groups' retry lists to their servers again.
  virtual void RetryFailedItems();
  // Evaluates the item IDs of row `row` of group g again and swaps the row's items.
  void ReloadRowItems(int g, std::intptr_t row);

  std::map<std::u16string, std::u16string> m_urlTags;
  std::map<std::u16string, std::vector<std::u16string>> m_virtualGroups;

 private:
  std::intptr_t MainWindow() const;
  void Checkpoint(std::u16string_view label) { m_checkpoint = label; }
  void CycleBody();
  void TakeMessages();
  void PostPolling(std::uint32_t now);
  void RetryItemsWhenDue(std::uint32_t now);
  void WatchServerStatus(std::uint32_t now);
  void StatusPass();
  void ReconnectGroups(std::uint32_t now);
  // Sizes every per-group array to at least `count` groups, keeping what they hold.
  void GrowGroupTables(int count);
  // Arms (or disarms) message 1025 on every tag the node expression of group n reads.
  void ArmNodeTags(int n, const std::u16string& expression, bool arm);
  // Message 1032 on every tag the item ID of a row reads; when arming, an item ID whose fields
  // do not compile is an error with the row's line.
  void ArmRowTags(int n, int row, bool arm);
  // What InitSheet armed for `group` (its node tags, its rows' item ID tags).
  void ArmSheetTags(int n, const OpcClientGroup& group, bool arm);
  // 1026 and 1027 on the group's state tags, 1024 (or 1434) on its items' tags.
  void ArmGroupMessages(int n, bool arm);
  struct GroupSetUp;
  void FailGroup(int n, GroupSetUp& setUp);
  // What AddItems handed back, freed with the task allocator when it goes.
  struct AddItemsReply {
    explicit AddItemsReply(const COPCClientTask& owner) : task(owner) {}
    ~AddItemsReply();
    AddItemsReply(const AddItemsReply&) = delete;
    AddItemsReply& operator=(const AddItemsReply&) = delete;

    const COPCClientTask& task;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    std::size_t count = 0;
  };
  // AddItems of `definitions` on group n's server; a success without its arrays is E_POINTER.
  HRESULT AddItems(int n, std::vector<OPCITEMDEF>& definitions, AddItemsReply& reply);
  // GetState of a server group; the name it hands out is freed.
  HRESULT GetGroupState(IOPCGroupStateMgt& stateMgt, OpcGroupState& state) const;
  // A group whose items the screens and the retry may change.
  bool IsConnected(int n) const;
  static void ResetItem(OpcClientItem& item);
  void StoreAddedItem(OpcClientItem& item, const OPCITEMRESULT& result);
  // The server refused item i: the status, the reset and string 658.
  void RefuseItem(int n, int i, HRESULT status, HRESULT error);
  // Removes `handles` from and adds `definitions` to group n, inactive meanwhile.
  void ExchangeItems(int n, std::vector<OPCHANDLE>& handles, std::vector<OPCITEMDEF>& definitions);
  // --- Messages ---
  bool IsGroupDisabled(const OpcClientGroup& group) const;
  bool IsServerPresent(const OpcClientGroup& group) const;
  void WriteItem(std::intptr_t sender, int g, std::intptr_t i);
  void WriteItemState(std::intptr_t sender, std::intptr_t block);
  // Whether item i of group g may be written: enabled, valid, its server present.
  bool IsWritable(int g, int i);
  // The separator line, and whether the group has its synchronous IO (else `texts`' line).
  bool CanWrite(int g, const OpcWriteTexts& texts);
  // Sends `text` to item i of group g through the text, scaling and type steps.
  void SendWrite(int g, int i, const std::u16string& text, const OpcWriteTexts& texts);
  void ReinitGroup(int g);
  void ChangeGroupState(int g);
  void RefreshGroup(int g);
  void ScreenItemsUpdate();
  void ReleaseServer(const std::u16string& serverKey);
  void WriteStatus(const OpcClientGroup& group, std::int32_t code) const;
  // The last state a starting server gave within ConnectTimeout; none when it gave none.
  std::optional<OPCSERVERSTATE> WaitForServer(COPCCmdTarget& connection) const;
  std::vector<OPCITEMDEF> ItemDefinitions(int n, std::size_t first, std::size_t count);
  // The AddItems definition of item i of group n; it points at the item's ID.
  OPCITEMDEF ItemDefinition(int n, int i);
  // The worksheet's cells, empty or zero where the worksheet has none.
  std::optional<std::u16string> HeaderText(int n, int field) const;
  std::u16string BodyText(int n, int row, int column) const;
  // What a worksheet row expands to (see ExpandRow); none when its tag is unknown.
  struct RowExpansion;
  std::optional<RowExpansion> ExpandedRow(int n, int row);
  // The item ID text of a row: evaluated or as written, cut to kMaxItemIdText.
  std::u16string RowItemIdText(int n, int row) const;
  // Evaluates the node text of group n, cut to `size` - 1 characters; one that does not
  // expand is the empty text (this computer), an error with its line.
  std::u16string EvaluatedNode(int n, const std::u16string& expression, std::size_t size) const;

  const Ole32Functions& m_ole32;
  // Per group.
  std::vector<std::vector<OpcClientItem>> m_groupItems;
  std::vector<std::vector<std::int32_t>> m_rowFirstItem;
  std::vector<OpcClientGroup> m_groups;
  std::vector<std::vector<WriteStateRecord>> m_writeStates;
  std::vector<std::int32_t> m_itemCount;

  std::int32_t m_driverAndOpc = 0;
  int m_groupCount = 0;
  bool m_inCycle = false;
  std::uint32_t m_timePolling = 0;
  std::uint32_t m_lastPollTick = 0;
  bool m_expandTag = false;
  std::map<std::u16string, OpcServerEntry> m_servers;
  std::uint32_t m_lastRetryAddItemsTick = 0;
  std::uint32_t m_lastConnectTick = 0;
  std::uint32_t m_timeRetryConnect = 0;
  int m_virtualGroupCount = 0;
  int m_totalGroupCount = 0;
  std::uint32_t m_connectTimeout = 0;
  std::uint32_t m_timeRetryAddItems = 0;
  bool m_statusWatchStarted = false;
  std::uint32_t m_lastStatusCheckTick = 0;

  bool m_comInitialised = false;
  std::atomic<bool> m_multithreaded{false};
  mutable std::mutex m_heldLock;
  std::deque<OpcHeldData> m_heldData;
  std::size_t m_heldDropped = 0;
  std::u16string_view m_checkpoint = u"1";
};

// Makes the task manager create this class for "OPCCLIENT", and use the OPC support libraries'
// loader.
void InstallOpcClientTask();

}  // namespace zorvik
