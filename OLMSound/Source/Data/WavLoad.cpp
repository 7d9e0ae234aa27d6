// A WAV's whole load: the check of its chunks before ALUT sees it, a plain
// PCM file's samples read straight into OpenAL's storage, and ALUT's load of
// every other.
#include "SoundBuffer.h"

#include <AL/alut.h>

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ALScope.h"
#include "Loader.h"
#include "Report.h"
#include "RiffListCheck.h"
#include "olmplatform/File.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

// ALUT takes the file name in a buffer of this size.
constexpr size_t kAlutNameBytes = 500;

// ALUT's WAV reader is marked deprecated; it is still the one that reads the
// formats games ship, so the warning is silenced around these two calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void AlutLoad(const std::string& name, ALenum& format, void*& data, ALsizei& size, ALsizei& frequency) {
  std::string bytes = name;
  ALboolean loop = AL_FALSE;
  alutLoadWAVFile(reinterpret_cast<ALbyte*>(bytes.data()), &format, &data, &size, &frequency, &loop);
}

void AlutUnload(ALenum format, void* data, ALsizei size, ALsizei frequency) {
  alutUnloadWAV(format, data, size, frequency);
}
#pragma GCC diagnostic pop

// ALUT reserves what a chunk header claims before it reads the chunk, so a
// damaged header that claims gigabytes costs gigabytes, and it reads a data
// chunk whole before OpenAL can refuse it. A RIFF file whose chunks claim
// more than the file holds, or whose data is more than one OpenAL buffer
// takes (its size is an ALsizei), is refused before ALUT sees it; other
// files are left to ALUT.
enum class EChunks { kFit, kPastEnd, kTooLarge };

// Where a WAV's samples lie and what ALUT would make of them, for a file
// whose every step on the way to its data ALUT takes the plain way: "WAVE",
// one PCM "fmt " chunk of 8 or 16 bits and one or two channels, only chunks
// of even size, a data chunk of whole frames. ALUT hands such samples to
// OpenAL as the file holds them, so they can be read straight into the
// buffer's storage with the same result; any other file is ALUT's to read.
struct SWavLayout {
  bool Plain = false;
  ALenum Format = 0;
  ALsizei Rate = 0;
  int64_t DataOffset = 0;
  size_t DataBytes = 0;
};

// The highest rate that passes ALUT's float unchanged.
constexpr uint32_t kExactFloatRate = 1u << 24;

// The first 16 bytes of a "fmt " chunk.
void ReadPlainFormat(const unsigned char* fmt, SWavLayout& layout) {
  const unsigned tag = fmt[0] | (fmt[1] << 8);
  const unsigned channels = fmt[2] | (fmt[3] << 8);
  const uint32_t rate = detail::ReadLittle32(fmt + 4);
  const unsigned bits = fmt[14] | (fmt[15] << 8);
  layout.Plain = tag == 1 && (channels == 1 || channels == 2) && (bits == 8 || bits == 16) &&
                 rate >= 1 && rate <= kExactFloatRate;
  if (!layout.Plain) return;
  layout.Format = channels == 1 ? (bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16)
                                : (bits == 8 ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16);
  layout.Rate = static_cast<ALsizei>(rate);
}

size_t FrameBytes(ALenum format) {
  switch (format) {
    case AL_FORMAT_MONO8:
      return 1;
    case AL_FORMAT_STEREO8:
    case AL_FORMAT_MONO16:
      return 2;
    default:
      return 4;
  }
}

EChunks CheckChunks(std::FILE* file, SWavLayout& layout) {
  if (file == nullptr) return EChunks::kFit;  // ALUT reports the missing file itself
  EChunks result = EChunks::kFit;
  int formats = 0;
  bool even = true;
  bool data = false;
  unsigned char header[12];
  if (std::fread(header, 1, sizeof header, file) == sizeof header && std::memcmp(header, "RIFF", 4) == 0 &&
      ::fseeko(file, 0, SEEK_END) == 0) {
    const int64_t end = ::ftello(file);
    int64_t offset = sizeof header;
    unsigned char chunk[8];
    while (result == EChunks::kFit && offset + 8 <= end && ::fseeko(file, offset, SEEK_SET) == 0 &&
           std::fread(chunk, 1, sizeof chunk, file) == sizeof chunk) {
      const uint32_t size = detail::ReadLittle32(chunk + 4);
      data = std::memcmp(chunk, "data", 4) == 0;
      if (size > end - offset - 8) {
        result = EChunks::kPastEnd;
      } else if (data && size > static_cast<uint32_t>(INT_MAX)) {
        result = EChunks::kTooLarge;
      }
      if (data) {
        layout.DataOffset = offset + 8;
        layout.DataBytes = size;
        break;  // ALUT reads no further
      }
      even = even && (size & 1) == 0;
      if (std::memcmp(chunk, "fmt ", 4) == 0 && ++formats == 1) {
        unsigned char fmt[16];
        if (size >= sizeof fmt && std::fread(fmt, 1, sizeof fmt, file) == sizeof fmt) ReadPlainFormat(fmt, layout);
      }
      offset += 8 + static_cast<int64_t>(size) + static_cast<int64_t>(size & 1);
    }
  }
  layout.Plain = layout.Plain && result == EChunks::kFit && data && std::memcmp(header + 8, "WAVE", 4) == 0 &&
                 formats == 1 && even && layout.DataBytes > 0 && layout.DataBytes % FrameBytes(layout.Format) == 0;
  return result;
}

// ALUT's own text of a failed WAV load, then the loader's message; 0.
int ReportAlutFailure(ALenum alutError, const wchar_t* path) {
  const std::wstring text = olmplatform::FromUtf8(alutGetErrorString(alutError));
  OLM_ERROR(L"%s", text.c_str());
  OLM_ERROR(L"File %s. No load wav.", path);
  return 0;
}

}  // namespace

int CSoundBuffer::LoadWav(const wchar_t* path, const wchar_t* name) {
  if (GenerateBuffer(name) == 0) return 0;
  const std::string systemPath = olmplatform::ToSystemPath(path);
  // A cut name would open another file, or none.
  if (systemPath.size() + 1 > kAlutNameBytes) {
    OLM_ERROR(L"File %s. No load wav.", name);
    return 0;
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(olmplatform::OpenFile(path, "rb"), &std::fclose);
  SWavLayout layout;
  switch (CheckChunks(file.get(), layout)) {
    case EChunks::kFit:
      break;
    case EChunks::kPastEnd:
      return ReportAlutFailure(ALUT_ERROR_CORRUPT_OR_TRUNCATED_DATA, name);
    case EChunks::kTooLarge:
      OLM_ERROR(L"File %s. No load wav.", name);
      return 0;
  }
  if (layout.Plain) {
    const int read = ReadPlainWav(file.get(), layout.Format, layout.Rate, layout.DataOffset, layout.DataBytes, name);
    if (read >= 0) return read;
  }
  ALenum format = 0;
  void* data = nullptr;
  ALsizei size = 0;
  ALsizei frequency = 0;
  ALenum alutError = ALUT_ERROR_NO_ERROR;
  // ALUT keeps one error state for the whole process, so a load and the
  // read of its error are one job: two loads at once would read each
  // other's errors.
  detail::RunOnLoader([&] {
    alutGetError();
    AlutLoad(systemPath, format, data, size, frequency);
    // ALUT reports its failures through its own error state and leaves the
    // data pointer null; OpenAL's error state says nothing about them.
    alutError = alutGetError();
  });
  if (alutError != ALUT_ERROR_NO_ERROR || data == nullptr) {
    if (data != nullptr) AlutUnload(format, data, size, frequency);
    // A sound file ALUT reads but whose encoding it does not (24 and 32
    // bits, float, ADPCM, the extensible header): libsndfile decodes it.
    if (alutError == ALUT_ERROR_UNSUPPORTED_FILE_SUBTYPE) return LoadSndFile(path, detail::ESoundFormat::kWav, name);
    return ReportAlutFailure(alutError, name);
  }
  CALScope scope(LockOwner());
  if (OLM_AL_FAILED(L"File %s. No load wav.", name) || GenerateBufferLocked(name) == 0) {
    AlutUnload(format, data, size, frequency);
    return 0;
  }
  const bool filled = !OLM_GUARDED(alBufferData(BufferAL, format, data, size, frequency), L"File %s. Invalid buffer data.", name);
  AlutUnload(format, data, size, frequency);
  if (!filled) return 0;
  OLM_AL_FAILED(L"File %s. Unloa wav.", name);
  SetFileName(name);
  CountRef = 1;
  return 1;
}

int CSoundBuffer::ReadPlainWav(std::FILE* file, ALenum format, ALsizei rate, int64_t offset, size_t bytes,
                               const wchar_t* name) {
  char* const mapped = MapStorage(format, rate, bytes, name);
  if (mapped == nullptr) return -1;
  // Read straight into OpenAL's storage: the file's bytes are copied once.
  const bool read = ::fseeko(file, offset, SEEK_SET) == 0 && std::fread(mapped, 1, bytes, file) == bytes;
  CALScope scope(LockOwner());
  if (!UnmapStorage(name)) return 0;
  // A file cut short since the pre-check: ALUT reads it again and says so.
  if (!read) return -1;
  SetFileName(name);
  CountRef = 1;
  return 1;
}

}  // namespace olmsound
