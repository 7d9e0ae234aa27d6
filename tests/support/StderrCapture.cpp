/*
 * Points descriptor 2 at an unnamed temporary file with dup2 and reads the bytes back by position,
 * so a test can inspect what was printed. The constructor keeps a duplicate of the old descriptor
 * in saved_, which doubles as the state: non-negative means the capture is running. stop() puts
 * the duplicate back, and file_ still serves text() until the destructor closes it.
 */
#include "StderrCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace olmtest {
namespace {

// Both C and C++ streams may hold bytes meant for descriptor 2.
void FlushStderr() {
  std::cerr.flush();
  std::fflush(stderr);
}

// A file nobody else can open and that vanishes with its last descriptor;
// mkstemp and unlink where the file system has no O_TMPFILE.
int OpenUnnamedFile() {
  const char* variable = std::getenv("TMPDIR");
  const std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/olmtest-stderr-XXXXXX";
  fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

StderrCapture::StderrCapture() {
  // Bytes buffered before the capture belong to the old descriptor; left here, they would land in
  // the file at a later flush.
  FlushStderr();
  file_ = OpenUnnamedFile();
  if (file_ < 0) {
    ADD_FAILURE() << "StderrCapture: no temporary file: " << std::strerror(errno);
    return;
  }
  saved_ = ::dup(STDERR_FILENO);
  if (saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
    ADD_FAILURE() << "StderrCapture: cannot redirect descriptor 2: " << std::strerror(errno);
    if (saved_ >= 0) ::close(saved_);
    // With saved_ at -1, stop() does nothing, and text() reads a file that stayed empty.
    saved_ = -1;
  }
}

StderrCapture::~StderrCapture() {
  // Restoring comes before the replay below, which would otherwise be written into the capture
  // file.
  stop();
  if (file_ >= 0 && ::testing::Test::HasFailure()) {
    const std::string captured = text();
    if (!captured.empty()) {
      std::fprintf(stderr, "--- captured standard error ---\n%s\n--- end of captured standard error ---\n",
                   captured.c_str());
    }
  }
  if (file_ >= 0) ::close(file_);
}

void StderrCapture::stop() {
  if (saved_ < 0) return;
  // Flush while descriptor 2 is still the file, or buffered bytes would miss the capture.
  FlushStderr();
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() const {
  if (file_ < 0) return {};
  if (saved_ >= 0) FlushStderr();
  std::string result;
  char chunk[8192];
  off_t offset = 0;
  for (;;) {
    // pread leaves the offset the writers share untouched.
    const ssize_t got = ::pread(file_, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; what was read so far is returned.
    if (got <= 0) break;
    result.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  return result;
}

std::vector<std::string> StderrCapture::WithoutOpenALLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream stream(captured);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.rfind("AL lib:", 0) != 0) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> StderrCapture::linesWithoutOpenAL() const { return WithoutOpenALLines(text()); }

std::string StderrCapture::textWithoutOpenAL() const {
  std::string joined;
  for (const std::string& line : linesWithoutOpenAL()) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace olmtest
