#pragma once

namespace olmsound {

class CSound;

// State of a sound's source. GetSourceState gives 0 to 4; CSound::IsState
// also gives SOURCE_NOT_LOADED and SOURCE_STOPPING.
enum ESource_State {
  SOURCE_PLAYING = 0,
  SOURCE_PAUSED = 1,
  SOURCE_STOPPED = 2,
  SOURCE_INITIAL = 3,
  SOURCE_NONE = 4,
  SOURCE_NOT_LOADED = 5,
  SOURCE_STOPPING = 6,
};

// Result of a stream's block read.
enum E_RET_READB {
  RET_READB_END = 1,
  RET_READB_ERROR = 2,
  RET_READB_NO_FREE = 3,
  RET_READB_OK = 4,
};

// One OpenAL source of the pool and the sound that holds it.
struct SSourceRecord {
  unsigned int Source;
  int Prioritet;  // larger is less important
  CSound* Sound;  // not owned; null when the record is free
  int Locked;     // a stream keeps the source fed: stopped counts as playing
  int Frozen;     // paused by the global freeze, to resume at the thaw
  // Kept by the update pass while the device lives, so that a sound resumes
  // as it was once a lost device is back: the AL state, and the sample
  // offset of a whole sound.
  int LastState = 0;
  int LastOffset = 0;
  // A one-shot of Sound, not its own voice: the order shots started in (the
  // oldest is cut at the cap) and its volume.
  int Instance = 0;
  unsigned long long Serial = 0;
  float ShotVolume = 1.0f;
};

// Distance models for CSoundSystem::SetDistanceModel, equal to OpenAL's
// AL_NONE, AL_INVERSE_DISTANCE and so on, so that a game need not include
// OpenAL's header to choose one.
enum EDistanceModel {
  DISTANCE_NONE = 0,
  DISTANCE_INVERSE = 0xD001,
  DISTANCE_INVERSE_CLAMPED = 0xD002,  // OpenAL's default
  DISTANCE_LINEAR = 0xD003,
  DISTANCE_LINEAR_CLAMPED = 0xD004,
  DISTANCE_EXPONENT = 0xD005,
  DISTANCE_EXPONENT_CLAMPED = 0xD006,
};

// The lowest level of report that reaches the debugger output and the log
// (CSoundSystem::SetReportLevel); REPORT_NONE lets none through.
enum EReportLevel {
  REPORT_INFO = 0,  // everything: the default
  REPORT_WARNING = 1,
  REPORT_ERROR = 2,
  REPORT_NONE = 3,
};

constexpr unsigned long INFINITE = 0xFFFFFFFFul;

}  // namespace olmsound
