#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sealkeep {

std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view what, std::string_view path, int error) {
  return wrapError(std::string(what) + " " + std::string(path) + ": ", makeError(systemReason(error)));
}

Result<std::string> readWholeFile(std::string_view path) {
  const std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", name, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(systemError("read", name, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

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

Result<void> writeWholeFileSynced(const std::string& path, std::string_view text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FdCloser closer{fd};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return syncPath(parentDirectory(path), O_RDONLY | O_DIRECTORY);
}

}  // namespace sealkeep
