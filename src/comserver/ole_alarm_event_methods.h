// The methods of IOleAL and IOleEV, the alarm and event families of core-library exports, in
// their fixed order. A history file is named by its day (as ALEVGetFilesInFolder hands days
// out); history handles, list positions and alarm positions are numbers the core library
// handed out. Results of the exports come last, through an out-pointer.
#pragma once

#include <cstdint>

#include "comserver/ole_cv_methods.h"

namespace zorvik {

using OleCount = std::int32_t;
using OleIntArrayOut = std::int32_t**;

// Each entry gives M a return type, a name and then the parameter types, and the expansion keeps
// this order. M has to accept an entry with no parameters, such as ALDBResetQuery. The type names
// are looked up only where the list is expanded. OleResult closes every entry that has it except
// ALMergeAlarmMessageEx, where an int32 follows. Callers release a returned record or text with
// CoTaskMemFree, as they do after ALSplitAlarmMessage and ALMergeAlarmMessage. Keep the backslash
// on each line but the last; a // comment inside would swallow the entries after it.
#define ZORVIK_IOLEAL_METHODS(M)                                                                            \
  M(HRESULT, ALGetGroupCount, OleResult)                                                                    \
  M(HRESULT, ALGetGroup, std::int32_t, OleAlarmGroup**, OleResult)                                          \
  M(HRESULT, ALSetGroup, std::int32_t, OleAlarmGroup**, OleResult)                                          \
  M(HRESULT, ALSetGroupName, std::int32_t, OleText)                                                         \
  M(HRESULT, ALGetListAlarmSize, OleResult)                                                                 \
  M(HRESULT, ALListAlarmChanged, OleResult)                                                                 \
  M(HRESULT, ALAddAlarmItem, const OleAlarmRecord*)                                                         \
  M(HRESULT, ALGetAlarmItemSafe, std::int32_t, OleAlarmRecord**, OleResult)                                 \
  M(HRESULT, ALRemoveAlarmItem, std::int32_t)                                                               \
  M(HRESULT, ALSetAlrItemMessage, std::int32_t, OleText)                                                    \
  M(HRESULT, ALMergeAlarmMessage, OleTextOut, const OleAlarmRecord*, std::int32_t, OleResult)               \
  M(HRESULT, ALMergeAlarmMessageEx, OleTextOut, const OleAlarmRecord*, std::int32_t, OleResult, std::int32_t) \
  M(HRESULT, ALSplitAlarmMessage, OleText, OleAlarmRecord**, OleResult)                                     \
  M(HRESULT, ALGetTypeName, std::int32_t, OleTextOut, std::int32_t)                                         \
  M(HRESULT, ALOpenHistory, FileTime, std::int32_t, OleResult)                                              \
  M(HRESULT, ALSetPosHistory, std::int32_t, std::int32_t, OleResult)                                        \
  M(HRESULT, ALGetPosHistory, std::int32_t, OleResult)                                                      \
  M(HRESULT, ALGetFileLengthHistory, FileTime, OleResult)                                                   \
  M(HRESULT, ALGetLastWriteTimeHistory, FileTime, FileTime*)                                                \
  M(HRESULT, ALGetNextHistory, std::int32_t, OleTextOut, std::int32_t*, std::int32_t, OleResult)            \
  M(HRESULT, ALCloseHistory, std::int32_t)                                                                  \
  M(HRESULT, ALEVGetFilesInFolder, std::int32_t, FileTime**, std::uint32_t**, OleResult)                    \
  M(HRESULT, ALEVCheckRefresh, std::int32_t, FileTime, OleResult)                                           \
  M(HRESULT, ALDeleteMessage, OleText, FileTime, FileTime, FileTime, std::int32_t, OleText, OleResult)      \
  M(HRESULT, ALEVCheckUpdate, std::int32_t, FileTime, FileTime, OleResult)                                  \
  M(HRESULT, ALIsSaveAlrFile, OleTextOut, OleResult)                                                        \
  M(HRESULT, ALAddOPCAlarmEvent, const OleOpcAlarmEvent*, OleResult)                                        \
  M(HRESULT, ALRemoveOPCAlarmEvent, std::int32_t)                                                           \
  M(HRESULT, ALRemoveAllOPCAlarmEvent)                                                                      \
  M(HRESULT, ALGetCountOPCAlarmEvent, OleResult)                                                            \
  M(HRESULT, ALGetHeadPositionOPCAlarmEvent, OleResult)                                                     \
  M(HRESULT, ALGetAtOPCAlarmEvent, std::int32_t, OleOpcAlarmEvent**, OleResult)                             \
  M(HRESULT, ALGetNextOPCAlarmEvent, std::int32_t, OleOpcAlarmEvent**, OleResult)                           \
  M(HRESULT, ALEVSetLifeTime, std::int32_t)                                                                 \
  M(HRESULT, ALEVGetLifeTime, OleResult)                                                                    \
  M(HRESULT, ALEVSetFormat, std::int32_t)                                                                   \
  M(HRESULT, ALEVGetFormat, OleResult)                                                                      \
  M(HRESULT, ALDBGetColumns, OleTextOut)                                                                    \
  M(HRESULT, ALDBGetColumnTypes, OleIntArrayOut, OleResult)                                                 \
  M(HRESULT, ALDBGetColumnsArray, OleIntArrayOut, OleResult)                                                \
  M(HRESULT, ALDBGetKeysArray, OleIntArrayOut, OleResult)                                                   \
  M(HRESULT, ALDBGetNumberColumns, OleResult)                                                               \
  M(HRESULT, ALDBGetNumberKeys, OleResult)                                                                  \
  M(HRESULT, ALDBGetColumn, std::int32_t, OleTextOut)                                                       \
  M(HRESULT, ALEVDBGetTick, OleResult)                                                                      \
  M(HRESULT, ALEVDBUpdateTick)                                                                              \
  M(HRESULT, ALDBNext, OleAlarmRecord**, OleResult)                                                         \
  M(HRESULT, ALDBQuery, std::int32_t, const std::int32_t*, std::int32_t, std::int32_t, OleText, FileTime,   \
    FileTime, std::int32_t, std::int32_t, OleResult)                                                        \
  M(HRESULT, ALGetTypeNumber, OleText, OleResult)                                                           \
  M(HRESULT, ALDBSync, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, ALDBSyncStatus, OleResult)                                                                     \
  M(HRESULT, ALDBSaveItem, const OleAlarmRecord*, OleResult)                                                \
  M(HRESULT, ALDBDeleteOld, OleResult)                                                                      \
  M(HRESULT, ALDBDeleteMessage, OleText, FileTime, FileTime, FileTime, std::int32_t, OleResult)             \
  M(HRESULT, ALDBResetQuery)                                                                                \
  M(HRESULT, ALDBResetSave)                                                                                 \
  M(HRESULT, ALDBGetUpdateTags, OleTagRef**, std::int32_t, OleResult)                                       \
  M(HRESULT, ALPutGroup, std::int32_t, const OleAlarmGroup*)                                                \
  M(HRESULT, ALPutAlarmItem, std::int32_t, const OleAlarmRecord*)                                           \
  M(HRESULT, ALPutAtOPCAlarmEvent, std::int32_t, const OleOpcAlarmEvent*)                                   \
  M(HRESULT, ALAckAlarms, OleText, OleText, OleText, OleText, OleText, OleResult)                           \
  M(HRESULT, ALGetCustomFieldCount, OleResult)

// Takes the same kind of M as the alarm list, and many entries mirror an alarm method, but the
// signatures are not interchangeable: EVDeleteMessage takes one FileTime where ALDeleteMessage
// takes three. EVStringToEvent fills a record the caller owns, whose texts are released with
// FreeOleEventTexts, while EVDBNext returns a record through a double pointer. EVEventToString and
// EVDBSaveEvent take the record as const; EVGenerateEvent and EVGenerateEventComment do not, so
// they may write to it. EVStringToEvent and EVEventToString must change together, because a line
// has to read back into the same nine texts.
#define ZORVIK_IOLEEV_METHODS(M)                                                                            \
  M(HRESULT, EVIsEnabledEventLogger, OleResult)                                                             \
  M(HRESULT, EVSetEventLogger, std::int32_t)                                                                \
  M(HRESULT, EVIsEnabledEventType, std::int32_t, OleResult)                                                 \
  M(HRESULT, EVSetEventType, std::int32_t, std::int32_t)                                                    \
  M(HRESULT, EVIsEnabledTag, OleRef, OleResult)                                                             \
  M(HRESULT, EVSetTag, OleRef, std::int32_t, std::int32_t, std::int32_t, OleText)                           \
  M(HRESULT, EVSetTagList, OleRef, std::int32_t, std::int32_t, OleText, std::int32_t)                       \
  M(HRESULT, EVGetTagList, std::int32_t, OleTagRef*, std::int32_t, OleTextOut, std::int32_t, OleResult)     \
  M(HRESULT, EVRemoveTags, std::int32_t)                                                                    \
  M(HRESULT, EVEventToString, const OleEventRecord*, OleTextOut)                                            \
  M(HRESULT, EVStringToEvent, OleText, OleEventRecord*)                                                     \
  M(HRESULT, EVGenerateEvent, OleEventRecord*)                                                              \
  M(HRESULT, EVGenerateEventComment, OleEventRecord*)                                                       \
  M(HRESULT, EVGenerateGeneralEvent, std::int32_t, OleText)                                                 \
  M(HRESULT, EVGetTypeName, std::int32_t, OleTextOut, std::int32_t)                                         \
  M(HRESULT, EVOpenHistory, FileTime, std::int32_t, OleResult)                                              \
  M(HRESULT, EVSetPosHistory, std::int32_t, std::int32_t, OleResult)                                        \
  M(HRESULT, EVGetPosHistory, std::int32_t, OleResult)                                                      \
  M(HRESULT, EVGetFileLengthHistory, FileTime, OleResult)                                                   \
  M(HRESULT, EVGetLastWriteTimeHistory, FileTime, FileTime*)                                                \
  M(HRESULT, EVGetNextHistory, std::int32_t, OleTextOut, std::int32_t*, std::int32_t, OleResult)            \
  M(HRESULT, EVCloseHistory, std::int32_t)                                                                  \
  M(HRESULT, EVGetMessage, std::int32_t, OleTextOut, std::int32_t, OleResult)                               \
  M(HRESULT, EVGetDisable, OleTextOut, std::int32_t)                                                        \
  M(HRESULT, EVSetDisable, OleText)                                                                         \
  M(HRESULT, EVLoadEventSettings, OleResult)                                                                \
  M(HRESULT, EVSaveEventSettings, std::int32_t, OleResult)                                                  \
  M(HRESULT, EVDeleteMessage, OleText, FileTime, std::int32_t, OleText, OleResult)                          \
  M(HRESULT, EVDBGetColumns, OleTextOut)                                                                    \
  M(HRESULT, EVDBGetColumnTypes, OleIntArrayOut, OleResult)                                                 \
  M(HRESULT, EVDBGetColumnsArray, OleIntArrayOut, OleResult)                                                \
  M(HRESULT, EVDBGetKeysArray, OleIntArrayOut, OleResult)                                                   \
  M(HRESULT, EVDBGetNumberColumns, OleResult)                                                               \
  M(HRESULT, EVDBGetNumberKeys, OleResult)                                                                  \
  M(HRESULT, EVDBGetColumn, std::int32_t, OleTextOut)                                                       \
  M(HRESULT, EVDBQuery, OleText, OleText, OleText, FileTime, FileTime, std::int32_t, std::int32_t, OleResult) \
  M(HRESULT, EVDBNext, OleEventRecord**, OleResult)                                                         \
  M(HRESULT, EVDBSaveEvent, const OleEventRecord*, OleResult)                                               \
  M(HRESULT, EVDBDeleteOld, OleResult)                                                                      \
  M(HRESULT, EVDBDeleteMessage, OleText, FileTime, std::int32_t, OleResult)                                 \
  M(HRESULT, EVDBSync, std::int32_t, std::int32_t, OleResult)                                               \
  M(HRESULT, EVDBSyncStatus, OleResult)                                                                     \
  M(HRESULT, EVDBResetSave)                                                                                 \
  M(HRESULT, EVDBResetQuery)                                                                                \
  M(HRESULT, EVDBGetUpdateTags, OleTagRef**, std::int32_t, OleResult)                                       \
  M(HRESULT, EVGetTypeNumber, OleText, OleResult)

}  // namespace zorvik
