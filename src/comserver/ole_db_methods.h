// The methods of IOleDB, the tag-database family of core-library exports, in their fixed order
// (slots 3 to 134). A ReservedN method is slot N: it calls nothing and gives a fixed answer.
// Inputs that the export fills are pointers here; results of the exports come last.
#pragma once

#include <cstdint>

#include "comserver/ole_cv_methods.h"

namespace zorvik {

// Expands the caller's macro M once per method, passing the return type, the name and then the
// parameter types, so each use of the list sees the same order and signatures. M must be variadic,
// since entries such as DBClassSave pass no parameter types. Position alone sets the slot: COM
// keeps 0 to 2 for IUnknown, so the first entry is 3 and DBGetVarList, between 98 and
// Reserved101's neighbour DBGetVarNameList at 100, is 99. Adding, dropping or moving an entry
// shifts every later slot, and clients built against the old order would call the wrong method.
// The type names are unqualified and resolve where the list is expanded.
#define ZORVIK_IOLEDB_METHODS(M)                                                                              \
  M(HRESULT, Reserved3, OleResult)                                                                            \
  M(HRESULT, DBOpen, OleResult)                                                                               \
  M(HRESULT, DBClose, std::int32_t)                                                                           \
  M(HRESULT, Reserved6, OleResult)                                                                            \
  M(HRESULT, DBBaseGetNTag, OleText, std::int32_t, OleResult)                                                 \
  M(HRESULT, DBGetNTag, OleText, std::int32_t, OleResult)                                                     \
  M(HRESULT, Reserved9, std::int32_t, std::int32_t, OleResult)                                                \
  M(HRESULT, Reserved10, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved11, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved12, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved13, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved14, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved15, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved16, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved17, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved18, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved19, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved20, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved21, std::int32_t, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, Reserved22, std::int32_t, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, Reserved23, OleResult)                                                                           \
  M(HRESULT, Reserved24, OleResult)                                                                           \
  M(HRESULT, Reserved25, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved26, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved27, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved28, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved29, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved30, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved31, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved32, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved33, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved34, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, Reserved35, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, DBVerifyTagSize, std::int32_t, std::int32_t, OleResult)                                          \
  M(HRESULT, Reserved37, std::int32_t, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, Reserved38, std::int32_t, std::int32_t, std::int32_t, std::int32_t, OleResult)                   \
  M(HRESULT, Reserved39, std::int32_t, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, Reserved40, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, OleResult)     \
  M(HRESULT, Reserved41, std::int32_t, OleResult)                                                             \
  M(HRESULT, DBSplitVar, OleText, OleTextOut, std::int32_t*, OleTextOut, std::int32_t*, std::int32_t*,        \
    OleTextOut, OleTextOut, OleResult)                                                                        \
  M(HRESULT, Reserved43, std::int32_t, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, Reserved44, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,                \
    std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, OleResult)                          \
  M(HRESULT, DBAddressTag, OleText, OleTagRef*, OleResult)                                                    \
  M(HRESULT, DBAddressMember, std::int32_t, OleText, OleTagRef*, std::int32_t, OleResult)                     \
  M(HRESULT, DBAddressField, OleText, std::int32_t*, OleResult)                                               \
  M(HRESULT, DBClassSave)                                                                                     \
  M(HRESULT, DBClassGetCount, std::int32_t*)                                                                  \
  M(HRESULT, DBClassDelete, std::int32_t)                                                                     \
  M(HRESULT, DBBaseClassInsert, OleText, std::int32_t, OleResult)                                             \
  M(HRESULT, DBClassInsert, OleText, std::int32_t, OleResult)                                                 \
  M(HRESULT, DBClassIsBase, std::int32_t, OleResult)                                                          \
  M(HRESULT, DBClassIsInternal, std::int32_t, OleResult)                                                      \
  M(HRESULT, Reserved55)                                                                                      \
  M(HRESULT, Reserved56)                                                                                      \
  M(HRESULT, Reserved57)                                                                                      \
  M(HRESULT, Reserved58)                                                                                      \
  M(HRESULT, Reserved59)                                                                                      \
  M(HRESULT, Reserved60)                                                                                      \
  M(HRESULT, Reserved61)                                                                                      \
  M(HRESULT, Reserved62, OleResult)                                                                           \
  M(HRESULT, DBLoadVersion, OleResult)                                                                        \
  M(HRESULT, Reserved64, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved65)                                                                                      \
  M(HRESULT, Reserved66, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, DBGetVar, OleTagRef*, OleText, OleResult)                                                        \
  M(HRESULT, DBGetVarName, OleRef, OleTextOut, std::int32_t, OleResult)                                       \
  M(HRESULT, DBIsIndirect, std::int32_t, OleResult)                                                           \
  M(HRESULT, DBGetTagName, std::int32_t, OleTextOut, OleResult)                                               \
  M(HRESULT, DBGetTagSize, std::int32_t, std::int32_t*, OleResult)                                            \
  M(HRESULT, DBGetTagType, std::int32_t, std::int32_t*, OleTextOut, OleResult)                                \
  M(HRESULT, DBGetTagDesc, std::int32_t, OleTextOut, OleResult)                                               \
  M(HRESULT, Reserved74, std::int32_t, OleResult)                                                             \
  M(HRESULT, DBClassFindName, OleText, std::int32_t*, OleResult)                                              \
  M(HRESULT, DBClassGetName, std::int32_t, OleTextOut)                                                        \
  M(HRESULT, DBClassGetMemberCount, std::int32_t, std::int32_t*)                                              \
  M(HRESULT, DBClassGetMemberName, std::int32_t, std::int32_t, OleTextOut)                                    \
  M(HRESULT, DBClassGetMemberType, std::int32_t, std::int32_t, std::int32_t*)                                 \
  M(HRESULT, DBClassGetMemberDescription, std::int32_t, std::int32_t, OleTextOut)                             \
  M(HRESULT, DBKZTEnabled, OleResult)                                                                         \
  M(HRESULT, DBKZTGetTotalCount, OleResult)                                                                   \
  M(HRESULT, DBKZTGetTagName, std::int32_t, OleTextOut, std::int32_t, OleResult)                              \
  M(HRESULT, DBKZTGetItemName, std::int32_t, OleTextOut, std::int32_t, OleTextOut, std::int32_t, OleResult)   \
  M(HRESULT, DBKZTAddItem, OleText, OleText, OleText, std::int32_t, std::int32_t, std::int32_t*, OleResult)   \
  M(HRESULT, DBKZTRemoveItemByTagName, OleText, OleText, std::int32_t, std::int32_t, OleResult)               \
  M(HRESULT, DBKZTRemoveItemByItemName, OleText, OleText, OleText, std::int32_t, std::int32_t, OleResult)     \
  M(HRESULT, DBKZTAddItemInOPCWorksheets, std::int32_t)                                                       \
  M(HRESULT, DBKZTRemoveItemInOPCWorksheets, std::int32_t, std::int32_t)                                      \
  M(HRESULT, DBKZTSaveAllOPCWorksheets, std::int32_t)                                                         \
  M(HRESULT, DBKZTIsVarFromKZT, OleRef, OleResult)                                                            \
  M(HRESULT, DBKZTIsTagNameFromKZT, OleText, OleResult)                                                       \
  M(HRESULT, Reserved93)                                                                                      \
  M(HRESULT, Reserved94, std::int32_t, OleResult)                                                             \
  M(HRESULT, Reserved95)                                                                                      \
  M(HRESULT, DBGetTagInfoList, std::int32_t, std::int32_t, OleTextOut, std::int32_t*, std::int32_t*,          \
    OleTextOut, OleTextOut, std::int32_t*, OleResult)                                                         \
  M(HRESULT, DBKZTIsTagNameFromKZTList, OleText, std::int32_t, std::int32_t*, OleResult)                      \
  M(HRESULT, DBKZTGetTagAddress, std::int32_t, OleTextOut, std::int32_t, OleTagRef*, OleResult)               \
  M(HRESULT, DBGetVarList, OleTagRef*, std::int32_t, OleText)                                                 \
  M(HRESULT, DBGetVarNameList, OleRef, std::int32_t, OleTextOut)                                              \
  M(HRESULT, Reserved101)                                                                                     \
  M(HRESULT, DBGetVar2, OleTagRef*, OleText, std::int32_t, std::int32_t, std::int32_t, std::int32_t,          \
    std::int32_t, OleResult)                                                                                  \
  M(HRESULT, DBSplitVarExt, OleText, OleTextOut, OleTextOut, std::int32_t*, OleTextOut, std::int32_t*,        \
    std::int32_t*, OleTextOut, OleTextOut, OleTextOut, OleResult)                                             \
  M(HRESULT, DBGetVarExt, OleTagRef*, OleText, OleText, OleResult)                                            \
  M(HRESULT, Reserved105)                                                                                     \
  M(HRESULT, Reserved106, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved107, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved108, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved109, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved110, OleResult)                                                                          \
  M(HRESULT, Reserved111, OleResult)                                                                          \
  M(HRESULT, Reserved112)                                                                                     \
  M(HRESULT, Reserved113)                                                                                     \
  M(HRESULT, Reserved114, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved115)                                                                                     \
  M(HRESULT, Reserved116)                                                                                     \
  M(HRESULT, Reserved117, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved118, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved119, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved120, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved121, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved122)                                                                                     \
  M(HRESULT, Reserved123)                                                                                     \
  M(HRESULT, Reserved124, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved125, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved126, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved127)                                                                                     \
  M(HRESULT, Reserved128, std::int32_t, OleResult, OleResult)                                                 \
  M(HRESULT, DBSetVarUsed, OleRef, std::int32_t, OleResult)                                                   \
  M(HRESULT, Reserved130, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved131, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved132, std::int32_t, OleResult)                                                            \
  M(HRESULT, Reserved133, std::int32_t, std::int32_t, OleResult)                                              \
  M(HRESULT, Reserved134)

}  // namespace zorvik
