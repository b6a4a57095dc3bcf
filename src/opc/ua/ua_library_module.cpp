// The exports of the built-in module "VantorOpcUa.dll".
#include <mutex>
#include <set>

#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_library_connection.h"
#include "opc/ua/ua_trace_file.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"

namespace zorvik::opcua {
namespace {

// The connections this module made: DestroyUaConnection deletes nothing else.
struct LiveConnections {
  // Guards the set below. Creating and destroying both take it, so the two exports may run on
  // different threads.
  std::mutex lock;
  std::set<UaConnection*> connections;
};

// The static is built on the first call, and the language makes that first call thread-safe.
LiveConnections& Live() {
  static LiveConnections live;
  return live;
}

std::int32_t OpenUALogFile(const char16_t* path, std::int32_t level) {
  // A null path goes on as an empty text, and the bool becomes the 1 or 0 of the export.
  return OpenUaTraceFile(path ? path : u"", level) ? 1 : 0;
}

void CloseUALogFile() { CloseUaTraceFile(); }

UaConnection* CreateUaConnection() {
  auto* connection = new UaLibraryConnection();
  std::lock_guard guard(Live().lock);
  Live().connections.insert(connection);
  return connection;
}

void DestroyUaConnection(UaConnection* connection) {
  {
    // The inner scope releases the lock before the delete, so a connection is not torn down while
    // the lock is held. Erasing compares the pointer without following it; destroying one
    // connection twice therefore finds nothing the second time.
    std::lock_guard guard(Live().lock);
    if (Live().connections.erase(connection) == 0) {
      if (connection != nullptr) LogLine(LogLevel::Error, u"OPC UA: DestroyUaConnection was given no connection of the library");
      return;
    }
  }
  // The cast holds because the set gets its pointers from CreateUaConnection alone, which makes
  // this type.
  delete static_cast<UaLibraryConnection*>(connection);
}

std::int32_t InitOpc() { return 1; }

void ExitOpc() { CloseUaTraceFile(); }

template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

void InstallOpcUaLibrary() {
  // Each Entry names its function type explicitly, so an export whose signature drifts from the
  // declared type no longer compiles.
  RegisterBuiltinModule(kUaConnectionLibraryName, {
                                                      {"OpenUALogFile", Entry<OpenUALogFileFunction>(&OpenUALogFile)},
                                                      {"CloseUALogFile", Entry<CloseUALogFileFunction>(&CloseUALogFile)},
                                                      {"CreateUaConnection", Entry<CreateUaConnectionFunction>(&CreateUaConnection)},
                                                      {"DestroyUaConnection", Entry<DestroyUaConnectionFunction>(&DestroyUaConnection)},
                                                      {"InitOpc", Entry<InitOpcFunction>(&InitOpc)},
                                                      {"ExitOpc", Entry<ExitOpcFunction>(&ExitOpc)},
                                                  });
}

}  // namespace zorvik::opcua
