/*
 * Passes the calls for one group on to the connections of the set, in their order, so that
 * redundant servers get the same groups and items. Calls with a result to merge go through
 * EveryCallSucceeds, while the others are plain loops. SetSubscription alone treats connections
 * differently: it compares each pointer with current to decide which one may publish.
 * SetSingleConnection brings the set into the state that SetSubscription takes for a lone
 * connection.
 */
#include "opc/ua/ua_connection_set.h"

namespace zorvik::opcua {
namespace {

template <typename Call>
bool EveryCallSucceeds(const std::vector<UaConnection*>& connections, Call call) {
  bool all = true;
  // The call stands left of && so that it still runs after an earlier failure; the other way
  // round, the connections after the first failing one would be skipped. Results 1, 0, 1 make
  // three calls and give false.
  for (UaConnection* connection : connections) all = call(*connection) != 0 && all;
  return all;
}

}  // namespace

// Overwrites everything a former lookup left. With selectedGroup null and one entry,
// SetSubscription returns that connection's own result.
void UaConnectionSet::SetSingleConnection(UaConnection* connection) {
  connections.assign(1, connection);
  redundancyGroupName.clear();
  selectedGroup = nullptr;
  current = connection;
}

bool UaConnectionSet::AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                               const char16_t* notifierText, std::int32_t readAfterConnect,
                               std::int32_t queueSize) const {
  return EveryCallSucceeds(connections, [&](UaConnection& connection) {
    return connection.AddGroup(group, itemCount, findByNode, notifierText, readAfterConnect, queueSize);
  });
}

void UaConnectionSet::RemoveGroup(std::int32_t group) const {
  for (UaConnection* connection : connections) connection->RemoveGroup(group);
}

void UaConnectionSet::AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText,
                              const char16_t* nameText, std::int32_t subscribe) const {
  for (UaConnection* connection : connections) connection->AddItem(group, row, nodeText, nameText, subscribe);
}

void UaConnectionSet::SetScreenItems(std::int32_t group, const std::int32_t* rows, const std::int32_t* onScreen,
                                     std::int32_t count) const {
  for (UaConnection* connection : connections) connection->SetScreenItems(group, rows, onScreen, count);
}

bool UaConnectionSet::EnableGroup(std::int32_t group, std::int32_t enabled) const {
  return EveryCallSucceeds(connections,
                           [&](UaConnection& connection) { return connection.EnableGroup(group, enabled); });
}

bool UaConnectionSet::SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                                      std::int32_t samplingRate, std::int32_t further) const {
  // A redundancy set of one whose active entry did not load must not publish from that one.
  if (selectedGroup == nullptr && connections.size() == 1)
    return connections.front()->SetSubscription(group, subscribe, publishRate, samplingRate, further) != 0;
  // The others are called too, with 0, so a connection that was current before stops being
  // subscribed. Their results are dropped. With current null, all get 0.
  for (UaConnection* connection : connections)
    connection->SetSubscription(group, connection == current ? subscribe : 0, publishRate, samplingRate, further);
  return true;
}

}  // namespace zorvik::opcua
