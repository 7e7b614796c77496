#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep {

// The system's reason for `error`, in lower case like the rest of the
// tool's messages ("no such file or directory").
std::string systemReason(int error);

// "<what> <path>: <reason>". The cause is the reason alone, for messages
// that must not show the path.
Error systemError(std::string_view what, std::string_view path, int error);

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

// Writes `text` as the whole file: created with `mode`, or truncated keeping
// its mode. Then flushes the file and its directory to the disk, so that
// what was written survives a crash right after.
Result<void> writeWholeFileSynced(const std::string& path, std::string_view text, unsigned mode);

// The directory part of `path` ("." when it has none).
std::string parentDirectory(const std::string& path);

// The whole regular file at `path`, at most `maxBytes` of it. It is opened
// without blocking and checked on the open descriptor, so a FIFO, a device
// such as /dev/zero or a directory is an error at once, and so is a larger
// file: nothing stalls and nothing huge is read. Errors have the systemError
// form, the reason alone as the cause.
Result<std::string> readRegularFile(std::string_view path, size_t maxBytes);

// An open lock file. Whatever lock it holds goes when it closes (the value
// is dropped or the process ends, however it ends). Movable, not copyable.
struct FileLock {
  int fd = -1;
  std::string path;

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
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

// A file of a new name (`prefix` and six random characters) in `dir`,
// created with `mode` (under the umask) and open for writing. Nothing that
// existed is ever opened: O_EXCL and O_NOFOLLOW make sure of it.
struct NewFile {
  std::string path;
  int fd = -1;
};
Result<NewFile> createNewFile(const std::string& dir, std::string_view prefix, unsigned mode);

// A new file made to hold a given number of bytes before anything depends
// on it being writable. It is removed when dropped, unless `kept`: once it
// holds data it is never removed by this code again. Movable, not copyable.
struct ReservedFile {
  std::string path;
  int fd = -1;
  size_t reserved = 0;
  bool kept = false;

  ReservedFile() = default;
  ReservedFile(ReservedFile&& other) noexcept;
  ReservedFile& operator=(ReservedFile&& other) noexcept;
  ReservedFile(const ReservedFile&) = delete;
  ReservedFile& operator=(const ReservedFile&) = delete;
  ~ReservedFile();
};

// Creates a file of a new name (`prefix` and six random characters) in
// `dir` with `mode`, writes `bytes` bytes of filler into it and flushes it
// and the directory to the disk. A full disk fails here, and later writes
// of up to `bytes` bytes into the file need no new space.
Result<ReservedFile> reserveFile(const std::string& dir, std::string_view prefix, size_t bytes,
                                 unsigned mode);

// Writes `text` over the start of the reserved file, cuts the file to its
// length and flushes it. From then on the file is kept.
Result<void> fillReservedFile(ReservedFile& file, std::string_view text);

// Renames `from` to `to`, replacing `to`, and flushes the directory of `to`.
Result<void> renameSynced(const std::string& from, const std::string& to);

// Gives the existing file `path` a second name: `name`, or `name.1`,
// `name.2`, ... when taken (a hard link, so no data is copied and no space
// is needed). Nothing existing is replaced. Flushes the directory and
// returns the name used.
Result<std::string> linkBeside(const std::string& path, const std::string& name);

}  // namespace sealkeep
