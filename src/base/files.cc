#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

namespace sealkeep {

std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view what, std::string_view path, int error) {
  return wrapError(std::string(what) + " " + std::string(path) + ": ", makeError(systemReason(error)));
}

Result<std::string> readWholeFile(std::string_view path) { return readRegularFile(path, kMaxPemFileBytes); }

namespace {

// Closes the descriptor when the scope ends, whatever path it takes.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer{fd};
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return {};
}

}  // namespace

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> makeDirectories(const std::string& dir, unsigned mode) {
  struct stat status{};
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(systemError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDirectory(dir);
  if (parent != dir) {
    Result<void> made = makeDirectories(parent, mode);
    if (!made) return made;
  }
  // The new entry lives in the parent directory, which must reach the disk
  // too, or a power loss can take the directory and the file in it away.
  if (::mkdir(dir.c_str(), mode) == 0) return syncPath(parent, O_RDONLY | O_DIRECTORY);
  int error = errno;
  // Someone else may have made it meanwhile; anything else in its place fails.
  if (error == EEXIST && ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return std::unexpected(systemError("mkdir", dir, error));
}

Result<void> writeAll(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> writeWholeFileSynced(const std::string& path, std::string_view text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer{fd};
  SK_TRY(writeAll(fd, text, path));
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return syncPath(parentDirectory(path), O_RDONLY | O_DIRECTORY);
}


Result<std::string> readRegularFile(std::string_view path, size_t maxBytes) {
  const std::string name(path);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", name, errno));
  FdCloser closer{fd};
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::unexpected(systemError("stat", name, errno));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(wrapError("read " + name + ": ", makeError("not a regular file")));
  }
  auto tooLarge = [&] {
    return std::unexpected(wrapError("read " + name + ": ",
                                     makeError("larger than " + std::to_string(maxBytes) + " bytes")));
  };
  if (static_cast<unsigned long long>(status.st_size) > maxBytes) return tooLarge();
  // The size may change under us: read one byte past the bound to tell.
  std::string text;
  char buffer[4096];
  for (;;) {
    const size_t want = std::min(sizeof buffer, maxBytes + 1 - text.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", name, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) return tooLarge();
  }
  return text;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd >= 0) ::close(fd);
}

Result<FileLock> openLockFile(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FileLock lock;
  lock.fd = fd;
  lock.path = path;
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(wrapError("open " + path + ": ", makeError("not a regular file")));
  }
  return lock;
}

namespace {

Result<bool> takeLock(FileLock& lock, int operation, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock.fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(systemError("lock", lock.path, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // flock has no time limit of its own; a short poll keeps the wait bounded.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

Result<bool> lockExclusive(FileLock& lock, std::chrono::milliseconds wait) {
  return takeLock(lock, LOCK_EX, wait);
}

Result<bool> lockShared(FileLock& lock, std::chrono::milliseconds wait) { return takeLock(lock, LOCK_SH, wait); }

ReservedFile::ReservedFile(ReservedFile&& other) noexcept
    : path(std::move(other.path)),
      fd(std::exchange(other.fd, -1)),
      reserved(other.reserved),
      kept(std::exchange(other.kept, true)) {}

namespace {

// Only ever the file this value created, and only while it holds filler.
void dropReserved(ReservedFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (!file.kept && !file.path.empty()) ::unlink(file.path.c_str());
  file.kept = true;
}

}  // namespace

ReservedFile& ReservedFile::operator=(ReservedFile&& other) noexcept {
  if (this != &other) {
    dropReserved(*this);
    path = std::move(other.path);
    fd = std::exchange(other.fd, -1);
    reserved = other.reserved;
    kept = std::exchange(other.kept, true);
  }
  return *this;
}

ReservedFile::~ReservedFile() { dropReserved(*this); }

Result<NewFile> createNewFile(const std::string& dir, std::string_view prefix, unsigned mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0;; ++attempt) {
    std::string name = dir + "/" + std::string(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // O_EXCL: the name is new, so the file is ours to remove again.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return NewFile{std::move(name), fd};
    if (errno != EEXIST || attempt >= 100) return std::unexpected(systemError("create", name, errno));
  }
}

Result<ReservedFile> reserveFile(const std::string& dir, std::string_view prefix, size_t bytes,
                                 unsigned mode) {
  ReservedFile file;
  SK_ASSIGN_OR_RETURN(NewFile created, createNewFile(dir, prefix, mode));
  file.fd = created.fd;
  file.path = std::move(created.path);
  // Real bytes, not a hole or a preallocation: every block is taken now.
  const std::string filler(std::min<size_t>(bytes, 4096), '\0');
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(file.fd, filler.data(), std::min(filler.size(), bytes - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", file.path, errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) return std::unexpected(systemError("sync", file.path, errno));
  SK_TRY(syncPath(dir, O_RDONLY | O_DIRECTORY));
  file.reserved = bytes;
  return file;
}

Result<void> fillReservedFile(ReservedFile& file, std::string_view text) {
  file.kept = true;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(file.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", file.path, errno));
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(file.fd, static_cast<off_t>(text.size())) != 0) {
    return std::unexpected(systemError("truncate", file.path, errno));
  }
  if (::fsync(file.fd) != 0) return std::unexpected(systemError("sync", file.path, errno));
  return {};
}

Result<void> renameSynced(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(systemError("rename", from, errno));
  return syncPath(parentDirectory(to), O_RDONLY | O_DIRECTORY);
}

Result<std::string> linkBeside(const std::string& path, const std::string& name) {
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      SK_TRY(syncPath(parentDirectory(candidate), O_RDONLY | O_DIRECTORY));
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(systemError("link", candidate, errno));
  }
  return std::unexpected(systemError("link", name, EEXIST));
}

}  // namespace sealkeep
