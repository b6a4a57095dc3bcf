// The event logger's settings that clients change: the logger and event-type switches, the
// disabled event types as a text, and the list of tags whose changes are logged.
//
// The switches are the project's [History] EventLogger and EventTypes (history_engine.h); a
// change is written to the project file at once. The tag list lives in memory until
// EVSaveEventSettings writes it to the project's [EventTags] section ("Count", then "Tag1" ...
// each "name<TAB>group<TAB>switch<TAB>value flag<TAB>text"); EVLoadEventSettings reads it back.
//
// Contract:
// - A tag is in the list at most once; setting it again replaces its entry. Its text keeps at
//   most kEventTagTextChars characters (longer ones are cut).
// - The list is bounded (kMaxEventTags): a tag beyond it is refused, counted, and the first
//   refusal of a burst writes one log line.
// - Group 0 in EVGetTagList and EVRemoveTags means every group.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/tag_address_key.h"

namespace zorvik {

inline constexpr int kEventTagTextChars = 1024;
inline constexpr int kMaxEventTags = 4096;
// The event types that have names (alarm_message_text.h).
inline constexpr int kNamedEventTypes = 8;

void EVSetEventLogger(int on);
void EVSetEventType(int type, int on);

// Puts the tag into the list: its group, switch, whether its events carry the value, and its
// text. Nonzero when it is in the list.
int EVSetTag(const TagAddressKey& key, int group, int on, int withValue, std::u16string_view text);
// The group's entries become the n tags, all with the switch `on`; texts[i] is tag i's text.
// The number of tags taken.
int EVSetTagList(const TagAddressKey* keys, int group, int on, const char16_t* const* texts, int n);
// The entries of the group (with `onOnly`, those switched on), in the order they were put, as
// far as `maximum` reaches: keys[i] and texts[i] (each of kEventTagTextChars + 1 characters)
// are filled when not null. The number of such entries, which may exceed `maximum`.
int EVGetTagList(int group, TagAddressKey* keys, int onOnly, char16_t* const* texts, int maximum);
// The entries removed.
int EVRemoveTags(int group);
// Nonzero when the tag is in the list and switched on.
int EVIsEnabledTag(const TagAddressKey& key);

// The number of tags read; -1 when the project has no [EventTags] section. Tags that the
// tags database does not know are skipped with a log line.
int EVLoadEventSettings();
// Nonzero when written. `flags` is accepted for the callers' form.
int EVSaveEventSettings(int flags);

// The names of the disabled named event types, each followed by a TAB, in at most size - 1
// characters and a terminator; the length written.
int EVGetDisable(char16_t* text, int size);
// The named event types whose names the TAB-separated text lists (case ignored) are disabled,
// the other named types enabled; types beyond them keep their switch. Unknown names are
// skipped with one log line. The mask of the types disabled (bit n - 1 for type n).
std::uint32_t EVSetDisable(std::u16string_view names);
// The mask EVSetDisable would set for the text, and how many of its names are unknown.
std::uint32_t DisabledEventTypes(std::u16string_view names, int* unknown = nullptr);

}  // namespace zorvik
