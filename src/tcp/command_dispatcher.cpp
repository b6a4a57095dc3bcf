// The command table of a client's frames: which service a command byte reaches, in which
// text form, and whether a closing client still runs it.
#include "core/main_frame.h"
#include "platform/corelib/corelib_process.h"
#include "platform/net/socket_errors.h"
#include "platform/win/thread.h"
#include "tcp/client_socket.h"
#include "tcp/command_names.h"
#include "tcp/negotiation.h"
#include "tcp/remote_user_scope.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_trace.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kTraceUnknownCommand = 125;
constexpr std::uint16_t kAllScreens = 0xFFFF;
constexpr std::uint8_t kZeros[4] = {};

// Whether a closing client still runs the command: writes, field lists, screen changes,
// database calls and disconnect requests always do.
bool RunsWhileClosing(std::uint8_t command) {
  switch (command) {
    case '2':
    case 'B':
    case 'F':
    case 'S':
    case 'X':
      return true;
    default:
      return false;
  }
}

bool IsTableCommand(std::uint8_t command) {
  switch (command) {
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case 'A': case 'B': case 'C':
    case 'D': case 'F': case 'G': case 'L': case 'R': case 'S': case 'T': case 'U': case 'X':
      return true;
    default:
      return false;
  }
}

}  // namespace

const TcpServiceTable& CClientSocket::Services() const { return m_server.Services(); }

// The negotiation's own conditions, for a client that skipped it: protocol 3 or more while
// binary control is on, and scrambled frames as well when it is 1 without previous clients.
bool CClientSocket::BinaryControlMet() const {
  const TcpWireSettings& settings = m_server.Settings().wire;
  if (settings.enableBinaryControl == 0) return true;
  const WireModes modes = m_wire.Modes();
  if (modes.protocolVersion < kLeastBinaryControlProtocol) return false;
  return modes.scrambled || settings.enableBinaryControl != 1 || settings.supportPreviousClient != 0;
}

void CClientSocket::ProcessCommand(CByteBuffer& frame, std::uint16_t counter) {
  if (frame.GetWrittenLength() == 0) return;
  const ClientScope scope(m_clientId, m_memory.get());
  if (ReadLockedFlag(ClientFlag::Disconnect)) {
    TcpTraceText(u"TCPServer: command '%c' of client %s ignored: the client is to disconnect",
                 static_cast<char16_t>(frame.GetData()[0]), PeerAddress());
    return;
  }
  RecordCommand({frame.GetData(), frame.GetWrittenLength()}, CurrentThreadId());
  // A protocol-1 payload is text: four zero bytes end it wherever a reader stops.
  if (m_wire.Modes().protocolVersion == 1) frame.Write(kZeros, sizeof kZeros);
  frame.Rewind();
  const std::uint8_t command = frame.GetData()[0];
  if (IsNegotiationCommand(command)) {
    const NegotiationResult result =
        m_wire.Negotiate(command, {frame.GetData() + 1, frame.GetWrittenLength() - 1u}, m_kind, m_clientVersion,
                         PeerAddress());
    if (result.disconnect) SetLockedFlag(ClientFlag::Disconnect, true);
    if (result.closeError) OnClose(*result.closeError);
    return;
  }
  if (command == '7') {
    // Only a trend-source request runs at once; anything else under '7' is not a command.
    if (frame.GetWrittenLength() > 1 && frame.GetData()[1] == 'T') RunService(TcpService::TrendSource, frame, counter);
    return;
  }
  if (!IsTableCommand(command)) {
    TcpTrace(kTraceUnknownCommand, static_cast<char16_t>(command));
    return;
  }
  if (!RunsWhileClosing(command) && IsClosing()) return;
  if (!BinaryControlMet()) {
    // A client that never sent 'P' or '*' would otherwise read and write in the clear.
    TcpTrace(kTraceNotCompatible, PeerAddress());
    SetLockedFlag(ClientFlag::Disconnect, true);
    OnClose(kCloseRefused);
    return;
  }
  RunCommand(command, frame, counter);
}

void CClientSocket::RunCommand(std::uint8_t command, CByteBuffer& frame, std::uint16_t counter) {
  const bool protocol1 = m_wire.Modes().protocolVersion == 1;
  switch (command) {
    case '0': {
      // Kind-3 items of an add-tags command write values: they are the client's writes.
      RemoteUserScope user(m_userName, PeerAddress());
      if (protocol1) {
        RunTextService(TcpService::AddTagsText, frame);
      } else {
        RunService(TcpService::AddTags, frame, counter);
      }
      SetLockedFlag(ClientFlag::TagsAdded, true);
      if (IsScreenClient()) PostScreenChanged();
      break;
    }
    case '1':
      RunForEachName(TcpService::UnsubscribeTag, frame);
      if (IsScreenClient()) PostScreenChanged();
      break;
    case '2': {
      RemoteUserScope user(m_userName, PeerAddress());
      if (protocol1) {
        RunTextService(TcpService::WriteTagsText, frame);
      } else {
        RunService(TcpService::WriteTags, frame, counter);
      }
      break;
    }
    case '3': {
      // Expressions can write tags.
      RemoteUserScope user(m_userName, PeerAddress());
      const std::uint32_t length = frame.GetWrittenLength();
      Services().Run(TcpService::Expression, {.client = *this,
                                              .frame = &frame,
                                              .counter = counter,
                                              .text = {frame.GetData() + 1, length - 1u},
                                              .frameLength = length});
      break;
    }
    case '4':
      RunForEachName(TcpService::DeleteExpression, frame);
      break;
    case '5':
      RunService(TcpService::TrendSource, frame, counter);
      break;
    case '6':
      RunService(TcpService::TrendGroupFormat, frame, counter);
      break;
    case 'A':
      RunTextService(TcpService::AlarmLists, frame);
      break;
    case 'B':
      RunService(TcpService::DatabaseCall, frame, counter);
      break;
    case 'C': {
      std::span<const std::uint8_t> text;
      if (!CommandText(frame, text)) break;
      if (m_wire.Modes().wide) {
        m_remoteFunctionText.assign(reinterpret_cast<const char16_t*>(text.data()), text.size() / 2);
      } else {
        WidenName(text, m_remoteFunctionText);
      }
      // The text ends at its first terminator.
      m_remoteFunctionText.resize(std::u16string_view(m_remoteFunctionText.c_str()).size());
      RunService(TcpService::RemoteFunction, frame, counter);
      break;
    }
    case 'D':
    case 'U': {
      std::uint8_t commandByte = 0;
      frame.ReadInt8(commandByte);
      Services().Run(command == 'D' ? TcpService::RemoteCall : TcpService::DataSource,
                     {.client = *this, .frame = &frame, .counter = counter, .frameLength = frame.GetWrittenLength()});
      break;
    }
    case 'F':
      if (protocol1) {
        RunTextService(TcpService::AddFieldsText, frame);
      } else {
        RunService(TcpService::AddFields, frame, counter);
      }
      break;
    case 'G':
      RunTextService(TcpService::GridData, frame);
      break;
    case 'L':
      // Only the copy: the text waits in the wide-text buffer for whoever reads it.
      if (m_wire.Modes().wide) LoadWideText({frame.GetData() + 1, frame.GetWrittenLength() - 1u});
      break;
    case 'R':
      RunTextService(TcpService::Recipe, frame);
      break;
    case 'S':
      RunService(TcpService::ChangeScreen, frame, counter);
      break;
    case 'T':
      if (!protocol1) {
        RunService(TcpService::Trend, frame, counter);
      } else if (!m_wire.Modes().wide) {
        RunTextService(TcpService::TrendText, frame);
      } else if (frame.GetWrittenLength() > 2 && frame.GetData()[1] == 'G' && frame.GetData()[2] == 0) {
        RunTextService(TcpService::TrendText, frame);
      }
      break;
    case 'X':
      RunService(TcpService::Disconnect, frame, counter);
      break;
    default:
      break;
  }
}

bool CClientSocket::CommandText(CByteBuffer& frame, std::span<const std::uint8_t>& text) {
  const std::span<const std::uint8_t> payload{frame.GetData() + 1, frame.GetWrittenLength() - 1u};
  if (!m_wire.Modes().wide) {
    text = payload;
    return true;
  }
  if (!LoadWideText(payload)) return false;
  text = {m_wideText.GetData(), payload.size()};
  return true;
}

void CClientSocket::RunService(TcpService service, CByteBuffer& frame, std::uint16_t counter) {
  Services().Run(service, {.client = *this, .frame = &frame, .counter = counter, .frameLength = frame.GetWrittenLength()});
}

void CClientSocket::RunTextService(TcpService service, CByteBuffer& frame) {
  std::span<const std::uint8_t> text;
  if (!CommandText(frame, text)) return;
  Services().Run(service, {.client = *this,
                           .frame = &frame,
                           .text = text,
                           .wide = m_wire.Modes().wide,
                           .frameLength = frame.GetWrittenLength()});
}

// The payload is 8-bit text whatever the mode.
void CClientSocket::RunForEachName(TcpService service, CByteBuffer& frame) {
  ForEachLineName({frame.GetData() + 1, frame.GetWrittenLength() - 1u}, m_nameScratch, [&](std::u16string_view name) {
    Services().Run(service, {.client = *this, .frame = &frame, .name = name});
  });
}

void CClientSocket::PostScreenChanged() const {
  CVExePostMessage(kMainModuleName, UM_MAIN_SCREEN_CHANGED, kAllScreens, -1);
  CVExePostMessage(kMainModuleName, UM_MAIN_SCREEN_CHANGED_OPC, kAllScreens, -1);
}

}  // namespace zorvik
