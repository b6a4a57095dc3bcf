// COPCCmdTarget: one connection to an OPC DA server (the server's interfaces while the
// instance lives) and, at the same time, the sink through which that server delivers data:
// IAdviseSink for the OPC DA 1.0 streams, IOPCDataCallback for the OPC DA 2.0 callbacks.
//
// Contract:
// - One object per server key, shared by the groups of that server; the server entry of the
//   task holds it. Its deletion follows the last reference (the entry's, or a server's that
//   still holds a sink); the destructor releases the server's interfaces.
// - The sink keeps no pointer to the task: it reaches the OPC DA client task through the
//   application object; without one, data is ignored.
// - Data callbacks answer S_OK; an exception inside one is traced with the method's text and
//   answers E_FAIL. Nothing the server passes is read beyond the counts and the block it
//   hands over: a null array with a nonzero count is such an exception, a stream is read
//   with the checked reader (opc_stream.h).
// - The calls run on the task thread (its single-threaded apartment) and store at once. In the
//   multithreaded apartment they run on the servers' threads, perhaps while the task waits in
//   a call to that server: they copy what they got (OpcHeldData) to the task, whose cycle
//   stores it (COPCClientTask::HoldServerData), and never wait for the task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/com/data_object.h"
#include "platform/com/opc_da.h"
#include "platform/com/ole32_functions.h"
#include "platform/com/opc_stream.h"

namespace zorvik {

class COPCClientTask;

class COPCCmdTarget : public ComObject {
 public:
  COPCCmdTarget(std::u16string progId, std::u16string nodeName);

  std::u16string progId;
  IClassFactory* pClassFactory = nullptr;
  IUnknown* pInstance = nullptr;
  IOPCServer* pServer = nullptr;
  std::u16string nodeName;

  // Creates the server instance: S_OK, or the first failing HRESULT (logged). A node name asks
  // for a remote server. What was obtained before a failure goes with the object.
  HRESULT ConnectServer(const Ole32Functions& ole32 = Ole32());

  class XAdviseSink final : public ComPart<IAdviseSink> {
   public:
    explicit XAdviseSink(COPCCmdTarget* owner) : ComPart<IAdviseSink>(owner) {}
    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    void OnViewChange(std::uint32_t, std::int32_t) override {}
    void OnRename(IUnknown*) override {}
    void OnSave() override {}
    void OnClose() override {}
    void ProcessStream(const FORMATETC* format, const STGMEDIUM* medium);
  };

  class XOPCDataCallback final : public ComPart<IOPCDataCallback> {
   public:
    explicit XOPCDataCallback(COPCCmdTarget* owner) : ComPart<IOPCDataCallback>(owner) {}
    HRESULT OnDataChange(std::uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                         std::uint32_t count, OPCHANDLE* items, VARIANT* values, std::uint16_t* qualities,
                         FileTime* timeStamps, HRESULT* errors) override;
    HRESULT OnReadComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality,
                           HRESULT masterError, std::uint32_t count, OPCHANDLE* items, VARIANT* values,
                           std::uint16_t* qualities, FileTime* timeStamps, HRESULT* errors) override;
    HRESULT OnWriteComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT masterError, std::uint32_t count,
                            OPCHANDLE* items, HRESULT* errors) override;
    HRESULT OnCancelComplete(std::uint32_t transactionId, OPCHANDLE group) override;
    void ProcessDataCallback(std::uint32_t transactionId, OPCHANDLE group, std::uint32_t count,
                             const OPCHANDLE* items, const VARIANT* values, const std::uint16_t* qualities,
                             const FileTime* timeStamps, const HRESULT* errors);
    void ProcessWriteComplete();
  };

  XAdviseSink m_xAdviseSink{this};
  XOPCDataCallback m_xOPCDataCallback{this};

 protected:
  ~COPCCmdTarget() override;
};

// What one data call of a server carried: an OPC DA 2.0 data change or read reply (the arrays,
// values copied), or an OPC DA 1.0 stream read with the checked reader.
struct OpcHeldData {
  OpcHeldData() = default;
  ~OpcHeldData();
  OpcHeldData(OpcHeldData&& other) noexcept = default;
  OpcHeldData& operator=(OpcHeldData&&) = delete;
  OpcHeldData(const OpcHeldData&) = delete;
  OpcHeldData& operator=(const OpcHeldData&) = delete;

  std::uint32_t transactionId = 0;
  OPCHANDLE group = 0;
  std::vector<OPCHANDLE> items;
  std::vector<VARIANT> values;
  std::vector<std::uint16_t> qualities;
  std::vector<FileTime> timeStamps;
  std::vector<HRESULT> errors;
  std::optional<OpcStream> stream;
};

// Stores into the task's tags what a server's 2.0 call or 1.0 stream carried (on the task
// thread). A null array with a nonzero count throws CInvalidArgException.
void StoreDataCallback(COPCClientTask& task, std::uint32_t transactionId, OPCHANDLE group, std::uint32_t count,
                       const OPCHANDLE* items, const VARIANT* values, const std::uint16_t* qualities,
                       const FileTime* timeStamps, const HRESULT* errors);
void StoreDataStream(COPCClientTask& task, const OpcStream& stream);
void StoreHeldData(COPCClientTask& task, const OpcHeldData& data);

// The client task that servers' callbacks reach. Servers call on their own threads, so a task
// is reachable only between Open and Close, and Close waits for the callbacks running in it:
// a finish never frees a task that a callback still uses.
class OpcCallbackTarget {
 public:
  static void Open(COPCClientTask* task);
  // Nothing when `task` is not the open one.
  static void Close(const COPCClientTask* task);

  // One callback's hold on the open task (null when none is open).
  class Use {
   public:
    Use();
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    COPCClientTask* Task() const { return m_task; }

   private:
    COPCClientTask* m_task;
  };
};

}  // namespace zorvik
