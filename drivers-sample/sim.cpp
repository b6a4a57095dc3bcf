// SIM, the simulator driver: ramps, sines, random values and writable registers per
// station, with addresses that make it fail or answer late on purpose. Built twice: SIM
// (SIM_EXT 1) exchanges 192-byte values with its own quality and time stamp, SIMP (SIM_EXT 0)
// the plain 176-byte values. Every global lives once per loaded copy of the library.
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "drivers/drv_interface.h"
#include "sim_address.h"

#ifndef SIM_EXT
#error "build with SIM_EXT 0 or 1"
#endif

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status codes; their texts are in SIM.msg.
constexpr std::int32_t kStatusNoGroup = 2;
// A read gives this to the whole request when an address does not parse, and still samples the
// others; a write stops at such an address.
constexpr std::int32_t kStatusBadAddress = 3;
constexpr std::int32_t kStatusNotWritable = 4;
constexpr std::int32_t kStatusNotOpen = 5;

// 1970-01-01 in ticks of 100 ns counted from 1601-01-01: 11644473600 s times 10,000,000. LocalNow
// adds the time since the Unix epoch to it.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

// isText tells which of number and text is current; a write sets one and leaves the other as it
// was. A register that was never written reads as 0, good, stamped with the time of the read.
struct Register {
  bool written = false;
  bool isText = false;
  double number = 0;
  std::u16string text;
  std::uint16_t quality = kDrvQualityGood;
  DrvFileTime time{};
};

// Created by the first look-up and dropped by QDrvResetGroup or the next QDrvOpen.
struct Station {
  std::map<std::int32_t, Register> registers;
  std::map<std::u16string, double> ramps;  // next value of each ramp address
};

// Holds copies of the caller's texts, so QDrvReadGroupStartEx2 can start a read from the group
// number alone.
struct Group {
  std::u16string station;
  std::vector<std::u16string> addresses;
};

// A request between its start and its last finish call. Its addresses are parsed once, at the
// start; the texts keep their room from one request to the next.
struct Pending {
  bool active = false;
  // Finish calls still to be answered with "not yet": the largest SLOW count of the request, so
  // SLOW:2 beside SLOW:5 gives 5.
  std::int32_t notYet = 0;
  // Counted by FinishRead only, its last call included; a SLOW address reads this number.
  std::int32_t finishCalls = 0;
  // 0 while nothing has failed. A bad address or a failed ECHO read keeps an earlier code, but
  // FAIL replaces it.
  std::int32_t status = 0;
  std::u16string station;
  std::vector<std::u16string> addresses;
  // Same index as addresses and keys; an empty entry marks a text that is not an address.
  std::vector<std::optional<sim::Address>> parsed;
  std::vector<std::u16string> keys;  // each address in lower case, a ramp's key
};

// Recursive because QDrvReadGroupStartEx2 holds it while it calls StartRead, which locks again.
std::recursive_mutex g_lock;  // the task thread asks about addresses while the worker reads
bool g_open = false;
QDrvWindow g_window = 0;
IAlarmEventInterface* g_alarms = nullptr;
IDriverTaskInterface* g_task = nullptr;
std::map<std::u16string, Station> g_stations;
std::map<std::int32_t, Group> g_groups;
Pending g_read;
Pending g_write;
// Phase zero of the sines; a steady clock keeps them smooth when the system time is set.
std::chrono::steady_clock::time_point g_openTime;
std::int32_t g_idleCalls = 0;
std::int32_t g_executedMessages = 0;
std::int32_t g_pushes = 0;
// Each text has its own allocation: the message carries a raw pointer, which must stay good when
// the vector grows and moves its elements.
std::vector<std::unique_ptr<std::u16string>> g_pushTexts;  // posted texts live until close
// The fixed seed gives each loaded copy the same start of the sequence. QDrvOpen does not seed it
// again, so a reopened library goes on where it was.
std::mt19937 g_random{12345};

std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// Changes ASCII letters only, in step with sim::CompareNoCase, so that two stations that compare
// equal also share one key.
void LowerInPlace(std::u16string& key) {
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
}

std::u16string Key(std::u16string_view text) {
  std::u16string key(text);
  LowerInPlace(key);
  return key;
}

// Adds the station if it is new. The reference stays good while other stations are added, but not
// past an erase of this one.
Station& StationOf(const std::u16string& station) { return g_stations[Key(station)]; }

// Local time as 100 ns ticks, split into the two 32-bit halves of DrvFileTime.
DrvFileTime LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // A zone changes its offset only between two seconds: one look-up (a process-wide lock in
  // the C library) serves every value a thread stamps within the same second.
  thread_local std::time_t offsetSecond = -1;
  thread_local long offset = 0;
  // The offset is kept per thread, so this cache needs no lock of its own.
  if (seconds != offsetSecond) {
    std::tm local{};
    localtime_r(&seconds, &local);
    offset = local.tm_gmtoff;
    offsetSecond = seconds;
  }
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // A zone west of Greenwich has a negative offset. The unsigned sum wraps modulo 2^64 and still
  // comes out right: -3600 s takes 36,000,000,000 ticks off.
  const std::uint64_t ticks =
      kUnixEpochTicks + static_cast<std::uint64_t>(sinceEpoch) * 10 + static_cast<std::uint64_t>(offset) * 10000000ULL;
  return {static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

// Cuts the text at kDrvStringChars units. Clearing the field first leaves zeros behind a shorter
// text instead of remains of an earlier value.
void SetText(DrvValueData& data, std::u16string_view text) {
  std::memset(data.text, 0, sizeof data.text);
  const std::size_t n = text.size() < static_cast<std::size_t>(kDrvStringChars) ? text.size() : kDrvStringChars;
  std::memcpy(data.text, text.data(), n * sizeof(char16_t));
}

// %g keeps six significant digits: 0.5 gives "0.5", 1234567 gives "1.23457e+06".
std::u16string NumberText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::u16string(buffer, buffer + std::strlen(buffer));
}

// The alarm a read of ALARM:<tag> raises: fixed texts, the driver's own time.
struct SimAlarm {
  // Must stay the first member: AlarmOf turns a pointer to the item back into the SimAlarm around
  // it.
  IDrvAlarmItem item;
  std::u16string tag;
  DrvFileTime time;
};
SimAlarm* AlarmOf(IDrvAlarmItem* self) { return reinterpret_cast<SimAlarm*>(self); }
const char16_t* Empty(IDrvAlarmItem*) { return u""; }
std::int32_t Zero(IDrvAlarmItem*) { return 0; }
std::int32_t One(IDrvAlarmItem*) { return 1; }
std::int64_t Zero64(IDrvAlarmItem*) { return 0; }
// Filled by position, so the entries must keep the order of the members of IDrvAlarmItemTable. The
// functions that need the alarm's own data reach it through AlarmOf.
const IDrvAlarmItemTable kAlarmTable{
    [](IDrvAlarmItem* self) { return AlarmOf(self)->tag.c_str(); },
    &One,
    &Zero,
    [](IDrvAlarmItem*) -> std::int32_t { return 1; },
    &Zero,
    &Zero,
    [](IDrvAlarmItem* self, DrvFileTime* local) { *local = AlarmOf(self)->time; },
    [](IDrvAlarmItem*) -> const char16_t* { return u"SIM"; },
    [](IDrvAlarmItem*) -> const char16_t* { return u"Simulated alarm"; },
    &Empty,
    &Empty,
    [](IDrvAlarmItem*) -> const char16_t* { return u"Simulator"; },
    &Empty,
    &Zero64,
    &Zero64,
    &Empty,
    &Zero,
    [](IDrvAlarmItem*, std::int32_t) -> const char16_t* { return nullptr; },
};

// The alarm lives on this stack frame, so the item and the tag text it hands out are good only
// until AddExternalAlarm returns. Without an interface nothing is raised, yet the read still gives
// 1.
void RaiseAlarm(const std::u16string& tag) {
  if (!g_alarms) return;
  SimAlarm alarm{{&kAlarmTable}, tag, LocalNow()};
  g_alarms->table->AddExternalAlarm(g_alarms, &alarm.item);
}

// One sample of the request's address i on its station; a fault address sets the request's
// status instead.
void Sample(Station& state, std::size_t i, CDrvValue& value, Pending& request) {
  const std::u16string& station = request.station;
  // Defaults for every kind: a good Real 0, stamped now. The cases below change only what differs.
  value.type = kDrvTypeReal;
  value.value.real = 0;
  value.quality = kDrvQualityGood;
  value.timeStamp = LocalNow();
  const std::optional<sim::Address>& address = request.parsed[i];
  // Only this value loses its type; the caller goes on with the remaining addresses.
  if (!address) {
    value.type = kDrvTypeNone;
    if (request.status == 0) request.status = kStatusBadAddress;
    return;
  }
  switch (address->kind) {
    // Each read delivers the stored value and then moves it on. RAMP:0:10:4 gives 0, 4, 8, 0: the
    // step to 12 passes the high limit, so the next value is the low one and the excess of 2 is
    // lost. A value equal to the limit is still delivered, so RAMP:0:10:5 gives 0, 5, 10, 0.
    case sim::Kind::Ramp: {
      const std::u16string& key = request.keys[i];
      auto it = state.ramps.find(key);
      // The first read of a ramp on this station starts it at its low limit.
      if (it == state.ramps.end()) it = state.ramps.emplace(key, address->low).first;
      value.value.real = it->second;
      it->second += address->step;
      if (it->second > address->high) it->second = address->low;
      break;
    }
    case sim::Kind::Sine: {
      // The step holds the period: SINE:20 reads 0 at the open, about 1 after 5 s and about -1
      // after 15 s.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_openTime).count();
      value.value.real = std::sin(2 * M_PI * seconds / address->step);
      break;
    }
    case sim::Kind::Random:
      value.value.real = std::uniform_real_distribution<double>(address->low, address->high)(g_random);
      break;
    case sim::Kind::Register: {
      // Looking up a register creates it, so a mere read adds an unwritten entry to the map.
      const Register& reg = state.registers[address->number];
      if (reg.written) {
        value.quality = reg.quality;
        value.timeStamp = reg.time;
      }
      // A register holding a text is delivered as one even without the :S suffix; with it, a
      // number is turned into text.
      if (reg.isText || address->text) {
        value.type = kDrvTypeString;
        SetText(value.value, reg.isText ? reg.text : NumberText(reg.number));
      } else {
        value.value.real = reg.number;
      }
      break;
    }
    case sim::Kind::Fail:
      value.type = kDrvTypeNone;
      // Set without a look at the earlier status, so with several FAIL addresses the last one
      // counts.
      request.status = address->number;
      break;
    case sim::Kind::Slow:
      // SLOW:3 alone reads 4: three calls answered "not yet" and the one that delivers. An
      // unsolicited read has no finish calls and gives 0.
      value.value.real = request.finishCalls;
      break;
    case sim::Kind::Alarm:
      RaiseAlarm(address->name);
      value.value.real = 1;
      break;
    case sim::Kind::Notify:
      value.value.real = address->number;
      // Goes to the queue of the thread that is sampling, with the address's number as the
      // message.
      ZorvikPostThreadMessage(ZorvikCurrentThreadId(), static_cast<std::uint32_t>(address->number), 0, 0);
      break;
    case sim::Kind::Push: {
      // Header, tab, station. The text must be stored before the post, because the message carries
      // only its pointer and the running number of the push.
      g_pushTexts.push_back(std::make_unique<std::u16string>(address->name + u'\t' + station));
      value.value.real = ++g_pushes;
      ZorvikPostMessage(g_window, kDrvUnsolicitedRead, static_cast<std::uintptr_t>(g_pushes),
                        reinterpret_cast<std::intptr_t>(g_pushTexts.back()->c_str()));
      break;
    }
    case sim::Kind::Idle:
      value.value.real = g_idleCalls;
      break;
    // ReadItemValue fills the value itself; its result 0 counts as a failure, as does a missing
    // task interface.
    case sim::Kind::Echo:
      // The tag of the task's group and item, read back through the task.
      if (!g_task || g_task->table->ReadItemValue(g_task, address->number, address->item, &value) == 0) {
        value.type = kDrvTypeNone;
        if (request.status == 0) request.status = kStatusNoGroup;
      }
      break;
  }
}

// A value written to an address; only registers take one.
std::int32_t Store(const std::u16string& station, const std::u16string& text, std::int32_t type,
                   const DrvValueData& data, std::uint16_t quality, DrvFileTime time, Pending& request) {
  const auto address = sim::ParseAddress(text);
  if (!address) return kStatusBadAddress;
  switch (address->kind) {
    case sim::Kind::Fail:
      // A nonzero result stops StartWriteGroup, so the values after a FAIL address are not stored.
      return address->number;
    case sim::Kind::Slow:
      request.notYet = std::max(request.notYet, address->number);
      return 0;
    case sim::Kind::Register:
      break;
    case sim::Kind::Echo: {
      // Into the tag of the task's group and item, stamped by the task (time stamp 0).
      if (!g_task) return kStatusNoGroup;
      // The zeroed value supplies the time stamp 0; the time passed to Store is not used here.
      CDrvValue echo{};
      echo.type = type;
      echo.value = data;
      echo.quality = quality;
      g_task->table->WriteItemValue(g_task, address->number, address->item, &echo);
      return 0;
    }
    default:
      return kStatusNotWritable;
  }
  // A value without a type leaves the register untouched, even its quality and time, and counts as
  // written.
  if (type == kDrvTypeNone) return 0;
  Register& reg = StationOf(station).registers[address->number];
  reg.written = true;
  reg.quality = quality;
  reg.time = time;
  reg.isText = type == kDrvTypeString || type == kDrvTypeLongString;
  if (type == kDrvTypeString) {
    reg.text.assign(data.text, std::char_traits<char16_t>::length(data.text) < 84
                                   ? std::char_traits<char16_t>::length(data.text)
                                   : 84);
  } else if (type == kDrvTypeLongString) {
    // Takes a copy, so the register does not depend on the caller's buffer; a null pointer gives
    // an empty text.
    reg.text = Text(data.longText);
  } else {
    // Any type other than Real that gets here is taken from the integer member.
    reg.number = type == kDrvTypeReal ? data.real : data.integer;
  }
  return 0;
}

// Resets everything a previous request left and copies the caller's texts, so the arrays need not
// outlive the start call. Used for reads, writes and unsolicited messages alike.
void StartRequest(Pending& request, const char16_t* station, const char16_t* const* addresses, std::int32_t count) {
  request.active = true;
  request.notYet = 0;
  request.finishCalls = 0;
  request.status = 0;
  request.station.assign(station ? station : u"");
  // A negative count is treated as an empty request.
  const auto n = static_cast<std::size_t>(count > 0 ? count : 0);
  request.addresses.resize(n);
  request.parsed.resize(n);
  request.keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string& text = request.addresses[i];
    // A missing text becomes an empty one, which does not parse and so ends as a bad address.
    text.assign(addresses && addresses[i] ? addresses[i] : u"");
    request.parsed[i] = sim::ParseAddress(text);
    // The key comes from the text as given: RAMP:0:10:1 and ramp:0:10:1 share one ramp, but a
    // leading space makes another.
    request.keys[i].assign(text);
    LowerInPlace(request.keys[i]);
    if (const auto& address = request.parsed[i]; address && address->kind == sim::Kind::Slow)
      request.notYet = std::max(request.notYet, address->number);
  }
}

// Only records the request; the values are sampled in the last FinishRead. If the driver is not
// open, the previous request stays as it is.
void StartRead(const char16_t* station, const char16_t* const* addresses, std::int32_t count, std::int32_t* status) {
  std::lock_guard guard(g_lock);
  if (!g_open) {
    *status = kStatusNotOpen;
    return;
  }
  StartRequest(g_read, station, addresses, count);
}

// Finish polling: 0 while SLOW answers "not yet", then the values.
std::int32_t FinishRead(CDrvValue* values, std::int32_t count, std::int32_t* status) {
  std::lock_guard guard(g_lock);
  // Answers "done" with an error rather than "not yet", so that a caller without a request does
  // not poll for ever.
  if (!g_read.active) {
    *status = kStatusNoGroup;
    return 1;
  }
  // Counted before the "not yet" test: with SLOW:2 the first two calls return 0, and the third
  // returns 1 with the value 3.
  ++g_read.finishCalls;
  if (g_read.notYet > 0) {
    --g_read.notYet;
    return 0;
  }
  // Never more values than the caller has room for, nor more than the request has addresses.
  const std::int32_t n = count < static_cast<std::int32_t>(g_read.addresses.size())
                             ? count
                             : static_cast<std::int32_t>(g_read.addresses.size());
  if (n > 0) {
    Station& state = StationOf(g_read.station);
    // Sampling only here keeps ramps, alarms and posted messages from running once per poll: each
    // address is sampled once per request.
    for (std::int32_t i = 0; i < n; ++i) Sample(state, static_cast<std::size_t>(i), values[i], g_read);
  }
  *status = g_read.status;
  // A further finish call without a new start gets kStatusNoGroup.
  g_read.active = false;
  return 1;
}

// The values were stored when the write started; the polls only hold back the outcome. As with
// reads, SLOW:2 gives two answers of 0 before the 1.
std::int32_t FinishWrite(std::int32_t* status) {
  std::lock_guard guard(g_lock);
  if (!g_write.active) {
    *status = kStatusNoGroup;
    return 1;
  }
  if (g_write.notYet > 0) {
    --g_write.notYet;
    return 0;
  }
  *status = g_write.status;
  g_write.active = false;
  return 1;
}

// Serves both value layouts. The caller's status is 0 in every case: a failure, even a closed
// driver, is kept in g_write and reported by FinishWrite.
template <typename Value>
void StartWriteGroup(const char16_t* station, const char16_t* const* addresses, Value* values, std::int32_t count,
                     std::int32_t* status) {
  std::lock_guard guard(g_lock);
  StartRequest(g_write, station, addresses, count);
  // Must come after StartRequest, which clears the status. Being nonzero, it also keeps the loop
  // from storing anything.
  if (!g_open) g_write.status = kStatusNotOpen;
  // Stops at the first failure; values stored before it remain in their registers.
  for (std::int32_t i = 0; i < count && g_write.status == 0; ++i) {
    std::uint16_t quality = kDrvQualityGood;
    DrvFileTime time = LocalNow();
    // Only CDrvValue brings its own quality and time stamp; the plain values are stored as good
    // and stamped now.
    if constexpr (std::is_same_v<Value, CDrvValue>) {
      quality = values[i].quality;
      time = values[i].timeStamp;
    }
    g_write.status = Store(g_write.station, g_write.addresses[i], values[i].type, values[i].value, quality, time, g_write);
  }
  *status = 0;
}

template <typename Value>
void StartWriteItem(const char16_t* station, const char16_t* address, Value* value, std::int32_t* status) {
  const char16_t* addresses[] = {address};
  StartWriteGroup(station, addresses, value, 1, status);
}

}  // namespace

// ---- Start-up and shut-down ----

SIM_EXPORT std::int32_t QDrvOpen(QDrvWindow window, DrvCommParameters*, char16_t* info, std::int32_t* status) {
  std::lock_guard guard(g_lock);
  // Every open starts afresh: the library may stay loaded between two opens.
  g_stations.clear();
  g_groups.clear();
  // Drops a request that was never finished, so a finish call after the reopen does not deliver
  // it.
  g_read = Pending{};
  g_write = Pending{};
  g_idleCalls = 0;
  g_executedMessages = 0;
  g_pushes = 0;
  g_open = true;
  g_window = window;
  g_openTime = std::chrono::steady_clock::now();
  const char16_t* text = SIM_EXT ? u"SIM simulator 1.0" : u"SIMP simulator (plain values) 1.0";
  // The terminator is copied too, so info needs room for up to 34 UTF-16 units, the length of the
  // SIMP text with its end.
  std::memcpy(info, text, (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t));
  *status = 0;
  return 1;
}

// Frees the posted texts, so the push messages must have been handled by now. Registers and ramps
// stay until the next open clears them.
SIM_EXPORT void QDrvClose() {
  std::lock_guard guard(g_lock);
  g_open = false;
  g_groups.clear();
  g_pushTexts.clear();
}

// The pointer is kept, not owned; it must stay good as long as ALARM addresses are read. Null
// switches the alarms off.
SIM_EXPORT void QDrvSetAlarmEventInterface(IAlarmEventInterface* alarms) { g_alarms = alarms; }

SIM_EXPORT void QDrvSetDriverTaskInterface(IDriverTaskInterface* task) { g_task = task; }

// ---- Groups ----

SIM_EXPORT std::int32_t QDrvAddGroup(std::int32_t group, const char16_t* station, const char16_t*,
                                     const char16_t* const* addresses, std::int32_t count) {
  std::lock_guard guard(g_lock);
  // Adding a number that exists replaces its station and addresses.
  Group& entry = g_groups[group];
  entry.station = Text(station);
  entry.addresses.clear();
  for (std::int32_t i = 0; i < count; ++i) entry.addresses.push_back(Text(addresses[i]));
  return 1;
}

SIM_EXPORT void QDrvRemoveGroup(std::int32_t group) {
  std::lock_guard guard(g_lock);
  g_groups.erase(group);
}

// Forgets the station's registers and ramps: registers read 0 again and ramps restart at their low
// limit. Groups that name the station remain.
SIM_EXPORT void QDrvResetGroup(const char16_t* station, const char16_t*) {
  std::lock_guard guard(g_lock);
  g_stations.erase(Key(Text(station)));
}

SIM_EXPORT std::int32_t QDrvIsGroupConnected(const char16_t*, const char16_t*) { return g_open ? 1 : 0; }

// ---- Reading ----

SIM_EXPORT void QDrvReadGroupStart(const char16_t* station, const char16_t*, const char16_t* const* addresses,
                                   std::int32_t count, std::int32_t* status) {
  StartRead(station, addresses, count, status);
}

SIM_EXPORT void QDrvReadGroupStartEx(const char16_t* station, const char16_t*, const char16_t* const* addresses,
                                     std::int32_t count, std::int32_t* status, std::int32_t) {
  StartRead(station, addresses, count, status);
}

SIM_EXPORT void QDrvReadGroupStartEx2(std::int32_t virtualGroup, std::int32_t* status) {
  std::lock_guard guard(g_lock);
  const auto it = g_groups.find(virtualGroup);
  if (it == g_groups.end()) {
    *status = kStatusNoGroup;
    return;
  }
  // These pointers lead into the strings of g_groups. The lock stays held until StartRequest has
  // copied them, so the group cannot be removed in between.
  std::vector<const char16_t*> addresses;
  for (const auto& address : it->second.addresses) addresses.push_back(address.c_str());
  StartRead(it->second.station.c_str(), addresses.data(), static_cast<std::int32_t>(addresses.size()), status);
}

#if SIM_EXT
SIM_EXPORT std::int32_t QDrvReadGroupFinishExt(CDrvValue* values, const char16_t* const*, std::int32_t count,
                                               std::int32_t* status) {
  return FinishRead(values, count, status);
}
#else
// Samples into full values and copies the front 176 bytes of each, which relies on LegacyDrvValue
// matching the start of CDrvValue. Nothing is copied while the answer is "not yet"; entries beyond
// the request's addresses come out as zeros.
SIM_EXPORT std::int32_t QDrvReadGroupFinish(LegacyDrvValue* values, std::int32_t count, std::int32_t* status) {
  std::vector<CDrvValue> samples(static_cast<std::size_t>(count > 0 ? count : 0));
  const std::int32_t done = FinishRead(samples.data(), count, status);
  if (done)
    for (std::int32_t i = 0; i < count; ++i) std::memcpy(&values[i], &samples[i], sizeof(LegacyDrvValue));
  return done;
}
#endif

// ---- Writing ----

#if SIM_EXT
SIM_EXPORT void QDrvWriteItemStartExt(const char16_t* station, const char16_t*, const char16_t* address,
                                      CDrvValue* value, std::int32_t* status) {
  StartWriteItem(station, address, value, status);
}
SIM_EXPORT void QDrvWriteGroupStartExt(const char16_t* station, const char16_t*, const char16_t* const* addresses,
                                       CDrvValue* values, std::int32_t count, std::int32_t* status) {
  StartWriteGroup(station, addresses, values, count, status);
}
#else
SIM_EXPORT void QDrvWriteItemStart(const char16_t* station, const char16_t*, const char16_t* address,
                                   LegacyDrvValue* value, std::int32_t* status) {
  StartWriteItem(station, address, value, status);
}
SIM_EXPORT void QDrvWriteGroupStart(const char16_t* station, const char16_t*, const char16_t* const* addresses,
                                    LegacyDrvValue* values, std::int32_t count, std::int32_t* status) {
  StartWriteGroup(station, addresses, values, count, status);
}
#endif

SIM_EXPORT std::int32_t QDrvWriteItemFinish(std::int32_t* status) { return FinishWrite(status); }
SIM_EXPORT std::int32_t QDrvWriteGroupFinish(std::int32_t* status) { return FinishWrite(status); }

// ---- Types and addresses ----

SIM_EXPORT std::int32_t QDrvGetType(const char16_t*, const char16_t* address) { return sim::TypeOf(Text(address)); }

// Registers of one station are read in one request, under the header "REG".
SIM_EXPORT std::int32_t QDrvGetHeaderAddress(const char16_t* stationA, const char16_t* addressA,
                                             const char16_t* stationB, const char16_t* addressB, char16_t* headerOut,
                                             char16_t* itemAddressOut) {
  if (sim::CompareNoCase(Text(stationA), Text(stationB)) != 0) return 0;
  const auto a = sim::ParseAddress(Text(addressA));
  const auto b = sim::ParseAddress(Text(addressB));
  if (!a || !b || a->kind != sim::Kind::Register || b->kind != sim::Kind::Register) return 0;
  // The size covers the terminator: four units, 8 bytes.
  std::memcpy(headerOut, u"REG", sizeof u"REG");
  // With the terminator, up to 1026 units are written to itemAddressOut.
  const std::u16string item = Text(addressB).substr(0, 1025);
  std::memcpy(itemAddressOut, item.c_str(), (item.size() + 1) * sizeof(char16_t));
  return 1;
}

// Station, then kind, then register number (or the address text).
SIM_EXPORT std::int32_t QDrvCompareAddress(const char16_t* stationA, const char16_t* addressA,
                                           const char16_t* stationB, const char16_t* addressB) {
  if (const int order = sim::CompareNoCase(Text(stationA), Text(stationB))) return order;
  const auto a = sim::ParseAddress(Text(addressA));
  const auto b = sim::ParseAddress(Text(addressB));
  if (a && b) {
    // The order of kinds is the order in which sim::Kind declares them, so moving an enumerator
    // changes the sorting.
    if (a->kind != b->kind) return static_cast<int>(a->kind) < static_cast<int>(b->kind) ? -1 : 1;
    // By number REG:9 comes before REG:10; as text it would come after.
    if (a->kind == sim::Kind::Register && a->number != b->number) return a->number < b->number ? -1 : 1;
  }
  // Also separates REG:5 from REG:5:S, which have the same kind and number.
  return sim::CompareNoCase(Text(addressA), Text(addressB));
}

// ---- Messages ----

SIM_EXPORT void QDrvOnIdle() {
  std::lock_guard guard(g_lock);
  ++g_idleCalls;
}

// Messages of the driver range come back here from the driver window: counted.
SIM_EXPORT std::intptr_t QDrvExecuteMessage(std::uint32_t message, std::uintptr_t, std::intptr_t) {
  std::lock_guard guard(g_lock);
  // Messages outside the range return 0; a counted one returns the new total, so at least 1.
  if (message < kDrvMessageFirst || message > kDrvMessageLast) return 0;
  return ++g_executedMessages;
}

#if SIM_EXT
// Works on a request of its own, so a polled read waiting in g_read is not disturbed. The values
// are delivered at once, whatever SLOW asks for.
SIM_EXPORT std::int32_t QDrvProcessUnsolicitedReadMessageExt(std::intptr_t, const char16_t*, const char16_t* station,
                                                             const char16_t* const* addresses, CDrvValue* values,
                                                             const char16_t* const*, std::int32_t count,
                                                             std::int32_t* status) {
  std::lock_guard guard(g_lock);
  Pending request;
  StartRequest(request, station, addresses, count);
  if (count > 0) {
    Station& state = StationOf(request.station);
    for (std::int32_t i = 0; i < count; ++i) Sample(state, static_cast<std::size_t>(i), values[i], request);
  }
  *status = request.status;
  return 1;
}
// Start and finish in one call: the outcome is taken straight from g_write, because
// StartWriteGroup itself reports 0. A SLOW address delays nothing here.
SIM_EXPORT std::int32_t QDrvProcessUnsolicitedWriteMessageExt(std::intptr_t, const char16_t*, const char16_t* station,
                                                              const char16_t* const* addresses, CDrvValue* values,
                                                              std::int32_t count, std::int32_t* status) {
  StartWriteGroup(station, addresses, values, count, status);
  *status = g_write.status;
  g_write.active = false;
  return 1;
}
#else
// As in the extended build, but each sample is made as a full value and only its front part is
// copied out.
SIM_EXPORT std::int32_t QDrvProcessUnsolicitedReadMessage(std::intptr_t, const char16_t*, const char16_t* station,
                                                          const char16_t* const* addresses, LegacyDrvValue* values,
                                                          std::int32_t count, std::int32_t* status) {
  std::lock_guard guard(g_lock);
  Pending request;
  StartRequest(request, station, addresses, count);
  for (std::int32_t i = 0; i < count; ++i) {
    CDrvValue sample{};
    Sample(StationOf(request.station), static_cast<std::size_t>(i), sample, request);
    std::memcpy(&values[i], &sample, sizeof(LegacyDrvValue));
  }
  *status = request.status;
  return 1;
}
// Like the extended variant, with quality and time stamp supplied by StartWriteGroup.
SIM_EXPORT std::int32_t QDrvProcessUnsolicitedWriteMessage(std::intptr_t, const char16_t*, const char16_t* station,
                                                           const char16_t* const* addresses, LegacyDrvValue* values,
                                                           std::int32_t count, std::int32_t* status) {
  StartWriteGroup(station, addresses, values, count, status);
  *status = g_write.status;
  g_write.active = false;
  return 1;
}
#endif
