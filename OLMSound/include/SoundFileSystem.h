#pragma once

#include "OLMSoundExport.h"

namespace olmfile {
class CFileSystem;
}

namespace olmsound {

// The host's file system, asked first when a sound is loaded; null unless
// set. It is asked again each time a streamed sound starts and when a whole
// Ogg is decoded, so it must outlive every sound loaded through it. Set it
// through the two calls below rather than by assignment.
OLMSOUND_API extern olmfile::CFileSystem* g_SoundGlobalFileSystem;

// Any game thread. Each waits for a load that is asking the file system
// (the host's own answer) and for the file opens other loads queued before
// it (ALUT's read of a WAV, libsndfile's open of a file: milliseconds).
// Decoding a whole Ogg and starting a stream read the pointer without that
// wait, so change it while no sound is being loaded or started.
OLMSOUND_API void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem);
OLMSOUND_API void ClearSoundGlobalFileSystem();

}  // namespace olmsound
