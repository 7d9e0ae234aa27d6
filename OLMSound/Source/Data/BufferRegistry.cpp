// The buffer registry: one decoded OpenAL buffer per whole file, shared by
// every sound of that file and counted. Its lists are guarded by the
// source lock, taken for their edits only: never while a buffer is decoded,
// and a buffer's deletion takes it on its own.
#include <AL/al.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "CheckedAL.h"
#include "Locks.h"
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

// The registrations remade holds.
std::unordered_set<unsigned long long> RemadeSerials(const std::vector<detail::SRemadeBuffer>& remade) {
  std::unordered_set<unsigned long long> serials;
  for (const detail::SRemadeBuffer& entry : remade) serials.insert(entry.Serial);
  return serials;
}

}  // namespace

int CSoundSystem::AddSoundBuffer(const wchar_t* path, const void* data, size_t bytes) {
  if (InitDone == 0) return -1;
  // The decode runs outside the source lock so the update thread is never
  // held up by a long file; a recycled object is ours alone meanwhile, since
  // its index is in neither list.
  int index = -1;
  CSoundBuffer* buffer = nullptr;
  {
    detail::CListLock lock(*this);
    if (!FreeBufferIDs.empty()) {
      index = FreeBufferIDs.back();
      FreeBufferIDs.pop_back();
      buffer = SoundBuffers[static_cast<size_t>(index)];
    }
  }
  if (buffer == nullptr) buffer = new CSoundBuffer(this);
  while ((data != nullptr ? buffer->LoadMemory(path, data, bytes) : buffer->Load(path)) != 0) {
    detail::CListLock lock(*this);
    // Filled on a device that was rebuilt before this buffer was in the
    // list the rebuild made again: loaded once more, on the new device.
    if (buffer->Generation != BufferGeneration) continue;
    if (index < 0) {
      index = static_cast<int>(SoundBuffers.size());
      SoundBuffers.push_back(buffer);
    }
    buffer->Serial = ++BufferRegistrations;
    UsedBufferIDs.push_back(index);
    buffer->Key = BufferKey(buffer->FileName.c_str(), buffer->FromMemory);
    BufferKeys[buffer->Key].push_back(index);
    return index;
  }
  if (index >= 0) {
    detail::CListLock lock(*this);
    SoundBuffers[static_cast<size_t>(index)] = nullptr;
  }
  delete buffer;
  OLM_ERROR(L"No add sound buffer.");
  return -1;
}

void CSoundSystem::RemakeMissingBuffers(std::vector<detail::SRemadeBuffer>& remade, bool sourceLockHeld) {
  const std::unordered_set<unsigned long long> done = RemadeSerials(remade);
  std::vector<detail::SRemadeBuffer> missing;
  {
    std::optional<detail::CListLock> lock;
    if (!sourceLockHeld) lock.emplace(*this);
    for (const int index : UsedBufferIDs) {
      const CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(index)];
      if (done.count(buffer->Serial) != 0) continue;
      detail::SRemadeBuffer entry;
      entry.Index = index;
      entry.Serial = buffer->Serial;
      entry.Name = buffer->FileName;
      entry.FromMemory = buffer->FromMemory;
      entry.Bytes = buffer->Bytes;
      entry.ByteCount = buffer->ByteCount;
      missing.push_back(std::move(entry));
    }
  }
  for (detail::SRemadeBuffer& entry : missing) {
    // Decoded into an object of its own, so that only the new name reaches
    // the registered one, and only once the device is switched.
    entry.Fresh = std::make_unique<CSoundBuffer>(this);
    CSoundBuffer& fresh = *entry.Fresh;
    fresh.OnNewDevice = true;
    if (entry.FromMemory && entry.Bytes == nullptr) {
      OLM_ERROR(L"File %s. A sound loaded from memory is not made again on a new device.", entry.Name.c_str());
    } else if ((entry.FromMemory ? fresh.LoadMemory(entry.Name.c_str(), entry.Bytes.get(), entry.ByteCount, false)
                                 : fresh.Load(entry.Name.c_str())) == 0) {
      OLM_ERROR(L"No add sound buffer.");
    }
    remade.push_back(std::move(entry));
  }
}

bool CSoundSystem::InstallRemadeBuffers(std::vector<detail::SRemadeBuffer>& remade) {
  const std::unordered_set<unsigned long long> done = RemadeSerials(remade);
  std::unordered_set<unsigned long long> registered;
  for (const int index : UsedBufferIDs) {
    const unsigned long long serial = SoundBuffers[static_cast<size_t>(index)]->Serial;
    if (done.count(serial) == 0) return false;
    registered.insert(serial);
  }
  ++BufferGeneration;
  std::vector<ALuint> unused;
  for (detail::SRemadeBuffer& entry : remade) {
    CSoundBuffer& fresh = *entry.Fresh;
    // A serial is one registration's, so the registered object with it is
    // the very one the entry was decoded for.
    if (registered.count(entry.Serial) != 0) {
      CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(entry.Index)];
      // A buffer that could not be made again is silent rather than named
      // after one of the lost device.
      buffer->BufferAL = fresh.NoBufferAL == 0 ? fresh.BufferAL : 0;
      buffer->NoBufferAL = fresh.NoBufferAL;
      buffer->Generation = BufferGeneration;
    } else if (fresh.NoBufferAL == 0) {
      // Released while it was decoded again: nobody else knows this name.
      unused.push_back(fresh.BufferAL);
    }
    fresh.NoBufferAL = 1;
    fresh.CountRef = 0;
  }
  if (!unused.empty()) checked::DeleteBuffers(static_cast<ALsizei>(unused.size()), unused.data());
  alGetError();
  return true;
}

void CSoundSystem::ForgetRemadeBuffers(std::vector<detail::SRemadeBuffer>& remade) {
  // Their names go with the new device, which is closed unused.
  for (detail::SRemadeBuffer& entry : remade) {
    entry.Fresh->NoBufferAL = 1;
    entry.Fresh->CountRef = 0;
  }
}

int CSoundSystem::AcquireSoundBuffer(const wchar_t* path, const void* data, size_t bytes) {
  const std::wstring key = BufferKey(path, data != nullptr);
  {
    std::unique_lock<detail::CSystemMutex> lock(*SourceMutex);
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
    detail::CListLock lock(*this);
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
  detail::CListLock lock(*this);
  return FindSoundBufferLocked(path);
}

int CSoundSystem::DeleteSoundBuffer(int index) {
  if (InitDone == 0) return 1;
  CSoundBuffer* buffer;
  {
    detail::CListLock lock(*this);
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
  // Released outside the list's hold, since it takes the OpenAL lock; the
  // index is in neither list meanwhile, so nobody else reaches the object.
  buffer->Release();
  detail::CListLock lock(*this);
  FreeBufferIDs.push_back(index);
  return 1;
}

int CSoundSystem::GetSoundBufferAL(int index, unsigned int& buffer) {
  if (InitDone == 0) return 0;
  detail::CListLock lock(*this);
  return GetSoundBufferALLocked(index, buffer);
}

int CSoundSystem::GetSoundBufferALLocked(int index, unsigned int& buffer) {
  if (InitDone == 0) return 0;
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
  detail::CListLock lock(*this);
  const CSoundBuffer* object = NamedBufferLocked(index);
  return object != nullptr ? object->FileName.c_str() : L"";
}

const char* CSoundSystem::GetFileNameUtf8(int index) {
  if (InitDone == 0) return "";
  detail::CListLock lock(*this);
  const CSoundBuffer* object = NamedBufferLocked(index);
  return object != nullptr ? object->FileNameUtf8.c_str() : "";
}

}  // namespace olmsound
