// The services that the TCP server's command table and jobs call: one entry per handler that a
// command or a job hands its frame or its client to. The tag services, the writes and the
// remote services install their handlers here at start-up; an entry without one does nothing
// (a test's server that needs only some of them).
//
// Contract:
// - Installing happens before the server starts (start-up, or a test before its first
//   client); the server copies the installed table when it is built, and its own table is
//   only read while clients are served, from the task thread and the workers alike.
// - A handler runs on the thread of the command or job that calls it, as that client's only
//   running job (the task thread for the immediate trend request). An exception that leaves
//   it is caught by the caller with the service's guard text and a dump; the client's next
//   frame or job still runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zorvik {

class CByteBuffer;
class CClientSocket;
class CMyThreadPoolJob;

enum class TcpService : std::uint8_t {
  AddTags,            // '0', protocol 2: the frame
  AddTagsText,        // '0', protocol 1: the text
  UnsubscribeTag,     // '1': one name
  WriteTags,          // '2', protocol 2: the frame and its number
  WriteTagsText,      // '2', protocol 1: the text
  Expression,         // '3': the 8-bit text
  DeleteExpression,   // '4': one name
  TrendSource,        // '5', and '7' with a payload starting with 'T': the frame
  TrendGroupFormat,   // '6': the frame
  AlarmLists,         // 'A': the text and the frame length
  DatabaseCall,       // 'B': the frame
  RemoteFunction,     // 'C': the client's remote-function text is set
  RemoteCall,         // 'D': the frame read past its command byte, and its number
  AddFields,          // 'F', protocol 2: the frame
  AddFieldsText,      // 'F', protocol 1: the text
  GridData,           // 'G': the text and the frame length
  Recipe,             // 'R': the text and the frame length
  ChangeScreen,       // 'S': the frame
  Trend,              // 'T', protocol 2: the frame
  TrendText,          // 'T', protocol 1: the text and the frame length
  DataSource,         // 'U': the frame read past its command byte
  Disconnect,         // 'X'
  SendTagUpdates,     // tag-update job
  SendWriteAcks,      // acknowledgement job: the job holds the frame numbers
  CheckAlarmLists,    // periodic job, first check
  CheckAlarmControl,  // periodic job, second check
  Count
};

inline constexpr std::size_t kTcpServiceCount = static_cast<std::size_t>(TcpService::Count);

// What a handler gets. Text is 8-bit, or UTF-16LE when `wide`; four zero bytes follow it.
struct ServiceCall {
  CClientSocket& client;
  CByteBuffer* frame = nullptr;  // the frame, its cursor where the service reads from
  std::uint16_t counter = 0;     // the frame's number
  std::span<const std::uint8_t> text = {};
  bool wide = false;
  std::uint32_t frameLength = 0;
  std::u16string_view name = {};      // UnsubscribeTag, DeleteExpression
  CMyThreadPoolJob* job = nullptr;    // the job's own records (SendWriteAcks)
  int context = 0;                    // 1 when a caller runs the job inline
};

using ServiceHandler = std::function<void(const ServiceCall&)>;
// Whether the client may write tags with the command; a refusal is logged by the check.
using WriteCheck = std::function<bool(CClientSocket& client, char16_t command)>;

class TcpServiceTable {
 public:
  void Set(TcpService service, ServiceHandler handler);
  // The installed handler (empty when none is), for an installer that wraps it.
  const ServiceHandler& Handler(TcpService service) const { return m_handlers[Index(service)]; }
  // Runs the handler under the service's guard; without one, nothing.
  void Run(TcpService service, const ServiceCall& call) const;
  // Every tag write of a client ('2' of both protocols, the value items of '0') asks this
  // first; without one installed every admitted client may write.
  // `othersMayWrite` says whether a client of another machine that no allow-list names may
  // write; the server warns at start-up when it listens beyond this machine and one may.
  void SetWriteCheck(WriteCheck check, std::function<bool()> othersMayWrite = nullptr) {
    m_writeCheck = std::move(check);
    m_othersMayWrite = std::move(othersMayWrite);
  }
  bool MayWrite(CClientSocket& client, char16_t command) const { return !m_writeCheck || m_writeCheck(client, command); }
  bool OthersMayWrite() const { return !m_writeCheck || !m_othersMayWrite || m_othersMayWrite(); }

  // What the service is called ("Alarm lists", ...).
  static std::u16string_view Name(TcpService service);
  // The text of the guard around the handler.
  static std::u16string_view GuardText(TcpService service);

 private:
  static std::size_t Index(TcpService service) { return static_cast<std::size_t>(service); }
  std::array<ServiceHandler, kTcpServiceCount> m_handlers;
  WriteCheck m_writeCheck;
  std::function<bool()> m_othersMayWrite;
};

// The table every server starts from; installers fill it at start-up.
TcpServiceTable& InstalledTcpServices();

}  // namespace zorvik
