// IOleAP, the paths and settings family: folders of the project and of the program, names
// joined to them, the project file's settings and the core settings. It keeps no state.
//
// Contract (beyond the calling convention of ole_call.h):
// - Every path goes out in a block of at least kOlePathChars characters; a longer path gets a
//   block of its own length + 1, so it is never cut.
// - APGetStr hands out a block of exactly `size` characters that the export fills (none when
//   size is 0); the Corvane setting reads a block of size + 1. A negative size counts as 0.
// - APCorvaneSetStr and its Local form pass an empty section as null, and an empty key as a
//   null key with a null text (the whole section goes). APSetStr passes its inputs unchanged.
// - APCorvane32INI hands out the settings file the application started with (the empty text
//   without an application object); no later change of the program's folder moves it.
// - Slots without an export answer S_OK with 0, the empty path or the client's own name.
#pragma once

#include <cstddef>
#include <memory>

#include "comserver/core_api_object.h"

namespace zorvik {

inline constexpr std::size_t kOlePathChars = 261;

std::unique_ptr<CCoreApiObject::TearOff> MakeOleAPTearOff(CCoreApiObject& owner);

}  // namespace zorvik
