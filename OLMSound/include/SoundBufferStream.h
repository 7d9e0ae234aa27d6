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

class CSoundSystem;

namespace detail {
class IStreamDecoder;
struct SByteSource;
}  // namespace detail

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

// Decodes one Ogg Vorbis, FLAC, Ogg Opus or MP3 file block by block into
// three OpenAL buffers of up to 262144 bytes (whole frames), opened lazily
// and rewound for loops. Mono, stereo, and 4, 6, 7 and 8 channels in
// OpenAL's order; any other count is refused at the open. Not copyable:
// one decoder state is freed by exactly one object.
//
// Threads: owned by one streamed sound, which calls it from one thread at a
// time; a stream of the host's own is called from one thread at a time too.
// Its OpenAL calls wait for other threads' OpenAL calls on its system
// (microseconds), and hold up others' only as long; its open, seek and
// decode hold up no other thread's call. A block's read (ReadFreeBlock)
// takes about 3 ms; an open or a seek milliseconds; FindLengthFrames up to
// a second for a long file.
class OLMSOUND_API CSoundBufferStream {
 public:
  static constexpr unsigned kBlockBytes = 0x40000;

  // system: whose other OpenAL calls the stream's wait for; none when null.
  explicit CSoundBufferStream(CSoundSystem* system = nullptr);
  ~CSoundBufferStream();
  CSoundBufferStream(const CSoundBufferStream&) = delete;
  CSoundBufferStream& operator=(const CSoundBufferStream&) = delete;

  // Records an ".ogg", ".flac", ".opus" or ".mp3" path (any case); the file
  // opens on first read. Any other name is refused, and reported unless it
  // is a ".wav".
  int Load(const wchar_t* path);
  // The same for a file in the host's memory, its format named by name's
  // extension: data is read at every refill until Release or the next load,
  // so the host keeps it alive and unchanged until then. Ogg Vorbis is
  // refused here (reported): only libsndfile's formats stream from memory.
  int LoadMemory(const wchar_t* name, const void* data, size_t bytes);
  E_RET_READB ReadFreeBlock(unsigned int& buffer);
  int GoToBegin();
  int FreeBuffer(unsigned int buffer);
  // The library's own, never a game's: for a scope in which the caller
  // already keeps other threads' OpenAL calls out around its calls on this
  // stream (the close of a stream that ends, the rebuild's resume of a
  // paused stream, a seek of a playing one), so that the stream's OpenAL
  // calls do not wait for that a second time.
  class CUnderSourceLock {
   public:
    explicit CUnderSourceLock(CSoundBufferStream& stream) : Stream(stream), Before(stream.CallerHoldsLock) {
      Stream.CallerHoldsLock = true;
    }
    ~CUnderSourceLock() { Stream.CallerHoldsLock = Before; }
    CUnderSourceLock(const CUnderSourceLock&) = delete;
    CUnderSourceLock& operator=(const CUnderSourceLock&) = delete;

   private:
    CSoundBufferStream& Stream;
    bool Before;
  };
  // Whether a block waits to be decoded (ReadFreeBlock would not answer
  // RET_READB_NO_FREE for want of one).
  bool HasFreeBlock() const;
  void FreeBufferAll();
  void DeleteBuffers();
  // The block buffers went with a lost device: new ones on the current
  // context, all free, the decoder left where it stood. 1, or 0 (reported).
  int RenewBuffers();
  void Close();
  int Release();
  const std::wstring& GetFileName() const { return FileName; }
  // Where the decoder stands, in frames: the next frame it decodes (the
  // three queued blocks lie before it). The stream's callers serialise
  // these as the others; none blocks beyond a decoder seek.
  // Moves the decoder to frame (opening the file if it is not open yet, and
  // finding its end first as FindLengthFrames does); 1, or 0 when the file
  // does not open or frame is past its end.
  int SeekFrame(int64_t frame);
  // 0 until the file is open.
  int64_t TellFrame() const;
  // The file's length; -1 until the file is open or while it is not known.
  int64_t LengthFrames() const;
  // The file's length, opening the file if it is not open yet. A FLAC's or
  // an Opus's count is checked by a seek to its last sample; a file whose
  // headers do not say it, or say it wrong, is decoded to its end once (a
  // long file can take a second), and the decoder goes back to where it
  // stood. The length found is kept across reopens until the next load.
  // -1 when the file does not open or cannot say.
  int64_t FindLengthFrames();
  // The file's rate and channel count; 0 until the file is open.
  int Rate() const;
  int Channels() const;

 protected:
  int LoadOgg(const wchar_t* path);
  int LoadWav(const wchar_t* path);
  E_RET_READB ReadOggBlock(unsigned int& buffer);
  E_RET_READB ReadWavBlock(unsigned int& buffer);
  // FLAC, Opus and MP3, from the file or from memory.
  int LoadSndFile();
  // Opens the decoder where it is not open yet; 1, or 0 (reported).
  int EnsureOpen();
  // The next block from Decoder into a free buffer.
  E_RET_READB FillBlock(unsigned int& buffer);
  // Buffers for the three blocks and the scratch block; 1, or 0 (reported).
  int PrepareBlocks(const wchar_t* path);
  // Buffers for the blocks that have none, all blocks free; the OpenAL lock
  // is held. 1, or 0 (reported).
  int GenBlockBuffers(const wchar_t* path);
  // The OpenAL lock is held. Block buffers made on a device that was lost
  // and made again since are forgotten, never filled nor deleted: their
  // names may now be other buffers' of the new device. True when they were.
  bool ForgetGoneBuffers();

  struct SBlock {
    unsigned int BufferAL;
    int IsFree;
  };

  // The system whose source lock the stream's OpenAL calls take: none while
  // a CUnderSourceLock says the caller holds it.
  CSoundSystem* LockOwner() const { return CallerHoldsLock ? nullptr : System; }

  CSoundSystem* System;
  bool CallerHoldsLock = false;
  int TypeFile;
  SBlock Blocks[3];
  // The system's count of rebuilt devices when the block buffers were made.
  unsigned BlocksDevice;
  olmfile::CFile File;
  SOggView View;
  // A block is decoded here, allocated with the decoder rather than on the
  // stack of whichever thread reads.
  std::unique_ptr<char[]> Scratch;
  OggVorbis_File* VorbisFile;
  SOggCallbacks Callbacks;
  vorbis_info* VorbisInfo;
  std::wstring FileName;
  // The open file's decoder, over VorbisFile for Ogg; null while closed.
  std::unique_ptr<detail::IStreamDecoder> Decoder;
  // libsndfile's bytes: File, or the host's memory below.
  std::unique_ptr<detail::SByteSource> Source;
  int Format;
  // The length a decode to the end found, kept across reopens of the file.
  int64_t FoundFrames;
  const void* MemoryData;
  size_t MemoryBytes;
};

}  // namespace olmsound
