/*
 * Takes one reading of the local clock per Update, writes it to the clock tags, then flips and
 * writes the blink tags from the tick count. Tag numbers come from the built-in tag table, looked
 * up by name. Between calls just the blink entries change, and m_lock guards them.
 */
#include "platform/corelib/time_tags.h"

#include <string_view>

#include "platform/corelib/runtime_log.h"
#include "platform/corelib/tag_database.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kOperation = u"CVExeFireBlink";

int BuiltInNumber(std::u16string_view name) {
  for (const BuiltInTag& tag : BuiltInTags())
    if (tag.name == name) return tag.number;
  return 0;
}

void WriteNumber(TagDatabase& tags, int tag, double value) {
  tags.Write(TagAddressKey{static_cast<std::uint16_t>(tag)}, WriteInput{false, value, {}}, {}, -1,
             kOperation);
}

}  // namespace

TimeTags::TimeTags()
    : m_blinks{{BuiltInNumber(u"BlinkFast"), kFastBlinkMs, TickCount()},
               {BuiltInNumber(u"BlinkSlow"), kSlowBlinkMs, TickCount()}} {}

void TimeTags::Update(TagDatabase& tags) {
  // The order must match `values` below, since the two arrays are paired by index.
  static const int clockTags[] = {BuiltInNumber(u"Second"), BuiltInNumber(u"Minute"),
                                  BuiltInNumber(u"Hour"),   BuiltInNumber(u"Day"),
                                  BuiltInNumber(u"Month"),  BuiltInNumber(u"Year")};
  static const int dateTag = BuiltInNumber(u"Date");
  // Held over the writes too, so two calls at once cannot both flip a blink tag for one period.
  // Code that a write runs on this thread must not call Update again: std::mutex is not recursive.
  std::lock_guard guard(m_lock);
  const std::tm now = LocalNow().fields;
  const int values[] = {now.tm_sec, now.tm_min, now.tm_hour, now.tm_mday, now.tm_mon + 1,
                        now.tm_year + 1900};
  for (std::size_t i = 0; i < std::size(clockTags); ++i) WriteNumber(tags, clockTags[i], values[i]);
  const std::u16string date =
      FormatWide(u"%02d/%02d/%04d", now.tm_mon + 1, now.tm_mday, now.tm_year + 1900);
  tags.Write(TagAddressKey{static_cast<std::uint16_t>(dateTag)}, WriteInput{true, 0, date}, {}, -1,
             kOperation);

  const std::uint32_t tick = TickCount();
  for (Blink& blink : m_blinks) {
    const std::uint32_t elapsed = TicksBetween(blink.lastToggle, tick);
    if (elapsed >= blink.periodMs) {
      // With a period of 500 and the last toggle at 1000, a call at 1600 moves lastToggle to 1500,
      // so the next toggle is due at 2000; a call at 2100 instead flips once and counts from 2100.
      blink.on = !blink.on;
      // Keep the phase, unless the calls fell a whole period behind.
      blink.lastToggle = elapsed < 2 * blink.periodMs ? blink.lastToggle + blink.periodMs : tick;
    }
    // Written on every call: a tag list loaded since then starts the tag at 0.
    WriteNumber(tags, blink.tag, blink.on ? 1 : 0);
  }
}

}  // namespace zorvik
