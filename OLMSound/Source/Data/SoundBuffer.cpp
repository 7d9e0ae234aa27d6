#include "SoundBuffer.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ALScope.h"
#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"
#include "OggWholeDecode.h"
#include "Report.h"
#include "SoundFileSystem.h"
#include "olmplatform/File.h"
#include "olmplatform/Memory.h"
#include "olmplatform/Paths.h"
#include "olmplatform/Thread.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {
// The decoded file, which lives only until OpenAL has its copy. A large one
// is taken from the system rather than the heap, so its pages go back the
// moment the load ends instead of staying behind in the heap; a small one
// costs less from the heap than a mapping does.
class CPcmBuffer {
 public:
  explicit CPcmBuffer(size_t bytes)
      : Size(bytes),
        Mapped(bytes >= kMappedBytes),
        Data(static_cast<char*>(Mapped ? olmplatform::AllocatePages(bytes) : std::malloc(bytes > 0 ? bytes : 1))) {}
  ~CPcmBuffer() {
    if (Mapped) {
      olmplatform::FreePages(Data, Size);
    } else {
      std::free(Data);
    }
  }
  CPcmBuffer(const CPcmBuffer&) = delete;
  CPcmBuffer& operator=(const CPcmBuffer&) = delete;

  static constexpr size_t kMappedBytes = 1 << 20;
  const size_t Size;
  const bool Mapped;
  char* const Data;
};

// AL_SOFTX_map_buffer, OpenAL Soft's experimental buffer mapping, which
// alext.h does not declare here: the types and the value of its text.
using ALbitfieldSOFT = unsigned int;
constexpr ALbitfieldSOFT kMapWriteBit = 0x00000002;  // AL_MAP_WRITE_BIT_SOFT
using BufferStorageCall = void(AL_APIENTRY*)(ALuint, ALenum, const ALvoid*, ALsizei, ALsizei, ALbitfieldSOFT);
using MapBufferCall = void*(AL_APIENTRY*)(ALuint, ALsizei, ALsizei, ALbitfieldSOFT);
using UnmapBufferCall = void(AL_APIENTRY*)(ALuint);

}  // namespace

CSoundBuffer::CSoundBuffer(CSoundSystem* owner)
    : BufferAL(0),
      CountRef(0),
      NoBufferAL(1),
      File(nullptr),
      FromMemory(false),
      ByteCount(0),
      Generation(0),
      Serial(0),
      OnNewDevice(false),
      Owner(owner) {}

CSoundBuffer::~CSoundBuffer() { Release(); }

int CSoundBuffer::Load(const wchar_t* path) {
  FromMemory = false;
  const detail::ESoundFormat format = detail::SoundFormatOf(path);
  int loaded;
  switch (format) {
    case detail::ESoundFormat::kWav:
      delete File;
      File = nullptr;
      loaded = LoadWav(path, path);
      break;
    case detail::ESoundFormat::kOgg:
      loaded = LoadOgg(path);
      break;
    case detail::ESoundFormat::kFlac:
    case detail::ESoundFormat::kOpus:
    case detail::ESoundFormat::kMp3:
      loaded = LoadSndFile(path, format, path);
      break;
    default:
      // No loader reads it: binding a sound to nothing would report success.
      delete File;
      File = nullptr;
      OLM_ERROR(L"Unsupported sound format %s.", path);
      loaded = 0;
      break;
  }
  if (loaded == 0) {
    OLM_ERROR(L"Load file %s", path);
    return 0;
  }
  return 1;
}

int CSoundBuffer::LoadMemory(const wchar_t* name, const void* data, size_t bytes, bool keep) {
  const detail::ESoundFormat format = detail::SoundFormatOf(name);
  delete File;
  File = nullptr;
  FromMemory = true;
  bool loaded = false;
  if (format == detail::ESoundFormat::kWav) {
    // ALUT reads only named files; a file in memory gives the bytes its very
    // reading, pre-check included, so they load or fail as the file would.
    const olmplatform::CMemoryFile file(data, bytes);
    if (file.Path().empty()) {
      OLM_ERROR(L"File %s. No memory for the sound.", name);
    } else {
      loaded = LoadWav(file.Path().c_str(), name) != 0;
    }
  } else if (format == detail::ESoundFormat::kOgg) {
    OLM_ERROR(L"Unsupported sound format %s. Ogg Vorbis loads from files only.", name);
  } else if (!detail::IsSndFileFormat(format)) {
    OLM_ERROR(L"Unsupported sound format %s.", name);
  } else if (GenerateBuffer(name) != 0) {
    detail::SByteSource source;
    source.Data = static_cast<const unsigned char*>(data);
    source.Size = static_cast<int64_t>(bytes);
    loaded = DecodeSndFile(source, format, name) != 0;
  }
  if (!loaded) {
    OLM_ERROR(L"Load file %s", name);
    return 0;
  }
  // Copied once the decode's PCM is gone, so the load's peak stays as it
  // was. Without the memory the sound still plays; it is only not made
  // again after a loss, which the rebuild reports.
  if (keep) {
    Bytes.reset(new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1]);
    ByteCount = Bytes != nullptr ? bytes : 0;
    if (Bytes != nullptr) std::memcpy(Bytes.get(), data, bytes);
  }
  return 1;
}

unsigned CSoundBuffer::CurrentGeneration() const { return Owner != nullptr ? Owner->BufferGeneration : 0; }

int CSoundBuffer::GenerateBuffer(const wchar_t* path) {
  CALScope scope(LockOwner());
  return GenerateBufferLocked(path);
}

int CSoundBuffer::GenerateBufferLocked(const wchar_t* path) {
  alGetError();
  const unsigned generation = CurrentGeneration();
  if (NoBufferAL == 0 && Generation == generation) return 1;
  // A name of the lost device went with it: nothing to delete.
  NoBufferAL = 1;
  BufferAL = 0;
  alGenBuffers(1, &BufferAL);
  if (OLM_AL_FAILED(L"File %s. Gen buffers.", path)) return 0;
  NoBufferAL = 0;
  Generation = generation;
  return 1;
}

int CSoundBuffer::LoadOgg(const wchar_t* path) {
  if (GenerateBuffer(path) == 0) return 0;
  if (File == nullptr) File = new olmfile::CFile(g_SoundGlobalFileSystem);
  if (!File->OpenFS(path, 0, nullptr, 1, 8)) {
    OLM_ERROR(L"Open file sound %s. ", path);
    return 0;
  }
  OggVorbis_File vf;
  SOggView view;
  if (detail::OpenOgg(*File, view, vf, detail::kFileCallbacks) < 0) {
    OLM_ERROR(L"File %s. ov_open_callbacks.", path);
    return 0;
  }
  // Taken as the decoder opens the file, so the decode can tell whether it
  // changed under it.
  const uint64_t opened = detail::DigestOf(*File, view.End);
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  const vorbis_info* info = ov_info(&vf, -1);
  if (info != nullptr && !detail::IsPlayableChannelCount(info->channels)) {
    const int channels = info->channels;
    ov_clear(&vf);
    OLM_ERROR(L"File %s. Unsupported number of channels %d.", path, channels);
    return 0;
  }
  if (const int link = detail::FirstLinkUnlikeTheFirst(vf); link >= 0) {
    const vorbis_info* other = ov_info(&vf, link);
    const vorbis_info* first = ov_info(&vf, 0);
    OLM_ERROR(L"File %s. Link %d of the chain has %d channels at %ld Hz, the first link %d at %ld Hz.", path, link + 1,
              other->channels, other->rate, first->channels, first->rate);
    ov_clear(&vf);
    return 0;
  }
  // A stream the decoder cannot measure, or one too long for one OpenAL
  // buffer, is refused rather than allocated from.
  if (total < 0 || info == nullptr || total > static_cast<ogg_int64_t>(INT_MAX) / 2 / info->channels) {
    ov_clear(&vf);
    return 0;
  }
  const size_t capacity = static_cast<size_t>(total) * static_cast<size_t>(info->channels) * 2;
  const int channels = info->channels;
  const long rate = info->rate;
  const int segments = detail::WholeOggSegments(vf, total, olmplatform::UsableProcessors());
  char* const mapped = MapStorage(detail::PcmFormat(channels), rate, capacity, path);
  std::unique_ptr<CPcmBuffer> buffer;
  if (mapped == nullptr) {
    buffer = std::make_unique<CPcmBuffer>(capacity);
    if (buffer->Data == nullptr) {
      ov_clear(&vf);
      return 0;
    }
  }
  char* const pcm = mapped != nullptr ? mapped : buffer->Data;
  // No lock of the library is held here (LoadSound holds only the sound's
  // own), so a long decode holds up no other thread.
  const long long decoded =
      detail::DecodeWholeOgg(g_SoundGlobalFileSystem, path, *File, view.End, opened, vf, pcm, capacity, channels,
                             segments);
  ov_clear(&vf);
  if (decoded == detail::kFileChanged) OLM_ERROR(L"File %s. The file changed while it was loaded.", path);
  if (mapped != nullptr && decoded >= 0 && static_cast<size_t>(decoded) < capacity) {
    // A file that ends early leaves the buffer as long as what it held: the
    // storage is sized to the whole, so what was decoded is copied out.
    buffer = std::make_unique<CPcmBuffer>(static_cast<size_t>(decoded));
    if (buffer->Data != nullptr) std::memcpy(buffer->Data, mapped, static_cast<size_t>(decoded));
  }
  CALScope scope(LockOwner());
  if (mapped != nullptr && !UnmapStorage(path)) return 0;
  if (decoded < 0 || (buffer != nullptr && buffer->Data == nullptr)) return 0;
  if (buffer != nullptr) {
    if (GenerateBufferLocked(path) == 0) return 0;
    const ALenum format = detail::PcmFormat(channels);
    if (OLM_GUARDED(alBufferData(BufferAL, format, buffer->Data, static_cast<ALsizei>(decoded), static_cast<ALsizei>(rate)),
                    L"File %s. Invalid buffer data.", path)) {
      return 0;
    }
  }
  SetFileName(path);
  CountRef = 1;
  return 1;
}

char* CSoundBuffer::MapStorage(ALenum format, long rate, size_t bytes, const wchar_t* path) {
  if (bytes == 0) return nullptr;
  CALScope scope(LockOwner());
  // On a lost device the load takes the PCM buffer's way, so that no
  // mapping holds off the rebuild that brings sound back.
  if (!OnNewDevice && Owner != nullptr && Owner->IsDeviceLost() != 0) return nullptr;
  if (alIsExtensionPresent("AL_SOFTX_map_buffer") != AL_TRUE) return nullptr;
  const auto storage = reinterpret_cast<BufferStorageCall>(alGetProcAddress("alBufferStorageSOFT"));
  const auto map = reinterpret_cast<MapBufferCall>(alGetProcAddress("alMapBufferSOFT"));
  if (storage == nullptr || map == nullptr || alGetProcAddress("alUnmapBufferSOFT") == nullptr) return nullptr;
  if (GenerateBufferLocked(path) == 0) return nullptr;
  alGetError();
  storage(BufferAL, format, nullptr, static_cast<ALsizei>(bytes), static_cast<ALsizei>(rate), kMapWriteBit);
  void* data = alGetError() == AL_NO_ERROR ? map(BufferAL, 0, static_cast<ALsizei>(bytes), kMapWriteBit) : nullptr;
  // A refusal is no failure of the load: the PCM buffer's way mends it.
  alGetError();
  if (data != nullptr && LockOwner() != nullptr) ++Owner->LiveMappings;
  return static_cast<char*>(data);
}

bool CSoundBuffer::UnmapStorage(const wchar_t* path) {
  const auto unmap = reinterpret_cast<UnmapBufferCall>(alGetProcAddress("alUnmapBufferSOFT"));
  if (LockOwner() != nullptr && --Owner->LiveMappings == 0) Owner->MappingsEnded.notify_all();
  return !OLM_GUARDED(unmap(BufferAL), L"File %s. Invalid buffer data.", path);
}

void CSoundBuffer::SetFileName(const wchar_t* path) {
  FileName = path;
  FileNameUtf8 = olmplatform::ToUtf8(path);
}

int CSoundBuffer::LoadSndFile(const wchar_t* path, detail::ESoundFormat format, const wchar_t* name) {
  if (GenerateBuffer(name) == 0) return 0;
  if (File == nullptr) File = new olmfile::CFile(g_SoundGlobalFileSystem);
  if (!File->OpenFS(path, 0, nullptr, 1, 8)) {
    OLM_ERROR(L"Open file sound %s. ", name);
    return 0;
  }
  detail::SByteSource source;
  source.File = File;
  const int decoded = DecodeSndFile(source, format, name);
  File->Close();
  return decoded;
}

int CSoundBuffer::DecodeSndFile(detail::SByteSource& source, detail::ESoundFormat format, const wchar_t* name) {
  detail::CSndFile decoder;
  if (decoder.Open(source, format) == 0) {
    OLM_ERROR(L"File %s. %s.", name, decoder.Error().c_str());
    return 0;
  }
  const int channels = decoder.Channels();
  const auto frameBytes = static_cast<size_t>(channels) * 2;
  // A length too long for one OpenAL buffer (its size is an ALsizei) is
  // refused rather than allocated from.
  const auto maxFrames = static_cast<size_t>(INT_MAX / 2 / channels);
  // A damaged header can count far more than the file holds.
  decoder.CheckLength();
  if (decoder.Frames() > static_cast<int64_t>(maxFrames)) {
    OLM_ERROR(L"File %s. Too long for one buffer.", name);
    return 0;
  }
  // The buffer is as long as the headers say; where they do not say it, or
  // say less than the file holds, it grows as the decode goes on.
  constexpr size_t kUnknownSeconds = 10;
  size_t capacity = decoder.Frames() >= 0 ? static_cast<size_t>(decoder.Frames())
                                          : std::min(maxFrames, kUnknownSeconds * static_cast<size_t>(decoder.Rate()));
  auto buffer = std::make_unique<CPcmBuffer>(capacity * frameBytes);
  std::vector<int16_t> probe(static_cast<size_t>(channels));
  size_t decodedFrames = 0;
  while (buffer->Data != nullptr) {
    int64_t got = 0;
    if (decodedFrames < capacity) {
      got = decoder.Read(reinterpret_cast<int16_t*>(buffer->Data) + decodedFrames * static_cast<size_t>(channels),
                         static_cast<int64_t>(capacity - decodedFrames));
    } else {
      got = decoder.Read(probe.data(), 1);
      if (got > 0 && capacity == maxFrames) {
        OLM_ERROR(L"File %s. Too long for one buffer.", name);
        return 0;
      }
      if (got > 0) {
        capacity = std::min(maxFrames, std::max(2 * capacity, static_cast<size_t>(decoder.Rate())));
        auto larger = std::make_unique<CPcmBuffer>(capacity * frameBytes);
        if (larger->Data != nullptr) {
          std::memcpy(larger->Data, buffer->Data, decodedFrames * frameBytes);
          std::memcpy(larger->Data + decodedFrames * frameBytes, probe.data(), frameBytes);
        }
        buffer = std::move(larger);
      }
    }
    if (got == 0) break;
    if (got < 0) {
      OLM_ERROR(L"File %s. Damaged sound data.", name);
      return 0;
    }
    decodedFrames += static_cast<size_t>(got);
  }
  if (buffer->Data == nullptr) {
    OLM_ERROR(L"File %s. No memory for the sound.", name);
    return 0;
  }
  if (decodedFrames == 0) {
    // A buffer of no sound would load with success and play nothing.
    OLM_ERROR(L"File %s. The file ends before its sound data.", name);
    return 0;
  }
  const auto* pcm = reinterpret_cast<const int16_t*>(buffer->Data);
  CALScope scope(LockOwner());
  if (GenerateBufferLocked(name) == 0) return 0;
  const ALenum pcmFormat = detail::PcmFormat(channels);
  const auto bytes = static_cast<ALsizei>(decodedFrames * static_cast<size_t>(channels) * 2);
  if (OLM_GUARDED(alBufferData(BufferAL, pcmFormat, pcm, bytes, decoder.Rate()), L"File %s. Invalid buffer data.", name)) {
    return 0;
  }
  SetFileName(name);
  CountRef = 1;
  return 1;
}

int CSoundBuffer::Release() {
  if (CountRef != 0) {
    OLM_ERROR(L"CountRef != 0");
    OLM_ERROR(L"File %s.", FileName.c_str());
  }
  {
    // Under the OpenAL lock, which a rebuild after a lost device holds while
    // it gives the buffer its new name: the name deleted is the current
    // device's. A name made before a rebuild that did not know the buffer (a
    // load that failed meanwhile) went with the lost device; on the new one
    // it may name another sound's buffer.
    CALScope scope(LockOwner());
    if (NoBufferAL == 0 && Generation == CurrentGeneration()) {
      if (alIsBuffer(BufferAL) == AL_FALSE) {
        OLM_ERROR(L"File %s. No valid buffer.", FileName.c_str());
      } else {
        OLM_GUARDED(alDeleteBuffers(1, &BufferAL), L"File %s. Invalid buffer data.", FileName.c_str());
      }
    }
    NoBufferAL = 1;
  }
  FileName.clear();
  FileNameUtf8.clear();
  FromMemory = false;
  Key.clear();
  Bytes.reset();
  ByteCount = 0;
  delete File;
  File = nullptr;
  return 1;
}

}  // namespace olmsound
