#pragma once

#include <sys/types.h>

#include <functional>

namespace sealkeep {

// The system calls through which the tool changes files. Every write of the
// key store, the client certificate and key and their directories and lock
// files goes through the set in use, so a test can put in one that fails at
// a chosen step (a full disk, an I/O error, a refused rename) and reach
// those paths on any machine. Each member behaves as the system call of its
// name: -1 and errno on failure.
struct FileSystem {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<ssize_t(int fd, const void* data, size_t size, off_t offset)> pwrite;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, uid_t owner, gid_t group)> fchown;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd)> close;
  std::function<int(const char* path, mode_t mode)> mkdir;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* path)> unlink;
};

// The system's own calls.
FileSystem realFileSystem();

// The set in use: the real one unless a ScopedFileSystem replaced it.
const FileSystem& fileSystem();

// For tests: `replacement` is the set in use while this value lives. Not
// meant for several threads at once.
struct ScopedFileSystem {
  explicit ScopedFileSystem(FileSystem replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

  FileSystem previous;
};

}  // namespace sealkeep
