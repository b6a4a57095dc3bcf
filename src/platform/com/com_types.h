// The COM types of the run-time's in-process COM layer: result codes, GUIDs, and the
// interfaces every object and allocator has. Interface methods keep COM's slot order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHresult(std::uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kSFalse = 1;
inline constexpr HRESULT kENotImpl = MakeHresult(0x80004001u);
inline constexpr HRESULT kENoInterface = MakeHresult(0x80004002u);
inline constexpr HRESULT kEPointer = MakeHresult(0x80004003u);
inline constexpr HRESULT kEFail = MakeHresult(0x80004005u);
inline constexpr HRESULT kEOutOfMemory = MakeHresult(0x8007000Eu);
inline constexpr HRESULT kEInvalidArg = MakeHresult(0x80070057u);
inline constexpr HRESULT kClassENoAggregation = MakeHresult(0x80040110u);
inline constexpr HRESULT kRegdbEClassNotReg = MakeHresult(0x80040154u);
inline constexpr HRESULT kCoEClassString = MakeHresult(0x800401F3u);
inline constexpr HRESULT kCoENotInitialized = MakeHresult(0x800401F0u);
inline constexpr HRESULT kRpcEChangedMode = MakeHresult(0x80010106u);
inline constexpr HRESULT kDispETypeMismatch = MakeHresult(0x80020005u);
inline constexpr HRESULT kDispEBadVarType = MakeHresult(0x80020008u);
inline constexpr HRESULT kDispEOverflow = MakeHresult(0x8002000Au);
inline constexpr HRESULT kDispEBadIndex = MakeHresult(0x8002000Bu);
inline constexpr HRESULT kDispEArrayIsLocked = MakeHresult(0x8002000Du);

constexpr bool Succeeded(HRESULT result) { return result >= 0; }
constexpr bool Failed(HRESULT result) { return result < 0; }

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

// {xxxxxxxx-0000-0000-C000-000000000046}: the interfaces COM itself defines.
constexpr IID ComBaseIid(std::uint32_t first) { return {first, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
inline constexpr IID kIidIUnknown = ComBaseIid(0x00000000);
inline constexpr IID kIidIClassFactory = ComBaseIid(0x00000001);
inline constexpr IID kIidIMalloc = ComBaseIid(0x00000002);

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IMalloc : IUnknown {
  virtual void* Alloc(std::size_t size) = 0;
  virtual void* Realloc(void* block, std::size_t size) = 0;
  virtual void Free(void* block) = 0;
  // (size_t)-1 for a block this allocator did not hand out.
  virtual std::size_t GetSize(void* block) = 0;
  // 1 when the block is this allocator's, 0 when not, -1 for null.
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};

struct IClassFactory;  // declared with its proxy in com_interface.h

struct ServerInfo;           // COSERVERINFO: the machine of a remote server
struct SecurityDescriptor;
struct AuthenticationService;  // SOLE_AUTHENTICATION_SERVICE

// MULTI_QI: one interface asked of a new object, and what came back.
struct MultiQueryInterface {
  const IID* iid = nullptr;
  IUnknown* object = nullptr;
  HRESULT result = kSOk;
};

// Class contexts (CLSCTX).
inline constexpr std::uint32_t kClsctxInprocServer = 0x1;
inline constexpr std::uint32_t kClsctxInprocHandler = 0x2;
inline constexpr std::uint32_t kClsctxLocalServer = 0x4;
inline constexpr std::uint32_t kClsctxRemoteServer = 0x10;
inline constexpr std::uint32_t kClsctxAll = kClsctxInprocServer | kClsctxInprocHandler | kClsctxLocalServer |
                                            kClsctxRemoteServer;

// CoRegisterClassObject: one registration serves every client (REGCLS_MULTIPLEUSE).
inline constexpr std::uint32_t kRegclsMultipleUse = 1;

// Concurrency models of CoInitializeEx (COINIT).
inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;

// Arguments of CoInitializeSecurity.
inline constexpr std::uint32_t kRpcAuthnLevelNone = 1;       // RPC_C_AUTHN_LEVEL_NONE
inline constexpr std::uint32_t kRpcImpLevelImpersonate = 3;  // RPC_C_IMP_LEVEL_IMPERSONATE
inline constexpr std::uint32_t kEoacNone = 0;                // EOAC_NONE

}  // namespace zorvik
