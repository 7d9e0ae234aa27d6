/*
 * Adapts an olmfile::CFile, passed as the untyped source pointer, to the stdio-style callbacks
 * that libvorbisfile calls.
 */
#include "OggFileCallbacks.h"

#include "OLMFileSystem.h"

namespace olmsound::detail {

namespace {

size_t ReadFile(void* ptr, size_t size, size_t count, void* source) {
  return static_cast<olmfile::CFile*>(source)->Read(ptr, static_cast<unsigned>(size), static_cast<unsigned>(count));
}

int SeekFile(void* source, int64_t offset, int origin) {
  const bool done =
      static_cast<olmfile::CFile*>(source)->Seek(static_cast<unsigned>(offset & 0xFFFFFFFF), static_cast<unsigned>(origin));
  // At open, libvorbisfile takes -1 as a source that cannot seek.
  return done ? 0 : -1;
}

int CloseFile(void* source) {
  // Reached through ov_clear; only the file is closed, the CFile object stays with its owner.
  static_cast<olmfile::CFile*>(source)->Close();
  return 0;
}

long TellFile(void* source) { return static_cast<long>(static_cast<olmfile::CFile*>(source)->Tell()); }

}  // namespace

const SOggCallbacks kFileCallbacks = {ReadFile, SeekFile, CloseFile, TellFile};

}  // namespace olmsound::detail
