#pragma once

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

// The whole file, read as it is (a directory is a read error).
Result<std::string> readWholeFile(std::string_view path);

// Creates `dir` and every missing ancestor with `mode` (under the umask).
// Existing directories are left as they are; each one created is flushed
// to the disk with its parent.
Result<void> makeDirectories(const std::string& dir, unsigned mode);

// Writes `text` as the whole file: created with `mode`, or truncated keeping
// its mode. Then flushes the file and its directory to the disk, so that
// what was written survives a crash right after.
Result<void> writeWholeFileSynced(const std::string& path, std::string_view text, unsigned mode);

// The directory part of `path` ("." when it has none).
std::string parentDirectory(const std::string& path);

}  // namespace sealkeep
