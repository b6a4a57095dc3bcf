// COM's own interfaces that servers of this process implement beside their custom ones:
// the enumerator of interface pointers and the persistence of an object in a file.
#pragma once

#include <cstdint>

#include "platform/com/com_interface.h"

namespace zorvik {

ZORVIK_COM_INTERFACE_ID(IEnumUnknown, ComBaseIid(0x00000100))
ZORVIK_COM_INTERFACE_ID(IPersistFile, ComBaseIid(0x0000010B))
ZORVIK_COM_INTERFACE_ID(IPersist, ComBaseIid(0x0000010C))

// Next(count, pointers out, fetched or null): each pointer handed out is AddRef'd.
#define ZORVIK_IENUMUNKNOWN_METHODS(M)                          \
  M(HRESULT, Next, std::uint32_t, IUnknown**, std::uint32_t*) \
  M(HRESULT, Skip, std::uint32_t)                              \
  M(HRESULT, Reset)                                            \
  M(HRESULT, Clone, IEnumUnknown**)
ZORVIK_COM_INTERFACE(IEnumUnknown, ZORVIK_IENUMUNKNOWN_METHODS)

#define ZORVIK_IPERSIST_METHODS(M) M(HRESULT, GetClassID, CLSID*)
ZORVIK_COM_INTERFACE(IPersist, ZORVIK_IPERSIST_METHODS)

// IPersist's GetClassID first, then Load(file, mode), Save(file, remember), SaveCompleted(file)
// and GetCurFile(file out, task memory).
#define ZORVIK_IPERSISTFILE_METHODS(M)          \
  M(HRESULT, GetClassID, CLSID*)                \
  M(HRESULT, IsDirty)                           \
  M(HRESULT, Load, const char16_t*, std::uint32_t) \
  M(HRESULT, Save, const char16_t*, int)        \
  M(HRESULT, SaveCompleted, const char16_t*)    \
  M(HRESULT, GetCurFile, char16_t**)
ZORVIK_COM_INTERFACE(IPersistFile, ZORVIK_IPERSISTFILE_METHODS)

}  // namespace zorvik
