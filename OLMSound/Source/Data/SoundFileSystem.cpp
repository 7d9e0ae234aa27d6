#include "SoundFileSystem.h"

#include "Locks.h"

namespace olmsound {

olmfile::CFileSystem* g_SoundGlobalFileSystem = nullptr;

void SetSoundGlobalFileSystem(olmfile::CFileSystem* fileSystem) {
  std::lock_guard<std::mutex> lock(detail::FileSystemLock());
  g_SoundGlobalFileSystem = fileSystem;
}

void ClearSoundGlobalFileSystem() {
  std::lock_guard<std::mutex> lock(detail::FileSystemLock());
  g_SoundGlobalFileSystem = nullptr;
}

namespace detail {

std::mutex& FileSystemLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace detail
}  // namespace olmsound
