/*
 * Ties the records carried by queued write messages and the VARIANTs of the last values to a
 * group's lifetime, and gives URL-made groups their limits.
 */
#include "opc/ua/ua_group.h"

#include "platform/com/variant.h"

namespace zorvik::opcua {

void FreeWriteRecord(const TaskMessage& message) {
  delete WriteStateOf(message.messageId, message.lParam);
}

UaVirtualGroup::UaVirtualGroup() {
  m_maxReadGroup.number = 64;
  m_readMaxAge.number = 500;
  m_maxWriteGroup.number = 64;
}

UaGroup::~UaGroup() {
  for (const TaskMessage& message : m_writeQueue) FreeWriteRecord(message);
  for (UaDataValue& value : m_lastValues) VariantClear(&value.value);
}

}  // namespace zorvik::opcua
