/*
 * Passes each report of the connection library on to the task that made the connection, on the
 * caller's thread and without keeping any state of its own between calls. Most reports travel with
 * just their group and row. A status report also carries the stored connection name, since the
 * task serves several connections through separate callback objects.
 */
#include "opc/ua/ua_client_connection_callback.h"

#include "opc/ua/ua_client_task.h"

namespace zorvik::opcua {

// The name is copied, but the task is held by reference and must outlive this object.
UaClientConnectionCallback::UaClientConnectionCallback(COpcUaClientTask& task, std::u16string_view connectionName)
    : m_connectionName(connectionName), m_task(task) {}

void UaClientConnectionCallback::OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value,
                                              std::int32_t traceFlag) {
  m_task.OnDataChange(group, row, value, traceFlag);
}

void UaClientConnectionCallback::OnConnectionStatus(std::int32_t group, std::int32_t kind, UaStatus* status) {
  m_task.OnConnectionStatus(m_connectionName, group, kind, status);
}

// The row count is dropped; the task is told just which group finished.
void UaClientConnectionCallback::OnReadComplete(std::int32_t group, std::int32_t /*rows*/) {
  m_task.OnReadComplete(group);
}

void UaClientConnectionCallback::OnWriteComplete(std::int32_t group, std::int32_t /*rows*/) {
  m_task.OnWriteComplete(group);
}

void UaClientConnectionCallback::OnTrace(std::int32_t level, std::int32_t severity, const char16_t* text) {
  // The cast makes the call go by UaClientSink's declaration of Trace rather than the task's own.
  // A null text becomes an empty one.
  static_cast<UaClientSink&>(m_task).Trace(level, severity, text != nullptr ? text : u"");
}

void UaClientConnectionCallback::OnEvent(std::int32_t group, UaEvent* event) { m_task.OnEvent(group, event); }

void UaClientConnectionCallback::OnReadResult(std::int32_t group, std::int32_t row, UaStatus* status,
                                              const char16_t* valueText) {
  m_task.TraceItemRead(group, row, status, valueText);
}

void UaClientConnectionCallback::OnWriteResult(std::int32_t group, std::int32_t row, UaStatus* status,
                                               const char16_t* valueText) {
  m_task.TraceItemWrite(group, row, status, valueText);
}

}  // namespace zorvik::opcua
