#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// What the decoder reads: File up to End (after its last Ogg page), with at
// most Budget bytes to read while the open searches (-1: no limit).
struct SOggView {
  olmfile::CFile* File = nullptr;
  int64_t End = 0;
  int64_t Budget = -1;
};

// Decodes one Ogg Vorbis file block by block into three OpenAL buffers of up
// to 262144 bytes (whole frames), opened lazily and rewound for loops. Mono,
// stereo, and 4, 6, 7 and 8 channels in OpenAL's order; any other count is
// refused at the open. Owned by one streamed
// sound; its callers serialise all calls (the sound holds its own lock, and
// the source lock around the OpenAL calls).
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
  // The block buffers went with a lost device: new ones on the current
  // context, all free, the decoder left where it stood. 1, or 0 (reported).
  int RenewBuffers();
  void Close();
  int Release();
  const std::wstring& GetFileName() const { return FileName; }
  // The decoder's place, for seeking and for the heard position. The file
  // must be open (a read or GoToBegin opened it); the figures stay known
  // after Close. SeekFrame: the next read starts at frame (0 up to
  // LengthFrames); 1, or 0 (reported).
  int SeekFrame(int64_t frame);
  // The next frame a read gives.
  int64_t TellFrame() const;
  // Frames, sample rate and channels of the file; 0 before it first opened.
  int64_t LengthFrames() const;
  int Rate() const;
  int Channels() const;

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
  SOggView View;
  // A block is decoded here, allocated with the decoder rather than on the
  // stack of whichever thread reads.
  std::unique_ptr<char[]> Scratch;
  OggVorbis_File* VorbisFile;
  SOggCallbacks Callbacks;
  vorbis_info* VorbisInfo;
  std::wstring FileName;
  int64_t FileFrames;
  int FileRate;
  int FileChannels;
};

}  // namespace olmsound
