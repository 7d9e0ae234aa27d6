// The stream decoder over Ogg bytes, driven as a streamed sound drives it:
// every block read to the end, each given back at once, a rewind, the whole
// file again, then close. CSoundBufferStream is used directly: LoadSound with
// streaming only records the path, and play would add a source and the
// update thread's timing to every input.

#include "Harness.h"
#include "OggPages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  olmfuzz::Start();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  return olmfuzz::MutateOgg(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring& path = olmfuzz::WriteInput(data, size, ".ogg");
  olmsound::CSoundBufferStream stream;
  if (stream.Load(path.c_str()) != 1) olmfuzz::Fail("Load refused an \".ogg\" path");
  olmfuzz::ReadStreamToEnd(stream);
  stream.GoToBegin();
  olmfuzz::ReadStreamToEnd(stream);
  stream.Close();
  // The destructor leaves the AL buffers alone; a streamed sound deletes them
  // when it ends, and so does this.
  stream.DeleteBuffers();
  return 0;
}
