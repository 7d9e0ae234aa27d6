#pragma once

#include "SoundSystem.h"

namespace olmsound {

// Holds the system's OpenAL lock for a scope; nothing when there is no
// system, and nothing is given back that this scope did not take.
class CALScope {
 public:
  explicit CALScope(CSoundSystem* system) : System(system), Taken(System != nullptr && System->LockAL()) {}
  ~CALScope() {
    if (Taken) System->UnlockAL();
  }
  CALScope(const CALScope&) = delete;
  CALScope& operator=(const CALScope&) = delete;

 private:
  CSoundSystem* System;
  bool Taken;
};

}  // namespace olmsound
