// Search folders, finding a sound's file, and binding a sound to it or
// unbinding it.
#include <AL/al.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "CheckedAL.h"
#include "HostFileSystem.h"
#include "Loader.h"
#include "Locks.h"
#include "OLMFileSystem.h"
#include "Report.h"
#include "SndFileDecoder.h"
#include "SoundBuffer.h"
#include "Sound.h"
#include "SoundBufferStream.h"
#include "SoundFileSystem.h"
#include "SoundSystem.h"
#include "Utf8Name.h"
#include "olmplatform/File.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

constexpr int kFreedRecordPrioritet = 1000;

bool FileOpens(const wchar_t* path) {
  std::FILE* file = olmplatform::OpenFile(path, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

int CSoundSystem::AddPath(const char* path) { return AddPath(detail::CWideName(path).get()); }

int CSoundSystem::LoadSound(const char* name, CSound* sound, int stream, int streamAlways) {
  return LoadSound(detail::CWideName(name).get(), sound, stream, streamAlways);
}

int CSoundSystem::AddPath(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') {
    OLM_ERROR(L"AddPath. Invalid path sound.");
    return 0;
  }
  std::wstring folder;
  // A drive or a leading '/' is already absolute; a leading backslash has no
  // drive, so it is joined like any relative folder, as on Windows.
  if (std::wcschr(path, L':') != nullptr || path[0] == L'/') {
    folder = path;
  } else {
    wchar_t current[olmplatform::kMaxPath];
    // A current directory that does not fit would leave the folder rooted
    // at "/".
    if (!olmplatform::GetCurrentDirectory(current, olmplatform::kMaxPath)) {
      OLM_ERROR(L"AddPath. Invalid path sound.");
      return 0;
    }
    folder = current;
    if (folder.empty() || !olmplatform::IsPathSeparator(folder.back())) folder += olmplatform::kPathSeparator;
    folder += path;
  }
  // A folder that does not fit a path buffer could only be cut, and a cut
  // folder names another place.
  if (folder.size() + 1 > olmplatform::kMaxPath) {
    OLM_ERROR(L"AddPath. Invalid path sound.");
    return 0;
  }
  detail::CListLock lock(*this);
  Pathes.push_back(folder);
  return 1;
}

void CSoundSystem::ClearPathes() {
  detail::CListLock lock(*this);
  Pathes.clear();
}

int CSoundSystem::FindFile(wchar_t* out, const wchar_t* name) {
  if (out == nullptr || name == nullptr) return 0;
  const size_t nameLength = std::wcslen(name);
  if (nameLength + 1 <= olmplatform::kMaxPath && FileOpens(name)) {
    olmplatform::CopyWide(out, olmplatform::kMaxPath, name);
    return 1;
  }
  // The folders are read under their lock and tried outside it, so a slow
  // disk never holds up AddPath on another thread.
  std::vector<std::wstring> folders;
  {
    detail::CListLock lock(*this);
    folders = Pathes;
  }
  for (const std::wstring& folder : folders) {
    // Candidates that do not fit are skipped, never cut.
    if (folder.size() + 1 + nameLength + 1 > olmplatform::kMaxPath) continue;
    const std::wstring candidate = folder + olmplatform::kPathSeparator + name;
    if (FileOpens(candidate.c_str())) {
      olmplatform::CopyWide(out, olmplatform::kMaxPath, candidate.c_str());
      return 1;
    }
  }
  return 0;
}

unsigned long CSoundSystem::GetSizeFile(wchar_t* name) {
  std::FILE* file = olmplatform::OpenFile(name, "rb");
  if (file == nullptr) return 0;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  return size < 0 ? 0 : static_cast<unsigned long>(size);
}

void CSoundSystem::UnbindForLoad(CSound* sound) {
  sound->ReleaseHeld();
  const int groups = static_cast<int>(Volumes.size());
  sound->VolumeGroup = std::clamp(sound->VolumeGroup, 0, groups - 1);
}

int CSoundSystem::BindLoaded(CSound* sound, int index) {
  detail::CListLock lock(*this);
  if (sound->BufferStream != nullptr) {
    CountOpenStream.fetch_add(1, std::memory_order_relaxed);
  } else {
    sound->BufferIndex = index;
    const CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(index)];
    sound->BufferName = buffer->FileName;
    sound->BufferNameUtf8 = buffer->FileNameUtf8;
  }
  sound->SoundSystem = this;
  BoundSounds.insert(sound);
  return 1;
}

void CSoundSystem::ForgetSound(CSound* sound) {
  detail::CListLock lock(*this);
  BoundSounds.erase(sound);
}

void CSoundSystem::UnbindSounds() {
  std::unordered_set<CSound*> bound;
  {
    detail::CListLock lock(*this);
    bound.swap(BoundSounds);
  }
  for (CSound* sound : bound) {
    detail::CSoundGuard guard(sound->SoundLock);
    if (sound->BufferStream != nullptr) CountOpenStream.fetch_sub(1, std::memory_order_relaxed);
    sound->Unbind();
  }
}

int CSoundSystem::LoadSound(const wchar_t* name, CSound* sound, int stream, int streamAlways) {
  if (InitDone == 0) return 0;
  if (sound == nullptr) {
    OLM_ERROR(L"Null memory\n");
    return 0;
  }
  // The sound's own lock for the whole load: its other calls wait for the
  // binding to be complete, and no other lock is held while decoding.
  detail::CSoundGuard guard(sound->SoundLock);
  UnbindForLoad(sound);

  wchar_t path[olmplatform::kMaxPath];
  bool found = false;
  bool searchFolders = true;
  // FileExist and the file's path are two steps of one question, asked on
  // the loader thread as every call of the host's file system is.
  const auto ask = [&] {
    if (g_SoundGlobalFileSystem != nullptr && g_SoundGlobalFileSystem->FileExist(name, nullptr, 1, 8, 0)) {
      searchFolders = false;
      const wchar_t* temp = g_SoundGlobalFileSystem->GetFullPathTempFile();
      // A temporary path that does not fit is refused, never cut.
      if (temp != nullptr && std::wcslen(temp) + 1 <= olmplatform::kMaxPath) {
        olmplatform::CopyWide(path, olmplatform::kMaxPath, temp);
        found = true;
      }
    }
  };
  if (detail::HostFileSystemSet()) detail::RunOnLoader(ask);
  if (searchFolders) found = FindFile(path, name) != 0;
  if (!found) {
    OLM_ERROR(L"No find sound file %s.", name);
    return 0;
  }

  wchar_t ext[olmplatform::kMaxPath];
  olmplatform::SplitExtension(name, ext, olmplatform::kMaxPath);
  if (stream != 0 && (streamAlways != 0 || olmplatform::CompareNoCase(ext, L".wav") != 0)) {
    sound->BufferStream = new CSoundBufferStream(this);
    if (sound->BufferStream->Load(path) == 0) {
      OLM_ERROR(L"No load sound file %s.", name);
      return 0;
    }
    return BindLoaded(sound, -1);
  }

  const int index = AcquireSoundBuffer(path);
  return index < 0 ? 0 : BindLoaded(sound, index);
}

int CSoundSystem::LoadSoundFromMemory(const wchar_t* name, const void* data, size_t bytes, CSound* sound, int stream) {
  if (InitDone == 0) return 0;
  if (sound == nullptr || name == nullptr || data == nullptr) {
    OLM_ERROR(L"Null memory\n");
    return 0;
  }
  detail::CSoundGuard guard(sound->SoundLock);
  UnbindForLoad(sound);
  if (stream != 0 && detail::SoundFormatOf(name) != detail::ESoundFormat::kWav) {
    sound->BufferStream = new CSoundBufferStream(this);
    if (sound->BufferStream->LoadMemory(name, data, bytes) == 0) {
      OLM_ERROR(L"No load sound file %s.", name);
      return 0;
    }
    return BindLoaded(sound, -1);
  }
  const int index = AcquireSoundBuffer(name, data, bytes);
  return index < 0 ? 0 : BindLoaded(sound, index);
}

int CSoundSystem::LoadSoundFromMemory(const char* name, const void* data, size_t bytes, CSound* sound, int stream) {
  if (name == nullptr) return LoadSoundFromMemory(static_cast<const wchar_t*>(nullptr), data, bytes, sound, stream);
  const std::wstring wide = olmplatform::FromUtf8(name);
  return LoadSoundFromMemory(wide.c_str(), data, bytes, sound, stream);
}

void CSoundSystem::FreeSoundSource(CSound* sound, unsigned int only) {
  for (size_t i = 0; i < Sources.size();) {
    SSourceRecord& record = Sources[i];
    if (record.Sound != sound || (only != 0 && record.Source != only)) {
      ++i;
      continue;
    }
    if (alIsSource(record.Source) == AL_FALSE) {
      OLM_INFO(L"No valid source.");
      ErasePoolRecord(i);
      continue;
    }
    if (const ALenum code = checked::SourceStop(record.Source); code != AL_NO_ERROR) {
      OLM_AL_ERROR(code);
      OLM_ERROR(L"Stop source.");
    }
    OLM_GUARDED(alSourcei(record.Source, AL_BUFFER, 0), L"Set source null.");
    record.Sound = nullptr;
    record.Locked = 0;
    record.Instance = 0;
    record.Prioritet = kFreedRecordPrioritet;
    ++i;
  }
}

int CSoundSystem::DeleteSound(CSound* sound) {
  if (InitDone == 0) return 1;
  if (sound == nullptr) {
    OLM_ERROR(L"Null sound.");
    return 0;
  }
  detail::CSystemLock update(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
  if (!update) return 1;
  if (sound->BufferStream != nullptr && CountOpenStream.fetch_sub(1, std::memory_order_relaxed) - 1 < 0) {
    OLM_ERROR(L"CountOpenStream < 0");
    CountOpenStream.store(0, std::memory_order_relaxed);
  }
  if (detail::CSystemLock source{this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source"}; source) {
    FreeSoundSource(sound);
  }
  if (sound->BufferIndex != -1) {
    if (DeleteSoundBuffer(sound->BufferIndex) == 0) OLM_ERROR(L"Delete sound buffer.");
    sound->BufferIndex = -1;
  }
  UpdateSounds.erase(std::remove(UpdateSounds.begin(), UpdateSounds.end(), sound), UpdateSounds.end());
  // A notice queued before the release is not run for it.
  EndNotices.erase(std::remove_if(EndNotices.begin(), EndNotices.end(),
                                  [sound](const SEndNotice& notice) { return notice.Sound == sound; }),
                   EndNotices.end());
  return 1;
}

}  // namespace olmsound
