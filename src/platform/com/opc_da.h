// The OPC Data Access 1.0A and 2.0 custom interfaces, their records, constants and result
// codes, written from the public OPC Data Access specification. Each interface is declared
// once (com_interface.h), so its cross-apartment proxy comes with it.
//
// Records pass between apartments of this process by pointer; memory a server hands out
// (arrays, texts, status) comes from COM task memory and the caller frees it.
#pragma once

#include <cstdint>

#include "platform/com/com_interface.h"
#include "platform/com/variant.h"
#include "util/file_time.h"

namespace zorvik {

using OPCHANDLE = std::uint32_t;
using LCID = std::uint32_t;

// The 16-bit quality word: the two top bits of its low byte say good, uncertain or bad.
inline constexpr std::uint16_t OPC_QUALITY_MASK = 0xC0;
inline constexpr std::uint16_t OPC_QUALITY_BAD = 0x00;
inline constexpr std::uint16_t OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr std::uint16_t OPC_QUALITY_GOOD = 0xC0;
inline constexpr std::uint16_t OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr std::uint16_t OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr std::uint16_t OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr std::uint16_t OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr std::uint16_t OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr std::uint16_t OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

enum OPCDATASOURCE : std::uint32_t { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : std::uint32_t { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : std::uint32_t { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : std::uint32_t { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
enum OPCEUTYPE : std::uint32_t { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
enum OPCSERVERSTATE : std::uint32_t {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
};
enum OPCENUMSCOPE : std::uint32_t {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6,
};

// Access rights of an item.
inline constexpr std::uint32_t OPC_READABLE = 1;
inline constexpr std::uint32_t OPC_WRITEABLE = 2;

// Item property ids.
inline constexpr std::uint32_t OPC_PROP_CDT = 1;
inline constexpr std::uint32_t OPC_PROP_VALUE = 2;
inline constexpr std::uint32_t OPC_PROP_QUALITY = 3;
inline constexpr std::uint32_t OPC_PROP_TIME = 4;
inline constexpr std::uint32_t OPC_PROP_RIGHTS = 5;
inline constexpr std::uint32_t OPC_PROP_SCANRATE = 6;
inline constexpr std::uint32_t OPC_PROP_UNIT = 100;
inline constexpr std::uint32_t OPC_PROP_DESC = 101;

inline constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHresult(0xC0040001u);
inline constexpr HRESULT OPC_E_BADTYPE = MakeHresult(0xC0040004u);
inline constexpr HRESULT OPC_E_PUBLIC = MakeHresult(0xC0040005u);
inline constexpr HRESULT OPC_E_BADRIGHTS = MakeHresult(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHresult(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = MakeHresult(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = MakeHresult(0xC0040009u);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHresult(0xC004000Au);
inline constexpr HRESULT OPC_E_RANGE = MakeHresult(0xC004000Bu);
inline constexpr HRESULT OPC_E_DUPLICATENAME = MakeHresult(0xC004000Cu);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHresult(0x0004000Du);
inline constexpr HRESULT OPC_S_CLAMP = MakeHresult(0x0004000Eu);
inline constexpr HRESULT OPC_S_INUSE = MakeHresult(0x0004000Fu);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHresult(0xC0040010u);
inline constexpr HRESULT OPC_E_NOTFOUND = MakeHresult(0xC0040011u);
inline constexpr HRESULT OPC_E_INVALID_PID = MakeHresult(0xC0040203u);

struct OPCITEMDEF {
  char16_t* szAccessPath = nullptr;
  char16_t* szItemID = nullptr;
  int bActive = 0;
  OPCHANDLE hClient = 0;
  std::uint32_t dwBlobSize = 0;
  std::uint8_t* pBlob = nullptr;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  std::uint16_t wReserved = 0;
};

struct OPCITEMRESULT {
  OPCHANDLE hServer = 0;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  std::uint16_t wReserved = 0;
  std::uint32_t dwAccessRights = 0;
  std::uint32_t dwBlobSize = 0;
  std::uint8_t* pBlob = nullptr;
};

struct OPCITEMSTATE {
  OPCHANDLE hClient = 0;
  FileTime ftTimeStamp;
  std::uint16_t wQuality = 0;
  std::uint16_t wReserved = 0;
  VARIANT vDataValue;
};

struct OPCSERVERSTATUS {
  FileTime ftStartTime;
  FileTime ftCurrentTime;
  FileTime ftLastUpdateTime;
  OPCSERVERSTATE dwServerState = OPC_STATUS_RUNNING;
  std::uint32_t dwGroupCount = 0;
  std::uint32_t dwBandWidth = 0;
  std::uint16_t wMajorVersion = 0;
  std::uint16_t wMinorVersion = 0;
  std::uint16_t wBuildNumber = 0;
  std::uint16_t wReserved = 0;
  char16_t* szVendorInfo = nullptr;
};

struct OPCITEMATTRIBUTES {
  char16_t* szAccessPath = nullptr;
  char16_t* szItemID = nullptr;
  int bActive = 0;
  OPCHANDLE hClient = 0;
  OPCHANDLE hServer = 0;
  std::uint32_t dwAccessRights = 0;
  std::uint32_t dwBlobSize = 0;
  std::uint8_t* pBlob = nullptr;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  VARTYPE vtCanonicalDataType = VT_EMPTY;
  OPCEUTYPE dwEUType = OPC_NOENUM;
  VARIANT vEUInfo;
};

#define ZORVIK_OPC_IID(first) ZORVIK_IID(first, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3)
ZORVIK_COM_INTERFACE_ID(IOPCServer, ZORVIK_OPC_IID(0x39C13A4D))
ZORVIK_COM_INTERFACE_ID(IOPCBrowseServerAddressSpace, ZORVIK_OPC_IID(0x39C13A4F))
ZORVIK_COM_INTERFACE_ID(IOPCGroupStateMgt, ZORVIK_OPC_IID(0x39C13A50))
ZORVIK_COM_INTERFACE_ID(IOPCSyncIO, ZORVIK_OPC_IID(0x39C13A52))
ZORVIK_COM_INTERFACE_ID(IOPCAsyncIO, ZORVIK_OPC_IID(0x39C13A53))
ZORVIK_COM_INTERFACE_ID(IOPCItemMgt, ZORVIK_OPC_IID(0x39C13A54))
ZORVIK_COM_INTERFACE_ID(IEnumOPCItemAttributes, ZORVIK_OPC_IID(0x39C13A55))
ZORVIK_COM_INTERFACE_ID(IOPCDataCallback, ZORVIK_OPC_IID(0x39C13A70))
ZORVIK_COM_INTERFACE_ID(IOPCAsyncIO2, ZORVIK_OPC_IID(0x39C13A71))
ZORVIK_COM_INTERFACE_ID(IOPCItemProperties, ZORVIK_OPC_IID(0x39C13A72))
ZORVIK_COM_INTERFACE_ID(IOPCCommon,
                        ZORVIK_IID(0xF31DFDE2, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB))
ZORVIK_COM_INTERFACE_ID(IOPCShutdown,
                        ZORVIK_IID(0xF31DFDE1, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB))
ZORVIK_COM_INTERFACE_ID(IEnumString, ComBaseIid(0x00000101))

// The category of OPC DA 1.0 and 2.0 servers, as servers register it.
inline constexpr GUID CATID_OPCDAServer10 =
    ZORVIK_IID(0x63D5F430, 0xCFE4, 0x11D1, 0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
inline constexpr GUID CATID_OPCDAServer20 =
    ZORVIK_IID(0x63D5F432, 0xCFE4, 0x11D1, 0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);

// Texts handed out by Next are task memory the caller frees.
#define ZORVIK_IENUMSTRING_METHODS(M)                            \
  M(HRESULT, Next, std::uint32_t, char16_t**, std::uint32_t*) \
  M(HRESULT, Skip, std::uint32_t)                              \
  M(HRESULT, Reset)                                            \
  M(HRESULT, Clone, IEnumString**)
ZORVIK_COM_INTERFACE(IEnumString, ZORVIK_IENUMSTRING_METHODS)

// AddGroup(name, active, requested rate, client group handle, time bias or null, deadband
// or null, locale, server group handle out, revised rate out, iid, group out).
#define ZORVIK_IOPCSERVER_METHODS(M)                                                                    \
  M(HRESULT, AddGroup, const char16_t*, int, std::uint32_t, OPCHANDLE, std::int32_t*, float*, LCID, \
    OPCHANDLE*, std::uint32_t*, const IID&, IUnknown**)                                                 \
  M(HRESULT, GetErrorString, HRESULT, LCID, char16_t**)                                                 \
  M(HRESULT, GetGroupByName, const char16_t*, const IID&, IUnknown**)                                   \
  M(HRESULT, GetStatus, OPCSERVERSTATUS**)                                                              \
  M(HRESULT, RemoveGroup, OPCHANDLE, int)                                                               \
  M(HRESULT, CreateGroupEnumerator, OPCENUMSCOPE, const IID&, IUnknown**)
ZORVIK_COM_INTERFACE(IOPCServer, ZORVIK_IOPCSERVER_METHODS)

#define ZORVIK_IOPCCOMMON_METHODS(M)                                  \
  M(HRESULT, SetLocaleID, LCID)                                       \
  M(HRESULT, GetLocaleID, LCID*)                                      \
  M(HRESULT, QueryAvailableLocaleIDs, std::uint32_t*, LCID**)         \
  M(HRESULT, GetErrorString, HRESULT, char16_t**)                     \
  M(HRESULT, SetClientName, const char16_t*)
ZORVIK_COM_INTERFACE(IOPCCommon, ZORVIK_IOPCCOMMON_METHODS)

// The client's sink of a server's shutdown request (reason text).
#define ZORVIK_IOPCSHUTDOWN_METHODS(M) M(HRESULT, ShutdownRequest, const char16_t*)
ZORVIK_COM_INTERFACE(IOPCShutdown, ZORVIK_IOPCSHUTDOWN_METHODS)

#define ZORVIK_IOPCITEMMGT_METHODS(M)                                                           \
  M(HRESULT, AddItems, std::uint32_t, OPCITEMDEF*, OPCITEMRESULT**, HRESULT**)                  \
  M(HRESULT, ValidateItems, std::uint32_t, OPCITEMDEF*, int, OPCITEMRESULT**, HRESULT**)        \
  M(HRESULT, RemoveItems, std::uint32_t, OPCHANDLE*, HRESULT**)                                 \
  M(HRESULT, SetActiveState, std::uint32_t, OPCHANDLE*, int, HRESULT**)                         \
  M(HRESULT, SetClientHandles, std::uint32_t, OPCHANDLE*, OPCHANDLE*, HRESULT**)                \
  M(HRESULT, SetDatatypes, std::uint32_t, OPCHANDLE*, VARTYPE*, HRESULT**)                      \
  M(HRESULT, CreateEnumerator, const IID&, IUnknown**)
ZORVIK_COM_INTERFACE(IOPCItemMgt, ZORVIK_IOPCITEMMGT_METHODS)

// GetState(rate, active, name, time bias, deadband, locale, client handle, server handle);
// SetState(requested rate, revised rate out, active, time bias, deadband, locale, client
// handle), each pointer null to leave that field.
#define ZORVIK_IOPCGROUPSTATEMGT_METHODS(M)                                                          \
  M(HRESULT, GetState, std::uint32_t*, int*, char16_t**, std::int32_t*, float*, LCID*, OPCHANDLE*, \
    OPCHANDLE*)                                                                                      \
  M(HRESULT, SetState, std::uint32_t*, std::uint32_t*, int*, std::int32_t*, float*, LCID*, OPCHANDLE*) \
  M(HRESULT, SetName, const char16_t*)                                                               \
  M(HRESULT, CloneGroup, const char16_t*, const IID&, IUnknown**)
ZORVIK_COM_INTERFACE(IOPCGroupStateMgt, ZORVIK_IOPCGROUPSTATEMGT_METHODS)

#define ZORVIK_IOPCSYNCIO_METHODS(M)                                                        \
  M(HRESULT, Read, OPCDATASOURCE, std::uint32_t, OPCHANDLE*, OPCITEMSTATE**, HRESULT**) \
  M(HRESULT, Write, std::uint32_t, OPCHANDLE*, VARIANT*, HRESULT**)
ZORVIK_COM_INTERFACE(IOPCSyncIO, ZORVIK_IOPCSYNCIO_METHODS)

// The 1.0 asynchronous calls: the connection is the DAdvise connection the answer goes to.
#define ZORVIK_IOPCASYNCIO_METHODS(M)                                                                     \
  M(HRESULT, Read, std::uint32_t, OPCDATASOURCE, std::uint32_t, OPCHANDLE*, std::uint32_t*, HRESULT**) \
  M(HRESULT, Write, std::uint32_t, std::uint32_t, OPCHANDLE*, VARIANT*, std::uint32_t*, HRESULT**)     \
  M(HRESULT, Refresh, std::uint32_t, OPCDATASOURCE, std::uint32_t*)                                   \
  M(HRESULT, Cancel, std::uint32_t)
ZORVIK_COM_INTERFACE(IOPCAsyncIO, ZORVIK_IOPCASYNCIO_METHODS)

// The 2.0 asynchronous calls: (count, handles, [values,] transaction id, cancel id out,
// errors out); the answers go to the group's IOPCDataCallback.
#define ZORVIK_IOPCASYNCIO2_METHODS(M)                                                                     \
  M(HRESULT, Read, std::uint32_t, OPCHANDLE*, std::uint32_t, std::uint32_t*, HRESULT**)                   \
  M(HRESULT, Write, std::uint32_t, OPCHANDLE*, VARIANT*, std::uint32_t, std::uint32_t*, HRESULT**)        \
  M(HRESULT, Refresh2, OPCDATASOURCE, std::uint32_t, std::uint32_t*)                                     \
  M(HRESULT, Cancel2, std::uint32_t)                                                                     \
  M(HRESULT, SetEnable, int)                                                                             \
  M(HRESULT, GetEnable, int*)
ZORVIK_COM_INTERFACE(IOPCAsyncIO2, ZORVIK_IOPCASYNCIO2_METHODS)

// OnDataChange and OnReadComplete: (transaction id, client group handle, master quality,
// master error, count, client item handles, values, qualities, time stamps, errors).
#define ZORVIK_IOPCDATACALLBACK_METHODS(M)                                                                 \
  M(HRESULT, OnDataChange, std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t, OPCHANDLE*,      \
    VARIANT*, std::uint16_t*, FileTime*, HRESULT*)                                                         \
  M(HRESULT, OnReadComplete, std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t, OPCHANDLE*,    \
    VARIANT*, std::uint16_t*, FileTime*, HRESULT*)                                                         \
  M(HRESULT, OnWriteComplete, std::uint32_t, OPCHANDLE, HRESULT, std::uint32_t, OPCHANDLE*, HRESULT*) \
  M(HRESULT, OnCancelComplete, std::uint32_t, OPCHANDLE)
ZORVIK_COM_INTERFACE(IOPCDataCallback, ZORVIK_IOPCDATACALLBACK_METHODS)

// BrowseOPCItemIDs(filter type, filter text, data type filter, access rights filter, names out).
#define ZORVIK_IOPCBROWSESERVERADDRESSSPACE_METHODS(M)                                                   \
  M(HRESULT, QueryOrganization, OPCNAMESPACETYPE*)                                                      \
  M(HRESULT, ChangeBrowsePosition, OPCBROWSEDIRECTION, const char16_t*)                                 \
  M(HRESULT, BrowseOPCItemIDs, OPCBROWSETYPE, const char16_t*, VARTYPE, std::uint32_t, IEnumString**) \
  M(HRESULT, GetItemID, char16_t*, char16_t**)                                                          \
  M(HRESULT, BrowseAccessPaths, const char16_t*, IEnumString**)
ZORVIK_COM_INTERFACE(IOPCBrowseServerAddressSpace, ZORVIK_IOPCBROWSESERVERADDRESSSPACE_METHODS)

// QueryAvailableProperties(item, count out, ids out, descriptions out, types out);
// GetItemProperties(item, count, ids, values out, errors out);
// LookupItemIDs(item, count, ids, item ids out, errors out).
#define ZORVIK_IOPCITEMPROPERTIES_METHODS(M)                                                                 \
  M(HRESULT, QueryAvailableProperties, char16_t*, std::uint32_t*, std::uint32_t**, char16_t***, VARTYPE**) \
  M(HRESULT, GetItemProperties, char16_t*, std::uint32_t, std::uint32_t*, VARIANT**, HRESULT**)            \
  M(HRESULT, LookupItemIDs, char16_t*, std::uint32_t, std::uint32_t*, char16_t***, HRESULT**)
ZORVIK_COM_INTERFACE(IOPCItemProperties, ZORVIK_IOPCITEMPROPERTIES_METHODS)

// Next(count, array out, fetched): one task-memory array of `fetched` records.
#define ZORVIK_IENUMOPCITEMATTRIBUTES_METHODS(M)                               \
  M(HRESULT, Next, std::uint32_t, OPCITEMATTRIBUTES**, std::uint32_t*)     \
  M(HRESULT, Skip, std::uint32_t)                                           \
  M(HRESULT, Reset)                                                         \
  M(HRESULT, Clone, IEnumOPCItemAttributes**)
ZORVIK_COM_INTERFACE(IEnumOPCItemAttributes, ZORVIK_IENUMOPCITEMATTRIBUTES_METHODS)

}  // namespace zorvik
