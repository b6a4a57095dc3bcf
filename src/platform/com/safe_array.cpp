/*
 * Creates, reads, writes, copies and destroys typed arrays that live in two task-memory blocks:
 * one with a type prefix and the descriptor, one with the elements. SafeArrayCreate lays both out,
 * and functions that need the type step back from the descriptor to the prefix, so they must be
 * given arrays made here. An element call goes through OffsetOf, which checks the indices, and
 * then CopyElement, which makes an owned duplicate; ReleaseElement drops what a slot held.
 * SafeArrayAccessData and SafeArrayUnaccessData must be paired, as a non-zero lock count keeps
 * SafeArrayDestroy from freeing.
 */
#include "platform/com/safe_array.h"

#include <cstring>
#include <limits>
#include <optional>

#include "platform/com/task_memory.h"

namespace zorvik {

namespace {
constexpr std::uint16_t kFeatureHaveVarType = 0x0080;
constexpr std::uint16_t kFeatureBstr = 0x0100;
constexpr std::uint16_t kFeatureUnknown = 0x0200;
constexpr std::uint16_t kFeatureVariant = 0x0800;
// Arrays beyond this many elements are refused rather than half allocated.
constexpr std::uint64_t kMostElements = std::uint64_t{1} << 31;

// The element type is kept in front of the descriptor.
struct alignas(std::max_align_t) Prefix {
  // The struct's alignment makes its size a multiple of the strictest ordinary alignment, so the
  // SAFEARRAY right behind it is aligned too.
  VARTYPE vt;
};

// Reverses the `prefix + 1` in SafeArrayCreate. The result is also the address CoTaskMemAlloc
// gave, which is why SafeArrayDestroy frees it and not `array`.
Prefix* PrefixOf(const SAFEARRAY* array) {
  return reinterpret_cast<Prefix*>(const_cast<SAFEARRAY*>(array)) - 1;
}

// Gives 0 for a type that can't be stored, which SafeArrayCreate takes as a refusal. A type added
// here that owns memory also needs a branch in CopyElement and ReleaseElement, or it would be
// copied as raw bytes and not released.
std::uint32_t ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// Needs no overflow check because SafeArrayCreate has held the same product within kMostElements.
// One dimension of length 0 makes the whole count 0.
std::uint64_t ElementCount(const SAFEARRAY* array) {
  std::uint64_t count = 1;
  for (std::uint16_t i = 0; i < array->cDims; ++i) count *= array->rgsabound[i].cElements;
  return count;
}

// The element's byte offset; the last dimension varies fastest.
std::optional<std::size_t> OffsetOf(const SAFEARRAY* array, const std::int32_t* indices) {
  std::uint64_t position = 0;
  // Each step scales the position so far by the length of the current dimension. With lengths 2
  // and 3 and lower bounds 0 and 1, indices {1, 3} give 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5, so a
  // VT_R8 element lies at byte 40.
  for (std::uint16_t i = 0; i < array->cDims; ++i) {
    const SAFEARRAYBOUND& bound = array->rgsabound[i];
    // Widened to 64 bits so that an index far from the lower bound can't overflow the subtraction.
    const std::int64_t index = static_cast<std::int64_t>(indices[i]) - bound.lLbound;
    if (index < 0 || index >= static_cast<std::int64_t>(bound.cElements)) return std::nullopt;
    position = position * bound.cElements + static_cast<std::uint64_t>(index);
  }
  return static_cast<std::size_t>(position * array->cbElements);
}

void ReleaseElement(VARTYPE vt, void* element) {
  if (vt == VT_BSTR) {
    BSTR* text = static_cast<BSTR*>(element);
    SysFreeString(*text);
    *text = nullptr;
  } else if (vt == VT_VARIANT) {
    VariantClear(static_cast<VARIANT*>(element));
  } else if (vt == VT_UNKNOWN) {
    IUnknown** object = static_cast<IUnknown**>(element);
    if (*object != nullptr) (*object)->Release();
    *object = nullptr;
  }
}

// Copies `source` into the element at `target`, which holds nothing.
HRESULT CopyElement(VARTYPE vt, void* target, const void* source, std::uint32_t size) {
  if (vt == VT_BSTR) {
    const BSTR text = *static_cast<const BSTR*>(source);
    BSTR copy = nullptr;
    // A null text is copied as null. Only a failed allocation is an error, and then `target` is
    // left unwritten.
    if (text != nullptr && (copy = SysAllocString(BstrView(text))) == nullptr) return kEOutOfMemory;
    *static_cast<BSTR*>(target) = copy;
    return kSOk;
  }
  if (vt == VT_VARIANT) {
    // VariantCopy clears its target, so raw memory must be made VT_EMPTY first, or stray bytes
    // would be taken for something to free.
    VariantInit(static_cast<VARIANT*>(target));
    return VariantCopy(static_cast<VARIANT*>(target), static_cast<const VARIANT*>(source));
  }
  if (vt == VT_UNKNOWN) {
    IUnknown* object = *static_cast<IUnknown* const*>(source);
    if (object != nullptr) object->AddRef();
    *static_cast<IUnknown**>(target) = object;
    return kSOk;
  }
  std::memcpy(target, source, size);
  return kSOk;
}
}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t dimensions, const SAFEARRAYBOUND* bounds) {
  const std::uint32_t size = ElementSize(vt);
  // The descriptor keeps the dimension count in 16 bits, hence the upper limit.
  if (size == 0 || dimensions == 0 || dimensions > 0xFFFF || bounds == nullptr) return nullptr;
  std::uint64_t count = 1;
  for (std::uint32_t i = 0; i < dimensions; ++i) {
    count *= bounds[i].cElements;
    // Tested after each factor: the product so far is at most 2^31 and a length is below 2^32, so
    // the multiplication stays within 64 bits.
    if (count > kMostElements) return nullptr;
  }
  // SAFEARRAY already contains one bound, so only the further dimensions add space.
  const std::size_t descriptorSize = sizeof(Prefix) + sizeof(SAFEARRAY) + (dimensions - 1) * sizeof(SAFEARRAYBOUND);
  auto* prefix = static_cast<Prefix*>(CoTaskMemAlloc(descriptorSize));
  if (prefix == nullptr) return nullptr;
  std::memset(static_cast<void*>(prefix), 0, descriptorSize);
  prefix->vt = vt;
  auto* array = reinterpret_cast<SAFEARRAY*>(prefix + 1);
  array->cDims = static_cast<std::uint16_t>(dimensions);
  array->cbElements = size;
  array->fFeatures = kFeatureHaveVarType | (vt == VT_BSTR ? kFeatureBstr : 0) |
                     (vt == VT_UNKNOWN ? kFeatureUnknown : 0) | (vt == VT_VARIANT ? kFeatureVariant : 0);
  for (std::uint32_t i = 0; i < dimensions; ++i) array->rgsabound[i] = bounds[i];
  const std::size_t dataSize = static_cast<std::size_t>(count) * size;
  array->pvData = CoTaskMemAlloc(dataSize == 0 ? 1 : dataSize);
  if (array->pvData == nullptr) {
    CoTaskMemFree(prefix);
    return nullptr;
  }
  // Zero bytes are empty texts, null interfaces and VT_EMPTY variants.
  std::memset(array->pvData, 0, dataSize);
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return kSOk;
  // Refused before anything is released, so a locked array stays whole and can be destroyed after
  // the last unaccess.
  if (array->cLocks != 0) return kDispEArrayIsLocked;
  const VARTYPE vt = PrefixOf(array)->vt;
  const std::uint64_t count = ElementCount(array);
  auto* data = static_cast<std::uint8_t*>(array->pvData);
  for (std::uint64_t i = 0; i < count; ++i) ReleaseElement(vt, data + i * array->cbElements);
  CoTaskMemFree(array->pvData);
  CoTaskMemFree(PrefixOf(array));
  return kSOk;
}

std::uint32_t SafeArrayGetDim(const SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }
std::uint32_t SafeArrayGetElemsize(const SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return kEInvalidArg;
  *vt = PrefixOf(array)->vt;
  return kSOk;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, std::uint32_t dimension, std::int32_t* bound) {
  if (array == nullptr || bound == nullptr) return kEInvalidArg;
  if (dimension < 1 || dimension > array->cDims) return kDispEBadIndex;
  *bound = array->rgsabound[dimension - 1].lLbound;
  return kSOk;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, std::uint32_t dimension, std::int32_t* bound) {
  if (array == nullptr || bound == nullptr) return kEInvalidArg;
  if (dimension < 1 || dimension > array->cDims) return kDispEBadIndex;
  // An empty dimension ends one below its start: lower bound 1 with no elements gives 0.
  const SAFEARRAYBOUND& range = array->rgsabound[dimension - 1];
  *bound = static_cast<std::int32_t>(static_cast<std::int64_t>(range.lLbound) + range.cElements - 1);
  return kSOk;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* indices, void* value) {
  if (array == nullptr || indices == nullptr || value == nullptr) return kEInvalidArg;
  const auto offset = OffsetOf(array, indices);
  if (!offset) return kDispEBadIndex;
  // What `value` pointed to before is overwritten without being released, and the caller owns the
  // copy it receives.
  return CopyElement(PrefixOf(array)->vt, value, static_cast<std::uint8_t*>(array->pvData) + *offset,
                     array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* indices, const void* value) {
  if (array == nullptr || indices == nullptr) return kEInvalidArg;
  const VARTYPE vt = PrefixOf(array)->vt;
  // A text or an interface is passed as itself; other elements by address.
  const void* source = value;
  if (vt == VT_BSTR || vt == VT_UNKNOWN) {
    // CopyElement expects the address of a slot, so the pointer passed by value is read through
    // its own address. A null text or interface is therefore valid and empties the element.
    source = &value;
  } else if (value == nullptr) {
    return kEInvalidArg;
  }
  const auto offset = OffsetOf(array, indices);
  if (!offset) return kDispEBadIndex;
  void* element = static_cast<std::uint8_t*>(array->pvData) + *offset;
  // Made before the old element goes, so that a failed copy changes nothing.
  alignas(VARIANT) std::uint8_t made[sizeof(VARIANT)];
  if (const HRESULT result = CopyElement(vt, made, source, array->cbElements); Failed(result)) return result;
  ReleaseElement(vt, element);
  // Moves the ownership held in `made` into the slot, so `made` must not be released afterwards.
  std::memcpy(element, made, array->cbElements);
  return kSOk;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return kEInvalidArg;
  // Accesses nest: each one needs its own unaccess before the array can be destroyed.
  ++array->cLocks;
  *data = array->pvData;
  return kSOk;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return kEInvalidArg;
  if (array->cLocks == 0) return kEFail;
  --array->cLocks;
  return kSOk;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy) {
  if (copy == nullptr) return kEInvalidArg;
  *copy = nullptr;
  if (array == nullptr) return kSOk;
  const VARTYPE vt = PrefixOf(array)->vt;
  // The new array starts unlocked even when the source is locked, and its zeroed elements let
  // SafeArrayDestroy run on a half-filled copy below.
  SAFEARRAY* made = SafeArrayCreate(vt, array->cDims, array->rgsabound);
  if (made == nullptr) return kEOutOfMemory;
  const std::uint64_t count = ElementCount(array);
  const auto* from = static_cast<const std::uint8_t*>(array->pvData);
  auto* to = static_cast<std::uint8_t*>(made->pvData);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t offset = static_cast<std::size_t>(i * array->cbElements);
    if (const HRESULT result = CopyElement(vt, to + offset, from + offset, array->cbElements); Failed(result)) {
      SafeArrayDestroy(made);
      return result;
    }
  }
  *copy = made;
  return kSOk;
}

}  // namespace zorvik
