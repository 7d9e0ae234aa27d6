#include "SoundFileSystem.h"

#include "Loader.h"

namespace olmsound {

olmfile::CFileSystem* g_SoundGlobalFileSystem = nullptr;

// On the loader thread, between the load's questions: a load never asks
// one file system and then the other.
void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem) {
  detail::RunOnLoader([fileSystem] { g_SoundGlobalFileSystem = fileSystem; });
}

void ClearSoundGlobalFileSystem() {
  detail::RunOnLoader([] { g_SoundGlobalFileSystem = nullptr; });
}

}  // namespace olmsound
