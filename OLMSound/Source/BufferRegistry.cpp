// The buffer registry: one decoded OpenAL buffer per whole file, shared by
// every sound of that file and counted. Its lists are guarded by the
// registry lock, which is never held while a buffer is decoded or deleted
// (both take the source lock, which comes before it).
#include <AL/al.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "Report.h"
#include "SoundBuffer.h"
#include "SoundSystem.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

std::wstring WithSlashes(const wchar_t* path) {
  std::wstring out = path;
  for (wchar_t& c : out) {
    if (olmplatform::IsPathSeparator(c)) c = olmplatform::kPathSeparator;
  }
  return out;
}

// Linux names are case-sensitive: two names that differ only in case are
// one file only where the file system says so (a case-folding mount, a
// link), so the file's identity decides. Either separator names a folder.
bool NameTheSameFile(const wchar_t* registered, const wchar_t* path) {
  const std::wstring first = WithSlashes(registered);
  const std::wstring second = WithSlashes(path);
  if (first == second) return true;
  if (olmplatform::CompareNoCase(first.c_str(), second.c_str()) != 0) return false;
  struct stat a {};
  struct stat b {};
  return ::stat(olmplatform::ToSystemPath(registered).c_str(), &a) == 0 &&
         ::stat(olmplatform::ToSystemPath(path).c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every name NameTheSameFile may match has the key of its registered name:
// its separators made one and its case folded as CompareNoCase folds it. A
// name in memory matches only itself, so it keys on itself, apart from
// files.
std::wstring BufferKey(const wchar_t* path, bool fromMemory) {
  if (fromMemory) return L'm' + std::wstring(path);
  std::wstring key = L'f' + WithSlashes(path);
  for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return key;
}

}  // namespace

int CSoundSystem::AddSoundBuffer(const wchar_t* path, const void* data, size_t bytes) {
  if (InitDone == 0) return -1;
  // The decode runs outside the registry lock so the update thread is never
  // held up by a long file; a recycled object is ours alone meanwhile, since
  // its index is in neither list.
  int index = -1;
  CSoundBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (!FreeBufferIDs.empty()) {
      index = FreeBufferIDs.back();
      FreeBufferIDs.pop_back();
      buffer = SoundBuffers[static_cast<size_t>(index)];
    }
  }
  if (buffer == nullptr) buffer = new CSoundBuffer(this);
  while ((data != nullptr ? buffer->LoadMemory(path, data, bytes) : buffer->Load(path)) != 0) {
    std::lock_guard<std::mutex> lock(RegistryLock);
    // Filled on a device that was rebuilt before this buffer was in the
    // list the rebuild made again: loaded once more, on the new device.
    if (buffer->Generation != BufferGeneration) continue;
    if (index < 0) {
      index = static_cast<int>(SoundBuffers.size());
      SoundBuffers.push_back(buffer);
    }
    UsedBufferIDs.push_back(index);
    buffer->Key = BufferKey(buffer->FileName.c_str(), buffer->FromMemory);
    BufferKeys[buffer->Key].push_back(index);
    return index;
  }
  if (index >= 0) {
    std::lock_guard<std::mutex> lock(RegistryLock);
    SoundBuffers[static_cast<size_t>(index)] = nullptr;
  }
  delete buffer;
  OLM_ERROR(L"No add sound buffer.");
  return -1;
}

void CSoundSystem::RemakeBuffers() {
  struct SRemade {
    CSoundBuffer* Buffer;
    std::wstring Name;
    bool FromMemory;
  };
  std::vector<SRemade> buffers;
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    ++BufferGeneration;
    for (const int index : UsedBufferIDs) {
      CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(index)];
      buffers.push_back({buffer, buffer->FileName, buffer->FromMemory});
    }
  }
  for (const SRemade& remade : buffers) {
    // Decoded into an object of its own, so that only the new name reaches
    // the registered one. Its bytes stay while the source lock is held,
    // which a release takes before it frees them.
    CSoundBuffer fresh(this);
    const CSoundBuffer& kept = *remade.Buffer;
    if (remade.FromMemory && kept.Bytes == nullptr) {
      OLM_ERROR(L"File %s. A sound loaded from memory is not made again on a new device.", remade.Name.c_str());
    } else if ((remade.FromMemory ? fresh.LoadMemory(remade.Name.c_str(), kept.Bytes.get(), kept.ByteCount, false)
                                  : fresh.Load(remade.Name.c_str())) == 0) {
      OLM_ERROR(L"No add sound buffer.");
    }
    {
      std::lock_guard<std::mutex> lock(RegistryLock);
      // A buffer that could not be made again is silent rather than named
      // after one of the lost device.
      remade.Buffer->BufferAL = fresh.NoBufferAL == 0 ? fresh.BufferAL : 0;
      remade.Buffer->NoBufferAL = fresh.NoBufferAL;
      remade.Buffer->Generation = BufferGeneration;
    }
    fresh.NoBufferAL = 1;
    fresh.CountRef = 0;
  }
}

int CSoundSystem::AcquireSoundBuffer(const wchar_t* path, const void* data, size_t bytes) {
  const std::wstring key = BufferKey(path, data != nullptr);
  {
    std::unique_lock<std::mutex> lock(RegistryLock);
    for (;;) {
      // Found and counted under one lock, so no release can slip in between.
      const int index = FindSoundBufferLocked(path, data != nullptr);
      if (index >= 0) {
        ++SoundBuffers[static_cast<size_t>(index)]->CountRef;
        return index;
      }
      if (std::find(PendingLoads.begin(), PendingLoads.end(), key) == PendingLoads.end()) break;
      // Another thread is decoding this file, or one whose name differs only
      // in case: its buffer will be ours too, or, if its load fails or is
      // of another file, this thread loads the file itself.
      RegistryChanged.wait(lock);
    }
    PendingLoads.push_back(key);
  }
  const int index = AddSoundBuffer(path, data, bytes);
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    PendingLoads.erase(std::find(PendingLoads.begin(), PendingLoads.end(), key));
  }
  RegistryChanged.notify_all();
  if (index < 0) OLM_ERROR(L"Add sound buffer.");
  return index;
}

int CSoundSystem::FindSoundBufferLocked(const wchar_t* path, bool fromMemory) const {
  const auto named = BufferKeys.find(BufferKey(path, fromMemory));
  if (named == BufferKeys.end()) return -1;
  for (const int index : named->second) {
    const CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(index)];
    if (buffer == nullptr || buffer->FromMemory != fromMemory) continue;
    // A name in memory is a key, not a file: it matches only itself.
    if (fromMemory ? buffer->FileName == path : NameTheSameFile(buffer->FileName.c_str(), path)) return index;
  }
  return -1;
}

int CSoundSystem::FindSoundBuffer(const wchar_t* path) {
  if (InitDone == 0) return -1;
  std::lock_guard<std::mutex> lock(RegistryLock);
  return FindSoundBufferLocked(path);
}

int CSoundSystem::DeleteSoundBuffer(int index) {
  if (InitDone == 0) return 1;
  CSoundBuffer* buffer;
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (index < 0 || static_cast<size_t>(index) >= SoundBuffers.size()) return 0;
    buffer = SoundBuffers[static_cast<size_t>(index)];
    if (buffer == nullptr || buffer->CountRef < 1) return 0;
    if (--buffer->CountRef > 0) return 1;
    const auto used = std::find(UsedBufferIDs.begin(), UsedBufferIDs.end(), index);
    if (used != UsedBufferIDs.end()) UsedBufferIDs.erase(used);
    const auto named = BufferKeys.find(buffer->Key);
    if (named != BufferKeys.end()) {
      std::vector<int>& indices = named->second;
      indices.erase(std::remove(indices.begin(), indices.end(), index), indices.end());
      if (indices.empty()) BufferKeys.erase(named);
    }
  }
  // Released outside the registry lock, since it takes the OpenAL lock; the
  // index is in neither list meanwhile, so nobody else reaches the object.
  buffer->Release();
  std::lock_guard<std::mutex> lock(RegistryLock);
  FreeBufferIDs.push_back(index);
  return 1;
}

int CSoundSystem::GetSoundBufferAL(int index, unsigned int& buffer) {
  if (InitDone == 0) return 0;
  std::lock_guard<std::mutex> lock(RegistryLock);
  const CSoundBuffer* object =
      index >= 0 && static_cast<size_t>(index) < SoundBuffers.size() ? SoundBuffers[static_cast<size_t>(index)] : nullptr;
  if (object == nullptr || object->CountRef <= 0) {
    OLM_ERROR(L"Invalid sound buffer ID.");
    return 0;
  }
  buffer = object->BufferAL;
  if (alIsBuffer(buffer) == AL_FALSE) {
    OLM_ERROR(L"No valid sound buffer al. File %s", object->FileName.c_str());
    return 0;
  }
  return 1;
}

const CSoundBuffer* CSoundSystem::NamedBufferLocked(int index) const {
  const CSoundBuffer* object =
      index >= 0 && static_cast<size_t>(index) < SoundBuffers.size() ? SoundBuffers[static_cast<size_t>(index)] : nullptr;
  if (object == nullptr || object->CountRef <= 0) {
    OLM_ERROR(L"invalid sound buffer ID.");
    return nullptr;
  }
  return object;
}

const wchar_t* CSoundSystem::GetFileName(int index) {
  if (InitDone == 0) return L"";
  std::lock_guard<std::mutex> lock(RegistryLock);
  const CSoundBuffer* object = NamedBufferLocked(index);
  return object != nullptr ? object->FileName.c_str() : L"";
}

const char* CSoundSystem::GetFileNameUtf8(int index) {
  if (InitDone == 0) return "";
  std::lock_guard<std::mutex> lock(RegistryLock);
  const CSoundBuffer* object = NamedBufferLocked(index);
  return object != nullptr ? object->FileNameUtf8.c_str() : "";
}

}  // namespace olmsound
