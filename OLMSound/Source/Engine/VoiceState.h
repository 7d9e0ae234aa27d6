// What a sound's plays leave on it beyond its settings: the start a stream's
// Play queued, the blocks on its source, where its record stands in the
// pool, its end notice, its pitch and where its next play starts. CSound
// holds it, so that the public header lists only the sound's settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace olmsound {

class CSound;

namespace detail {

struct SVoiceState {
  // A stream's block on its source's queue: which frames of the file it holds.
  struct SQueuedBlock {
    unsigned int Buffer;
    int64_t First;
    int64_t Frames;
  };

  // Whether a stream's start is under way on the start workers.
  bool Starting() const { return StartTicket != 0; }

  float Pitch = 1.0f;
  // Where the next play starts (frames): set by SetPlayPosition while stopped.
  int64_t StartFrame = 0;
  int MaxInstances = 0;
  void (*OnEnd)(CSound*, void*) = nullptr;
  void* OnEndUser = nullptr;
  // A play is under way whose end has not been noticed yet.
  bool PlayActive = false;
  // The start a stream's Play left to the system's start workers (0: none
  // under way): the open, the first blocks, the settle and the play run
  // there, each step checking that its ticket is still this one. Stop,
  // Release, a load and SetPlayPosition end or replace it. The sound's
  // lock guards all four; while the sound has a voice the ticket changes
  // under the source lock too, so that the pool, reading it there, leaves
  // a starting stream's record alone.
  unsigned long long StartTicket = 0;
  unsigned long long StartSerial = 0;
  float StartFade = 0.0f;
  // Pause came during the start: it ends paused, to resume at Play.
  bool StartPaused = false;
  // 0 when the last start failed, for WaitForStart.
  int StartResult = 1;
  // Where the sound's own record stood in the source pool when last found,
  // so a lookup need not walk the pool; a guess, checked at every use. Read
  // and written under the source lock.
  size_t PoolHint = 0;
  // The stream's blocks in queue order, for the heard position.
  std::deque<SQueuedBlock> Queued;
};

}  // namespace detail
}  // namespace olmsound
