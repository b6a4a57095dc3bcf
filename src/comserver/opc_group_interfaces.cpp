/*
 * Client calls on a group arrive here and act on the one COPCGroupObject that the three parts
 * refer to, so a change made through one part is seen by the others. Methods taking server handles
 * run through ForEachHandle, which turns a function for one item into an error array and a summary
 * result; AddItems and ValidateItems share DefineItems in a similar way. Subscribed values are not
 * sent from here: a method marks items in m_changeMask or moves m_lastUpdateTick back, and the
 * group's next Update picks them up.
 */
#include "comserver/opc_group_interfaces.h"

#include <new>
#include <string>

#include "comserver/opc_enumerators.h"
#include "comserver/opc_error_text.h"
#include "comserver/opc_group_object.h"
#include "comserver/opc_item_id.h"
#include "comserver/opc_item_value.h"
#include "comserver/opc_server_object.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kAccessRights = OPC_READABLE | OPC_WRITEABLE;
constexpr float kMaxDeadband = 100.0f;

// The per-handle methods: the error array, each handle's item (or OPC_E_INVALIDHANDLE),
// S_FALSE when any slot failed.
template <typename Each>
HRESULT ForEachHandle(COPCGroupObject& group, std::uint32_t count, const OPCHANDLE* handles, HRESULT** errors,
                      Each&& each) {
  if (errors == nullptr) return kEInvalidArg;
  *errors = nullptr;
  if (count == 0 || handles == nullptr) return kEInvalidArg;
  HRESULT* made = TaskMemoryArray<HRESULT>(count);
  if (made == nullptr) return kEOutOfMemory;
  bool failed = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The lookup takes place at its turn in the loop, after the earlier items were handled. For
    // RemoveItems with the handles {5, 5}, the first slot gets S_OK and the second
    // OPC_E_INVALIDHANDLE, because item 5 has left the list by then.
    COPCItemObject* item = group.FindItem(handles[i]);
    made[i] = item != nullptr ? each(*item, i) : OPC_E_INVALIDHANDLE;
    failed |= made[i] != kSOk;
  }
  *errors = made;
  return failed ? kSFalse : kSOk;
}

}  // namespace

// --- IOPCGroupStateMgt -------------------------------------------------------------------

OpcGroupStateMgt::OpcGroupStateMgt(COPCGroupObject& group) : ComPart<IOPCGroupStateMgt>(&group), m_group(group) {}

// The name is duplicated before the other outputs are written, so a failed allocation leaves those
// seven untouched. The client frees the copy.
HRESULT OpcGroupStateMgt::GetState(std::uint32_t* updateRate, int* active, char16_t** name, std::int32_t* timeBias,
                                   float* percentDeadband, LCID* lcid, OPCHANDLE* clientGroup,
                                   OPCHANDLE* serverGroup) {
  m_group.EndQuarantine();
  if (updateRate == nullptr || active == nullptr || name == nullptr || timeBias == nullptr ||
      percentDeadband == nullptr || lcid == nullptr || clientGroup == nullptr || serverGroup == nullptr)
    return kEInvalidArg;
  *name = DuplicateWideString(m_group.Name().c_str(), TaskAllocator());
  if (*name == nullptr) return kEOutOfMemory;
  *updateRate = m_group.m_updateRate;
  *active = m_group.m_active ? 1 : 0;
  *timeBias = m_group.m_timeBias;
  *percentDeadband = m_group.m_percentDeadband;
  *lcid = m_group.m_lcid;
  *clientGroup = m_group.m_clientHandle;
  *serverGroup = m_group.ServerHandle();
  return kSOk;
}

// A null input leaves its property as it is. OPC_S_UNSUPPORTEDRATE from SetUpdateRate is a success
// code: the rounded rate and the other settings are stored all the same.
HRESULT OpcGroupStateMgt::SetState(std::uint32_t* requestedUpdateRate, std::uint32_t* revisedUpdateRate, int* active,
                                   std::int32_t* timeBias, float* percentDeadband, LCID* lcid,
                                   OPCHANDLE* clientGroup) {
  m_group.EndQuarantine();
  // Written as a negated range test so that NaN is refused too, since both comparisons are false
  // for it. It stands before the first assignment, so a deadband of 100.5 changes no setting.
  if (percentDeadband != nullptr && !(*percentDeadband >= 0.0f && *percentDeadband <= kMaxDeadband))
    return kEInvalidArg;
  HRESULT result = kSOk;
  // The rate comes before the active flag because activation computes with the new m_updateRate.
  if (requestedUpdateRate != nullptr) result = m_group.SetUpdateRate(*requestedUpdateRate);
  if (active != nullptr) {
    const bool activate = *active != 0;
    if (activate != m_group.m_active) {
      // Dates the last update one whole rate back, so the next Update is due. A tick of 5000 and a
      // rate of 400 store 4600. A tick below the rate wraps to a large number, which Update also
      // takes as due.
      m_group.m_lastUpdateTick = TickCount() - m_group.m_updateRate;
      m_group.m_active = activate;
    }
    // Runs whenever an active flag is passed, even the one the group already has, so passing 1
    // again makes the active items resend their values.
    for (COPCItemObject* item : m_group.Items()) {
      if (item->m_active) item->m_changeMask = kChangedForAll;
    }
  }
  if (clientGroup != nullptr) m_group.m_clientHandle = *clientGroup;
  if (percentDeadband != nullptr) m_group.m_percentDeadband = *percentDeadband;
  if (lcid != nullptr) m_group.m_lcid = *lcid;
  if (timeBias != nullptr) m_group.m_timeBias = *timeBias;
  if (revisedUpdateRate != nullptr) *revisedUpdateRate = m_group.m_updateRate;
  return result;
}

HRESULT OpcGroupStateMgt::SetName(const char16_t* name) {
  if (name == nullptr) return kEInvalidArg;
  // Tested before the search for duplicates, which would otherwise find this very group under its
  // own name.
  if (m_group.Name() == name) return kSOk;
  if (name[0] == u'\0') return kEInvalidArg;
  if (m_group.Name().empty() || m_group.Server() == nullptr) return kEFail;
  IUnknown* existing = nullptr;
  // A group that is found comes back with a reference, which has to be released before the name is
  // refused.
  if (Succeeded(m_group.Server()->GetGroupByName(name, kIidIUnknown, &existing))) {
    existing->Release();
    return OPC_E_DUPLICATENAME;
  }
  m_group.SetName(name);
  return kSOk;
}

// The client's interface is obtained before the clone joins the server, so a refused iid leaves
// the server's list unchanged. The settings are then copied one by one, while the server handle
// stays the one drawn by the constructor.
HRESULT OpcGroupStateMgt::CloneGroup(const char16_t* name, const IID& iid, IUnknown** group) {
  if (group == nullptr) return kEInvalidArg;
  *group = nullptr;
  if (name == nullptr || name[0] == u'\0') return kEInvalidArg;
  COPCServerObject* server = m_group.Server();
  // A group its server let go of has no server to hold a clone.
  if (server == nullptr) return kEFail;
  IUnknown* existing = nullptr;
  if (Succeeded(server->GetGroupByName(name, kIidIUnknown, &existing))) {
    existing->Release();
    return OPC_E_DUPLICATENAME;
  }
  auto* clone = new (std::nothrow) COPCGroupObject(server);
  if (clone == nullptr) return kEOutOfMemory;
  // This reference becomes the server's when the clone is appended; QueryInterface adds the
  // client's. If the query fails, releasing this one ends the clone.
  clone->AddRefObject();
  if (const HRESULT answer = clone->QueryInterface(iid, reinterpret_cast<void**>(group)); Failed(answer)) {
    clone->ReleaseObject();
    return answer;
  }
  server->AppendGroup(clone);
  clone->m_clientHandle = m_group.m_clientHandle;
  clone->m_updateRate = m_group.m_updateRate;
  clone->m_timeBias = m_group.m_timeBias;
  clone->m_percentDeadband = m_group.m_percentDeadband;
  clone->m_lcid = m_group.m_lcid;
  clone->SetName(name);
  clone->m_active = false;
  for (const COPCItemObject* source : m_group.Items()) {
    COPCItemObject* item = clone->NewItem();
    if (item == nullptr) break;
    item->m_tag = source->m_tag;
    item->m_canonicalType = source->m_canonicalType;
    item->m_clientHandle = source->m_clientHandle;
    item->m_itemId = source->m_itemId;
    item->m_accessPath = source->m_accessPath;
    item->m_requestedType = source->m_requestedType;
    item->m_active = source->m_active;
    item->Arm();
    if (item->m_active) item->m_changeMask = kChangedForAll;
  }
  return kSOk;
}

// --- IOPCItemMgt -------------------------------------------------------------------------

OpcItemMgt::OpcItemMgt(COPCGroupObject& group) : ComPart<IOPCItemMgt>(&group), m_group(group) {}

// Shared body of AddItems (create is true) and ValidateItems (create is false). A definition
// passes the same checks in both, in a different order; validation stops short of NewItem and so
// leaves the group unchanged.
HRESULT OpcItemMgt::DefineItems(std::uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors,
                                bool create) {
  if (results == nullptr || errors == nullptr) return kEInvalidArg;
  *results = nullptr;
  *errors = nullptr;
  if (count == 0 || items == nullptr) return kEInvalidArg;
  // Allocated first: a count that no array can hold is refused before the array is read.
  OPCITEMRESULT* madeResults = TaskMemoryArray<OPCITEMRESULT>(count);
  HRESULT* madeErrors = TaskMemoryArray<HRESULT>(count);
  const HRESULT refused =
      madeResults == nullptr || madeErrors == nullptr ? kEOutOfMemory
      : items[count - 1].szItemID == nullptr          ? kEFail
                                                      : kSOk;
  if (refused != kSOk) {
    // One of the two pointers may be null here, which the task allocator's Free accepts.
    TaskAllocator()->Free(madeResults);
    TaskAllocator()->Free(madeErrors);
    return refused;
  }
  bool failed = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const OPCITEMDEF& definition = items[i];
    OPCITEMRESULT& result = madeResults[i];
    // The type that a refused definition keeps: VT_EMPTY when adding, VT_BOOL when validating. An
    // accepted one overwrites it below.
    result.vtCanonicalDataType = create ? VT_EMPTY : VT_BOOL;
    result.dwAccessRights = kAccessRights;
    std::u16string name;
    TagAddressKey key;
    const bool typeAccepted = AcceptsRequestedType(definition.vtRequestedDataType);
    HRESULT& error = madeErrors[i];
    error = kSOk;
    // Adding tests the type first, validating the ID first.
    if (create && !typeAccepted) {
      error = OPC_E_BADTYPE;
    } else if (definition.szItemID == nullptr || !ParseItemID(definition.szItemID, name, key, true)) {
      error = OPC_E_INVALIDITEMID;
    } else if (!typeAccepted) {
      error = OPC_E_BADTYPE;
    } else if (!create) {
      result.vtCanonicalDataType = CanonicalTypeOfTag(CVTypeVar(key));
    } else if (COPCItemObject* item = m_group.NewItem(); item == nullptr) {
      error = kEOutOfMemory;
    } else {
      item->m_tag = key;
      // Derived from the tag and not from the request: a real tag added as VT_BSTR still has VT_R8
      // here.
      item->m_canonicalType = CanonicalTypeOfTag(CVTypeVar(key));
      item->m_clientHandle = definition.hClient;
      item->m_itemId = definition.szItemID;
      item->m_accessPath = definition.szAccessPath != nullptr ? definition.szAccessPath : u"";
      item->m_requestedType = definition.vtRequestedDataType;
      item->m_active = definition.bActive != 0;
      item->Arm();
      if (item->m_active) item->m_changeMask = kChangedForAll;
      result.hServer = item->ServerHandle();
      result.vtCanonicalDataType = item->m_canonicalType;
    }
    failed |= error != kSOk;
  }
  *results = madeResults;
  *errors = madeErrors;
  return failed ? kSFalse : kSOk;
}

HRESULT OpcItemMgt::AddItems(std::uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) {
  m_group.EndQuarantine();
  return DefineItems(count, items, results, errors, true);
}

HRESULT OpcItemMgt::ValidateItems(std::uint32_t count, OPCITEMDEF* items, int /*blobUpdate*/,
                                  OPCITEMRESULT** results, HRESULT** errors) {
  return DefineItems(count, items, results, errors, false);
}

HRESULT OpcItemMgt::RemoveItems(std::uint32_t count, OPCHANDLE* serverHandles, HRESULT** errors) {
  m_group.EndQuarantine();
  return ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t) {
    m_group.RemoveItem(&item);
    return kSOk;
  });
}

HRESULT OpcItemMgt::SetActiveState(std::uint32_t count, OPCHANDLE* serverHandles, int active, HRESULT** errors) {
  m_group.EndQuarantine();
  const HRESULT result = ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t) {
    item.m_active = active != 0;
    item.m_changeMask = item.m_active ? kChangedForAll : 0;
    return kSOk;
  });
  // S_FALSE counts as success, so unknown handles among the good ones do not prevent this. A tick
  // of 0 makes the next Update due whatever the rate.
  if (Succeeded(result)) m_group.m_lastUpdateTick = 0;
  return result;
}

HRESULT OpcItemMgt::SetClientHandles(std::uint32_t count, OPCHANDLE* serverHandles, OPCHANDLE* clientHandles,
                                     HRESULT** errors) {
  m_group.EndQuarantine();
  if (clientHandles == nullptr && count != 0) return kEInvalidArg;
  return ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t i) {
    item.m_clientHandle = clientHandles[i];
    return kSOk;
  });
}

HRESULT OpcItemMgt::SetDatatypes(std::uint32_t count, OPCHANDLE* serverHandles, VARTYPE* requestedTypes,
                                 HRESULT** errors) {
  m_group.EndQuarantine();
  if (requestedTypes == nullptr && count != 0) return kEInvalidArg;
  return ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t i) {
    // A refused type returns before anything is written, so the item keeps its former type. An
    // accepted one marks an active item, whose value has to go out again in the new type.
    if (!AcceptsRequestedType(requestedTypes[i])) return OPC_E_BADTYPE;
    if (item.m_active) item.m_changeMask = kChangedForAll;
    item.m_requestedType = requestedTypes[i];
    return kSOk;
  });
}

// The attributes are copied into a list for the enumerator, so items added or removed later do not
// show in it. An iid other than IEnumOPCItemAttributes gives E_INVALIDARG.
HRESULT OpcItemMgt::CreateEnumerator(const IID& iid, IUnknown** enumerator) {
  if (enumerator == nullptr) return kEInvalidArg;
  *enumerator = nullptr;
  if (iid != InterfaceId<IEnumOPCItemAttributes>::value) return kEInvalidArg;
  std::vector<ItemAttributes> items;
  for (const COPCItemObject* item : m_group.Items()) {
    items.push_back({item->m_accessPath, item->m_itemId, item->m_active, item->m_clientHandle, item->ServerHandle(),
                     item->m_requestedType, item->m_canonicalType});
  }
  IUnknown* owner = static_cast<ComPart<IUnknown>*>(&m_group);
  return HandEnumerator(new (std::nothrow) COPCEnumItemAttributes(owner, std::move(items)), iid,
                        reinterpret_cast<void**>(enumerator));
}

// --- IOPCSyncIO --------------------------------------------------------------------------

OpcSyncIO::OpcSyncIO(COPCGroupObject& group) : ComPart<IOPCSyncIO>(&group), m_group(group) {}

// The states made here and the errors made by ForEachHandle share the index i. A slot whose
// conversion failed still carries the client handle and what ReadItemValue stored, next to its
// error.
HRESULT OpcSyncIO::Read(OPCDATASOURCE source, std::uint32_t count, OPCHANDLE* serverHandles, OPCITEMSTATE** values,
                        HRESULT** errors) {
  m_group.EndQuarantine();
  if (values == nullptr || errors == nullptr) return kEInvalidArg;
  *values = nullptr;
  *errors = nullptr;
  if (count == 0 || serverHandles == nullptr) return kEInvalidArg;
  OPCITEMSTATE* states = TaskMemoryArray<OPCITEMSTATE>(count);
  if (states == nullptr) return kEOutOfMemory;
  const HRESULT result = ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t i) {
    OPCITEMSTATE& state = states[i];
    state.hClient = item.m_clientHandle;
    return ReadItemValue(item, m_group.m_active, source, &state.vDataValue, &state.wQuality, &state.ftTimeStamp);
  });
  // The arguments were checked above, so what remains is an error array that could not be
  // allocated. No item has been read by then, so the states hold no strings and freeing the block
  // is enough.
  if (Failed(result)) {
    TaskAllocator()->Free(states);
    return result;
  }
  *values = states;
  return result;
}

HRESULT OpcSyncIO::Write(std::uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, HRESULT** errors) {
  m_group.EndQuarantine();
  if (values == nullptr && count != 0) return kEInvalidArg;
  return ForEachHandle(m_group, count, serverHandles, errors, [&](COPCItemObject& item, std::uint32_t i) {
    return Failed(WriteItemValue(item, &values[i])) ? OPC_E_BADTYPE : kSOk;
  });
}

}  // namespace zorvik
