// The general exports that automation and remote clients call beyond what the tasks use: log
// switches, database statistics, messages looked at or taken back, reads and writes by value
// type, quality texts, task and module look-ups, dates, display units and decimal points, and
// the translation switches.
//
// Contract:
// - Where this library keeps no such thing (a list of log messages, screens, group
//   messages, a tag's start-up parameter, alarm settings changed at run time, a service) the
//   export gives its "none": 0, the empty text, nothing done. The README lists them.
// - Value types (CVWriteExt and the Ex forms): 0 Boolean and 1 Integer read an int32, 2 Real a
//   double, 3 String a terminated UTF-16 text at `value`. Another type, or a null value, fails
//   with a log line and writes nothing.
// - Text-out forms write at most size - 1 characters and a terminator.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/regional_settings.h"
#include "util/file_time.h"

namespace zorvik {

// --- Log ------------------------------------------------------------------------------------
// Turn trace category `category` on or off, or set its deepest traced level (0 off), in the
// core settings ([LogDebug] Category<N>), which the log reads again at once.
void CVSetLogDebug(int category, int on);
void CVSetLogDebugExt(int category, int level, int on);
// Every line carries its date and time: 1.
int CVIsDateTimeLog();
// None: the run-time log has no tag, no date switch, no off switch and keeps no message list.
void CVSetLogTag(std::u16string_view tag, int flag);
void CVInsertDateTimeLog(int on);
void CVEnableLog(int on);
int CVGetListOfLogMessages(char16_t* text, int size);
void CVRemoveListOfLogMessages();

// --- Tags database statistics -----------------------------------------------------------------
// The tags database has no fixed capacity: each size is the number of tags of that range.
int CVGetInternalDatabaseSize();
int CVGetSoftPLCDatabaseSize();
int CVGetBaseDatabaseSize();
int CVGetAppDatabaseSize();
int CVGetRealDatabaseSize();
// The tag elements that have alarms, and the alarm types a tag may have.
int CVGetNumAlarmInfo();
int CVGetNumAlarmType();
int CVGetMaxNumClass();
// The most members of any class.
int CVGetMaxClassMember();
// None: no change counter per element.
int CVChangedVar(const TagAddressKey& key);

// --- Messages ---------------------------------------------------------------------------------
// Nonzero when the record's target is a running task.
int CVIsValidMsg(const TaskMessage& record);
// The oldest waiting message without taking it; nonzero when one waits. `flag` is accepted for
// the callers' form.
int CVPeekMessage(TaskMessage& record, int taskId, int flag);
// Takes back the waiting messages of the record's target that are the same request
// (IsSameRequest); how many, -1 for a bad target.
int CVRemoveMessageFromTaskMessageList(const TaskMessage& record);
// None: there are no message groups.
int CVCleanGroupMessages(int taskId, int group);
int CVCheckGroupMessages(int taskId, int group);

// --- Reads and writes -------------------------------------------------------------------------
// The Unblock reads with the element's quality and time stamp, never waiting for a batch.
int CVReadBoolUnblock(const TagAddressKey& key, std::uint16_t& quality, FileTime& time);
int CVReadIntUnblock(const TagAddressKey& key, std::uint16_t& quality, FileTime& time);
int CVReadDoubleUnblock(const TagAddressKey& key, double& value, std::uint16_t& quality, FileTime& time);
int CVReadStringUnblock(const TagAddressKey& key, char16_t* text, int size, std::uint16_t& quality,
                        FileTime& time);
int CVWriteExt(const TagAddressKey& key, int type, const void* value, int writerTask);
// A null time stamp is the present time. The further arguments are accepted for the callers' form.
int CVWriteExtEx(const TagAddressKey& key, int type, const void* value, std::uint16_t quality, const FileTime* time,
                 int writerTask, int reserved1, int reserved2);
int CVWriteExtEx2(const TagAddressKey& key, int type, const void* value, std::uint16_t quality,
                  const FileTime* time, int writerTask, int reserved1, int reserved2, int reserved3);
// CVSetQuality and CVSetTimeStamp; the further arguments are accepted for the callers' form.
int CVSetQualityExt(const TagAddressKey& key, std::uint16_t quality, int writerTask, int reserved1,
                    std::uint16_t reserved2);
int CVSetTimeStampExt(const TagAddressKey& key, FileTime time, int writerTask, int reserved1, std::uint16_t reserved2);
// The quality's class: 192 good, 64 uncertain, 0 bad.
std::uint16_t CVCheckQuality(std::uint16_t quality);
// "Good", "Uncertain" or "Bad" after the class; its length.
int CVGetTextQuality(std::uint16_t quality, char16_t* text, int size);

// --- Tag settings kept by the tag list ----------------------------------------------------------
// None: a tag's start-up parameter and its alarm settings come from the tag list and are not
// changed at run time. The getter gives the empty text; the setters fail with a log line.
int CVGetParamStartup(const TagDefinition& definition, char16_t* text, int size);
int CVSetParamStartup(const TagDefinition& definition, int value);
int CVSetAlrRemoteAck(const TagRecord& record, std::u16string_view text);
int CVSetAlrDeviationSetpoint(const TagRecord& record, std::u16string_view text);
int CVSetAlrTypeMessage(const TagRecord& record, int typeBit, std::u16string_view text);
int CVSetAlrTypeSelection(const TagRecord& record, int typeBit, std::u16string_view text);

// --- Tasks and modules --------------------------------------------------------------------------
// CVTaskInit; `flag` is accepted for the callers' form.
int CVTaskInit2(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId, int flag);
// The id of the running task of that name, -1 when none runs.
int CVGetNumTask(std::u16string_view taskName);
int CVGetNumTaskScreen();
int CVGetNumTaskReport();
int CVGetNumTaskSched();
// CVExeInit; `reserved` is accepted for the callers' form.
int CVExeInit2(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId, int mode, int reserved);
// The window of a module of this process, 0 when none is registered under that name.
std::uintptr_t CVExeGetHWnd(std::u16string_view module);
// Posts to every module of this process; how many took it.
int CVExePostMessageAllExe(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam);
// 0: the full run-time (see CVGetExecutionModeString).
int CVGetExecutionMode();
// None: the run-time is a program, never a service.
int CVIsService();
int CVIsServiceRunning();

// --- Screens ------------------------------------------------------------------------------------
// None: the screens live in the viewer, which keeps their list.
int CVAddScreen(std::u16string_view screen, int flag);
int CVRemoveScreen(std::u16string_view screen);
void CVSetPreviousScreen(std::u16string_view screen);
void CVReloadGlobalProcedures();

// --- Regional -----------------------------------------------------------------------------------
// The translation file that CVReadLegacyTranslationFile named; its length.
int CVGetFileLanguage(char16_t* text, int size);
// The date pattern of the current order and separator ("MM/DD/YYYY"); its length.
int CVGetDateFormat(char16_t* text, int size);
// Display unit `index` of the named table, read and set by its place.
int CVGetDisplayUnitInfo(int index, DisplayUnitInfo& info);
int CVSetDisplayUnitInfo(int index, const DisplayUnitInfo& info);
// The decimals CVSetNumberOfDecimalPoints set for `value`, else `defaultDecimals`.
int CVGetNumberOfDecimalPoints(double value, int defaultDecimals);
// `value` with those decimals (6 when none is set); its length.
int CVFormatValueUsingDecimalPoints(double value, char16_t* text, int size);

// Switches of the translation, kept for the clients that set them; CVTranslate does not read
// them yet.
void CVSetIgnoreSpaceTranslate(int on);
void CVSetKeepOriginalTranslate(int on);
void CVSetResolveOrderTranslate(int on);
void CVSetAlrResolveOrderTranslate(int on);
void CVSetStartupColumnTranslate(int on);
int CVGetIgnoreSpaceTranslate();
int CVGetKeepOriginalTranslate();
int CVGetResolveOrderTranslate();
int CVGetAlrResolveOrderTranslate();
int CVGetStartupColumnTranslate();

}  // namespace zorvik
