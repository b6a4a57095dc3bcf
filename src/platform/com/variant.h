// VARIANT: a typed value of the layer, with pointer-sized fields, and its functions: init,
// clear, copy, change type, and the conversions between DATE and SYSTEMTIME.
//
// VariantChangeType converts by one table (the README has it):
// - numbers among themselves with range checks (DISP_E_OVERFLOW); reals to integers rounded
//   half to even; a VT_BOOL made from a number is -1 (VARIANT_TRUE) or 0;
// - a VT_BOOL turned into a number or text gives the number it holds ("-1", "0", "1");
// - text to VT_BOOL takes "True" or "False" (any case) or a number;
// - numbers to and from text with up to 15 significant digits and the user's decimal
//   separator; text that is no number gives DISP_E_TYPEMISMATCH;
// - dates to and from text in the user's short date form, with "HH:MM:SS" when the day has a
//   time; dates and numbers convert as the day count;
// - VT_EMPTY gives 0 or ""; anything converts to VT_EMPTY; VT_NULL to nothing else;
// - an array converts only to its own type (a copy).
// A failure leaves the target unchanged; an unknown VARTYPE gives DISP_E_BADVARTYPE.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/com_types.h"
#include "util/file_time.h"

namespace zorvik {

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
// Days since 1899-12-30; the fraction is the time of day.
using DATE = double;

inline constexpr VARIANT_BOOL kVariantTrue = -1;
inline constexpr VARIANT_BOOL kVariantFalse = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::uint16_t wReserved1 = 0;
  std::uint16_t wReserved2 = 0;
  std::uint16_t wReserved3 = 0;
  union {
    std::int64_t llVal;
    std::uint64_t ullVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int8_t cVal;
    std::uint8_t bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    SAFEARRAY* parray;
    VARIANT* pvarVal;
  };
  // A second word, so that the value part is as wide as two pointers.
  void* reserved = nullptr;
};

// True for the element types this layer knows (VT_EMPTY to VT_UINT without the gaps), alone
// or as VT_ARRAY of one of them.
bool IsKnownVarType(VARTYPE vt);

void VariantInit(VARIANT* value);
// Frees what the value owns (text, array, interface); DISP_E_BADVARTYPE for an unknown type.
HRESULT VariantClear(VARIANT* value);
// A deep copy: texts and arrays copied, interfaces AddRef'd.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
// `target` may be `source`. flags are accepted and not used.
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, std::uint16_t flags, VARTYPE vt);

// 0 (and nothing written) for a date outside years 100-9999 or a bad SYSTEMTIME.
int SystemTimeToVariantTime(const SystemTime* time, DATE* date);
int VariantTimeToSystemTime(DATE date, SystemTime* time);

}  // namespace zorvik
