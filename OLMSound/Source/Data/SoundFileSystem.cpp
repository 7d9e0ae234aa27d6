#include "SoundFileSystem.h"

#include "HostFileSystem.h"
#include "Loader.h"

namespace olmsound {

olmfile::CFileSystem* g_SoundGlobalFileSystem = nullptr;

// On the loader thread, between the load's questions: a load never asks
// one file system and then the other. The pointer is a plain one, as the
// interface has it, so it is stored and read here with the compiler's
// atomic operations.
void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem) {
  detail::RunOnLoader([fileSystem] { __atomic_store_n(&g_SoundGlobalFileSystem, fileSystem, __ATOMIC_RELEASE); });
}

void ClearSoundGlobalFileSystem() { SetSoundGlobalFileSystem(nullptr); }

namespace detail {

bool HostFileSystemSet() { return __atomic_load_n(&g_SoundGlobalFileSystem, __ATOMIC_ACQUIRE) != nullptr; }

}  // namespace detail
}  // namespace olmsound
