// The OPC DA server object: one per client connection, made by the class factory. It answers
// IOPCServer, IOPCCommon, IPersistFile (and IPersist), IOPCItemProperties,
// IOPCBrowseServerAddressSpace, a connection point
// container for IOPCShutdown and a new group enumerator for IEnumUnknown, and owns its list of
// groups.
// Every live server object is in the process's list (ServerObjects). Runs on the OPC server
// task's thread only, so nothing of it is locked.
//
// Results: a null pointer that a method reads or writes gives E_INVALIDARG (E_POINTER where
// the connection point classes give it), with nothing changed. Blocks handed to the client
// (status, texts, locale ids) come from the COM task allocator and are the client's to free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"
#include "platform/com/standard_interfaces.h"
#include "platform/win/locale_info.h"
#include "util/file_time.h"

namespace zorvik {

class COPCGroupObject;

inline constexpr LCID kLocaleEnglishUs = 1033;
inline constexpr LCID kLocaleNeutral = 0;

class COPCServerObject final : public ComObject,
                               public ComPart<IOPCServer>,
                               public ComPart<IOPCCommon>,
                               public ComPart<IPersistFile>,
                               public ComPart<IPersist> {
 public:
  // No reference yet; enters the process's list.
  COPCServerObject();

  HRESULT QueryInterface(const IID& iid, void** object) override;

  // IOPCServer.
  HRESULT AddGroup(const char16_t* name, int active, std::uint32_t requestedUpdateRate, OPCHANDLE clientGroup,
                   std::int32_t* timeBias, float* percentDeadband, LCID lcid, OPCHANDLE* serverGroup,
                   std::uint32_t* revisedUpdateRate, const IID& iid, IUnknown** group) override;
  HRESULT GetErrorString(HRESULT error, LCID locale, char16_t** text) override;
  HRESULT GetGroupByName(const char16_t* name, const IID& iid, IUnknown** group) override;
  HRESULT GetStatus(OPCSERVERSTATUS** status) override;
  HRESULT RemoveGroup(OPCHANDLE serverGroup, int force) override;
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, const IID& iid, IUnknown** enumerator) override;

  // IOPCCommon.
  HRESULT SetLocaleID(LCID lcid) override;
  HRESULT GetLocaleID(LCID* lcid) override;
  HRESULT QueryAvailableLocaleIDs(std::uint32_t* count, LCID** lcids) override;
  HRESULT GetErrorString(HRESULT error, char16_t** text) override;
  HRESULT SetClientName(const char16_t* name) override;

  // IPersistFile (with IPersist's GetClassID): the server keeps nothing in files.
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override { return kSOk; }
  HRESULT Load(const char16_t*, std::uint32_t) override { return kSOk; }
  HRESULT Save(const char16_t*, int) override { return kSOk; }
  HRESULT SaveCompleted(const char16_t*) override { return kSOk; }
  HRESULT GetCurFile(char16_t**) override { return kSOk; }

  // The factory handed the object to a client: its destruction lowers the server object count.
  void CountInServerObjects() { m_counted = true; }

  // The group list, for the groups and the task's cycle.
  const std::vector<COPCGroupObject*>& Groups() const { return m_groups; }
  COPCGroupObject* FindGroup(OPCHANDLE serverHandle) const;
  void LeaveList(COPCGroupObject* group);
  // Takes over the caller's reference of a new group.
  void AppendGroup(COPCGroupObject* group) { m_groups.push_back(group); }

  // Once per task cycle: every group's update (the Period is not used). The groups present
  // at the start are held for the length of it, so a client may remove any of them from
  // inside a callback.
  void UpdateGroups(std::uint32_t period);

  // The next transaction or cancel id of an asynchronous request of any of its groups: one
  // counter for the server, skipping 0 when it wraps.
  std::uint32_t NextTransactionId();

  // 0, or the tick at which a data-change callback of one of its groups failed.
  std::uint32_t m_quarantineTick = 0;
  // The last transaction or cancel id handed out.
  std::uint32_t m_transactionCounter = 0;

 protected:
  ~COPCServerObject() override;

 private:
  IUnknown* Identity() { return static_cast<ComPart<IOPCServer>*>(this); }
  std::u16string UnnamedGroupName() const;

  FileTime m_creationTime;
  LCID m_lcid = kLocaleSystemDefault;
  bool m_counted = false;
  std::vector<COPCGroupObject*> m_groups;  // each holds one reference for the server
};

// Every live server object, in creation order.
const std::vector<COPCServerObject*>& ServerObjects();

// The group updates of every server object, as the task's cycle runs them. Each is held for
// the length of it: a client may release a server object, or make one, from inside a callback.
void UpdateServerObjects(std::uint32_t period);

}  // namespace zorvik
