// What the TCP server and client call of the core library beyond the plain tag functions:
// reads that never wait for a batch, writes made for remote clients, field names, the counts
// of connected web and thin clients, and the tags that tell of alarm and event changes.
//
// Contract:
// - The reads here never wait for another thread's CVDatabaseLock batch.
// - Every remote write leaves one line in the run-time log while trace category 8 is on:
//   "Remote write: <tag> by writer 0x<writer id> from <station> (<client kind>)". The value is
//   not logged. A write that fails (bad key, text that does not convert, unknown value type)
//   answers 0 with a log line and writes nothing.
// - A forced remote write posts the records armed on the element even when the value does
//   not change, with kForcedWriteBit in the message id (corelib_tags.h).
// - Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"

namespace zorvik {

class CByteBuffer;

// DBGetVar for a name a client sent: a name that does not resolve leaves no log line, as the
// caller logs it under the limit of what a client may put in the log.
int DBGetVarUnlogged(TagAddressKey& key, std::u16string_view name);
// The same for a key a client sent. DBGetVarName's answer, the name into `name`.
int DBGetVarNameUnlogged(const TagAddressKey& key, std::u16string& name);
// Nonzero when a key a client sent names a value or a field that can be read and written;
// no log line otherwise.
int DBIsValueKeyUnlogged(const TagAddressKey& key);
// The element's quality; 0 (with a log line) for a key that names no element.
std::uint16_t CVGetQuality(const TagAddressKey& key);
// The element's time stamp (UTC); zero for a key that names no element.
FileTime CVGetTimeStamp(const TagAddressKey& key);

// Field codes by name, as clients name them: the number itself ("3", "24"), "QUALITY" 24,
// "TIMESTAMP" 25 and the names of the limit and state fields; case is ignored. Codes are 2 to
// 25, 58 and 68 to 72. Nonzero when the name is a field; `code` is left alone otherwise.
int DBAddressField(std::u16string_view name, int& code);
inline constexpr int kFieldLoLoLimit = 3;
inline constexpr int kFieldLoLimit = 4;
inline constexpr int kFieldHiLimit = 5;
inline constexpr int kFieldHiHiLimit = 6;
inline constexpr int kFieldRateLimit = 7;
inline constexpr int kFieldDevPLimit = 8;
inline constexpr int kFieldDevMLimit = 9;
inline constexpr int kFieldDevSetpoint = 10;
inline constexpr int kFieldMin = 11;
inline constexpr int kFieldMax = 12;
inline constexpr int kFieldAck = 14;
inline constexpr int kFieldBlocked = 15;
inline constexpr int kFieldTimeStamp = 25;

// The value types of CVWriteRemoteExtEx2: `value` points to an int32 (Boolean, Integer), a
// double (Real) or a terminated UTF-16 text (String).
// `station` is the writer's station text, `clientKind` the client kind name; `force` nonzero
// posts an unchanged value too. The reserved arguments are accepted for the callers' form.
int CVWriteRemoteExtEx2(const TagAddressKey& key, int type, const void* value, std::uint16_t quality,
                        FileTime time, std::u16string_view station, std::u16string_view clientKind,
                        int reserved1, int force, int reserved2, int reserved3, int writerId, int reserved4);
int CVWriteStringRemoteEx(const TagAddressKey& key, std::u16string_view value, std::uint16_t quality,
                          FileTime time, std::u16string_view station, std::u16string_view clientKind,
                          int writerId);
// The other remote forms: without a quality (kept, the time of a change stamped) or with one.
int CVWriteBoolRemote(const TagAddressKey& key, int value, std::u16string_view station, std::u16string_view clientKind,
                      int writerId);
int CVWriteDoubleRemote(const TagAddressKey& key, double value, std::u16string_view station,
                        std::u16string_view clientKind, int writerId);
int CVWriteStringRemote(const TagAddressKey& key, std::u16string_view value, std::u16string_view station,
                        std::u16string_view clientKind, int writerId);
int CVWriteBoolRemoteEx(const TagAddressKey& key, int value, std::uint16_t quality, FileTime time,
                        std::u16string_view station, std::u16string_view clientKind, int writerId);
int CVWriteIntRemoteEx(const TagAddressKey& key, std::int32_t value, std::uint16_t quality, FileTime time,
                       std::u16string_view station, std::u16string_view clientKind, int writerId);
int CVWriteDoubleRemoteEx(const TagAddressKey& key, double value, std::uint16_t quality, FileTime time,
                          std::u16string_view station, std::u16string_view clientKind, int writerId);
// Keeps the quality and stamps the time of a change, as CVWriteInt.
int CVWriteIntRemote(const TagAddressKey& key, std::int32_t value, std::u16string_view station,
                     std::u16string_view clientKind, int writerId);

// The numbers of connected web clients and of thin clients that are not local, as the TCP
// server counts them. Never below 0.
int CVGetCurrentWebConnections();
void CVSetCurrentWebConnections(int count);
int CVGetCurrentThinClientConnections();
void CVSetCurrentThinClientConnections(int count);

// The task id of the running recipe task (registered as "Recipe"); -1 when none runs.
int CVGetNumTaskRecipe();

// The core library's version: major * 10000 + minor * 100 + patch of this build.
int CVGetVersion();

// The bytes of one command that a TCP server worker is about to run, into the data log of
// the task "TCPServer" (while [DataLog] TCPServer is on).
void CVTraceTcpServerThreadBuffer(const CByteBuffer& buffer);

// The tags whose changes tell that the alarm list (ALDB) or the event list (EVDB) changed:
// at most `capacity` keys into `keys`; the number given. The alarm list is told by the
// built-in tag AlarmLastMessage; the engines add theirs with AddAlarmUpdateTag and
// AddEventUpdateTag (once per tag; the list lives with the running library's tags).
int ALDBGetUpdateTags(TagAddressKey* keys, int capacity);
int EVDBGetUpdateTags(TagAddressKey* keys, int capacity);
void AddAlarmUpdateTag(const TagAddressKey& key);
void AddEventUpdateTag(const TagAddressKey& key);
// Back to the built-in lists (the library's tags were replaced).
void ResetUpdateTags();

}  // namespace zorvik
