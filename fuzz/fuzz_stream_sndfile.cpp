// The stream decoder over FLAC, Ogg Opus and MP3 bytes through libsndfile,
// driven as a streamed sound drives it (every block to the end, each given
// back at once, a rewind, the whole file again), then a seek to the middle
// and the rest; once from the input's file and once from its bytes in
// memory.

#include "Harness.h"
#include "SndFileInput.h"

namespace {

void Drive(olmsound::CSoundBufferStream& stream) {
  olmfuzz::ReadStreamToEnd(stream);
  stream.GoToBegin();
  olmfuzz::ReadStreamToEnd(stream);
  const int64_t length = stream.LengthFrames();
  if (length > 0 && stream.SeekFrame(length / 2) == 1) {
    if (stream.TellFrame() != length / 2) olmfuzz::Fail("a seek succeeded but the position is elsewhere");
    olmfuzz::ReadStreamToEnd(stream);
  }
  stream.Close();
  stream.DeleteBuffers();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  olmfuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* extension = olmfuzz::SndFileExtension(data, size);
  const std::wstring& path = olmfuzz::WriteInput(data, size, extension);
  {
    olmsound::CSoundBufferStream stream;
    if (stream.Load(path.c_str()) != 1) olmfuzz::Fail("Load refused a streamable path");
    Drive(stream);
  }
  olmsound::CSoundBufferStream stream;
  std::wstring name = L"input";
  for (const char* c = extension; *c != '\0'; ++c) name += static_cast<wchar_t>(*c);
  if (stream.LoadMemory(name.c_str(), data, size) != 1) olmfuzz::Fail("LoadMemory refused a streamable name");
  Drive(stream);
  return 0;
}
