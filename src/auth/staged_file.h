#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep::auth {

// A whole-file replacement made ready beside its target: the new content
// is on the disk under a temporary name and takes the target's place, in
// one rename, only when committed. A reader thus sees the old file or the
// new one, never a truncated or half-written one, and several files can be
// staged before any of them is replaced. Dropped uncommitted, it removes
// its temporary file.
struct StagedFile {
  std::string target;  // the path the rename replaces
  std::string temp;    // empty once committed or moved from

  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();
};

// Which mode the new file gets.
enum class StagedMode {
  keepExisting,  // the replaced file's, or `perm` under the umask when there is none
  exactly,       // `perm` whatever was there: a private key must never inherit a looser mode
};

// Creates the parent directory of `path` with its missing ancestors (mode
// 0750 under the umask; that error is returned unchanged), then writes
// `text` to a new file of a unique name beside the target
// ("<target>.tmp.XXXXXX", so that two writers never share one) and flushes
// it to the disk. The new file gets its mode as `mode` says and, where
// allowed, the owner of the file it will replace. A symbolic link at `path`
// is followed, so the file it points to is the one replaced. Anything but a
// regular file at `path` (a directory, a FIFO, a device) fails here, before
// anything is replaced.
Result<StagedFile> stageFile(const std::string& path, std::string_view text, unsigned perm,
                             StagedMode mode = StagedMode::keepExisting);

// Removes what writers of `path` that died before their commit left beside
// it ("<target>.tmp.XXXXXX"). Only safe while no other writer of `path` can
// be at work, that is under a lock all of them take.
void removeStaleStagedFiles(const std::string& path);

// Renames the staged file over its target and flushes the directory.
Result<void> commitStagedFile(StagedFile& staged);

}  // namespace sealkeep::auth
