// A fake OPC DA server for the tests of the DA client: a local server registered under a
// test ProgID, living in its own single-threaded apartment on its own thread, scripted to
// fail the way real servers do, and logging every call it gets.
//
// Contract:
// - Start() makes the thread, registers the class (CLSID under kProgId in the registry
//   store) and returns once it is ready; Stop() ends the apartment and the thread (every
//   proxy then answers RPC_E_DISCONNECTED); Start() again brings up a new apartment.
// - OPC DA 2.0 (IOPCAsyncIO2 and the group's IOPCDataCallback connection point) or 1.0
//   (IOPCAsyncIO and the group's IDataObject with the streams), as `version2` says.
// - Items are those of the table given at construction, with their canonical types (an array
//   type gives an array of one element); any other item ID is OPC_E_UNKNOWNITEMID.
// - Refresh2, Refresh, and the asynchronous reads and writes answer through the client's
//   sink during the call; PostDataChanges() makes the server send the changes of every
//   active group from its own thread later, without waiting for it.
// - The script is read at each call and may be changed between calls (SetScript).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/opc_da.h"

namespace zorvik {

class RegistryStore;

namespace test {

struct FakeDaItem {
  std::u16string itemId;
  VARTYPE canonicalType = VT_I4;
  std::u16string value;  // as text, changed to the canonical type
  std::uint16_t quality = OPC_QUALITY_GOOD;
  VARTYPE writtenType = VT_EMPTY;  // the type of the last value a client wrote
};

struct FakeDaScript {
  bool version2 = true;
  int getStatusFailures = 0;  // the next n GetStatus calls fail with getStatusFailure
  HRESULT getStatusFailure = MakeHresult(0x80004005u);
  int notRunningCalls = 0;  // the next n GetStatus calls report notRunningState
  OPCSERVERSTATE notRunningState = OPC_STATUS_NOCONFIG;
  std::uint32_t revisedRate = 0;  // 0: the rate asked for is kept
  std::vector<std::u16string> refusedItemIds;  // OPC_E_UNKNOWNITEMID each
  HRESULT addItemsFailure = kSOk;  // the whole AddItems fails
  HRESULT setStateFailure = kSOk;
  HRESULT writeFailure = kSOk;  // the whole IOPCSyncIO::Write fails
  std::vector<IID> missingInterfaces;  // the group (or server) does not answer these
  std::uint32_t firstCancelId = 1000;  // cancel ids count up from here
  bool malformedStream = false;  // the 1.0 streams name more items than they hold
};

class FakeDaServer {
 public:
  static constexpr char16_t kProgId[] = u"Zorvik.FakeDA.1";
  static constexpr CLSID kClsid = {0x5A0F0DA1, 0x7E57, 0x4FA0, {0x8D, 0xA0, 0x46, 0x41, 0x4B, 0x45, 0x44, 0x41}};

  FakeDaServer(RegistryStore& registry, std::vector<FakeDaItem> items, FakeDaScript script = {});
  ~FakeDaServer();
  FakeDaServer(const FakeDaServer&) = delete;
  FakeDaServer& operator=(const FakeDaServer&) = delete;

  bool Start();
  void Stop();
  bool IsRunning() const;
  std::uint32_t ThreadId() const;

  void SetScript(FakeDaScript script);
  // Sets an item's value (as text) and marks it changed.
  void SetValue(std::u16string_view itemId, std::u16string_view value);
  // The item as it stands (its value after the clients' writes); an empty item for an unknown ID.
  FakeDaItem Item(std::u16string_view itemId) const;
  // Asks the server's thread to send the changed values of its active groups.
  void PostDataChanges();

  // Method names in call order, e.g. "IOPCServer::AddGroup"; "IOPCServer::RemoveGroup force=0"
  // with its argument, and "FakeGroup::Release sinks=N" for each reference to a group that a
  // client gives back, with the number of sinks still advised on the group.
  std::vector<std::string> CallLog() const;
  // Objects of the server still alive (server, groups).
  int LiveObjects() const;

  struct State;

 private:
  RegistryStore& m_registry;
  std::shared_ptr<State> m_state;
  struct Runner;
  std::unique_ptr<Runner> m_runner;
};

}  // namespace test
}  // namespace zorvik
