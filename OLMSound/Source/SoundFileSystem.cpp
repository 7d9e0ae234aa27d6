/*
 * Keeps the shared file system pointer that LoadSound asks first; while null, only folders are
 * searched.
 */
#include "SoundFileSystem.h"

namespace olmsound {

olmfile::CFileSystem* g_SoundGlobalFileSystem = nullptr;

void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem) { g_SoundGlobalFileSystem = fileSystem; }

void ClearSoundGlobalFileSystem() { g_SoundGlobalFileSystem = nullptr; }

}  // namespace olmsound
