// SAFEARRAY: an array of one VARTYPE with one or more dimensions, each with its own lower
// bound. Texts and VARIANTs in it are owned by the array: getting an element gives a copy,
// putting one stores a copy. Indices run from the first (leftmost) dimension.
#pragma once

#include <cstdint>

#include "platform/com/variant.h"

namespace zorvik {

struct SAFEARRAYBOUND {
  std::uint32_t cElements = 0;
  std::int32_t lLbound = 0;
};

struct SAFEARRAY {
  std::uint16_t cDims = 0;
  std::uint16_t fFeatures = 0;
  std::uint32_t cbElements = 0;
  std::uint32_t cLocks = 0;
  void* pvData = nullptr;
  SAFEARRAYBOUND rgsabound[1];
};

// Null for an element type the layer does not know, no dimensions, or no memory.
// `bounds` lists the dimensions from the first.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t dimensions, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count);
// DISP_E_ARRAYISLOCKED while the data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
std::uint32_t SafeArrayGetDim(const SAFEARRAY* array);
std::uint32_t SafeArrayGetElemsize(const SAFEARRAY* array);
HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt);
// `dimension` counts from 1; DISP_E_BADINDEX outside.
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, std::uint32_t dimension, std::int32_t* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, std::uint32_t dimension, std::int32_t* bound);
// `indices` holds one index per dimension; DISP_E_BADINDEX when one is out of bounds.
// For VT_BSTR `value` is a BSTR*, for VT_VARIANT a VARIANT*, else the element itself.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* indices, void* value);
// For VT_BSTR `value` is the BSTR itself (copied), for VT_VARIANT a VARIANT* (copied).
HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* indices, const void* value);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy);

}  // namespace zorvik
