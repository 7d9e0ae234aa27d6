#pragma once
// OLMFileSystem: the engine's file-system object and file class.
//
// A CFileSystem mounts one folder and knows the files beneath it by their
// names relative to that folder. After FileExist finds a known file,
// GetFullPathTempFile names the file itself, which is read where it lies.
// Only a file whose path is too long for the sound library's 260-character
// path buffers is copied, into a temporary file with a short name that keeps
// the name's extension. A name asked for again gets its copy again, made
// anew only when the file changed. Every copy lasts as long as the file
// system, because a streamed sound opens its copy again each time it starts.
// A CFile reads a file through its bound file system, or from the plain disk
// path when none is bound or the file system does not know the name. Only
// regular files open, and an open never waits (a FIFO fails as a missing
// file does). Names may separate their folders with '\\' as well as '/'.
//
// Neither class is copyable: each owns an open file or a temporary file that
// must be released exactly once.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#if defined(OLMFILESYSTEM_BUILD)
#define OLMFILESYSTEM_API __attribute__((visibility("default")))
#else
#define OLMFILESYSTEM_API
#endif

namespace olmfile {

class OLMFILESYSTEM_API CFileSystem {
 public:
  CFileSystem();
  ~CFileSystem();
  CFileSystem(const CFileSystem&) = delete;
  CFileSystem& operator=(const CFileSystem&) = delete;

  // Mounts folder (an existing directory); 1 on success. Any thread that
  // does not use the file system at the same time.
  bool Mount(const wchar_t* folder);

  // True when name (relative to the mounted folder) is a readable file; the
  // file (or, for a path too long, its copy) is then named by
  // GetFullPathTempFile. archive, flags, mode and findType are accepted for
  // the engine's other back-ends and passed on unused here; findType is
  // remembered for GetFindType.
  bool FileExist(const wchar_t* name, const wchar_t* archive, int flags, unsigned long mode, int findType);
  // Full path of the file or copy for the last successful FileExist; empty
  // before.
  const wchar_t* GetFullPathTempFile() const { return TempFile.c_str(); }

  // The full disk path of a known name, or an empty string.
  std::wstring Resolve(const wchar_t* name) const;

  int GetFindType() const { return FindType; }
  const wchar_t* GetAppDirectory() const { return AppDirectory.c_str(); }

 private:
  struct SCopy {
    std::wstring Path;
    long long Size;
    long long ModifiedNs;  // of the source when copied
  };

  std::wstring AppDirectory;
  std::wstring TempDirectory;
  std::wstring TempFile;
  std::map<std::wstring, SCopy> Copies;  // by the source's full path
  std::vector<std::wstring> Outdated;    // copies of files that changed since
  int FindType = 0;
};

class OLMFILESYSTEM_API CFile {
 public:
  CFile() = default;
  explicit CFile(CFileSystem* fileSystem) : FileSystem(fileSystem) {}
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  void SetFileSystem(CFileSystem* fileSystem) { FileSystem = fileSystem; }

  // Opens path for reading (closing what was open); archive, flags and mode
  // are passed by the sound library as constants and not used here.
  bool OpenFS(const wchar_t* path, int flags, const wchar_t* archive, int mode, unsigned long share);
  // fread order: returns the number of whole items read, 0 at the end.
  unsigned Read(void* buffer, unsigned size, unsigned count);
  // origin 0, 1, 2 as SEEK_SET, SEEK_CUR, SEEK_END; offset taken as signed.
  // The 32-bit pair reaches only the first 4 GiB; the decoders use the
  // 64-bit pair, which reaches any offset of any file.
  bool Seek(unsigned offset, unsigned origin);
  unsigned Tell();
  bool Seek64(long long offset, unsigned origin);
  // The position, or -1 when closed or unknown.
  long long Tell64();
  // Harmless when closed or never opened.
  void Close();

 private:
  CFileSystem* FileSystem = nullptr;
  std::FILE* Handle = nullptr;
};

}  // namespace olmfile
