#pragma once

#include <string>
#include <string_view>

#include "hashi_setup/error.h"
#include "hashi_setup/files.h"

namespace sealkeep::seal {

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

}  // namespace sealkeep::seal
