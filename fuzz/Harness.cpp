#include "Harness.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace olmfuzz {

namespace {

olmsound::CSoundSystem* g_System = nullptr;
std::string g_Folder;
// Paths by extension, in both forms: the narrow one to write, the wide one
// for the library.
std::map<std::string, std::pair<std::string, std::wstring>> g_Files;

void RemoveScratch() {
  for (const auto& entry : g_Files) ::unlink(entry.second.first.c_str());
  if (!g_Folder.empty()) ::rmdir(g_Folder.c_str());
}

}  // namespace

void Start() {
  if (g_System != nullptr) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/olmfuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("olmfuzz: mkdtemp");
    std::exit(1);
  }
  g_Folder = pattern;
  std::atexit(RemoveScratch);

  g_System = new olmsound::CSoundSystem();
  // A server that many fuzzing processes reach at once may refuse one for
  // a moment, so the device gets a few tries.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::usleep(500 * 1000);
    started = g_System->Init(2) == 1;
  }
  if (!started) {
    std::fputs("olmfuzz: the sound system did not start: is PULSE_SERVER set to a server with a "
               "\"Generic Software\" sink (scripts/sound-server.sh)?\n", stderr);
    std::exit(1);
  }
  // The system stays up until the process ends: tearing it down at exit
  // would race libFuzzer's own exit paths for nothing.
}

olmsound::CSoundSystem& System() { return *g_System; }

const std::wstring& WriteInput(const uint8_t* data, size_t size, const char* extension) {
  auto [entry, added] = g_Files.try_emplace(extension);
  if (added) {
    entry->second.first = g_Folder + "/input" + extension;
    // The scratch path is ASCII, so widening each byte is its wide form.
    entry->second.second.assign(entry->second.first.begin(), entry->second.first.end());
  }
  const int fd = ::open(entry->second.first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("cannot write the scratch file");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) Fail("cannot write the scratch file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return entry->second.second;
}

void ReadStreamToEnd(olmsound::CSoundBufferStream& stream) {
  for (;;) {
    unsigned int buffer = 0;
    const olmsound::E_RET_READB result = stream.ReadFreeBlock(buffer);
    if (result == olmsound::RET_READB_END || result == olmsound::RET_READB_ERROR) return;
    if (result != olmsound::RET_READB_OK) Fail("a read found no free block though every block was given back");
    if (buffer == 0) Fail("a read succeeded without an OpenAL buffer");
    if (stream.FreeBuffer(buffer) != 1) Fail("the buffer of a read is not one of the stream's");
  }
}

void Fail(const char* what) {
  // Standard error is closed while fuzzing (-close_fd_mask=2), so the text
  // goes where the sanitizer's report goes; the abort then brings the stack.
  __sanitizer_report_error_summary(what);
  std::abort();
}

}  // namespace olmfuzz
