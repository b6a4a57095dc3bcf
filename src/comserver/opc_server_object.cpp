/*
 * Implements the per-client server object and the process-wide list of such objects. The
 * constructor registers its interfaces and enters the list; the task's cycle then walks list,
 * servers and groups, holding references because callbacks can change each of them. The server
 * owns one reference to each group in its list, taken in AddGroup and given up in RemoveGroup or
 * the destructor, while clients hold their own. AddGroup, RemoveGroup and GetStatus also reset the
 * quarantine tick. The code takes no locks and relies on running on one thread.
 */
#include "comserver/opc_server_object.h"

#include <algorithm>
#include <utility>

#include "comserver/com_registration.h"
#include "comserver/opc_browse_object.h"
#include "comserver/opc_enumerators.h"
#include "comserver/opc_error_text.h"
#include "comserver/opc_group_object.h"
#include "comserver/opc_item_properties.h"
#include "comserver/opc_server_fields.h"
#include "platform/com/connection_point.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint16_t kMajorVersion = 6;
constexpr std::uint16_t kMinorVersion = 1;
constexpr std::uint16_t kBuildNumber = 1012;
constexpr std::uint16_t kReserved = 42;
constexpr char16_t kVendorInfo[] = u"Vantor Scada OPC Server v6.10";
// An unnamed group waits this long, so that the next unnamed group's time stamp differs.
constexpr std::uint32_t kUnnamedGroupWaitMs = 1000;
constexpr std::size_t kMaxGroupNameLength = 255;

// The pointers are not owning: the constructor adds an object and the destructor erases it, so an
// entry is valid only while somebody else holds a reference.
std::vector<COPCServerObject*>& List() {
  static std::vector<COPCServerObject*> list;
  return list;
}

FileTime Now() { return TimePointToFileTime(WallTime()).value_or(FileTime{}); }

// Public scopes are not listed, so an enumerator for them comes out empty.
bool ListsGroups(OPCENUMSCOPE scope) {
  return scope == OPC_ENUM_PRIVATE_CONNECTIONS || scope == OPC_ENUM_ALL_CONNECTIONS || scope == OPC_ENUM_PRIVATE ||
         scope == OPC_ENUM_ALL;
}

IUnknown* GroupIdentity(COPCGroupObject* group) { return static_cast<ComPart<IUnknown>*>(group); }

HRESULT CopyText(const std::u16string& text, char16_t** out) {
  *out = DuplicateWideString(text.c_str(), TaskAllocator());
  return *out != nullptr ? kSOk : kEOutOfMemory;
}

}  // namespace

const std::vector<COPCServerObject*>& ServerObjects() { return List(); }

void UpdateServerObjects(std::uint32_t period) {
  const std::vector<COPCServerObject*> servers = List();
  // All references are taken before the first update runs. Taking them one by one would let a
  // callback from the first server destroy a later one that the copy still points to.
  for (COPCServerObject* server : servers) server->AddRefObject();
  for (COPCServerObject* server : servers) server->UpdateGroups(period);
  for (COPCServerObject* server : servers) server->ReleaseObject();
}

COPCServerObject::COPCServerObject()
    : ComPart<IOPCServer>(this),
      ComPart<IOPCCommon>(this),
      ComPart<IPersistFile>(this),
      ComPart<IPersist>(this),
      m_creationTime(Now()) {
  AddInterface(InterfaceId<IOPCServer>::value, static_cast<IOPCServer*>(this));
  AddInterface(InterfaceId<IOPCCommon>::value, static_cast<IOPCCommon*>(this));
  AddInterface(InterfaceId<IPersistFile>::value, static_cast<IPersistFile*>(this));
  AddInterface(InterfaceId<IPersist>::value, static_cast<IPersist*>(this));
  AddTearOff<ConnectionPointContainer>(InterfaceId<IConnectionPointContainer>::value, [this] {
    return std::make_unique<ConnectionPointContainer>(
        this, std::initializer_list<ConnectionPointContainer::PointSpec>{{InterfaceId<IOPCShutdown>::value, 1}});
  });
  AddTearOff<COPCBrowseObject>(InterfaceId<IOPCBrowseServerAddressSpace>::value,
                               [this] { return std::make_unique<COPCBrowseObject>(this); });
  AddTearOff<COPCItemProperties>(InterfaceId<IOPCItemProperties>::value,
                                 [this] { return std::make_unique<COPCItemProperties>(this); });
  List().push_back(this);
}

COPCServerObject::~COPCServerObject() {
  std::erase(List(), this);
  // The member list is emptied before any group is released, so code that runs during a release
  // finds no groups and cannot disturb this loop.
  std::vector<COPCGroupObject*> groups = std::exchange(m_groups, {});
  for (COPCGroupObject* group : groups) {
    // A client may hold the group longer than the server lives, so the link back must be cut
    // before the server's reference goes.
    group->DetachServer();
    group->ReleaseObject();
  }
  // An object that was never marked by CountInServerObjects did not enter the count and must not
  // lower it.
  if (m_counted) --OpcServer().serverObjectCount;
}

HRESULT COPCServerObject::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  *object = nullptr;
  // Each query gets a fresh enumerator over the groups of that moment, so this interface is
  // handled apart from those registered in the constructor.
  if (iid == InterfaceId<IEnumUnknown>::value) {
    std::vector<IUnknown*> groups;
    for (COPCGroupObject* group : m_groups) groups.push_back(GroupIdentity(group));
    return HandEnumerator(new (std::nothrow) COPCEnumUnknown(Identity(), std::move(groups)), iid, object);
  }
  return QueryObject(iid, object);
}

COPCGroupObject* COPCServerObject::FindGroup(OPCHANDLE serverHandle) const {
  const auto found = std::find_if(m_groups.begin(), m_groups.end(),
                                  [&](const COPCGroupObject* group) { return group->ServerHandle() == serverHandle; });
  return found != m_groups.end() ? *found : nullptr;
}

// Drops the pointer only. The server's reference stays outstanding, and the caller has to release
// it.
void COPCServerObject::LeaveList(COPCGroupObject* group) { std::erase(m_groups, group); }

std::uint32_t COPCServerObject::NextTransactionId() {
  // After 4294967295 the counter wraps to 0 and is moved on to 1.
  if (++m_transactionCounter == 0) m_transactionCounter = 1;
  return m_transactionCounter;
}

void COPCServerObject::UpdateGroups(std::uint32_t /*period*/) {
  const std::vector<COPCGroupObject*> groups = m_groups;
  for (COPCGroupObject* group : groups) group->AddRefObject();
  // A group removed by an earlier callback in this loop still gets its call, so Update must cope
  // with a group that has been detached from its server.
  for (COPCGroupObject* group : groups) group->Update();
  for (COPCGroupObject* group : groups) group->ReleaseObject();
}

std::u16string COPCServerObject::UnnamedGroupName() const {
  // The time is taken before the wait. Its low 32 bits count 100 ns steps and are printed as a
  // signed number, so the name may contain a minus sign; they repeat after about 429 seconds, and
  // AddGroup's duplicate test covers that case.
  const FileTime now = Now();
  SleepFor(kUnnamedGroupWaitMs);
  std::u16string name = FormatWide(u"UNNAMED_GROUP %d", static_cast<std::int32_t>(now.LowDateTime()));
  if (name.size() > kMaxGroupNameLength) name.resize(kMaxGroupNameLength);
  return name;
}

HRESULT COPCServerObject::AddGroup(const char16_t* name, int active, std::uint32_t requestedUpdateRate,
                                   OPCHANDLE clientGroup, std::int32_t* timeBias, float* percentDeadband, LCID lcid,
                                   OPCHANDLE* serverGroup, std::uint32_t* revisedUpdateRate, const IID& iid,
                                   IUnknown** group) {
  if (group == nullptr || serverGroup == nullptr) return kEInvalidArg;
  // A call from the client ends any pause in data-change callbacks that an earlier failed callback
  // began.
  m_quarantineTick = 0;
  *group = nullptr;
  const std::u16string groupName = (name == nullptr || name[0] == u'\0') ? UnnamedGroupName() : std::u16string(name);
  IUnknown* existing = nullptr;
  // Any failure of the lookup counts as "name is free". On success it has added a reference, which
  // must be given back before the call is refused.
  if (Succeeded(GetGroupByName(groupName.c_str(), kIidIUnknown, &existing))) {
    existing->Release();
    return OPC_E_DUPLICATENAME;
  }
  auto* made = new (std::nothrow) COPCGroupObject(this);
  if (made == nullptr) return kEOutOfMemory;
  // This is the server's own reference, and QueryInterface adds the client's. The interface is
  // requested before the group enters the list, so an unsupported iid needs just one release and
  // leaves no trace in the list.
  made->AddRefObject();
  const HRESULT answer = made->QueryInterface(iid, reinterpret_cast<void**>(group));
  if (Failed(answer)) {
    made->ReleaseObject();
    return answer;
  }
  AppendGroup(made);
  made->m_clientHandle = clientGroup;
  // The result is kept as the answer of the whole call, while the remaining settings are still
  // applied. The client gets the rate the group really uses through revisedUpdateRate.
  const HRESULT result = made->SetUpdateRate(requestedUpdateRate);
  made->m_active = active != 0;
  made->SetName(groupName);
  made->m_lcid = lcid;
  made->m_percentDeadband = percentDeadband != nullptr ? *percentDeadband : 0.0f;
  if (timeBias != nullptr) {
    made->m_timeBias = *timeBias;
  } else {
    // Without a bias from the client the machine's zone supplies it, in minutes to add to local
    // time to get UTC: one hour east of Greenwich gives -60. If the zone cannot be read, the bias
    // is 0.
    TimeZoneInformation zone;
    made->m_timeBias = GetTimeZoneInformation(zone) == kTimeZoneIdInvalid ? 0 : zone.Bias;
  }
  *serverGroup = made->ServerHandle();
  if (revisedUpdateRate != nullptr) *revisedUpdateRate = made->m_updateRate;
  return result;
}

HRESULT COPCServerObject::GetErrorString(HRESULT error, LCID locale, char16_t** text) {
  // The locale is only checked. Each accepted one leads to the same text, since the overload below
  // takes no locale.
  if (locale != kLocaleEnglishUs && locale != kLocaleSystemDefault && locale != kLocaleNeutral) return kEInvalidArg;
  return GetErrorString(error, text);
}

HRESULT COPCServerObject::GetErrorString(HRESULT error, char16_t** text) {
  if (text == nullptr) return kEInvalidArg;
  return CopyText(GetOPCErrorString(error), text);
}

HRESULT COPCServerObject::GetGroupByName(const char16_t* name, const IID& iid, IUnknown** group) {
  if (group == nullptr) return kEInvalidArg;
  *group = nullptr;
  if (name == nullptr || name[0] == u'\0') return kEInvalidArg;
  // The comparison is exact, including case, and the first match wins. An unknown name gives the
  // same E_INVALIDARG as an empty one.
  const auto found = std::find_if(m_groups.begin(), m_groups.end(),
                                  [&](const COPCGroupObject* candidate) { return candidate->Name() == name; });
  if (found == m_groups.end()) return kEInvalidArg;
  return (*found)->QueryInterface(iid, reinterpret_cast<void**>(group));
}

HRESULT COPCServerObject::GetStatus(OPCSERVERSTATUS** status) {
  if (status == nullptr) return kEInvalidArg;
  *status = TaskMemoryArray<OPCSERVERSTATUS>(1);
  if (*status == nullptr) return kEOutOfMemory;
  OPCSERVERSTATUS& record = **status;
  record.szVendorInfo = DuplicateWideString(kVendorInfo, TaskAllocator());
  if (record.szVendorInfo == nullptr) {
    // The status block was allocated first and must not leak when the vendor text fails. The
    // client then sees a null pointer and has nothing to free.
    TaskAllocator()->Free(*status);
    *status = nullptr;
    return kEOutOfMemory;
  }
  record.ftStartTime = FileTime{OpcServer().startTime.load()};
  record.ftCurrentTime = Now();
  record.ftLastUpdateTime = m_creationTime;
  record.dwServerState = OPC_STATUS_RUNNING;
  record.dwGroupCount = static_cast<std::uint32_t>(m_groups.size());
  record.dwBandWidth = 0;
  record.wMajorVersion = kMajorVersion;
  record.wMinorVersion = kMinorVersion;
  record.wBuildNumber = kBuildNumber;
  record.wReserved = kReserved;
  m_quarantineTick = 0;
  return kSOk;
}

HRESULT COPCServerObject::RemoveGroup(OPCHANDLE serverGroup, int force) {
  m_quarantineTick = 0;
  COPCGroupObject* group = FindGroup(serverGroup);
  if (group == nullptr) return kEFail;
  if (force != 0) {
    group->ClearName();
    // The server lets go of the group for good: a client that still holds it keeps a group
    // without a server, which is no longer updated and never released by the server again.
    LeaveList(group);
    group->DetachServer();
    group->ReleaseObject();
    return kSOk;
  }
  // The server itself accounts for one reference, so a higher count means that a client still
  // holds the group. It then stays in the server's list and only its name is cleared.
  if (group->ReferenceCount() > 1) {
    group->ClearName();
    return OPC_S_INUSE;
  }
  // The count here is the server's own reference, so this release gives up the last one.
  group->ReleaseObject();
  return kSOk;
}

HRESULT COPCServerObject::CreateGroupEnumerator(OPCENUMSCOPE scope, const IID& iid, IUnknown** enumerator) {
  if (enumerator == nullptr) return kEInvalidArg;
  *enumerator = nullptr;
  // An empty server or an unlisted scope is no error: the client still receives an enumerator,
  // with no entries, and S_FALSE as the answer.
  const bool listed = ListsGroups(scope) && !m_groups.empty();
  // This stands when iid is neither of the two enumerator types handled below.
  HRESULT result = kENoInterface;
  if (iid == InterfaceId<IEnumUnknown>::value) {
    std::vector<IUnknown*> groups;
    if (listed)
      for (COPCGroupObject* group : m_groups) groups.push_back(GroupIdentity(group));
    result = HandEnumerator(new (std::nothrow) COPCEnumUnknown(Identity(), std::move(groups)), iid,
                            reinterpret_cast<void**>(enumerator));
  } else if (iid == InterfaceId<IEnumString>::value) {
    std::vector<std::u16string> names;
    if (listed)
      for (COPCGroupObject* group : m_groups) names.push_back(group->Name());
    result = HandEnumerator(new (std::nothrow) COPCEnumString(Identity(), std::move(names)), iid,
                            reinterpret_cast<void**>(enumerator));
  }
  if (Failed(result)) return result;
  return listed ? kSOk : kSFalse;
}

HRESULT COPCServerObject::SetLocaleID(LCID lcid) {
  if (lcid == kLocaleEnglishUs) {
    m_lcid = kLocaleEnglishUs;
  } else if (lcid == kLocaleNeutral || lcid == kLocaleSystemDefault) {
    // Neutral is stored as the system default, so after SetLocaleID(0) GetLocaleID returns
    // kLocaleSystemDefault and not 0.
    m_lcid = kLocaleSystemDefault;
  } else {
    return kEInvalidArg;
  }
  return kSOk;
}

HRESULT COPCServerObject::GetLocaleID(LCID* lcid) {
  if (lcid == nullptr) return kEInvalidArg;
  *lcid = m_lcid;
  return kSOk;
}

HRESULT COPCServerObject::QueryAvailableLocaleIDs(std::uint32_t* count, LCID** lcids) {
  // Both pointers are tested before the allocation, so a refused call leaves no block behind.
  if (count == nullptr || lcids == nullptr) return kEInvalidArg;
  *lcids = TaskMemoryArray<LCID>(1);
  if (*lcids == nullptr) {
    *count = 0;
    return kEOutOfMemory;
  }
  (*lcids)[0] = kLocaleEnglishUs;
  *count = 1;
  return kSOk;
}

// The name is accepted and dropped; nothing is stored, and null is fine too.
HRESULT COPCServerObject::SetClientName(const char16_t* /*name*/) { return kSOk; }

HRESULT COPCServerObject::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return kEInvalidArg;
  *clsid = kClsidOpcServer;
  return kSOk;
}

}  // namespace zorvik
