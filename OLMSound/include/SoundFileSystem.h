#pragma once

#include "OLMSoundExport.h"

namespace olmfile {
class CFileSystem;
}

namespace olmsound {

// The host's file system, asked first when a sound is loaded; null unless set.
OLMSOUND_API extern olmfile::CFileSystem* g_SoundGlobalFileSystem;

// Game thread, while no sound is being loaded.
OLMSOUND_API void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem);
OLMSOUND_API void ClearSoundGlobalFileSystem();

}  // namespace olmsound
