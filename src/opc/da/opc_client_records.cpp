/*
 * Keeps one counted reference of a connection object for as long as an entry lives, and hands it
 * on without a recount when the entry is moved.
 */
#include "opc/da/opc_client_records.h"

#include <utility>

namespace zorvik {

OpcServerEntry::OpcServerEntry(COPCCmdTarget* connection) : m_connection(connection) {
  if (m_connection != nullptr) m_connection->AddRefObject();
}

OpcServerEntry::~OpcServerEntry() {
  if (m_connection != nullptr) m_connection->ReleaseObject();
}

OpcServerEntry::OpcServerEntry(OpcServerEntry&& other) noexcept
    : references(other.references),
      connectResult(other.connectResult),
      m_connection(std::exchange(other.m_connection, nullptr)) {}

OpcServerEntry& OpcServerEntry::operator=(OpcServerEntry&& other) noexcept {
  // Otherwise self-assignment would release the reference and then keep the pointer.
  if (this == &other) return *this;
  if (m_connection != nullptr) m_connection->ReleaseObject();
  m_connection = std::exchange(other.m_connection, nullptr);
  references = other.references;
  connectResult = other.connectResult;
  return *this;
}

}  // namespace zorvik
