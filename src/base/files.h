#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace sealkeep {

// The system's reason for `error`, in lower case like the rest of the
// tool's messages ("no such file or directory").
std::string systemReason(int error);

// What a failed file operation's errno means to code: ENOENT is
// ErrorKind::notFound, everything else ErrorKind::io.
ErrorKind fileErrorKind(int error);

// "<what> <path>: <reason>", of the kind fileErrorKind gives. The cause is
// the reason alone, for messages that must not show the path.
Error systemError(std::string_view what, std::string_view path, int error);

// A file that is there but unfit ("<what> <path>: <problem>", such as "not
// a regular file"): ErrorKind::io, the problem alone as the cause.
Error fileProblem(std::string_view what, std::string_view path, std::string problem);

// How much of each kind of file the tool reads at most. Every file it reads
// goes through readRegularFile with one of these bounds (the key store has
// its own), so none can stall a run or fill its memory.
inline constexpr size_t kMaxPemFileBytes = size_t{1} << 20;     // certificates and keys
inline constexpr size_t kMaxTokenFileBytes = size_t{64} << 10;  // the service-account token

// A PEM file (a certificate or a key) read whole: readRegularFile bounded
// at kMaxPemFileBytes.
Result<std::string> readWholeFile(std::string_view path);

// Creates `dir` and every missing ancestor with `mode` (under the umask).
// Existing directories are left as they are; each one created is flushed
// to the disk with its parent.
Result<void> makeDirectories(const std::string& dir, unsigned mode);

// Writes all of `text` to `fd` (short writes and interruptions resumed);
// errors name `path`.
Result<void> writeAll(int fd, std::string_view text, const std::string& path);

// The directory part of `path` ("." when it has none).
std::string parentDirectory(const std::string& path);

// The last part of `path`, after its last "/".
std::string baseName(const std::string& path);

// Flushes the directory `dir` to the disk, and with it the names just made,
// renamed or removed in it.
Result<void> syncDirectory(const std::string& dir);

// Where a write to `path` lands: the symbolic links at its end are followed
// (at most 40; a relative one from the directory it is in). `exists` is
// false when nothing is there, `path` itself or where its last link leads;
// `type` then is 0, and otherwise the file type bits (S_IFMT) of what is.
struct LinkTarget {
  std::string path;
  bool exists = false;
  unsigned type = 0;
};
Result<LinkTarget> followLinks(const std::string& path);

// The whole regular file at `path`, at most `maxBytes` of it. It is opened
// without blocking and checked on the open descriptor, so a FIFO, a device
// such as /dev/zero or a directory is an error at once, and so is a larger
// file: nothing stalls and nothing huge is read. Errors have the systemError
// form, the reason alone as the cause.
Result<std::string> readRegularFile(std::string_view path, size_t maxBytes);

// An open lock file. Whatever lock it holds goes when it closes (the value
// is dropped or the process ends, however it ends). Movable, not copyable.
struct FileLock {
  UniqueFd fd;
  std::string path;
};

// Opens the regular file `path` as a lock file, creating it with `mode`. A
// lock file is never removed: removing it would let two processes lock two
// different files under one name.
Result<FileLock> openLockFile(const std::string& path, unsigned mode);

// Takes an exclusive lock (flock) on `lock`, waiting at most `wait` for the
// process that holds it. False when the wait ran out.
Result<bool> lockExclusive(FileLock& lock, std::chrono::milliseconds wait);

// The same for a shared lock, which any number of holders share and which
// waits only for an exclusive one.
Result<bool> lockShared(FileLock& lock, std::chrono::milliseconds wait);

// Gives the existing file `path` a second name: `name`, or `name.1`,
// `name.2`, ... when taken (a hard link, so no data is copied and no space
// is needed). Nothing existing is replaced. Flushes the directory and
// returns the name used.
Result<std::string> linkBeside(const std::string& path, const std::string& name);

}  // namespace sealkeep
