#include "auth/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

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

constexpr char kStagedInfix[] = ".tmp.";

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

Result<StagedFile> stageFile(const std::string& path, std::string_view text, unsigned perm,
                             StagedMode mode) {
  SK_TRY(makeDirectories(parentDirectory(path), 0750));

  StagedFile staged;
  staged.target = resolveTarget(path);
  struct stat existing{};
  bool replacing = ::stat(staged.target.c_str(), &existing) == 0;
  if (!replacing && errno != ENOENT) return std::unexpected(systemError("stat", path, errno));
  if (replacing && S_ISDIR(existing.st_mode)) return std::unexpected(systemError("open", path, EISDIR));
  // Only a file is replaced: never a FIFO, a socket or a device such as
  // /dev/zero that a link leads to.
  if (replacing && !S_ISREG(existing.st_mode)) {
    return std::unexpected(wrapError("open " + path + ": ", makeError("not a regular file")));
  }

  // A name of its own: two runs staging at once must never write into, or
  // rename, each other's file.
  SK_ASSIGN_OR_RETURN(NewFile created, createNewFile(parentDirectory(staged.target),
                                                     baseName(staged.target) + kStagedInfix, perm));
  staged.temp = created.path;
  FdCloser closer{created.fd};
  const int fd = created.fd;

  if (replacing) {
    // The replaced file's owner is kept when we may set it; otherwise the
    // new file is ours, which the directory we may write in allows anyway.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // not allowed: the file stays ours
      }
    }
  }
  // The mode is set after the owner, whose change clears set-id bits.
  const unsigned wanted = mode == StagedMode::exactly ? perm : replacing ? existing.st_mode & 07777 : 0;
  if ((mode == StagedMode::exactly || replacing) && ::fchmod(fd, wanted) != 0) {
    return std::unexpected(systemError("chmod", staged.temp, errno));
  }
  SK_TRY(writeAll(fd, text, staged.temp));
  if (::fsync(fd) != 0) return std::unexpected(systemError("sync", staged.temp, errno));
  closer.fd = -1;
  if (::close(fd) != 0) return std::unexpected(systemError("close", staged.temp, errno));
  return staged;
}

void removeStaleStagedFiles(const std::string& path) {
  const std::string target = resolveTarget(path);
  const std::string dir = parentDirectory(target);
  const std::string prefix = baseName(target) + kStagedInfix;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) ::unlink((dir + "/" + name).c_str());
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
