// The methods of IOleAP, the paths and settings family of core-library exports, in their fixed
// order. Slots without an export keep their place under the name ReservedN, N being the slot.
#pragma once

#include <cstdint>

#include "comserver/ole_cv_methods.h"

namespace zorvik {

// Lists the methods of one COM interface as rows of return type, name and parameter types, so that
// whatever macro is passed as M is expanded once per row, in this order. A row's position is its
// slot in the virtual table: the three IUnknown methods take slots 0 to 2, so the first row is
// slot 3 and Reserved5, the third row, is slot 5. Clients call by slot, so adding, removing or
// moving a row shifts all the rows after it. Reserved rows keep their parameter lists too, because
// the caller and the implementation must agree on the arguments.
#define ZORVIK_IOLEAP_METHODS(M)                                                        \
  M(HRESULT, APInitCorvanePath, OleText)                                                \
  M(HRESULT, APInitAppPath, OleText)                                                    \
  M(HRESULT, Reserved5)                                                                 \
  M(HRESULT, Reserved6)                                                                 \
  M(HRESULT, APSetAppConfigPath, OleText)                                               \
  M(HRESULT, APSetAppDatabasePath, OleText)                                             \
  M(HRESULT, APSetAppScreenPath, OleText)                                               \
  M(HRESULT, APSetAppSymbolPath, OleText)                                               \
  M(HRESULT, APSetAppHstPath, OleText)                                                  \
  M(HRESULT, APSetAppAlarmPath, OleText)                                                \
  M(HRESULT, Reserved13)                                                                \
  M(HRESULT, Reserved14)                                                                \
  M(HRESULT, Reserved15)                                                                \
  M(HRESULT, Reserved16)                                                                \
  M(HRESULT, Reserved17, std::int32_t, std::int32_t, std::int32_t, OleResult)           \
  M(HRESULT, Reserved18, std::int32_t, OleResult)                                       \
  M(HRESULT, Reserved19, std::int32_t, OleResult)                                       \
  M(HRESULT, APGetAppPath, OleTextOut)                                                  \
  M(HRESULT, Reserved21, OleTextOut)                                                    \
  M(HRESULT, Reserved22, OleTextOut)                                                    \
  M(HRESULT, APGetAppScreenPath, OleTextOut)                                            \
  M(HRESULT, APGetAppSymbolPath, OleTextOut)                                            \
  M(HRESULT, Reserved25, OleTextOut)                                                    \
  M(HRESULT, APGetAppDatabasePath, OleTextOut)                                          \
  M(HRESULT, APGetAppConfigPath, OleTextOut)                                            \
  M(HRESULT, APGetAppHstPath, OleTextOut)                                               \
  M(HRESULT, APGetAppAlarmPath, OleTextOut)                                             \
  M(HRESULT, Reserved30, OleTextOut)                                                    \
  M(HRESULT, Reserved31, OleTextOut)                                                    \
  M(HRESULT, APAppPath, OleText, OleTextOut)                                            \
  M(HRESULT, APAppScreenPath, OleText, OleTextOut)                                      \
  M(HRESULT, APAppSymbolPath, OleText, OleTextOut)                                      \
  M(HRESULT, Reserved35, OleText, OleTextOut)                                           \
  M(HRESULT, APAppOrWebPath, OleText, OleTextOut)                                       \
  M(HRESULT, APAppDatabasePath, OleText, OleTextOut)                                    \
  M(HRESULT, APAppConfigPath, OleText, OleTextOut)                                      \
  M(HRESULT, APAppHstPath, OleText, OleTextOut)                                         \
  M(HRESULT, APAppAlarmPath, OleText, OleTextOut)                                       \
  M(HRESULT, APAppSecurityPath, OleText, OleTextOut)                                    \
  M(HRESULT, Reserved42, OleText, OleTextOut)                                           \
  M(HRESULT, APCorvanePath, OleText, OleTextOut)                                        \
  M(HRESULT, APCorvaneBinPath, OleText, OleTextOut)                                     \
  M(HRESULT, APCorvaneDrvPath, OleText, OleTextOut)                                     \
  M(HRESULT, Reserved46, OleText, OleTextOut)                                           \
  M(HRESULT, Reserved47, OleText, OleTextOut)                                           \
  M(HRESULT, APSetStr, OleText, OleText, OleText, OleResult)                            \
  M(HRESULT, APGetStr, OleText, OleText, OleText, OleTextOut, std::int32_t)             \
  M(HRESULT, APGetInt, OleText, OleText, std::int32_t, OleResult)                       \
  M(HRESULT, APIsAppendAppPath, OleText, OleResult)                                     \
  M(HRESULT, APCorvane32INI, OleTextOut)                                                \
  M(HRESULT, APCorvanePathLocal, OleText, OleTextOut)                                   \
  M(HRESULT, APUserPath, OleText, OleTextOut)                                           \
  M(HRESULT, APCorvane32INILocal, OleTextOut)                                           \
  M(HRESULT, APCorvaneGetStr, OleText, OleText, OleText, OleTextOut, std::int32_t)      \
  M(HRESULT, APCorvaneSetStr, OleText, OleText, OleText, OleResult)                     \
  M(HRESULT, APCorvaneGetInt, OleText, OleText, std::int32_t, OleResult)                \
  M(HRESULT, APCorvaneGetStrLocal, OleText, OleText, OleText, OleTextOut, std::int32_t) \
  M(HRESULT, APCorvaneSetStrLocal, OleText, OleText, OleText, OleResult)                \
  M(HRESULT, APCorvaneGetIntLocal, OleText, OleText, std::int32_t, OleResult)           \
  M(HRESULT, Reserved62)                                                                \
  M(HRESULT, Reserved63)                                                                \
  M(HRESULT, Reserved64)                                                                \
  M(HRESULT, Reserved65, OleResult)                                                     \
  M(HRESULT, Reserved66, OleText, OleTextOut)                                           \
  M(HRESULT, Reserved67, OleResult)                                                     \
  M(HRESULT, Reserved68)                                                                \
  M(HRESULT, Reserved69, OleResult)

}  // namespace zorvik
