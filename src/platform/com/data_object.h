// Data objects: global memory blocks, clipboard format numbers, FORMATETC and STGMEDIUM,
// IDataObject and IAdviseSink, and the server part that keeps one advise sink per format.
//
// Contract:
// - GlobalAlloc gives a block that GlobalLock, GlobalSize and GlobalFree know; any other
//   handle gives null, 0 and itself back (a failure) with a log line, never a crash.
//   GlobalFree gives null on success. Thread-safe.
// - RegisterClipboardFormat gives one number per name (names compared without regard to
//   case), counting up from 0xC000 in the order of first registration; 0 for an empty name.
// - A medium passes by reference: whoever made it frees it after the call. Its
//   pUnkForRelease is not carried across apartments and must be null there.
// - AdviseDataObject answers DAdvise and DUnadvise for the formats it is made with, one sink
//   per format, the connection number being the format number: a null argument E_POINTER,
//   another format DV_E_FORMATETC, a medium other than TYMED_HGLOBAL DV_E_TYMED, an occupied
//   format CONNECT_E_ADVISELIMIT, a sink without IAdviseSink its failure; DUnadvise of a
//   number without a sink OLE_E_NOCONNECTION. Every other IDataObject method is E_NOTIMPL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/connection_point.h"

namespace zorvik {

using HGLOBAL = void*;
using CLIPFORMAT = std::uint16_t;

inline constexpr std::uint32_t GMEM_FIXED = 0x0000;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
int GlobalUnlock(HGLOBAL block);
std::size_t GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);
std::size_t GlobalLiveBlocks();

std::uint32_t RegisterClipboardFormat(const char16_t* name);

inline constexpr std::uint32_t DVASPECT_CONTENT = 1;
inline constexpr std::uint32_t TYMED_NULL = 0;
inline constexpr std::uint32_t TYMED_HGLOBAL = 1;
inline constexpr std::uint32_t TYMED_FILE = 2;
inline constexpr std::uint32_t TYMED_ISTREAM = 4;

inline constexpr HRESULT kOleEAdviseNotSupported = MakeHresult(0x80040003u);
inline constexpr HRESULT kOleENoConnection = MakeHresult(0x80040004u);
inline constexpr HRESULT kDvEFormatEtc = MakeHresult(0x80040064u);
inline constexpr HRESULT kDvETymed = MakeHresult(0x80040069u);

struct FORMATETC {
  CLIPFORMAT cfFormat = 0;
  void* ptd = nullptr;  // no target devices here
  std::uint32_t dwAspect = DVASPECT_CONTENT;
  std::int32_t lindex = -1;
  std::uint32_t tymed = TYMED_HGLOBAL;
};

struct STGMEDIUM {
  std::uint32_t tymed = TYMED_NULL;
  HGLOBAL hGlobal = nullptr;
  IUnknown* pUnkForRelease = nullptr;
};

ZORVIK_COM_INTERFACE_ID(IAdviseSink, ComBaseIid(0x0000010F))
ZORVIK_COM_INTERFACE_ID(IDataObject, ComBaseIid(0x0000010E))

// OnRename's moniker and the two enumerators of IDataObject are not made by this layer:
// they stand as IUnknown.
#define ZORVIK_IADVISESINK_METHODS(M)              \
  M(void, OnDataChange, FORMATETC*, STGMEDIUM*)    \
  M(void, OnViewChange, std::uint32_t, std::int32_t) \
  M(void, OnRename, IUnknown*)                     \
  M(void, OnSave)                                  \
  M(void, OnClose)
ZORVIK_COM_INTERFACE(IAdviseSink, ZORVIK_IADVISESINK_METHODS)

#define ZORVIK_IDATAOBJECT_METHODS(M)                                    \
  M(HRESULT, GetData, FORMATETC*, STGMEDIUM*)                           \
  M(HRESULT, GetDataHere, FORMATETC*, STGMEDIUM*)                       \
  M(HRESULT, QueryGetData, FORMATETC*)                                  \
  M(HRESULT, GetCanonicalFormatEtc, FORMATETC*, FORMATETC*)             \
  M(HRESULT, SetData, FORMATETC*, STGMEDIUM*, int)                      \
  M(HRESULT, EnumFormatEtc, std::uint32_t, IUnknown**)                  \
  M(HRESULT, DAdvise, FORMATETC*, std::uint32_t, IAdviseSink*, std::uint32_t*) \
  M(HRESULT, DUnadvise, std::uint32_t)                                  \
  M(HRESULT, EnumDAdvise, IUnknown**)
ZORVIK_COM_INTERFACE(IDataObject, ZORVIK_IDATAOBJECT_METHODS)

class AdviseDataObject final : public ComPart<IDataObject> {
 public:
  AdviseDataObject(ComObject* owner, std::vector<std::uint32_t> formats);
  ~AdviseDataObject() override;

  HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return kENotImpl; }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return kENotImpl; }
  HRESULT QueryGetData(FORMATETC*) override { return kENotImpl; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return kENotImpl; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, int) override { return kENotImpl; }
  HRESULT EnumFormatEtc(std::uint32_t, IUnknown**) override { return kENotImpl; }
  HRESULT DAdvise(FORMATETC* format, std::uint32_t flags, IAdviseSink* sink, std::uint32_t* connection) override;
  HRESULT DUnadvise(std::uint32_t connection) override;
  HRESULT EnumDAdvise(IUnknown**) override { return kENotImpl; }

  // The server's side: the sink of a format, AddRef'd, or null.
  IAdviseSink* Sink(std::uint32_t format) const;
  bool HasSink(std::uint32_t format) const;
  // Hands `block` to the format's sink as a TYMED_HGLOBAL medium; false without a sink.
  // The block stays the caller's.
  bool Send(std::uint32_t format, HGLOBAL block) const;

 private:
  struct Slot {
    std::uint32_t format;
    IAdviseSink* sink = nullptr;
  };
  mutable std::mutex m_lock;
  std::vector<Slot> m_slots;
};

}  // namespace zorvik
