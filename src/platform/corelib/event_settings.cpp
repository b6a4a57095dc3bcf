/*
 * Keeps a list of tags with their group, switch and text, and turns the event types on and off in
 * the project settings. The tag functions share one process-wide EventTagList, whose public
 * methods take its lock and work on a single vector, with Put as the one way in for entries.
 * Loading builds its entries before the lock is taken and saving works from a copy, so the
 * settings are read and written outside it. The type switches have no copy in memory: a call reads
 * the 32-bit mask from the settings, and a change writes it back.
 */
#include "platform/corelib/event_settings.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kSection[] = u"EventTags";

// The key alone identifies an entry, since Find compares nothing else. The switch counts as on for
// anything but 0.
struct EventTagEntry {
  TagAddressKey key;
  int group = 0;
  int on = 0;
  int withValue = 0;
  std::u16string text;
};

class EventTagList {
 public:
  int Set(EventTagEntry entry) {
    std::lock_guard guard(m_lock);
    return Put(std::move(entry));
  }
  // Erases the group and puts the new entries under one lock, so no reader sees it half filled. A
  // key still listed under another group is overwritten in place by Put, which moves the tag to
  // this group at its old position.
  int SetGroup(std::vector<EventTagEntry> entries, int group) {
    std::lock_guard guard(m_lock);
    std::erase_if(m_entries, [&](const EventTagEntry& entry) { return entry.group == group; });
    int taken = 0;
    for (EventTagEntry& entry : entries) taken += Put(std::move(entry));
    return taken;
  }
  // The visitor gets each match with its index among the matches, and the count goes on whatever
  // the visitor does with it. It runs under a lock that is not recursive, so it must not call back
  // into the list.
  template <typename Visit>
  int Each(int group, bool onOnly, Visit&& visit) {
    std::lock_guard guard(m_lock);
    int count = 0;
    for (const EventTagEntry& entry : m_entries)
      if ((group == 0 || entry.group == group) && (!onOnly || entry.on != 0)) visit(entry, count++);
    return count;
  }
  int Remove(int group) {
    std::lock_guard guard(m_lock);
    return static_cast<int>(
        std::erase_if(m_entries, [&](const EventTagEntry& entry) { return group == 0 || entry.group == group; }));
  }
  int IsOn(const TagAddressKey& key) {
    std::lock_guard guard(m_lock);
    const auto found = Find(key);
    return found != m_entries.end() && found->on != 0 ? 1 : 0;
  }
  void Replace(std::vector<EventTagEntry> entries) {
    std::lock_guard guard(m_lock);
    m_entries.clear();
    for (EventTagEntry& entry : entries) Put(std::move(entry));
  }
  std::vector<EventTagEntry> Copy() {
    std::lock_guard guard(m_lock);
    return m_entries;
  }

 private:
  std::vector<EventTagEntry>::iterator Find(const TagAddressKey& key) {
    return std::find_if(m_entries.begin(), m_entries.end(), [&](const EventTagEntry& entry) { return entry.key == key; });
  }
  // The caller must hold m_lock. A known key is replaced before the size check, so a full list
  // still takes changes to its own tags; a new key goes to the end.
  int Put(EventTagEntry entry) {
    if (entry.text.size() > static_cast<std::size_t>(kEventTagTextChars)) entry.text.resize(kEventTagTextChars);
    if (const auto found = Find(entry.key); found != m_entries.end()) {
      *found = std::move(entry);
      m_inBurst = false;
      return 1;
    }
    if (m_entries.size() >= static_cast<std::size_t>(kMaxEventTags)) {
      ++m_drops;
      // With the list full, three new tags in a row raise m_drops by 3 but write one line; the
      // next accepted entry ends the burst.
      if (!m_inBurst)
        LogLine(LogLevel::Warning, FormatWide(u"EVSetTag: the event tag list holds %d tags; further tags are refused "
                                              u"(%llu so far)",
                                              kMaxEventTags, static_cast<unsigned long long>(m_drops)));
      m_inBurst = true;
      return 0;
    }
    m_inBurst = false;
    m_entries.push_back(std::move(entry));
    return 1;
  }

  std::mutex m_lock;
  std::vector<EventTagEntry> m_entries;
  std::uint64_t m_drops = 0;
  bool m_inBurst = false;
};

EventTagList& Tags() {
  static EventTagList list;
  return list;
}

// A missing setting reads as -1, which the cast turns into 0xFFFFFFFF: all 32 types on.
std::uint32_t EventTypeSwitches() { return static_cast<std::uint32_t>(APGetInt(u"History", u"EventTypes", -1)); }

// Stored as a signed number because it is read back with APGetInt: a mask with all types on is
// written as -1.
void SetEventTypeSwitches(std::uint32_t switches) {
  APSetStr(u"History", u"EventTypes", FormatWide(u"%d", static_cast<std::int32_t>(switches)).c_str());
}

// Splits at tabs into at most `most` fields, the last one taking the rest with its tabs; an empty
// line gives one empty field. The fields are views into the caller's text, which must outlive
// them.
std::vector<std::u16string_view> Fields(std::u16string_view line, std::size_t most) {
  std::vector<std::u16string_view> fields;
  while (fields.size() + 1 < most) {
    const std::size_t tab = line.find(u'\t');
    if (tab == std::u16string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

}  // namespace

void EVSetEventLogger(int on) { APSetStr(u"History", u"EventLogger", on != 0 ? u"1" : u"0"); }

void EVSetEventType(int type, int on) {
  if (type < 1 || type > 32) {
    LogLine(LogLevel::Warning, FormatWide(u"EVSetEventType: event type %d does not exist (1 to 32)", type));
    return;
  }
  // Type 1 is bit 0 and type 32 the top bit, hence the unsigned shift. Switching type 2 off clears
  // 0x2 and leaves the other 31 bits as they were.
  const std::uint32_t bit = 1U << (type - 1);
  const std::uint32_t switches = EventTypeSwitches();
  SetEventTypeSwitches(on != 0 ? switches | bit : switches & ~bit);
}

int EVSetTag(const TagAddressKey& key, int group, int on, int withValue, std::u16string_view text) {
  return Tags().Set({key, group, on, withValue, std::u16string(text)});
}

int EVSetTagList(const TagAddressKey* keys, int group, int on, const char16_t* const* texts, int n) {
  std::vector<EventTagEntry> entries;
  // Null keys leave the entries empty, and the call then just empties the group.
  if (keys != nullptr)
    for (int i = 0; i < n; ++i)
      entries.push_back({keys[i], group, on, 0, texts != nullptr && texts[i] != nullptr ? texts[i] : u""});
  return Tags().SetGroup(std::move(entries), group);
}

int EVGetTagList(int group, TagAddressKey* keys, int onOnly, char16_t* const* texts, int maximum) {
  return Tags().Each(group, onOnly != 0, [&](const EventTagEntry& entry, int index) {
    // Entries from index `maximum` on are counted but not copied, so a maximum of 0 with null
    // arrays asks for the number alone.
    if (index >= maximum) return;
    if (keys != nullptr) keys[index] = entry.key;
    if (texts != nullptr && texts[index] != nullptr) {
      const std::size_t length = std::min<std::size_t>(entry.text.size(), kEventTagTextChars);
      std::copy_n(entry.text.data(), length, texts[index]);
      texts[index][length] = u'\0';
    }
  });
}

int EVRemoveTags(int group) { return Tags().Remove(group); }
int EVIsEnabledTag(const TagAddressKey& key) { return Tags().IsOn(key); }

int EVLoadEventSettings() {
  const int count = APGetInt(kSection, u"Count", -1);
  if (count < 0) return -1;
  std::vector<EventTagEntry> entries;
  for (int i = 1; i <= std::min(count, kMaxEventTags); ++i) {
    const std::u16string line = APGetStr(kSection, FormatWide(u"Tag%d", i));
    // The limit of five keeps tabs inside the text: in "A, 1, 1, 1, first, tab kept" with tabs for
    // the commas, the fifth field is "first", a tab and "tab kept".
    const std::vector<std::u16string_view> fields = Fields(line, 5);
    EventTagEntry entry;
    // The file form drops trailing blanks: an empty text leaves four fields.
    if (fields.size() < 4 || DBGetVar(entry.key, fields[0]) == 0) {
      LogLine(LogLevel::Warning, FormatWide(u"EVLoadEventSettings: [EventTags] Tag%d names no tag: skipped", i));
      continue;
    }
    entry.group = WideToLong(fields[1]);
    entry.on = WideToLong(fields[2]);
    entry.withValue = WideToLong(fields[3]);
    if (fields.size() == 5) entry.text = fields[4];
    entries.push_back(std::move(entry));
  }
  const int read = static_cast<int>(entries.size());
  // The whole list is replaced, so tags put since the last save are gone. Without a Count the
  // function has already returned and the list is untouched.
  Tags().Replace(std::move(entries));
  return read;
}

int EVSaveEventSettings(int /*flags*/) {
  const std::vector<EventTagEntry> entries = Tags().Copy();
  // The old section goes first, so that no lines beyond the new count stay behind. A failed clear
  // stops the save only if a Count is still there.
  if (APSetStr(kSection, nullptr, nullptr) == 0 && APGetInt(kSection, u"Count", -1) >= 0) return 0;
  int written = 0;
  for (const EventTagEntry& entry : entries) {
    char16_t name[1024] = {};
    // A key without a name is left out. Numbering by `written` instead of by position keeps Tag1
    // onwards without gaps, as the load expects.
    if (DBGetVarName(entry.key, name, 1024) == 0) continue;
    const std::u16string line = FormatWide(u"%s\t%d\t%d\t%d\t%s", name, entry.group, entry.on, entry.withValue, entry.text);
    if (APSetStr(kSection, FormatWide(u"Tag%d", written + 1).c_str(), line.c_str()) == 0) return 0;
    ++written;
  }
  // Count goes last, so a save that stopped at a failed tag line has not written one.
  return APSetStr(kSection, u"Count", FormatWide(u"%d", written).c_str());
}

int EVGetDisable(char16_t* text, int size) {
  if (text == nullptr || size <= 0) return 0;
  const std::uint32_t switches = EventTypeSwitches();
  std::u16string names;
  // A clear bit means disabled. The loop ends at the named types because the higher ones have no
  // name to list.
  for (int type = 1; type <= kNamedEventTypes; ++type)
    if ((switches >> (type - 1) & 1) == 0) (names += EventTypeName(type)) += u'\t';
  const std::size_t length = std::min<std::size_t>(names.size(), static_cast<std::size_t>(size - 1));
  std::copy_n(names.data(), length, text);
  text[length] = u'\0';
  return static_cast<int>(length);
}

std::uint32_t DisabledEventTypes(std::u16string_view names, int* unknown) {
  std::uint32_t mask = 0;
  int unknownNames = 0;
  // A text of n characters holds at most n tabs, so n + 1 fields always split it fully. Empty
  // fields, such as the one after a trailing tab, are passed over and not counted as unknown.
  for (std::u16string_view name : Fields(names, names.size() + 1)) {
    if (name.empty()) continue;
    const int type = EVGetEventType(name);
    if (type >= 1 && type <= kNamedEventTypes)
      mask |= 1U << (type - 1);
    else
      ++unknownNames;
  }
  if (unknown != nullptr) *unknown = unknownNames;
  return mask;
}

std::uint32_t EVSetDisable(std::u16string_view names) {
  int unknown = 0;
  const std::uint32_t disabled = DisabledEventTypes(names, &unknown);
  if (unknown != 0)
    LogLine(LogLevel::Warning, FormatWide(u"EVSetDisable: %d of the names are no event type: skipped", unknown));
  constexpr std::uint32_t kNamed = (1U << kNamedEventTypes) - 1;
  // The low 8 bits come from the names alone and the upper 24 are kept: "Recipe" gives disabled =
  // 0x04, so the low byte becomes 0xFB.
  SetEventTypeSwitches((EventTypeSwitches() & ~kNamed) | (kNamed & ~disabled));
  return disabled;
}

}  // namespace zorvik
