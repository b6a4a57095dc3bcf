// The connection object of the connection library (ua_connection.h has the contract): the
// task's calls become commands for the connection's own thread, which drives the client of
// this folder and calls the task's callback. Data changes and events arrive on the client's
// thread and wait in their group's bounded queue (the oldest dropped, counted, one trace per
// burst) until the connection's thread hands them on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_connection_settings.h"

namespace zorvik::opcua {

class UaLibraryConnection final : public UaConnection, private UaClientListener {
 public:
  UaLibraryConnection() = default;
  // Stops the connection's thread (no callback after this) and closes the session.
  ~UaLibraryConnection();
  UaLibraryConnection(const UaLibraryConnection&) = delete;
  UaLibraryConnection& operator=(const UaLibraryConnection&) = delete;

  std::int32_t LoadConfiguration(const char16_t* path, const char16_t* name, UaConnectionCallback* callback) override;
  std::int32_t AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                        const char16_t* notifierText, std::int32_t readAfterConnect, std::int32_t queueSize) override;
  void RemoveGroup(std::int32_t group) override;
  void AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText, const char16_t* nameText,
               std::int32_t subscribe) override;
  void SetScreenItems(std::int32_t group, const std::int32_t* rows, const std::int32_t* onScreen,
                      std::int32_t count) override;
  std::int32_t SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                               std::int32_t samplingRate, std::int32_t further) override;
  std::int32_t EnableGroup(std::int32_t group, std::int32_t enabled) override;
  void ForceRetryFailedItems() override;
  void ReadGroup(std::int32_t group, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode) override;
  void WriteItems(std::int32_t group, std::int32_t maxWrite, const std::int32_t* rows, const UaDataValue* values,
                  std::int32_t count, std::int32_t mode) override;
  void RetryAddItems() override;
  void AcknowledgeEvent(std::int32_t reserved, const char16_t* eventId, const char16_t* conditionText,
                        const char16_t* comment) override;

  // Data changes and events of the group dropped from its full queue so far.
  std::uint64_t DroppedNotifications(std::int32_t group) const;
  // Commands refused because the command queue was full.
  std::uint64_t RefusedCommands() const;

 private:
  enum class ItemState { Pending, Resolved, Monitored, Refused };
  struct Item {
    std::u16string nodeText;
    std::u16string nameText;
    MonitoringMode mode = MonitoringMode::Reporting;
    ItemState state = ItemState::Pending;
    StatusCode refusal = kGood;
    NodeId node;
    std::optional<BuiltinType> dataType;
    std::int32_t valueRank = -2;
    bool localeTold = false;  // a LocalizedText write traced its lost locale
  };
  struct Group {
    std::int32_t itemCount = 0;
    bool findByNode = false;
    std::u16string notifierText;
    bool readAfterConnect = false;
    std::uint32_t subscription = 0;
    bool subscriptionRefused = false;
    bool subscribed = true;
    bool enabled = true;
    bool publishing = true;
    double publishRate = 1000;
    double samplingRate = 500;
    std::map<std::int32_t, Item> items;
    std::optional<NodeId> notifier;
    bool eventItemMade = false;
    bool eventItemRefused = false;
    bool readPending = false;
    std::int32_t maxRead = 64;
    std::int32_t maxAge = 500;
  };
  struct DataChange {
    std::uint32_t row = 0;
    DataValue value;
  };
  using Notice = std::variant<DataChange, std::vector<Variant>>;
  // Shared with the client's thread, under m_lock.
  struct GroupQueue {
    std::size_t bound = 1;
    std::deque<Notice> notices;
    std::uint64_t dropped = 0;
    bool inBurst = false;
    bool burstToTrace = false;
  };
  struct ConnectionChange {
    bool up = false;
    StatusCode status = kGood;
  };

  // UaClientListener, on the client's thread.
  void OnConnectionStatus(bool up, StatusCode status) override;
  void OnDataChange(std::uint32_t subscription, std::uint32_t clientHandle, const DataValue& value) override;
  void OnEvent(std::uint32_t subscription, std::uint32_t clientHandle, const std::vector<Variant>& fields) override;
  void Queue(std::uint32_t subscription, Notice notice);

  // False (traced) when the command queue is full or nothing is loaded.
  bool Post(std::function<void()> command);
  bool KnownGroup(std::int32_t group) const;

  // The connection's thread.
  void Run();
  void Connect(bool retry);
  void Retry();
  bool Stopping() const;
  void OnConnectionChange(const ConnectionChange& change);
  void ReportConnection(std::int32_t group);
  // The group's notifier node from its text, unless its event item is made already.
  void ResolveNotifier(Group& group);
  void Flush();
  void MakeSubscription(std::int32_t index, Group& group);
  void ResolveItems(std::int32_t index, Group& group);
  void MonitorItems(std::int32_t index, Group& group);
  void MakeEventItem(std::int32_t index, Group& group);
  void RefreshConditions(const Group& group);
  void Refuse(std::int32_t index, std::int32_t row, Item& item, StatusCode status);
  void ApplyPublishing(std::int32_t index, Group& group);
  void ApplyScreenItems(std::int32_t index, Group& group, const std::vector<std::pair<std::int32_t, bool>>& rows);
  void ApplySubscription(std::int32_t index, Group& group, std::int32_t publishRate, std::int32_t samplingRate);
  void Read(std::int32_t index, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode);
  struct WriteEntry;
  void Write(std::int32_t index, std::int32_t maxWrite, std::vector<WriteEntry>& entries);
  void Acknowledge(const std::u16string& eventId, const std::u16string& conditionText, const std::u16string& comment);
  void Deliver(std::int32_t group, Notice& notice);
  void Trace(std::int32_t level, std::int32_t severity, const std::u16string& text);
  void Status(std::int32_t group, std::int32_t kind, StatusCode status, const std::u16string& text);
  Group* FindGroup(std::int32_t index);

  UaConnectionSettings m_settings;
  std::u16string m_name;
  UaConnectionCallback* m_callback = nullptr;
  std::unique_ptr<UaClient> m_client;
  std::thread m_thread;

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  bool m_retryWanted = false;
  std::deque<std::function<void()>> m_commands;
  std::uint64_t m_refusedCommands = 0;
  bool m_refusingBurst = false;
  std::deque<ConnectionChange> m_changes;
  std::map<std::int32_t, GroupQueue> m_queues;
  std::map<std::uint32_t, std::int32_t> m_subscriptionGroups;
  bool m_noticesWaiting = false;

  // The connection's thread only.
  std::map<std::int32_t, Group> m_groups;
  bool m_connected = false;
  bool m_everConnected = false;
  std::optional<ConnectionChange> m_lastConnection;
  std::u16string m_lastConnectionText;
};

}  // namespace zorvik::opcua
