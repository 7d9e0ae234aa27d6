#pragma once
// The words olmplay and the demo print for a sound's state.

#include <SoundTypes.h>

namespace olmtools {

// "playing", "paused", "stopped", "initial", "no source", "not loaded",
// "stopping"; "unknown" for a value outside ESource_State.
const char* StateName(olmsound::ESource_State state);

}  // namespace olmtools
