#pragma once

// Helpers for tests of code that writes files: temporary directories, the
// umask, modes, and a file system that fails where a test says.

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/file_system.h"

namespace sealkeep::testing {

// A fresh directory under the system's temporary one (removed by nobody:
// put it below a server's dir or remove it yourself); "" when none can be
// made.
inline std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sealkeep-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A fresh temporary directory for one test, removed afterwards.
struct ScopedTempDir {
  std::string dir = makeTempDir();
  ScopedTempDir() = default;
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
};

// Sets the file-creation mask for one test.
struct ScopedUmask {
  mode_t previous;
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
};

inline unsigned modeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The file system calls a fault can hit.
enum class FileCall { open, write, pwrite, ftruncate, fsync, fchmod, close, mkdir, rename, link, unlink };

// While it lives, the file system in use is the real one except that every
// `call` after the first `after` ones fails with `error` (ENOSPC for a full
// disk, EIO, EXDEV for a rename that cannot be done...), the way a full disk
// keeps refusing. `failures` tells whether the fault was reached at all.
class ScopedFileFault {
 public:
  ScopedFileFault(FileCall call, int error, int after = 0)
      : state_(std::make_shared<State>(State{call, error, after})), installed_(faulty(state_)) {}

  int failures() const { return state_->failures; }

 private:
  struct State {
    FileCall call;
    int error;
    int after;
    int seen = 0;
    int failures = 0;
  };

  // True when this call of kind `call` is to fail; errno is set then.
  static bool fails(State& state, FileCall call) {
    if (call != state.call || state.seen++ < state.after) return false;
    ++state.failures;
    errno = state.error;
    return true;
  }

  static FileSystem faulty(const std::shared_ptr<State>& state) {
    FileSystem real = realFileSystem();
    FileSystem fs = real;
    fs.open = [=](const char* path, int flags, mode_t mode) {
      return fails(*state, FileCall::open) ? -1 : real.open(path, flags, mode);
    };
    fs.write = [=](int fd, const void* data, size_t size) -> ssize_t {
      return fails(*state, FileCall::write) ? -1 : real.write(fd, data, size);
    };
    fs.pwrite = [=](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
      return fails(*state, FileCall::pwrite) ? -1 : real.pwrite(fd, data, size, offset);
    };
    fs.ftruncate = [=](int fd, off_t length) {
      return fails(*state, FileCall::ftruncate) ? -1 : real.ftruncate(fd, length);
    };
    fs.fsync = [=](int fd) { return fails(*state, FileCall::fsync) ? -1 : real.fsync(fd); };
    fs.fchmod = [=](int fd, mode_t mode) { return fails(*state, FileCall::fchmod) ? -1 : real.fchmod(fd, mode); };
    // A failed close still closes, as close(2) does.
    fs.close = [=](int fd) {
      const bool failed = fails(*state, FileCall::close);
      const int closed = real.close(fd);
      if (failed) errno = state->error;
      return failed ? -1 : closed;
    };
    fs.mkdir = [=](const char* path, mode_t mode) {
      return fails(*state, FileCall::mkdir) ? -1 : real.mkdir(path, mode);
    };
    fs.rename = [=](const char* from, const char* to) {
      return fails(*state, FileCall::rename) ? -1 : real.rename(from, to);
    };
    fs.link = [=](const char* from, const char* to) {
      return fails(*state, FileCall::link) ? -1 : real.link(from, to);
    };
    fs.unlink = [=](const char* path) { return fails(*state, FileCall::unlink) ? -1 : real.unlink(path); };
    return fs;
  }

  std::shared_ptr<State> state_;
  ScopedFileSystem installed_;
};

}  // namespace sealkeep::testing
