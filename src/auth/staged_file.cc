#include "auth/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/files.h"

namespace sealkeep::auth {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file a write to `path` would reach: a symbolic link is followed when
// it leads somewhere; a dangling one is itself replaced.
std::string resolveTarget(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target(std::move(other.target)), temp(std::exchange(other.temp, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!temp.empty()) ::unlink(temp.c_str());
    target = std::move(other.target);
    temp = std::exchange(other.temp, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temp.empty()) ::unlink(temp.c_str());
}

Result<StagedFile> stageFile(const std::string& path, std::string_view text, unsigned perm) {
  SK_TRY(makeDirectories(parentDirectory(path), 0750));

  StagedFile staged;
  staged.target = resolveTarget(path);
  struct stat existing{};
  bool replacing = ::stat(staged.target.c_str(), &existing) == 0;
  if (!replacing && errno != ENOENT) return std::unexpected(systemError("stat", path, errno));
  if (replacing && S_ISDIR(existing.st_mode)) return std::unexpected(systemError("open", path, EISDIR));

  // A fixed name, so that what a crashed run left behind is found and
  // cleared here rather than piling up; O_EXCL and O_NOFOLLOW then make
  // sure the content goes into a new file of ours and nowhere else.
  const std::string temp = staged.target + ".tmp";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(systemError("remove", temp, errno));
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(systemError("open", temp, errno));
  staged.temp = temp;
  FdCloser closer{fd};

  if (replacing) {
    // The replaced file's owner is kept when we may set it; otherwise the
    // new file is ours, which the directory we may write in allows anyway.
    // Its mode is kept as a rewrite in place would keep it (set after the
    // owner, whose change clears set-id bits).
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // not allowed: the file stays ours
      }
    }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) {
      return std::unexpected(systemError("chmod", temp, errno));
    }
  }
  SK_TRY(writeAll(fd, text, temp));
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", temp, errno));
  closer.fd = -1;
  if (::close(fd) != 0) return std::unexpected(systemError("close", temp, errno));
  return staged;
}

Result<void> commitStagedFile(StagedFile& staged) {
  if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
    return std::unexpected(systemError("rename", staged.temp, errno));
  }
  staged.temp.clear();
  // The rename lives in the directory, which must reach the disk as well.
  const std::string dir = parentDirectory(staged.target);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", dir, errno));
  FdCloser closer{fd};
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", dir, errno));
  return {};
}

}  // namespace sealkeep::auth
