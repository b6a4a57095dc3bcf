#include "tcp/tcp_services.h"

#include "core/exception_record.h"

namespace zorvik {
namespace {

constexpr int kGuardBufferSize = 260;
constexpr std::u16string_view kWorkerGuard = u"CMyThreadPool::Do work function exception";

// The text of the guard around each service's handler.
constexpr std::array<std::u16string_view, kTcpServiceCount> kServiceGuards = {
    u"TCPServer::Exception in CClientSocket::ProcessAddTagCommand()!",  // AddTags
    kWorkerGuard,  // AddTagsText
    kWorkerGuard,  // UnsubscribeTag
    u"TCPServer::Exception in CClientSocket::ProcessWriteTagCommand()!",  // WriteTags
    kWorkerGuard,  // WriteTagsText
    kWorkerGuard,  // Expression
    kWorkerGuard,  // DeleteExpression
    kWorkerGuard,  // TrendSource
    kWorkerGuard,  // TrendGroupFormat
    kWorkerGuard,  // AlarmLists
    u"TCPServer::Exception in CClientSocket::ProcessDBCall()!",  // DatabaseCall
    kWorkerGuard,  // RemoteFunction
    kWorkerGuard,  // RemoteCall
    u"TCPServer::Exception in CClientSocket::ProcessAddFieldCommand()!",  // AddFields
    kWorkerGuard,  // AddFieldsText
    kWorkerGuard,  // GridData
    kWorkerGuard,  // Recipe
    u"TCPServer::Exception in CClientSocket::ProcessChangeScreen()!",  // ChangeScreen
    u"TCPServer::Exception in CClientSocket::ProcessTrend()!",  // Trend
    kWorkerGuard,  // TrendText
    u"TCPServer::Exception in CClientSocket::ProcessDataSourceRequest()!",  // DataSource
    kWorkerGuard,  // Disconnect
    kWorkerGuard,  // SendTagUpdates
    kWorkerGuard,  // SendWriteAcks
    u"TCPServer::Exception in CClientSocket::_CheckAllAlarmList()!",  // CheckAlarmLists
    u"TCPServer::Exception in CClientSocket::CheckAllAlarmControlList()!",  // CheckAlarmControl
};

}  // namespace

void TcpServiceTable::Set(TcpService service, ServiceHandler handler) { m_handlers[Index(service)] = std::move(handler); }

std::u16string_view TcpServiceTable::GuardText(TcpService service) { return kServiceGuards[Index(service)]; }

void TcpServiceTable::Run(TcpService service, const ServiceCall& call) const {
  const ServiceHandler& handler = m_handlers[Index(service)];
  if (!handler) return;
  try {
    handler(call);
  } catch (...) {
    if (!RecordCaughtException(GuardText(service), kGuardBufferSize)) throw;
  }
}

TcpServiceTable& InstalledTcpServices() {
  static TcpServiceTable table;
  return table;
}

}  // namespace zorvik
