#pragma once

#include "SoundSystem.h"

namespace olmsound {

// Holds the system's OpenAL lock for a scope; nothing when there is no system.
class CALScope {
 public:
  explicit CALScope(CSoundSystem* system) : System(system) {
    if (System != nullptr) System->LockAL();
  }
  ~CALScope() {
    if (System != nullptr) System->UnlockAL();
  }
  CALScope(const CALScope&) = delete;
  CALScope& operator=(const CALScope&) = delete;

 private:
  CSoundSystem* System;
};

}  // namespace olmsound
