// The alarm and event records that other subsystems hand to the core library's alarm and
// event engines, and the two calls that take them.
//
// Contract:
// - ALEnqueueExternalAlarm and EVGenerateEvent copy what they need before they return; the
//   caller destroys its record afterwards. Thread-safe.
// - The engines plug in through SetAlarmEventEngine. Until one does, each record is written
//   to the run-time log as one line, so that nothing a driver reports goes unseen.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"
#include "util/wide_string_holder.h"

namespace zorvik {

// An alarm item for the alarm engine. A new record is empty: texts empty, all else zero.
struct CAlarmRecord {
  // Packed flag word.
  static constexpr std::uint32_t kFlagBit0 = 1u << 0;
  static constexpr std::uint32_t kFlagBit1 = 1u << 1;
  static constexpr std::uint32_t kFlagBit2 = 1u << 2;
  static constexpr int kField6Shift = 6;    // 8 bits at 6-13
  static constexpr int kField14Shift = 14;  // 10 bits at 14-23
  // Origin of an alarm that a driver raised.
  static constexpr std::int32_t kOriginDriver = 2;

  TagAddressKey tag;
  std::uint32_t flags = 0;
  std::uint16_t field16 = 0;
  std::int64_t value1 = 0;
  FileTime time1;  // UTC
  std::int64_t value2 = 0;
  FileTime time2;  // UTC
  char16_t text7[8] = {};
  CWideStringHolder<64> text1;
  CWideStringHolder<64> text2;
  CWideStringHolder<64> text3;
  CWideStringHolder<64> text4;
  char16_t text15[16] = {};
  std::int64_t value3 = 0;
  CWideStringHolder<64> identifier;
  CWideStringHolder<64> text6;
  CWideStringHolder<64> extras;  // extra texts joined by tabs
  std::int32_t origin = 0;

  std::uint32_t Field6() const { return (flags >> kField6Shift) & 0xFFu; }
  std::uint32_t Field14() const { return (flags >> kField14Shift) & 0x3FFu; }
};

// An event item for the event log. A new record has empty texts and `word` 0x7fffffff.
struct CEventRecord {
  static constexpr int kTexts = 10;

  std::uint16_t field1 = 0;
  std::uint16_t field2 = 0;
  FileTime time;  // UTC
  std::int32_t word = 0x7fffffff;
  CWideStringHolder<64> texts[kTexts];
};

class AlarmEventEngine {
 public:
  virtual ~AlarmEventEngine() = default;
  virtual void EnqueueExternalAlarm(const CAlarmRecord& record) = 0;
  virtual void GenerateEvent(const CEventRecord& record) = 0;
};
// Returns the previous engine; an empty pointer removes it.
std::shared_ptr<AlarmEventEngine> SetAlarmEventEngine(std::shared_ptr<AlarmEventEngine> engine);

// Queue an alarm for the alarm task; record an event. Both return 1.
int ALEnqueueExternalAlarm(const CAlarmRecord& record);
int EVGenerateEvent(const CEventRecord& record);

}  // namespace zorvik
