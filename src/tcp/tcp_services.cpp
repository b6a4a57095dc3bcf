/*
 * Keeps a table of handlers indexed by service and runs one inside an exception guard. Installers
 * fill the table through InstalledTcpServices and Set, and Run later looks the handler up by the
 * same index. When a handler throws, Run records the exception under that service's own guard
 * text, so the record tells which kind of work failed. Names and guard texts are constant and
 * exist for a service whether or not a handler is installed.
 */
#include "tcp/tcp_services.h"

#include "core/exception_record.h"
#include "tcp/tcp_trace.h"

namespace zorvik {
namespace {


// What each service is called (tests record it), and the text of the guard around its handler.
struct ServiceText {
  std::u16string_view name;
  std::u16string_view guard;
};

// Rows are matched to services by position alone, so they must stay in the order of the TcpService
// enumerators. A row too many fails to compile, but a missing one compiles: the rows after it
// shift up and the last service gets empty texts.
constexpr std::array<ServiceText, kTcpServiceCount> kServiceTexts = {{
    {u"Tag subscription", u"TCPServer::Exception in CClientSocket::ProcessAddTagCommand()!"},
    {u"Tag subscription (protocol 1)", kWorkerGuard},
    {u"Tag unsubscription", kWorkerGuard},
    {u"Tag writing", u"TCPServer::Exception in CClientSocket::ProcessWriteTagCommand()!"},
    {u"Tag writing (protocol 1)", kWorkerGuard},
    {u"Expression", kWorkerGuard},
    {u"Expression deletion", kWorkerGuard},
    {u"Trend source", kWorkerGuard},
    {u"Trend group format", kWorkerGuard},
    {u"Alarm lists", kWorkerGuard},
    {u"Database call", u"TCPServer::Exception in CClientSocket::ProcessDBCall()!"},
    {u"Remote function", kWorkerGuard},
    {u"Remote core-library call", kWorkerGuard},
    {u"Field list", u"TCPServer::Exception in CClientSocket::ProcessAddFieldCommand()!"},
    {u"Field list (protocol 1)", kWorkerGuard},
    {u"Grid data", kWorkerGuard},
    {u"Recipe", kWorkerGuard},
    {u"Screen change", u"TCPServer::Exception in CClientSocket::ProcessChangeScreen()!"},
    {u"Trend samples", u"TCPServer::Exception in CClientSocket::ProcessTrend()!"},
    {u"Trend samples (protocol 1)", kWorkerGuard},
    {u"Data source", u"TCPServer::Exception in CClientSocket::ProcessDataSourceRequest()!"},
    {u"Disconnect request", kWorkerGuard},
    {u"Tag updates", kWorkerGuard},
    {u"Write acknowledgements", kWorkerGuard},
    {u"Alarm list check", u"TCPServer::Exception in CClientSocket::_CheckAllAlarmList()!"},
    {u"Alarm-control list check", u"TCPServer::Exception in CClientSocket::CheckAllAlarmControlList()!"},
}};

}  // namespace

void TcpServiceTable::Set(TcpService service, ServiceHandler handler) { m_handlers[Index(service)] = std::move(handler); }

std::u16string_view TcpServiceTable::Name(TcpService service) { return kServiceTexts[Index(service)].name; }
std::u16string_view TcpServiceTable::GuardText(TcpService service) { return kServiceTexts[Index(service)].guard; }

void TcpServiceTable::Run(TcpService service, const ServiceCall& call) const {
  const ServiceHandler& handler = m_handlers[Index(service)];
  if (!handler) return;
  try {
    handler(call);
  } catch (...) {
    // A bare throw passes on the original exception, with its type intact, when the recorder
    // returns false.
    if (!RecordCaughtException(GuardText(service), kGuardBufferSize)) throw;
  }
}

// The table is built on the first call, so an installer running during static initialization still
// finds it constructed.
TcpServiceTable& InstalledTcpServices() {
  static TcpServiceTable table;
  return table;
}

}  // namespace zorvik
