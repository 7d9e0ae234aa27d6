#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "OLMFileSystem.h"
#include "OLMSoundExport.h"
#include "SoundTypes.h"

struct OggVorbis_File;
struct vorbis_info;

namespace olmsound {

// The decoder's file callbacks over olmfile::CFile (same shape as
// libvorbisfile's ov_callbacks, so the public header needs no codec header).
struct SOggCallbacks {
  size_t (*Read)(void* ptr, size_t size, size_t count, void* source);
  int (*Seek)(void* source, int64_t offset, int origin);
  int (*Close)(void* source);
  long (*Tell)(void* source);
};

// Decodes one Ogg Vorbis file block by block into three OpenAL buffers of up
// to 262144 bytes, opened lazily and rewound for loops. Owned by one streamed
// sound; its callers serialise all calls (the sound holds the source lock).
// Not copyable: one decoder state is freed by exactly one object.
class OLMSOUND_API CSoundBufferStream {
 public:
  static constexpr unsigned kBlockBytes = 0x40000;

  CSoundBufferStream();
  ~CSoundBufferStream();
  CSoundBufferStream(const CSoundBufferStream&) = delete;
  CSoundBufferStream& operator=(const CSoundBufferStream&) = delete;

  // Records an ".ogg" path (case-insensitive); the file opens on first read.
  int Load(const wchar_t* path);
  E_RET_READB ReadFreeBlock(unsigned int& buffer);
  int GoToBegin();
  int FreeBuffer(unsigned int buffer);
  void FreeBufferAll();
  void DeleteBuffers();
  void Close();
  int Release();
  const std::wstring& GetFileName() const { return FileName; }

 protected:
  int LoadOgg(const wchar_t* path);
  int LoadWav(const wchar_t* path);
  E_RET_READB ReadOggBlock(unsigned int& buffer);
  E_RET_READB ReadWavBlock(unsigned int& buffer);

  struct SBlock {
    unsigned int BufferAL;
    int IsFree;
  };

  int TypeFile;
  SBlock Blocks[3];
  olmfile::CFile File;
  OggVorbis_File* VorbisFile;
  SOggCallbacks Callbacks;
  vorbis_info* VorbisInfo;
  std::wstring FileName;
};

}  // namespace olmsound
