#pragma once

#include <AL/al.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "SndFileDecoder.h"

namespace olmfile {
class CFile;
}

namespace olmsound {

// One sound file decoded whole into one OpenAL buffer, shared by every sound
// of that file and counted by the buffer registry, its only owner.
class CSoundSystem;

class CSoundBuffer {
 public:
  // owner's OpenAL lock is held around every OpenAL call, never around the
  // decoding between them (none for a buffer OnNewDevice).
  explicit CSoundBuffer(CSoundSystem* owner);
  ~CSoundBuffer();
  CSoundBuffer(const CSoundBuffer&) = delete;
  CSoundBuffer& operator=(const CSoundBuffer&) = delete;

  // ".wav" through ALUT (through libsndfile where ALUT refuses the
  // encoding; a plain PCM file read straight into the buffer's storage, as
  // ALUT would read it), ".ogg" through libvorbisfile, ".flac", ".opus" and ".mp3"
  // through libsndfile; 1 or 0 (reported).
  int Load(const wchar_t* path);
  // name is the buffer's name and the reports'; path the file read.
  int LoadWav(const wchar_t* path, const wchar_t* name);
  int LoadOgg(const wchar_t* path);
  int LoadSndFile(const wchar_t* path, detail::ESoundFormat format, const wchar_t* name);
  // The same from the host's memory, the format named by name's extension;
  // a WAV's bytes are read as a file of them is, so they get the verdict the
  // file would. FileName is then name and FromMemory set. The host's bytes
  // are read only during the call; with keep, a copy of them stays in
  // Bytes, since the host need not keep them and a lost device's buffer is
  // made again from them.
  int LoadMemory(const wchar_t* name, const void* data, size_t bytes, bool keep = true);
  // Deletes the AL buffer and the file object. Always 1.
  int Release();

  // Names the buffer's file, in both encodings the sounds hand out.
  void SetFileName(const wchar_t* path);

  ALuint BufferAL;
  std::wstring FileName;
  std::string FileNameUtf8;
  int CountRef;
  int NoBufferAL;
  olmfile::CFile* File;
  // Loaded by LoadMemory: FileName is the host's name, not a path.
  bool FromMemory;
  // The registry's key for it, kept from its registration so that it leaves
  // under the key it came in with.
  std::wstring Key;
  // What LoadMemory kept of the host's bytes; null when it had no memory
  // for them; shared, so that a rebuild still reads them when a release
  // lets go of them meanwhile.
  std::shared_ptr<unsigned char[]> Bytes;
  size_t ByteCount;
  // The owner's device generation that BufferAL is a name of: a name made
  // before a lost device was rebuilt names nothing, or another buffer, on
  // the new one.
  unsigned Generation;
  // Which registration of the registry this object is, given under the
  // source lock: a rebuild tells by it that the object it decoded again is
  // still the one registered, not one released and loaded anew meanwhile.
  unsigned long long Serial;
  // Made again by a rebuild on the new device's context, which only the
  // update thread uses until the rebuild ends: its OpenAL calls need no lock
  // of the owner, and its storage may be mapped while the old device still
  // reads lost.
  bool OnNewDevice;

 private:
  CSoundSystem* Owner;
  // The system whose OpenAL lock guards this buffer's calls; null for a
  // buffer made on the new device of a rebuild.
  CSoundSystem* LockOwner() const { return OnNewDevice ? nullptr : Owner; }
  // Makes BufferAL, or makes it again when it names a buffer of a device
  // lost since; 1 when it is a name of the current device. Each OpenAL call
  // that fills the buffer is preceded by this under the same hold of the
  // OpenAL lock, which a rebuild holds to switch the device.
  [[nodiscard]] int GenerateBuffer(const wchar_t* path);
  // The same, for a caller that holds the OpenAL lock already.
  [[nodiscard]] int GenerateBufferLocked(const wchar_t* path);
  // The owner's device generation; the OpenAL lock is held, but for a
  // buffer OnNewDevice, read on the rebuild's thread, its only writer.
  unsigned CurrentGeneration() const;
  // A WAV whose samples ALUT would hand over as they are: `bytes` of them
  // at offset read straight into BufferAL's mapped storage. 1, 0 (reported),
  // or -1 where the storage could not be mapped or the file no longer holds
  // them, for ALUT to read the file as it reads any other.
  [[nodiscard]] int ReadPlainWav(std::FILE* file, ALenum format, ALsizei rate, int64_t offset, size_t bytes,
                                 const wchar_t* name);
  // OpenAL's own storage of exactly `bytes` for BufferAL, mapped for
  // writing and counted as a live mapping of the owner (unless OnNewDevice:
  // the rebuild that maps it is the one such a mapping holds off); null
  // (OpenAL's error state cleared) where AL_SOFTX_map_buffer or one of its
  // calls is missing or OpenAL refuses, for the PCM buffer's way to mend.
  // Takes the OpenAL lock.
  [[nodiscard]] char* MapStorage(ALenum format, long rate, size_t bytes, const wchar_t* path);
  // Ends the mapping of MapStorage; the OpenAL lock is held. False when
  // OpenAL refused (reported).
  [[nodiscard]] bool UnmapStorage(const wchar_t* path);
  // Decodes the whole of source into BufferAL; name is for the reports.
  [[nodiscard]] int DecodeSndFile(detail::SByteSource& source, detail::ESoundFormat format, const wchar_t* name);
};

namespace detail {

// A registered buffer as a rebuild decodes it again: which registration it
// was, what it is read from, and the buffer of the new device decoded from
// that, which the registered one takes once the device is switched.
struct SRemadeBuffer {
  int Index = -1;
  unsigned long long Serial = 0;
  std::wstring Name;
  bool FromMemory = false;
  std::shared_ptr<unsigned char[]> Bytes;
  size_t ByteCount = 0;
  std::unique_ptr<CSoundBuffer> Fresh;
};

}  // namespace detail

}  // namespace olmsound
