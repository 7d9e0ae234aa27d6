#include "olmplatform/File.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmplatform {

namespace {

// open(2) flags for an fopen mode; -1 for a mode fopen does not know.
int OpenFlags(const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return update ? O_RDWR : O_RDONLY;
    case 'w':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

}  // namespace

std::FILE* OpenFile(const wchar_t* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  const int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Without O_NONBLOCK the open of a FIFO waits for a writer for ever; only
  // a regular file is ever read, so no open may wait on what it names.
  const int fd = ::open(ToSystemPath(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // A folder, FIFO, device or socket is no file the library can read, and
  // the Windows runtime refuses them too: they count as missing.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(info.st_mode) ? EISDIR : ENOENT;
    return nullptr;
  }
  const int status = ::fcntl(fd, F_GETFL);
  std::FILE* file = status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, mode);
  if (file == nullptr) ::close(fd);
  return file;
}

void WriteText(std::FILE* file, const wchar_t* text) {
  if (file == nullptr) return;
  std::string bytes;
  for (char c : ToUtf8(text)) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file);
}

CMemoryFile::CMemoryFile(const void* data, size_t bytes) {
  Descriptor = ::memfd_create("olmsound", MFD_CLOEXEC);
  if (Descriptor < 0) return;
  const auto* from = static_cast<const char*>(data);
  for (size_t done = 0; done < bytes;) {
    const ssize_t wrote = ::write(Descriptor, from + done, bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
  // Each open of this path starts a reading of its own at the first byte.
  Name = FromUtf8(("/proc/self/fd/" + std::to_string(Descriptor)).c_str());
}

CMemoryFile::~CMemoryFile() {
  if (Descriptor >= 0) ::close(Descriptor);
}

}  // namespace olmplatform
