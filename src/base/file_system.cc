/*
 * Sends file operations through a table of function objects so that tests can swap in failing
 * ones. The table in use is a process-wide static that starts with the real POSIX calls.
 * ScopedFileSystem replaces it for its lifetime and restores the previous one when it ends.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace sealkeep {
namespace {

// A function-local static, built on first use, so the table exists before any caller needs it.
FileSystem& current() {
  static FileSystem inUse = realFileSystem();
  return inUse;
}

}  // namespace

FileSystem realFileSystem() {
  return FileSystem{
      .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      .write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
      .pwrite = [](int fd, const void* data, size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); },
      .ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); },
      .fsync = [](int fd) { return ::fsync(fd); },
      .fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
      .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      .close = [](int fd) { return ::close(fd); },
      .mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
      .rename = [](const char* from, const char* to) { return std::rename(from, to); },
      .link = [](const char* from, const char* to) { return ::link(from, to); },
      .unlink = [](const char* path) { return ::unlink(path); },
  };
}

// The reference is to the one shared table, so callers keeping it see any later replacement.
const FileSystem& fileSystem() { return current(); }

// The replacement goes in and the old table is kept; nested scopes must end in reverse order, or a
// stale table comes back.
ScopedFileSystem::ScopedFileSystem(FileSystem replacement)
    : previous(std::exchange(current(), std::move(replacement))) {}

ScopedFileSystem::~ScopedFileSystem() { current() = std::move(previous); }

}  // namespace sealkeep
