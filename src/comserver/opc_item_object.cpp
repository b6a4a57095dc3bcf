/*
 * Ties an item of a group to change messages of its tag. The constructor enters the item in a
 * locked, process-wide registry and gets the id its messages carry; the task turns that id back
 * into the item. Destruction withdraws the event before the id is erased.
 */
#include "comserver/opc_item_object.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "comserver/opc_server_fields.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"

namespace zorvik {
namespace {

constexpr int kMessagePriority = 2;

struct ItemRegistry {
  std::mutex lock;
  std::intptr_t lastId = 0;
  std::unordered_map<std::intptr_t, COPCItemObject*> items;
};

ItemRegistry& Registry() {
  static ItemRegistry registry;
  return registry;
}

std::intptr_t Enter(COPCItemObject* item) {
  ItemRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  // Ids start at 1 and are not reused, so a late message cannot reach a newer item.
  const std::intptr_t id = ++registry.lastId;
  registry.items.emplace(id, item);
  return id;
}

// Arm and Disarm both build the record here, so the event is withdrawn with the same fields it was
// set up with.
TaskMessage ChangeMessage(std::intptr_t messageId) {
  TaskMessage record;
  CVMakeMessage(record, OpcServer().taskId.load(), kItemChangedMessage, 0, messageId, kMessagePriority,
                static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  return record;
}

}  // namespace

COPCItemObject::COPCItemObject(COPCGroupObject* group, OPCHANDLE serverHandle)
    : ComPart<IUnknown>(this), m_group(group), m_serverHandle(serverHandle), m_messageId(Enter(this)) {
  AddInterface(kIidIUnknown, static_cast<ComPart<IUnknown>*>(this));
}

COPCItemObject::~COPCItemObject() {
  Disarm();
  ItemRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  registry.items.erase(m_messageId);
}

void COPCItemObject::Arm() {
  // Coalesced: the handler only marks the item, so one waiting message per item is enough.
  m_armed = CVPrepareEvent(1, m_tag, ChangeMessage(m_messageId), 1 | kEventCoalesce) != 0;
}

void COPCItemObject::Disarm() {
  if (m_armed) CVPrepareEvent(0, m_tag, ChangeMessage(m_messageId), 1);
  m_armed = false;
  // Done even when the item is not armed, as messages from earlier may still wait. A negative task
  // id means there is no queue to clear.
  if (const int taskId = OpcServer().taskId.load(); taskId >= 0) CVDelMessagesInTaskLParam(taskId, m_messageId);
}

COPCItemObject* COPCItemObject::FindByMessageId(std::intptr_t messageId) {
  ItemRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.items.find(messageId);
  return found != registry.items.end() ? found->second : nullptr;
}

}  // namespace zorvik
