// The methods of IOleMT and IOleTR, the math and trend families of core-library exports, in
// their fixed order. Slots without an export keep their place under the name ReservedN, N
// being the slot. A compiled expression is the client's own block, passed by pointer.
#pragma once

#include <cstdint>

#include "comserver/ole_cv_methods.h"
#include "util/file_time.h"

namespace zorvik {

using OleCode = const std::uint8_t*;

// A history record as the client gets it: the record's time and a third word that is always 0
// (the record's values follow in the values block).
struct OleTrendRecord {
  std::uint32_t TimeLow = 0;
  std::uint32_t TimeHigh = 0;
  std::uint32_t Values = 0;
};
static_assert(sizeof(OleTrendRecord) == 12);

#define ZORVIK_IOLEMT_METHODS(M)                                                                               \
  M(HRESULT, MTIsKeyword, OleText, OleResult)                                                                  \
  M(HRESULT, MTIsOperatorName, OleText, std::int32_t*, OleResult)                                              \
  M(HRESULT, MTIsFunctionName, OleText, std::int32_t*, OleResult)                                              \
  M(HRESULT, MTCompile, OleText, std::uint8_t*, std::int32_t, std::int32_t, std::int32_t*, std::int32_t,       \
    OleTextOut, OleResult)                                                                                     \
  M(HRESULT, MTGetInteger, const OleMathValue*, OleResult)                                                     \
  M(HRESULT, MTGetReal, const OleMathValue*, double*)                                                          \
  M(HRESULT, MTGetString, OleTextOut, const OleMathValue*)                                                     \
  M(HRESULT, MTExecute, OleCode, std::int32_t, OleMathValue*, std::int32_t)                                    \
  M(HRESULT, MTExecuteArgs, OleCode, std::int32_t, OleMathValue*, std::int32_t, std::int32_t, std::int32_t,   \
    OleText)                                                                                                   \
  M(HRESULT, MTGetFunctionCount, OleResult)                                                                    \
  M(HRESULT, MTGetFunction, std::int32_t, OleTextOut, std::int32_t, OleTextOut, std::int32_t, OleResult)       \
  M(HRESULT, MTIsFunctionEnabledForCE, OleText, OleResult)                                                     \
  M(HRESULT, MTIsODBCFunction, OleText, OleResult)                                                             \
  M(HRESULT, Reserved16, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,   \
    OleTextOut, OleText, std::int32_t, OleResult)                                                              \
  M(HRESULT, Reserved17, OleResult)                                                                            \
  M(HRESULT, Reserved18, std::int32_t, OleTextOut, std::int32_t, std::int32_t, OleResult)                      \
  M(HRESULT, Reserved19, std::int32_t, OleResult)                                                              \
  M(HRESULT, Reserved20, std::int32_t, OleTextOut, std::int32_t, OleResult)                                    \
  M(HRESULT, MTExecuteVantorFunction, std::int32_t, const OleMathValue*, std::int32_t, OleMathValue*,          \
    std::int32_t, std::int32_t, std::int32_t, std::int32_t)                                                    \
  M(HRESULT, MTGetFunctionList, std::int32_t, std::int32_t, OleTextOut, std::int32_t, OleTextOut,             \
    std::int32_t, std::int32_t*, OleResult)                                                                    \
  M(HRESULT, MTGetEnabledFunctionList, std::int32_t, std::int32_t, OleTextOut, std::int32_t, OleTextOut,      \
    std::int32_t, std::int32_t*, OleResult, std::int32_t)                                                      \
  M(HRESULT, MTIsFunctionEnabledHere, OleText, std::int32_t, OleResult)                                        \
  M(HRESULT, MTCompile2, OleText, std::uint8_t*, std::int32_t, std::int32_t, std::int32_t*, std::int32_t,      \
    std::int32_t, OleTextOut, OleText, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,  \
    OleResult)                                                                                                 \
  M(HRESULT, MTListMneumonicsExt, OleCode, std::int32_t, std::int32_t*, OleTextOut, std::int32_t,             \
    std::int32_t, OleResult)                                                                                   \
  M(HRESULT, MTListVarsExt, OleCode, std::int32_t, std::int32_t*, OleTagRef**, std::int32_t, std::int32_t,    \
    OleResult)

// Samples: (out bytes, out byte count, in/out count, tag, start low and high words, span in
// seconds, resolution in seconds, maximum, history file or null, in/out time of the last
// sample, out result). Records: (out records, out record bytes, out values, out values per
// record, in/out record count, group from 1, start, end, flag, resolution, maximum, batch or
// empty, out available, [values per record, seek,] out result).
#define ZORVIK_IOLETR_SAMPLES_ARGS                                                                           \
  std::uint8_t**, std::int32_t*, std::int32_t*, OleText, std::uint32_t, std::uint32_t, std::uint32_t, double, \
      std::int32_t, OleText, FileTime*, OleResult
#define ZORVIK_IOLETR_RECORDS_ARGS                                                                              \
  OleTrendRecord**, std::int32_t*, double**, std::int32_t*, std::int32_t*, std::int32_t, FileTime, FileTime, \
      std::int32_t, double, std::int32_t, OleText, std::int32_t*
#define ZORVIK_IOLETR_FILE_INFO_ARGS \
  std::int32_t, FileTime, FileTime, std::int32_t, double, OleText, std::int32_t, OleText, OleTextOut, OleResult

#define ZORVIK_IOLETR_METHODS(M)                                                              \
  M(HRESULT, TRGetSamples, ZORVIK_IOLETR_SAMPLES_ARGS)                                        \
  M(HRESULT, TRGetSamples2, ZORVIK_IOLETR_SAMPLES_ARGS)                                       \
  M(HRESULT, TRGetRegisters, ZORVIK_IOLETR_RECORDS_ARGS, OleResult)                           \
  M(HRESULT, TRGetRegisters2, ZORVIK_IOLETR_RECORDS_ARGS, std::int32_t, std::int32_t, OleResult) \
  M(HRESULT, TRGetBatchRegisters, ZORVIK_IOLETR_RECORDS_ARGS, OleResult)                      \
  M(HRESULT, TRGetTrendFileInfo, ZORVIK_IOLETR_FILE_INFO_ARGS)                                \
  M(HRESULT, TRGetTrendFileInfo2, ZORVIK_IOLETR_FILE_INFO_ARGS)                               \
  M(HRESULT, Reserved10, OleResult)                                                           \
  M(HRESULT, Reserved11)                                                                      \
  M(HRESULT, Reserved12, std::int32_t, std::int32_t, std::int32_t, OleResult)                 \
  M(HRESULT, Reserved13, std::int32_t, std::int32_t, std::int32_t, OleResult)                 \
  M(HRESULT, Reserved14, std::int32_t, OleResult)                                             \
  M(HRESULT, TRGetGroupFormat, std::int32_t, OleResult)                                       \
  M(HRESULT, TRGetGroupBodyCount, std::int32_t, OleResult)

}  // namespace zorvik
