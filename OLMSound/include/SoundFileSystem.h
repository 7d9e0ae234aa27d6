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

// Any game thread; each runs on the library's loader thread, so it waits
// for a load that is asking the file system (and for the loader's other
// jobs queued before it: ALUT's read of a WAV, libsndfile's open of a
// file). Decoding a whole Ogg and starting a stream read the pointer
// outside the loader, so change it while no sound is being loaded or
// started.
OLMSOUND_API void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem);
OLMSOUND_API void ClearSoundGlobalFileSystem();

}  // namespace olmsound
