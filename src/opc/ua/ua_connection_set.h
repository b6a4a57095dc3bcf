// The connections that serve one group: a single connection, or those of a redundancy group
// of which one is the current one. The task keeps one set and refills it at every lookup, so
// a pointer to it is good only until the next lookup (task thread only, no lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opc/ua/ua_connection.h"

namespace zorvik::opcua {

struct UaRedundancyGroup;

struct UaConnectionSet {
  // Not owned; in the redundancy group's entry order.
  std::vector<UaConnection*> connections;
  // Null when no connection of the set is the active one.
  UaConnection* current = nullptr;
  // The group part of a connection field "name/group".
  std::u16string redundancyGroupName;
  // Null for a single connection and for a group name that names no group.
  UaRedundancyGroup* selectedGroup = nullptr;

  void SetSingleConnection(UaConnection* connection);

  // Each call goes to every connection in order; the result is true only when every call
  // gave nonzero (true for an empty set).
  bool AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode, const char16_t* notifierText,
                std::int32_t readAfterConnect, std::int32_t queueSize) const;
  void RemoveGroup(std::int32_t group) const;
  void AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText, const char16_t* nameText,
               std::int32_t subscribe) const;
  void SetScreenItems(std::int32_t group, const std::int32_t* rows, const std::int32_t* onScreen,
                      std::int32_t count) const;
  bool EnableGroup(std::int32_t group, std::int32_t enabled) const;
  // A single connection's own result. In a redundancy set, only the current one gets
  // `subscribe`, the others 0, so that only the active server publishes; the result is then
  // true.
  bool SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                       std::int32_t samplingRate, std::int32_t further) const;
};

}  // namespace zorvik::opcua
