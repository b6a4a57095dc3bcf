// The callback object the OPC UA client task hands to each of its connections: it holds the
// connection's name and the task and forwards every report of the library to the task.
#pragma once

#include <string>
#include <string_view>

#include "opc/ua/ua_connection.h"

namespace zorvik::opcua {

class COpcUaClientTask;

class UaClientConnectionCallback final : public UaConnectionCallback {
 public:
  UaClientConnectionCallback(COpcUaClientTask& task, std::u16string_view connectionName);

  void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag) override;
  // The task hears the connection's name with the status.
  void OnConnectionStatus(std::int32_t group, std::int32_t kind, UaStatus* status) override;
  void OnReadComplete(std::int32_t group, std::int32_t rows) override;
  void OnWriteComplete(std::int32_t group, std::int32_t rows) override;
  void OnTrace(std::int32_t level, std::int32_t severity, const char16_t* text) override;
  void OnEvent(std::int32_t group, UaEvent* event) override;
  void OnReadResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) override;
  void OnWriteResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) override;

  const std::u16string& ConnectionName() const { return m_connectionName; }

 private:
  std::u16string m_connectionName;
  COpcUaClientTask& m_task;
};

}  // namespace zorvik::opcua
