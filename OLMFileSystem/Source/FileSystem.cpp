#include "OLMFileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmfile {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsReadableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// Size and modification time, to tell whether a copy still matches its file.
bool Describe(const std::string& path, long long& size, long long& modifiedNs) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  size = static_cast<long long>(info.st_size);
  modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return true;
}

void RemoveFile(const std::wstring& path) { ::unlink(olmplatform::ToUtf8(path.c_str()).c_str()); }

// The file system knows only the files beneath its folder, so a name may not
// climb out of it: no absolute names and no ".." components at all (a ".."
// that happens to stay inside is not worth the extra rules).
bool IsNameBeneathFolder(const wchar_t* name) {
  if (name == nullptr || *name == L'\0' || olmplatform::IsPathSeparator(*name)) return false;
  const wchar_t* component = name;
  for (const wchar_t* p = name;; ++p) {
    if (*p == L'\0' || olmplatform::IsPathSeparator(*p)) {
      if (p - component == 2 && component[0] == L'.' && component[1] == L'.') return false;
      if (*p == L'\0') return true;
      component = p + 1;
    }
  }
}

std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  std::string out = (root != nullptr && *root != '\0') ? root : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Copies source into the already open, empty file fd; closes fd either way.
bool CopyInto(const std::string& source, int fd) {
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    return false;
  }
  std::FILE* in = std::fopen(source.c_str(), "rb");
  bool ok = in != nullptr;
  if (ok) {
    std::vector<char> buffer(64 * 1024);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      if (std::fwrite(buffer.data(), 1, got, out) != got) {
        ok = false;
        break;
      }
    }
    ok = ok && std::ferror(in) == 0;
    std::fclose(in);
  }
  // A full disk may only show when the buffered tail is flushed.
  return (std::fclose(out) == 0) && ok;
}

}  // namespace

CFileSystem::CFileSystem() = default;

CFileSystem::~CFileSystem() {
  for (const auto& entry : Copies) RemoveFile(entry.second.Path);
  for (const std::wstring& path : Outdated) RemoveFile(path);
  if (!TempDirectory.empty()) ::rmdir(olmplatform::ToUtf8(TempDirectory.c_str()).c_str());
}

bool CFileSystem::Mount(const wchar_t* folder) {
  if (folder == nullptr || *folder == L'\0') return false;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(olmplatform::ToSystemPath(folder), error);
  if (error) return false;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!IsDirectory(text)) return false;
  AppDirectory = olmplatform::FromUtf8(text.c_str());
  return true;
}

std::wstring CFileSystem::Resolve(const wchar_t* name) const {
  if (AppDirectory.empty() || !IsNameBeneathFolder(name)) return std::wstring();
  std::wstring full = AppDirectory;
  if (!olmplatform::IsPathSeparator(full.back())) full += olmplatform::kPathSeparator;
  full += name;
  if (!IsReadableFile(olmplatform::ToSystemPath(full.c_str()))) return std::wstring();
  return full;
}

bool CFileSystem::FileExist(const wchar_t* name, const wchar_t* /*archive*/, int /*flags*/, unsigned long /*mode*/,
                            int findType) {
  FindType = findType;
  const std::wstring source = Resolve(name);
  if (source.empty()) return false;
  const std::string sourceBytes = olmplatform::ToSystemPath(source.c_str());
  // A plain file is read where it lies: a copy would cost its size on disk
  // again for as long as the file system lives. Only a path too long for the
  // sound library's path buffers is copied, to a short temporary name.
  if (source.size() + 1 <= olmplatform::kMaxPath) {
    TempFile = olmplatform::FromUtf8(sourceBytes.c_str());
    return true;
  }
  long long size = 0;
  long long modifiedNs = 0;
  if (!Describe(sourceBytes, size, modifiedNs)) return false;
  const auto known = Copies.find(source);
  if (known != Copies.end() && known->second.Size == size && known->second.ModifiedNs == modifiedNs &&
      IsReadableFile(olmplatform::ToUtf8(known->second.Path.c_str()))) {
    TempFile = known->second.Path;
    return true;
  }

  // Made on first need so a file system that is never asked leaves no trace.
  if (TempDirectory.empty() || !IsDirectory(olmplatform::ToUtf8(TempDirectory.c_str()))) {
    std::string pattern = TempRoot() + "/olmfs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    TempDirectory = olmplatform::FromUtf8(pattern.c_str());
  }

  // The copy keeps the extension because the loaders pick a decoder by it.
  wchar_t extension[olmplatform::kMaxPath];
  olmplatform::SplitExtension(name, extension, olmplatform::kMaxPath);
  const std::string suffix = olmplatform::ToUtf8(extension);
  std::string pattern = olmplatform::ToUtf8(TempDirectory.c_str()) + "/sound-XXXXXX" + suffix;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return false;
  if (!CopyInto(sourceBytes, fd)) {
    ::unlink(pattern.c_str());
    return false;
  }

  // The old copy of a changed file stays until the end: a stream that
  // recorded its path may still open it.
  if (known != Copies.end()) Outdated.push_back(known->second.Path);
  TempFile = olmplatform::FromUtf8(pattern.c_str());
  Copies[source] = SCopy{TempFile, size, modifiedNs};
  return true;
}

}  // namespace olmfile
