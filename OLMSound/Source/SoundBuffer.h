#pragma once

#include <AL/al.h>

#include <string>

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
  // decoding between them.
  explicit CSoundBuffer(CSoundSystem* owner);
  ~CSoundBuffer();
  CSoundBuffer(const CSoundBuffer&) = delete;
  CSoundBuffer& operator=(const CSoundBuffer&) = delete;

  // ".wav" through ALUT, ".ogg" through libvorbisfile; 1 or 0 (reported).
  int Load(const wchar_t* path);
  int LoadWav(const wchar_t* path);
  int LoadOgg(const wchar_t* path);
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

 private:
  CSoundSystem* Owner;
  [[nodiscard]] int GenerateBuffer(const wchar_t* path);
};

}  // namespace olmsound
