/*
 * Gathers the tool's file helpers. Errors take one "<what> <path>: <reason>" form, and their kind
 * follows errno. The helpers read regular files up to a bound, create and flush directories,
 * follow symbolic links, open lock files and wait a bounded time for them, and add hard links that
 * never replace an existing name. Writes, creation, fsync and links go through fileSystem(), so a
 * test can make them fail. Reads, stat, lstat, readlink and flock call the system directly.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/file_system.h"

namespace sealkeep {

// Only the first character is lowered, so strerror's "No such file or directory" becomes "no such
// file or directory" and reads on after "<what> <path>: ".
std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

ErrorKind fileErrorKind(int error) { return error == ENOENT ? ErrorKind::notFound : ErrorKind::io; }

// The reason is its own error with the prefix wrapped around it, so the cause carries no path:
// open of /x failing with ENOENT gives "open /x: no such file or directory", of kind notFound.
Error systemError(std::string_view what, std::string_view path, int error) {
  return wrapError(std::string(what) + " " + std::string(path) + ": ",
                   makeError(systemReason(error), fileErrorKind(error)));
}

Error fileProblem(std::string_view what, std::string_view path, std::string problem) {
  return wrapError(std::string(what) + " " + std::string(path) + ": ", makeError(std::move(problem), ErrorKind::io));
}

Result<std::string> readWholeFile(std::string_view path) { return readRegularFile(path, kMaxPemFileBytes); }

// "a/b" gives "a", "/a" and "/" give "/", and "a" gives ".". A trailing slash alone is cut, so
// "a/b/" gives "a/b".
std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<void> syncDirectory(const std::string& dir) {
  const FileSystem& fs = fileSystem();
  UniqueFd fd(fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(systemError("open", dir, errno));
  if (fs.fsync(fd.get()) != 0) return std::unexpected(systemError("sync", dir, errno));
  return {};
}

// lstat shows each link instead of passing through it, while links in the directories above are
// resolved by the system. A relative target is joined to the link's directory without normalising.
// A missing end is a result, and any other lstat failure is an error.
Result<LinkTarget> followLinks(const std::string& start) {
  std::string path = start;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return LinkTarget{std::move(path), false, 0};
      return std::unexpected(systemError("stat", path, errno));
    }
    if (!S_ISLNK(status.st_mode)) return LinkTarget{std::move(path), true, status.st_mode & S_IFMT};
    // readlink adds no NUL and stops silently at the buffer's end. The buffer therefore holds
    // lstat's size plus slack, and the resize keeps exactly the n bytes read.
    std::string target(static_cast<size_t>(status.st_size) + 256, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(systemError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : parentDirectory(path) + "/" + target;
  }
  return std::unexpected(systemError("stat", path, ELOOP));
}

Result<void> makeDirectories(const std::string& dir, unsigned mode) {
  struct stat status {};
  // stat follows links, so a link to a directory counts as an existing directory and is left
  // alone.
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(systemError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDirectory(dir);
  // Parents are made first, so each mkdir finds its parent in place. The recursion ends at "/" or
  // ".", whose parent is itself.
  if (parent != dir) {
    Result<void> made = makeDirectories(parent, mode);
    if (!made) return made;
  }
  // The new entry lives in the parent directory, which must reach the disk
  // too, or a power loss can take the directory and the file in it away.
  if (fileSystem().mkdir(dir.c_str(), mode) == 0) return syncDirectory(parent);
  int error = errno;
  // Someone else may have made it meanwhile; anything else in its place fails.
  if (error == EEXIST && ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return std::unexpected(systemError("mkdir", dir, error));
}

Result<void> writeAll(int fd, std::string_view text, const std::string& path) {
  const FileSystem& fs = fileSystem();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = fs.write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> readRegularFile(std::string_view path, size_t maxBytes) {
  const std::string name(path);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open", name, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(systemError("stat", name, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(fileProblem("read", name, "not a regular file"));
  auto tooLarge = [&] {
    return std::unexpected(fileProblem("read", name, "larger than " + std::to_string(maxBytes) + " bytes"));
  };
  if (static_cast<unsigned long long>(status.st_size) > maxBytes) return tooLarge();
  // The size may change under us: read one byte past the bound to tell.
  std::string text;
  char buffer[4096];
  for (;;) {
    // Each read asks at most for what brings the text to maxBytes + 1. With maxBytes 16, a 16-byte
    // file ends on a read of 0 bytes, while a 17th byte makes it too large.
    const size_t want = std::min(sizeof buffer, maxBytes + 1 - text.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", name, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) return tooLarge();
  }
  return text;
}

Result<FileLock> openLockFile(const std::string& path, unsigned mode) {
  FileLock lock;
  // O_NOFOLLOW makes a symbolic link at the name fail instead of locking its target. O_NONBLOCK
  // keeps a FIFO from waiting for a writer before fstat refuses it.
  lock.fd.reset(fileSystem().open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!lock.fd) return std::unexpected(systemError("open", path, errno));
  lock.path = path;
  struct stat status {};
  if (::fstat(lock.fd.get(), &status) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(fileProblem("open", path, "not a regular file"));
  return lock;
}

namespace {

// flock is always tried without blocking and is retried after at most 50 ms until the deadline. A
// wait of 0 is a single try, and a free lock is taken at once. EWOULDBLOCK means another holder
// has it, and any other errno is an error.
Result<bool> takeLock(FileLock& lock, int operation, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock.fd.get(), operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(systemError("lock", lock.path, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // flock has no time limit of its own; a short poll keeps the wait bounded.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

Result<bool> lockExclusive(FileLock& lock, std::chrono::milliseconds wait) { return takeLock(lock, LOCK_EX, wait); }

Result<bool> lockShared(FileLock& lock, std::chrono::milliseconds wait) { return takeLock(lock, LOCK_SH, wait); }

Result<std::string> linkBeside(const std::string& path, const std::string& name) {
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
    // link fails with EEXIST rather than replacing a name, so name, name.1 and on up to name.999
    // are tried in turn. Any other error stops at the first candidate.
    if (fileSystem().link(path.c_str(), candidate.c_str()) == 0) {
      SK_TRY(syncDirectory(parentDirectory(candidate)));
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(systemError("link", candidate, errno));
  }
  return std::unexpected(systemError("link", name, EEXIST));
}

}  // namespace sealkeep
