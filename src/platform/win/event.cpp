/*
 * Keeps the state of an event and the process-wide table of named events. Set raises the flag and
 * wakes the waiters; TryTakeLocked then decides whether a wait passes and uses up an auto-reset
 * event. The table holds weak references, so it never keeps an event alive.
 */
#include "platform/win/event.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

struct NamedEvents {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<Event>, std::less<>> events;
};

NamedEvents& Names() {
  static NamedEvents names;
  return names;
}

}  // namespace

Event::Event(ResetKind reset, bool initiallySet) : reset_(reset), set_(initiallySet) {}

std::shared_ptr<Event> Event::CreateNamed(std::u16string_view name, ResetKind reset, bool initiallySet,
                                          bool* created) {
  if (created) *created = true;
  if (name.empty()) return std::make_shared<Event>(reset, initiallySet);

  NamedEvents& names = Names();
  // Held from the look-up to the insertion, so two threads creating the same name at once get the
  // same event.
  std::lock_guard guard(names.lock);
  if (auto found = names.events.find(name); found != names.events.end()) {
    if (auto existing = found->second.lock()) {
      if (created) *created = false;
      return existing;
    }
  }
  // Sweeps out names whose events are gone, so the table does not grow with every name ever used.
  std::erase_if(names.events, [](const auto& entry) { return entry.second.expired(); });
  auto event = std::make_shared<Event>(reset, initiallySet);
  event->name_ = std::u16string(name);
  names.events[event->name_] = event;
  return event;
}

std::shared_ptr<Event> Event::OpenNamed(std::u16string_view name) {
  {
    // The inner block releases the table lock before the warning is logged.
    NamedEvents& names = Names();
    std::lock_guard guard(names.lock);
    if (auto found = names.events.find(name); found != names.events.end()) {
      if (auto existing = found->second.lock()) return existing;
    }
  }
  LogLine(LogLevel::Warning, FormatWide(u"Event: no event named '%s' exists", name));
  return nullptr;
}

void Event::Set() {
  std::lock_guard guard(lock_);
  set_ = true;
  WakeWaitersLocked();
}

void Event::Reset() {
  std::lock_guard guard(lock_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard guard(lock_);
  return set_;
}

// Takes no lock itself although it may change set_, so lock_ must be held already.
bool Event::TryTakeLocked() {
  if (!set_) return false;
  if (reset_ == ResetKind::Auto) set_ = false;
  return true;
}

std::size_t Event::TakersLocked() const {
  if (!set_) return 0;
  // A manual-reset event stays set when taken, hence no limit on the number of takers.
  return reset_ == ResetKind::Auto ? 1 : SIZE_MAX;
}

}  // namespace zorvik
