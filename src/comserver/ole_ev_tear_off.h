// IOleEV, the event family: each method converts its inputs, calls the core-library export of
// its name and hands out the results. It keeps no state between calls.
//
// Contract (beyond the calling convention of ole_call.h):
// - A null record, array or out-pointer gives E_POINTER and calls nothing.
// - EVSetTagList reads one field per tag from its text: up to a TAB (which is skipped) or the
//   end; fields beyond the text are empty, fields beyond the tags unused, and a field is cut
//   to kEventTagTextChars characters. A count above kMaxEventTags is E_INVALIDARG.
// - EVGetTagList hands out at most `maximum` entries (count capped likewise); a maximum whose
//   text would not fit 32 bits is E_INVALIDARG with nothing called.
// - EVGenerateEvent and EVGenerateEventComment refill the client's record: the text blocks it
//   had are freed. EVStringToEvent fills it with new blocks and leaves the old ones to the
//   client.
// - History handles are checked by the core library, as in IOleAL.
// - EVGetMessage is not served yet: result 0, an empty text and E_NOTIMPL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comserver/core_api_object.h"

namespace zorvik {

std::unique_ptr<CCoreApiObject::TearOff> MakeOleEVTearOff(CCoreApiObject& owner);

// The `count` fields of a tag-list text as EVSetTagList reads them.
std::vector<std::u16string> TagListFields(std::u16string_view text, int count);

}  // namespace zorvik
