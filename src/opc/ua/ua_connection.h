// The OPC UA connection library "VantorOpcUa.dll": the surface through which the OPC UA client
// task reaches servers, served by a built-in module over this folder's stack.
//
// Contract:
// - Exports (InstallOpcUaLibrary registers the module): OpenUALogFile(path, level) -> nonzero
//   when the trace file is open; CloseUALogFile(); CreateUaConnection() -> a new connection;
//   DestroyUaConnection(connection); InitOpc() -> nonzero; ExitOpc() closes the trace file.
// - The library's traces go to the callback of their connection (OnTrace) and, at or below
//   the trace file's level, to the trace file. Level 0 is always traced, 1 normal, 2 and 3
//   verbose; severity 0 error, 1 warning, 2 information.
// - Every UaConnection operation is called from one thread (the task's) and returns at once:
//   the work runs on the connection's own thread, which alone calls the callback, in the
//   order things happened. A full command queue refuses the command, counted and traced once
//   per burst. No callback runs once DestroyUaConnection has returned.
// - LoadConfiguration(path, name, callback): a name beginning with "." reads section
//   [UaConnection <name without the dot>] of the settings file `path`; any other name reads
//   section [UaConnection] of "<name>.UaConnection" in the folder `path`. EndpointUrl is
//   required (0 without it); the other keys are in the README. The connection then connects
//   on its own thread; a failed or lost connection is reported (status kind 0) and only
//   ForceRetryFailedItems connects again.
// - Status kinds of OnConnectionStatus: 0 the connection (down, up with the server state),
//   to every group; 1 after a ReadGroup, with the service result of the read (an item's own
//   status comes with its row only); 2 after a WriteItems, with the worst status of the
//   request (bad before uncertain before good).
// - Values: a UaDataValue's VARIANT belongs to the library during the callback; the task
//   copies what it keeps. Quality is 192 for a good status, 64 uncertain, 0 bad; the time
//   stamp is the source's, else the server's, else zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "util/file_time.h"

namespace zorvik::opcua {

inline constexpr std::u16string_view kUaConnectionLibraryName = u"VantorOpcUa.dll";

inline constexpr std::uint32_t kQualityGood = 192;
inline constexpr std::uint32_t kQualityUncertain = 64;
inline constexpr std::uint32_t kQualityBad = 0;

// A value exchanged with the library: VARIANT, OPC quality, UTC time stamp (zero = none).
struct UaDataValue {
  VARIANT value;
  std::uint32_t quality = kQualityBad;
  FileTime timeStamp;
};

// A status handed to a callback; valid during the call only.
class UaStatus {
 public:
  // The status code (as the int it is in the record) and its text; `defaultText` when the
  // status has none.
  virtual std::int32_t GetText(std::u16string& text, std::u16string_view defaultText = u"") const = 0;
  virtual bool IsBad() const = 0;

 protected:
  ~UaStatus() = default;
};

// An event or alarm of a server, handed to OnEvent; valid during the call only.
class UaEvent {
 public:
  // 1 an alarm (a condition), 2 an event.
  virtual std::int32_t GetKind() const = 0;
  // The message.
  virtual void GetText1(std::u16string& text) const = 0;
  // Active.
  virtual bool GetFlag2() const = 0;
  // Acknowledged.
  virtual bool GetFlag3() const = 0;
  // The condition's name.
  virtual void GetText4(std::u16string& text) const = 0;
  // The source's name.
  virtual void GetText5(std::u16string& text) const = 0;
  // The event id in hexadecimal digits, as AcknowledgeEvent takes it back.
  virtual void GetEventId(std::u16string& text) const = 0;
  // The condition's node id text, as AcknowledgeEvent takes it back.
  virtual void GetConditionText(std::u16string& text) const = 0;
  // The severity (1..1000).
  virtual std::int32_t GetLevel() const = 0;
  virtual void GetTime(FileTime& time) const = 0;
  // The node id text of the condition's branch; empty for the condition's present state.
  virtual void GetBranchText(std::u16string& text) const = 0;

 protected:
  ~UaEvent() = default;
};

// What a connection reports to its owner, in this slot order.
class UaConnectionCallback {
 public:
  // traceFlag 1 for a read result, 0 for a subscription's data change.
  virtual void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag) = 0;
  virtual void OnConnectionStatus(std::int32_t group, std::int32_t kind, UaStatus* status) = 0;
  // `rows`: how many rows the request named.
  virtual void OnReadComplete(std::int32_t group, std::int32_t rows) = 0;
  virtual void OnWriteComplete(std::int32_t group, std::int32_t rows) = 0;
  virtual void OnTrace(std::int32_t level, std::int32_t severity, const char16_t* text) = 0;
  virtual void OnEvent(std::int32_t group, UaEvent* event) = 0;
  virtual void OnReadResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) = 0;
  virtual void OnWriteResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText) = 0;
  virtual ~UaConnectionCallback() = default;
};

// One server connection. The operations keep the order of the library's table; its slots
// 0-2, 4 and 15 are its own and are not part of what the task calls.
class UaConnection {
 public:
  virtual std::int32_t LoadConfiguration(const char16_t* path, const char16_t* name, UaConnectionCallback* callback) = 0;
  // findByNode nonzero: an item is found by its node text, by its name text only when that is
  // empty; 0: by its name text first. A notifier text holding a node id subscribes the group
  // to that node's events. readAfterConnect nonzero reads the group after every connection.
  // queueSize bounds the data changes waiting for their callback.
  virtual std::int32_t AddGroup(std::int32_t group, std::int32_t itemCount, std::int32_t findByNode,
                                const char16_t* notifierText, std::int32_t readAfterConnect,
                                std::int32_t queueSize) = 0;
  virtual void RemoveGroup(std::int32_t group) = 0;
  virtual void AddItem(std::int32_t group, std::int32_t row, const char16_t* nodeText, const char16_t* nameText,
                       std::int32_t subscribe) = 0;
  virtual void SetScreenItems(std::int32_t group, const std::int32_t* rows, const std::int32_t* onScreen,
                              std::int32_t count) = 0;
  // Publish and sampling rates in ms; a rate below 0 (publish: 0 too) keeps the current one.
  virtual std::int32_t SetSubscription(std::int32_t group, std::int32_t subscribe, std::int32_t publishRate,
                                       std::int32_t samplingRate, std::int32_t further) = 0;
  virtual std::int32_t EnableGroup(std::int32_t group, std::int32_t enabled) = 0;
  virtual void ForceRetryFailedItems() = 0;
  // mode 1 reads from the device (max age 0), mode 0 accepts values up to maxAge ms old.
  virtual void ReadGroup(std::int32_t group, std::int32_t maxRead, std::int32_t maxAge, std::int32_t mode) = 0;
  virtual void WriteItems(std::int32_t group, std::int32_t maxWrite, const std::int32_t* rows,
                          const UaDataValue* values, std::int32_t count, std::int32_t mode) = 0;
  virtual void RetryAddItems() = 0;
  virtual void AcknowledgeEvent(std::int32_t reserved, const char16_t* eventId, const char16_t* conditionText,
                                const char16_t* comment) = 0;

 protected:
  ~UaConnection() = default;
};

// The exports' signatures, as the module table holds them.
using OpenUALogFileFunction = std::int32_t(const char16_t* path, std::int32_t level);
using CloseUALogFileFunction = void();
using CreateUaConnectionFunction = UaConnection*();
using DestroyUaConnectionFunction = void(UaConnection* connection);
using InitOpcFunction = std::int32_t();
using ExitOpcFunction = void();

// Registers the built-in module under kUaConnectionLibraryName; calling it again is harmless.
void InstallOpcUaLibrary();

}  // namespace zorvik::opcua
