#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/files.h"

namespace sealkeep {
namespace {

constexpr char kStagedInfix[] = ".tmp.";

void removeUnlessKept(AtomicFile& file) {
  file.fd.reset();
  if (!file.temp.empty() && !(file.keepWritten && file.written)) fileSystem().unlink(file.temp.c_str());
  file.temp.clear();
}

// The file a staged write of `path` replaces: the end of its links when
// they lead somewhere, `path` itself otherwise.
std::string stagedTarget(const std::string& path) {
  Result<LinkTarget> followed = followLinks(path);
  return followed && followed->exists ? followed->path : path;
}

}  // namespace

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target(std::move(other.target)),
      temp(std::exchange(other.temp, {})),
      fd(std::move(other.fd)),
      keepWritten(other.keepWritten),
      written(other.written) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    removeUnlessKept(*this);
    target = std::move(other.target);
    temp = std::exchange(other.temp, {});
    fd = std::move(other.fd);
    keepWritten = other.keepWritten;
    written = other.written;
  }
  return *this;
}

AtomicFile::~AtomicFile() { removeUnlessKept(*this); }

Result<AtomicFile> createAtomicFile(const std::string& target, const AtomicFileOptions& options) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const FileSystem& fs = fileSystem();
  AtomicFile file;
  file.target = target;
  file.keepWritten = options.keepWritten;
  const std::string prefix = parentDirectory(target) + "/" + baseName(target) + std::string(options.infix);
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // O_EXCL: the name is new, so the file is ours to remove again.
    file.fd.reset(fs.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.perm));
    if (file.fd) {
      file.temp = std::move(name);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(systemError("create", name, errno));
  }
  if (options.mode == NewFileMode::created) return file;

  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  // The replaced file's owner is kept when we may set it; otherwise the new
  // file is ours, which the directory we may write in allows anyway.
  if (replacing && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    if (fs.fchown(file.fd.get(), existing.st_uid, existing.st_gid) != 0) {
      // not allowed: the file stays ours
    }
  }
  // The mode is set after the owner, whose change clears set-id bits.
  if (options.mode == NewFileMode::exactly || replacing) {
    const unsigned wanted = options.mode == NewFileMode::exactly ? options.perm : existing.st_mode & 07777;
    if (fs.fchmod(file.fd.get(), wanted) != 0) return std::unexpected(systemError("chmod", file.temp, errno));
  }
  return file;
}

Result<void> reserveAtomicFile(AtomicFile& file, size_t bytes) {
  const FileSystem& fs = fileSystem();
  // Real bytes, not a hole or a preallocation: every block is taken now.
  const std::string filler(std::min<size_t>(bytes, 4096), '\0');
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = fs.write(file.fd.get(), filler.data(), std::min(filler.size(), bytes - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", file.temp, errno));
    done += static_cast<size_t>(n);
  }
  if (fs.fsync(file.fd.get()) != 0) return std::unexpected(systemError("sync", file.temp, errno));
  return syncDirectory(parentDirectory(file.temp));
}

Result<void> writeAtomicFile(AtomicFile& file, std::string_view text) {
  const FileSystem& fs = fileSystem();
  // From the first byte on, what is in the file may be all there is of it.
  file.written = true;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = fs.pwrite(file.fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", file.temp, errno));
    done += static_cast<size_t>(n);
  }
  if (fs.ftruncate(file.fd.get(), static_cast<off_t>(text.size())) != 0) {
    return std::unexpected(systemError("truncate", file.temp, errno));
  }
  if (fs.fsync(file.fd.get()) != 0) return std::unexpected(systemError("sync", file.temp, errno));
  if (fs.close(file.fd.release()) != 0) return std::unexpected(systemError("close", file.temp, errno));
  return {};
}

Result<void> commitAtomicFile(AtomicFile& file) { return commitAtomicFile(file, file.target); }

Result<void> commitAtomicFile(AtomicFile& file, const std::string& target) {
  if (fileSystem().rename(file.temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(systemError("rename", file.temp, errno));
  }
  file.temp.clear();
  file.fd.reset();
  // The rename lives in the directory, which must reach the disk as well.
  return syncDirectory(parentDirectory(target));
}

Result<AtomicFile> stageFile(const std::string& path, std::string_view text, unsigned perm, NewFileMode mode) {
  SK_TRY(makeDirectories(parentDirectory(path), 0750));
  const std::string target = stagedTarget(path);
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (!replacing && errno != ENOENT) return std::unexpected(systemError("stat", path, errno));
  if (replacing && S_ISDIR(existing.st_mode)) return std::unexpected(systemError("open", path, EISDIR));
  // Only a file is replaced: never a FIFO, a socket or a device such as
  // /dev/zero that a link leads to.
  if (replacing && !S_ISREG(existing.st_mode)) {
    return std::unexpected(fileProblem("open", path, "not a regular file"));
  }

  SK_ASSIGN_OR_RETURN(AtomicFile staged, createAtomicFile(target, {.perm = perm, .mode = mode, .infix = kStagedInfix}));
  SK_TRY(writeAtomicFile(staged, text));
  return staged;
}

void removeStaleStagedFiles(const std::string& path) {
  const std::string target = stagedTarget(path);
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
  for (const std::string& name : stale) fileSystem().unlink((dir + "/" + name).c_str());
}

}  // namespace sealkeep
