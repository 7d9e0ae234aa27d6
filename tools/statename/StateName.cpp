/*
 * Maps a sound's state to a fixed word for display; the results are string literals, so callers
 * must not free them.
 */
#include "StateName.h"

namespace olmtools {

const char* StateName(olmsound::ESource_State state) {
  switch (state) {
    case olmsound::SOURCE_PLAYING:
      return "playing";
    case olmsound::SOURCE_PAUSED:
      return "paused";
    case olmsound::SOURCE_STOPPED:
      return "stopped";
    case olmsound::SOURCE_INITIAL:
      return "initial";
    case olmsound::SOURCE_NONE:
      return "no source";
    case olmsound::SOURCE_NOT_LOADED:
      return "not loaded";
    case olmsound::SOURCE_STOPPING:
      return "stopping";
  }
  // Outside the switch, so values matching no case end here.
  return "unknown";
}

}  // namespace olmtools
