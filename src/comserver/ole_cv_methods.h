// The methods of IOleCV, the general family of core-library exports, in their fixed order.
// Each write pair's first form takes 8 bytes it ignores just before its last input. Results of
// the exports come last, through an out-pointer.
#pragma once

#include <cstdint>

#include "comserver/ole_records.h"
#include "util/file_time.h"

namespace zorvik {

using OleText = const char16_t*;
using OleTextOut = char16_t**;
using OleRef = const OleTagRef*;
using OleResult = std::int32_t*;
using OleIgnored = std::int64_t;

// Lists one interface's methods as data, so that one list can produce declarations, forwarders or
// anything else by passing a different macro as M. Each entry gives M the return type, the method
// name and then the parameter types. Nothing stands between entries, so M must supply its own
// semicolons, and it must accept an entry without parameters, such as CVRemoveListOfLogMessages.
// In a COM interface declared from the list, an entry's position is its vtable slot, so the
// Reserved entries must keep their places. Continued lines are joined before comments are removed:
// a // comment inside the list would swallow the entries after it.
#define ZORVIK_IOLECV_METHODS(M)                                                                          \
  M(HRESULT, CVSetLogTag, OleText, std::int32_t)                                                          \
  M(HRESULT, CVSetLogDebug, std::int32_t, std::int32_t)                                                   \
  M(HRESULT, CVSetLogDebugExt, std::int32_t, std::int32_t, std::int32_t)                                  \
  M(HRESULT, CVGetLogDebug, std::int32_t, OleResult)                                                      \
  M(HRESULT, CVGetLogDebugExt, std::int32_t, std::int32_t, OleResult)                                     \
  M(HRESULT, CVInsertDateTimeLog, std::int32_t)                                                           \
  M(HRESULT, CVIsDateTimeLog, OleResult)                                                                  \
  M(HRESULT, CVTrace, OleText)                                                                            \
  M(HRESULT, CVTraceExt, std::int32_t, std::int32_t, std::int32_t, OleText)                               \
  M(HRESULT, CVEnableLog, std::int32_t)                                                                   \
  M(HRESULT, CVGetListOfLogMessages, std::int32_t, OleTextOut, OleResult)                                 \
  M(HRESULT, CVRemoveListOfLogMessages)                                                                   \
  M(HRESULT, CVGetTotalCount, OleResult)                                                                  \
  M(HRESULT, CVGetBaseAppCount, OleResult)                                                                \
  M(HRESULT, CVGetAppCount, OleResult)                                                                    \
  M(HRESULT, CVGetInternalCount, OleResult)                                                               \
  M(HRESULT, CVGetSoftPLCCount, OleResult)                                                                \
  M(HRESULT, CVGetVersion, OleResult)                                                                     \
  M(HRESULT, CVIsBaseTagsEnabled, OleResult)                                                              \
  M(HRESULT, CVIsEnabledSoftPLC, OleResult)                                                               \
  M(HRESULT, CVGetInternalDatabaseSize, OleResult)                                                        \
  M(HRESULT, CVGetSoftPLCDatabaseSize, OleResult)                                                         \
  M(HRESULT, CVGetBaseDatabaseSize, OleResult)                                                            \
  M(HRESULT, CVGetAppDatabaseSize, OleResult)                                                             \
  M(HRESULT, CVGetRealDatabaseSize, OleResult)                                                            \
  M(HRESULT, CVGetNumAlarmInfo, OleResult)                                                                \
  M(HRESULT, CVGetNumAlarmType, OleResult)                                                                \
  M(HRESULT, CVFindVar, OleRef, OleTagDefinition**, OleTagData**, std::int32_t, OleResult)                \
  M(HRESULT, CVGetIndex, OleRef, OleResult)                                                               \
  M(HRESULT, CVPrepareEvent, std::int32_t, OleRef, const OleTaskMessage*, std::int32_t, OleResult)        \
  M(HRESULT, CVDelMessagesInTaskLParam, std::int32_t, std::intptr_t)                                      \
  M(HRESULT, CVIsValidMsg, const OleTaskMessage*, OleResult)                                              \
  M(HRESULT, CVGenerateMessage, const OleTaskMessage*, std::int32_t, OleResult)                           \
  M(HRESULT, CVGetNumMessages, std::int32_t, OleResult)                                                   \
  M(HRESULT, CVGetMessage, std::int32_t, OleTaskMessage**, OleResult)                                     \
  M(HRESULT, CVPeekMessage, std::int32_t, std::int32_t, OleTaskMessage**, OleResult)                      \
  M(HRESULT, CVFindMessage, const OleTaskMessage*, std::int32_t, OleResult)                               \
  M(HRESULT, CVDefaultTaskProc, std::intptr_t, std::uint32_t, std::uint16_t, std::intptr_t, std::intptr_t*) \
  M(HRESULT, CVCleanMessageQueue, std::int32_t)                                                           \
  M(HRESULT, CVCleanMessage, std::int32_t, std::uint32_t)                                                 \
  M(HRESULT, CVChangedVar, OleRef, OleResult)                                                             \
  M(HRESULT, CVTerminateChangedVar)                                                                       \
  M(HRESULT, CVReadBool, OleRef, OleResult)                                                               \
  M(HRESULT, CVReadInt, OleRef, OleResult)                                                                \
  M(HRESULT, CVReadDouble, OleRef, double*)                                                               \
  M(HRESULT, CVReadString, OleRef, OleTextOut, std::int32_t)                                              \
  M(HRESULT, CVTypeVar, OleRef, OleResult)                                                                \
  M(HRESULT, CVReadBoolExt, OleRef, std::uint16_t*, FileTime*, OleResult)                                 \
  M(HRESULT, CVReadIntExt, OleRef, std::uint16_t*, FileTime*, OleResult)                                  \
  M(HRESULT, CVReadDoubleExt, OleRef, double*, std::uint16_t*, FileTime*)                                 \
  M(HRESULT, CVReadStringExt, OleRef, OleTextOut, std::int32_t, std::uint16_t*, FileTime*)                \
  M(HRESULT, CVReadBoolUnblock, OleRef, std::uint16_t*, FileTime*, OleResult)                             \
  M(HRESULT, CVReadIntUnblock, OleRef, std::uint16_t*, FileTime*, OleResult)                              \
  M(HRESULT, CVReadDoubleUnblock, OleRef, double*, std::uint16_t*, FileTime*)                             \
  M(HRESULT, CVReadStringUnblock, OleRef, OleTextOut, std::int32_t, std::uint16_t*, FileTime*)            \
  M(HRESULT, CVGetQuality, OleRef, std::uint16_t*)                                                        \
  M(HRESULT, CVGetTimeStamp, OleRef, FileTime*)                                                           \
  M(HRESULT, CVSetQuality, OleRef, std::uint16_t, std::int32_t, OleResult)                                \
  M(HRESULT, CVSetTimeStamp, OleRef, FileTime, std::int32_t, OleResult)                                   \
  M(HRESULT, CVSetQualityExt, OleRef, std::uint16_t, std::int32_t, std::int32_t, std::uint16_t, OleResult) \
  M(HRESULT, CVSetTimeStampExt, OleRef, FileTime, std::int32_t, std::int32_t, std::uint16_t, OleResult)   \
  M(HRESULT, CVCheckQuality, std::uint16_t, std::uint16_t*)                                               \
  M(HRESULT, CVGetTextQuality, std::uint16_t, OleTextOut, OleResult)                                      \
  M(HRESULT, CVGetCurrentFileTime, FileTime*)                                                             \
  M(HRESULT, CVWriteExt, OleRef, std::int32_t, const void*, OleIgnored, std::int32_t)                    \
  M(HRESULT, CVWriteExt2, OleRef, std::int32_t, const void*, std::int32_t)                                \
  M(HRESULT, CVWriteBool, OleRef, std::int32_t, OleIgnored, std::int32_t)                                 \
  M(HRESULT, CVWriteBool2, OleRef, std::int32_t, std::int32_t)                                            \
  M(HRESULT, CVWriteInt, OleRef, std::int32_t, OleIgnored, std::int32_t)                                  \
  M(HRESULT, CVWriteInt2, OleRef, std::int32_t, std::int32_t)                                             \
  M(HRESULT, CVWriteDouble, OleRef, double, OleIgnored, std::int32_t)                                     \
  M(HRESULT, CVWriteDouble2, OleRef, double, std::int32_t)                                                \
  M(HRESULT, CVWriteString, OleRef, OleText, OleIgnored, std::int32_t)                                    \
  M(HRESULT, CVWriteString2, OleRef, OleText, std::int32_t)                                               \
  M(HRESULT, CVWriteExtEx2, OleRef, std::int32_t, const void*, std::uint16_t, const FileTime*, std::int32_t, \
    std::int32_t, std::int32_t, std::int32_t)                                                             \
  M(HRESULT, CVWriteExtEx, OleRef, std::int32_t, const void*, std::uint16_t, const FileTime*, std::int32_t, \
    std::int32_t, std::int32_t)                                                                           \
  M(HRESULT, CVWriteBoolEx, OleRef, std::int32_t, std::uint16_t, FileTime, OleIgnored, std::int32_t)      \
  M(HRESULT, CVWriteBoolEx2, OleRef, std::int32_t, std::uint16_t, FileTime, std::int32_t)                 \
  M(HRESULT, CVWriteIntEx, OleRef, std::int32_t, std::uint16_t, FileTime, OleIgnored, std::int32_t)       \
  M(HRESULT, CVWriteIntEx2, OleRef, std::int32_t, std::uint16_t, FileTime, std::int32_t)                  \
  M(HRESULT, CVWriteDoubleEx, OleRef, double, std::uint16_t, FileTime, OleIgnored, std::int32_t)          \
  M(HRESULT, CVWriteDoubleEx2, OleRef, double, std::uint16_t, FileTime, std::int32_t)                     \
  M(HRESULT, CVWriteStringEx, OleRef, OleText, std::uint16_t, FileTime, OleIgnored, std::int32_t)         \
  M(HRESULT, CVWriteStringEx2, OleRef, OleText, std::uint16_t, FileTime, std::int32_t)                    \
  M(HRESULT, CVSetVarOnScreen, OleRef, std::int32_t)                                                      \
  M(HRESULT, CVIsVarOnScreen, OleRef, OleResult)                                                          \
  M(HRESULT, CVGetParamStartup, OleRef, OleTextOut, std::int32_t)                                         \
  M(HRESULT, CVSetParamStartup, OleRef, std::int32_t)                                                     \
  M(HRESULT, CVGetAlrInfo, OleRef, OleAlarmInfo**, OleResult)                                             \
  M(HRESULT, Reserved1, std::int32_t, std::int32_t, OleResult)                                            \
  M(HRESULT, Reserved2)                                                                                   \
  M(HRESULT, Reserved3, std::int32_t, std::int32_t, std::int32_t, OleResult)                              \
  M(HRESULT, Reserved4, std::int32_t, std::int32_t, std::int32_t, OleResult)                              \
  M(HRESULT, Reserved5)                                                                                   \
  M(HRESULT, CVGetAlrRemoteAck, OleRef, OleTextOut, std::int32_t)                                         \
  M(HRESULT, CVSetAlrRemoteAck, OleRef, OleText)                                                          \
  M(HRESULT, CVGetAlrDeviationSetpoint, OleRef, OleTextOut, std::int32_t)                                 \
  M(HRESULT, CVSetAlrDeviationSetpoint, OleRef, OleText)                                                  \
  M(HRESULT, CVGetAlrTypeMessage, OleRef, std::int32_t, OleTextOut, std::int32_t)                         \
  M(HRESULT, CVSetAlrTypeMessage, OleRef, std::int32_t, OleText)                                          \
  M(HRESULT, CVGetAlrTypeSelection, OleRef, std::int32_t, OleTextOut, std::int32_t)                       \
  M(HRESULT, CVSetAlrTypeSelection, OleRef, std::int32_t, OleText)                                        \
  M(HRESULT, CVGetMaxArray, OleResult)                                                                    \
  M(HRESULT, CVGetMaxNumClass, OleResult)                                                                 \
  M(HRESULT, CVGetMaxClassMember, OleResult)                                                              \
  M(HRESULT, CVTaskInit, OleText, std::intptr_t, std::uint32_t, OleResult)                                \
  M(HRESULT, CVTaskInit2, OleText, std::intptr_t, std::uint32_t, std::int32_t, OleResult)                 \
  M(HRESULT, CVTaskEnd, std::int32_t)                                                                     \
  M(HRESULT, CVGetNumTask, OleText, OleResult)                                                            \
  M(HRESULT, CVGetNumTaskScreen, OleResult)                                                               \
  M(HRESULT, CVGetNumTaskRecipe, OleResult)                                                               \
  M(HRESULT, CVGetNumTaskReport, OleResult)                                                               \
  M(HRESULT, CVGetNumTaskSched, OleResult)                                                                \
  M(HRESULT, CVExeInit, OleText, std::uintptr_t, std::uint32_t, std::int32_t, std::int32_t, OleResult)    \
  M(HRESULT, CVExeInit2, OleText, std::uintptr_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t, \
    OleResult)                                                                                            \
  M(HRESULT, CVExeEnd, OleText)                                                                           \
  M(HRESULT, Reserved6, OleTextOut)                                                                       \
  M(HRESULT, Reserved7, std::int32_t, OleTextOut)                                                         \
  M(HRESULT, Reserved8, OleTextOut)                                                                       \
  M(HRESULT, Reserved9, std::int32_t, OleTextOut)                                                         \
  M(HRESULT, CVExeSendMessage, OleText, std::uint32_t, std::uint16_t, std::intptr_t, std::intptr_t*)      \
  M(HRESULT, CVExePostMessage, OleText, std::uint32_t, std::uint16_t, std::intptr_t)                      \
  M(HRESULT, Reserved10)                                                                                  \
  M(HRESULT, Reserved11)                                                                                  \
  M(HRESULT, CVExeGetHWnd, OleText, std::uintptr_t*)                                                      \
  M(HRESULT, CVExePostMessageAllExe, std::uint32_t, std::uint16_t, std::intptr_t)                         \
  M(HRESULT, CVTranslate, OleText, OleTextOut, std::int32_t, OleResult)                                   \
  M(HRESULT, CVReadLegacyTranslationFile, OleText, OleText, std::int32_t, std::int32_t, OleResult)        \
  M(HRESULT, Reserved12, std::int32_t, OleResult)                                                         \
  M(HRESULT, CVExecuteString, OleText, OleTextOut, std::int32_t, std::int32_t, OleResult)                 \
  M(HRESULT, CVGetVarsInString, OleText, std::int32_t, OleTagRef**, std::int32_t*, OleResult)             \
  M(HRESULT, CVGetFileLanguage, OleTextOut, std::int32_t, OleResult)                                      \
  M(HRESULT, CVGetDateFormat, OleTextOut, std::int32_t, OleResult)                                        \
  M(HRESULT, CVGetOrderDateAndSeparator, OleTextOut, OleTextOut, std::int32_t, OleResult)                 \
  M(HRESULT, CVGetDateFormated, std::int32_t, std::int32_t, std::int32_t, OleTextOut, std::int32_t, OleResult) \
  M(HRESULT, CVGetDateInFormat, OleText, std::int32_t*, std::int32_t*, std::int32_t*, OleResult)          \
  M(HRESULT, Reserved13)                                                                                  \
  M(HRESULT, Reserved14)                                                                                  \
  M(HRESULT, Reserved15, OleResult)                                                                       \
  M(HRESULT, Reserved16, OleResult)                                                                       \
  M(HRESULT, Reserved17, OleResult)                                                                       \
  M(HRESULT, Reserved18, OleResult)                                                                       \
  M(HRESULT, CVIsTCPServerEnabled, OleResult)                                                             \
  M(HRESULT, CVSetTCPServer, std::int32_t)                                                                \
  M(HRESULT, CVGetArrayVar, OleRef, OleTagRef**, OleTagRef**, OleResult)                                  \
  M(HRESULT, CVGetIndirectVar, OleRef, OleTagRef**, OleTagRef**, OleResult)                               \
  M(HRESULT, Reserved19, OleResult)                                                                       \
  M(HRESULT, Reserved20, OleResult)                                                                       \
  M(HRESULT, Reserved21, OleResult)                                                                       \
  M(HRESULT, Reserved22)                                                                                  \
  M(HRESULT, Reserved23, std::int32_t, std::int32_t, OleResult)                                           \
  M(HRESULT, Reserved24)                                                                                  \
  M(HRESULT, CVExeFireBlink)                                                                              \
  M(HRESULT, CVGetMneumonicValue, OleText, OleText, OleMnemonicValue*, OleResult)                         \
  M(HRESULT, CVHasScreenListOfMneumonics, std::int32_t, OleResult)                                        \
  M(HRESULT, CVExecuteStringExt, OleText, OleTextOut, std::int32_t, std::int32_t, std::int32_t, OleResult) \
  M(HRESULT, CVGetVarsInStringExt, OleText, OleTagRef**, std::int32_t, std::int32_t*, std::int32_t, OleResult) \
  M(HRESULT, CVGetVarCte, OleTagConstant*, OleText, OleText, OleResult)                                   \
  M(HRESULT, Reserved25, OleResult)                                                                       \
  M(HRESULT, Reserved26, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved27, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved28, OleResult)                                                                       \
  M(HRESULT, CVAddScreen, OleText, std::int32_t, OleResult)                                               \
  M(HRESULT, CVRemoveScreen, OleText, OleResult)                                                          \
  M(HRESULT, Reserved29, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved30, std::int32_t, std::int32_t, OleResult)                                           \
  M(HRESULT, Reserved31, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved32, std::int32_t, std::int32_t, OleResult)                                           \
  M(HRESULT, CVWritePrivateProfileString, OleText, OleText, OleText, OleResult)                           \
  M(HRESULT, CVGetPrivateProfileString, OleText, OleText, OleText, OleTextOut, std::int32_t, OleResult)   \
  M(HRESULT, CVGetPrivateProfileInt, OleText, OleText, std::int32_t, OleResult)                           \
  M(HRESULT, CVGetExecutionMode, OleResult)                                                               \
  M(HRESULT, CVGetExecutionModeString, OleTextOut)                                                        \
  M(HRESULT, CVGetSmtpServer, OleTextOut, std::int32_t, OleResult)                                        \
  M(HRESULT, CVGetMyAddressFromSmtpServer, OleTextOut, std::int32_t, OleResult)                           \
  M(HRESULT, CVGetListOfLogMessages2, OleTextOut, std::int32_t, OleResult)                                \
  M(HRESULT, Reserved33)                                                                                  \
  M(HRESULT, CVSetOrderDateAndSeparator, OleText, OleText, std::int32_t, OleResult)                       \
  M(HRESULT, Reserved34, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved35)                                                                                  \
  M(HRESULT, Reserved36)                                                                                  \
  M(HRESULT, Reserved37, OleResult)                                                                       \
  M(HRESULT, Reserved38, OleResult)                                                                       \
  M(HRESULT, Reserved39, OleResult)                                                                       \
  M(HRESULT, Reserved40)                                                                                  \
  M(HRESULT, Reserved41, OleResult)                                                                       \
  M(HRESULT, Reserved42, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved43)                                                                                  \
  M(HRESULT, Reserved44)                                                                                  \
  M(HRESULT, CVGetAuthTypeFromSmtpServer, OleResult)                                                      \
  M(HRESULT, CVGetListOfLogMessages3, OleTextOut, std::int32_t, OleResult)                                \
  M(HRESULT, CVGetSMTPPassFromSmtpServer, OleTextOut, std::int32_t, OleResult)                            \
  M(HRESULT, CVSetPreviousScreen, OleText)                                                                \
  M(HRESULT, Reserved45)                                                                                  \
  M(HRESULT, Reserved46)                                                                                  \
  M(HRESULT, Reserved47)                                                                                  \
  M(HRESULT, Reserved48)                                                                                  \
  M(HRESULT, Reserved49)                                                                                  \
  M(HRESULT, CVReloadGlobalProcedures)                                                                    \
  M(HRESULT, Reserved50, OleResult)                                                                       \
  M(HRESULT, Reserved51, std::int16_t*)                                                                   \
  M(HRESULT, CVGetLocalFileTimeFromStr, OleText, FileTime*, std::int32_t, OleResult)                      \
  M(HRESULT, CVGetStrFromLocalFileTime, FileTime, OleTextOut, std::int32_t, std::int32_t, OleResult)      \
  M(HRESULT, CVExecuteString2, OleText, OleTextOut, std::int32_t, std::int32_t, std::int32_t, OleResult)  \
  M(HRESULT, CVExecuteString3, OleText, OleTextOut, std::int32_t, std::int32_t, std::int32_t, std::int32_t, \
    OleResult)                                                                                            \
  M(HRESULT, CVSetIgnoreSpaceTranslate, std::int32_t)                                                     \
  M(HRESULT, CVSetKeepOriginalTranslate, std::int32_t)                                                    \
  M(HRESULT, CVSetResolveOrderTranslate, std::int32_t)                                                    \
  M(HRESULT, CVSetAlrResolveOrderTranslate, std::int32_t)                                                 \
  M(HRESULT, CVSetStartupColumnTranslate, std::int32_t)                                                   \
  M(HRESULT, CVGetAlrResolveOrderTranslate, OleResult)                                                    \
  M(HRESULT, CVGetResolveOrderTranslate, OleResult)                                                       \
  M(HRESULT, CVGetKeepOriginalTranslate, OleResult)                                                       \
  M(HRESULT, CVGetIgnoreSpaceTranslate, OleResult)                                                        \
  M(HRESULT, CVGetStartupColumnTranslate, OleResult)                                                      \
  M(HRESULT, CVFindVar2, OleRef, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t)    \
  M(HRESULT, CVTypeVarBlock, OleRef, std::int32_t, std::int32_t*)                                         \
  M(HRESULT, CVReadBoolExtBlock, OleRef, std::int32_t, std::uint16_t*, FileTime*, std::int32_t*)          \
  M(HRESULT, CVReadIntExtBlock, OleRef, std::int32_t, std::uint16_t*, FileTime*, std::int32_t*)           \
  M(HRESULT, CVReadDoubleExtBlock, OleRef, std::int32_t, double*, std::uint16_t*, FileTime*)              \
  M(HRESULT, CVReadStringExtBlock, OleRef, std::int32_t, OleTextOut, std::uint16_t*, FileTime*)           \
  M(HRESULT, CVWriteBoolExtExBlock, OleRef, std::int32_t, const std::int32_t*, const std::uint16_t*,      \
    const FileTime*, std::int32_t, std::int32_t, std::int32_t)                                            \
  M(HRESULT, CVWriteIntExtExBlock, OleRef, std::int32_t, const std::int32_t*, const std::uint16_t*,       \
    const FileTime*, std::int32_t, std::int32_t, std::int32_t)                                            \
  M(HRESULT, CVWriteDoubleExtExBlock, OleRef, std::int32_t, const double*, const std::uint16_t*,          \
    const FileTime*, std::int32_t, std::int32_t, std::int32_t)                                            \
  M(HRESULT, CVWriteStringExtExBlock, OleRef, std::int32_t, OleText, const std::uint16_t*, const FileTime*, \
    std::int32_t, std::int32_t, std::int32_t)                                                             \
  M(HRESULT, CVTraceDebug, OleText)                                                                       \
  M(HRESULT, CVTraceDebugEx, OleText, OleText, std::int32_t)                                              \
  M(HRESULT, CVGetCurrentWebConnections, OleResult)                                                       \
  M(HRESULT, CVSetCurrentWebConnections, std::int32_t)                                                    \
  M(HRESULT, CVCleanGroupMessages, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, CVCheckGroupMessages, std::int32_t, std::int32_t, OleResult)                                 \
  M(HRESULT, CVGetCurrentThinClientConnections, OleResult)                                                \
  M(HRESULT, CVSetCurrentThinClientConnections, std::int32_t)                                             \
  M(HRESULT, CVWriteBoolRemote, OleRef, std::int32_t, OleText, OleText, std::int32_t)                     \
  M(HRESULT, CVWriteIntRemote, OleRef, std::int32_t, OleText, OleText, std::int32_t)                      \
  M(HRESULT, CVWriteDoubleRemote, OleRef, double, OleText, OleText, std::int32_t)                         \
  M(HRESULT, CVWriteStringRemote, OleRef, OleText, OleText, OleText, std::int32_t)                        \
  M(HRESULT, CVWriteBoolRemoteEx, OleRef, std::int32_t, std::uint16_t, FileTime, OleText, OleText, std::int32_t) \
  M(HRESULT, CVWriteIntRemoteEx, OleRef, std::int32_t, std::uint16_t, FileTime, OleText, OleText, std::int32_t) \
  M(HRESULT, CVWriteDoubleRemoteEx, OleRef, double, std::uint16_t, FileTime, OleText, OleText, std::int32_t) \
  M(HRESULT, CVWriteStringRemoteEx, OleRef, OleText, std::uint16_t, FileTime, OleText, OleText, std::int32_t) \
  M(HRESULT, Reserved52, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, \
    std::int32_t, OleTextOut, std::int32_t, OleResult)                                                    \
  M(HRESULT, Reserved53, std::int32_t, std::int32_t, OleTextOut, std::int32_t, std::int32_t, std::int32_t, \
    std::int32_t, OleTextOut, std::int32_t, OleTextOut, std::int32_t, OleResult)                          \
  M(HRESULT, CVGetCurrentLanguage, OleTextOut, std::int32_t, OleResult)                                   \
  M(HRESULT, CVGetVarDisplayUnitInfo, OleRef, OleDisplayUnitInfo*, OleResult)                             \
  M(HRESULT, CVSetVarDisplayUnitInfo, OleRef, const OleDisplayUnitInfo*)                                  \
  M(HRESULT, CVGetDisplayUnitInfo, std::int32_t, OleDisplayUnitInfo*, OleResult)                          \
  M(HRESULT, CVSetDisplayUnitInfo, std::int32_t, const OleDisplayUnitInfo*)                               \
  M(HRESULT, CVExecuteStringExt2, OleText, OleTextOut, std::int32_t, std::int32_t, std::int32_t, std::int32_t, \
    std::int32_t, std::int32_t, std::int32_t, std::int32_t, OleResult)                                    \
  M(HRESULT, CVSetNumberOfDecimalPoints, double, std::int32_t, std::int32_t, OleResult)                   \
  M(HRESULT, CVGetNumberOfDecimalPoints, double, std::int32_t, OleResult)                                 \
  M(HRESULT, CVResetNumberOfDecimalPoints)                                                                \
  M(HRESULT, CVFormatValueUsingDecimalPoints, double, OleTextOut, std::int32_t, OleResult)                \
  M(HRESULT, CVGetSizeOfDecimalPointsTable, OleResult)                                                    \
  M(HRESULT, CVGetInfoOfDecimalPointsTable, std::int32_t, double*, std::int32_t*, OleResult)              \
  M(HRESULT, CVGetTranslationInfo, OleTextOut, std::int32_t, OleTextOut, std::int32_t, std::int32_t*,     \
    std::int32_t*, OleResult)                                                                             \
  M(HRESULT, CVGetSizeOfDisplayUnitTable, OleResult)                                                      \
  M(HRESULT, CVGetInfoOfDisplayInfoTable, std::int32_t, std::int32_t, OleDisplayUnitInfo*, OleTextOut, OleResult) \
  M(HRESULT, CVWriteRemoteExtEx2, OleRef, std::int32_t, const void*, std::uint16_t, FileTime, OleText, OleText, \
    std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t)                   \
  M(HRESULT, CVSetGlobalProcedureEventScripts, std::int32_t, OleText, OleText, OleResult)                 \
  M(HRESULT, CVGetSizeOfEventScriptsTable, OleResult)                                                     \
  M(HRESULT, CVGetInfoOfEventScriptsTable, std::int32_t, std::int32_t*, OleTextOut, std::int32_t, OleTextOut, \
    std::int32_t, OleResult)                                                                              \
  M(HRESULT, CVIsService, OleResult)                                                                      \
  M(HRESULT, Reserved54, std::int32_t, OleResult)                                                         \
  M(HRESULT, Reserved55, std::int32_t, OleResult, std::int32_t, OleResult)                                \
  M(HRESULT, Reserved56)                                                                                  \
  M(HRESULT, CVIsServiceRunning, OleResult)                                                               \
  M(HRESULT, Reserved57)                                                                                  \
  M(HRESULT, CVRemoveMessageFromTaskMessageList, const OleTaskMessage*)                                   \
  M(HRESULT, Reserved58)                                                                                  \
  M(HRESULT, Reserved59)

}  // namespace zorvik
