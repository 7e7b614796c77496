#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace sealkeep {

// How the new file gets its mode.
enum class NewFileMode {
  created,       // `perm` under the umask, as any new file
  keepExisting,  // the replaced file's, or `perm` under the umask when there is none
  exactly,       // `perm` whatever was there: a private key must never inherit a looser mode
};
// Either of the last two also gives the new file, where allowed, the owner
// of the file it replaces.

struct AtomicFileOptions {
  unsigned perm = 0600;
  NewFileMode mode = NewFileMode::created;
  // The new file is "<target><infix>" and six random characters.
  std::string_view infix = ".tmp.";
  // Once content went in, the new file stays even when dropped uncommitted:
  // it may hold the only copy of something that cannot be had again.
  bool keepWritten = false;
};

// A whole-file replacement made ready beside its target: the new content is
// on the disk under a name of its own, so that two writers never share one,
// and takes the target's place, in one rename, only when committed. A
// reader thus sees the old file or the new one, never a truncated or
// half-written one, and several files can be made ready before any of them
// is replaced. Dropped uncommitted, it removes its new file (see
// keepWritten). Movable, not copyable.
struct AtomicFile {
  std::string target;  // the path the rename replaces
  std::string temp;    // the new file; empty once committed or moved from
  UniqueFd fd;         // open until its content is written
  bool keepWritten = false;
  bool written = false;

  AtomicFile() = default;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();
};

// Creates the new file for `target` in the target's directory, which must
// exist. Nothing that existed is ever opened: O_EXCL and O_NOFOLLOW make
// sure of it. `target` is taken as it is: links are the caller's to follow.
Result<AtomicFile> createAtomicFile(const std::string& target, const AtomicFileOptions& options);

// Writes `bytes` bytes of filler into the new file and flushes it and its
// directory to the disk. A full disk fails here, and content of up to
// `bytes` bytes written later needs no new space.
Result<void> reserveAtomicFile(AtomicFile& file, size_t bytes);

// Writes `text` as the new file's whole content (over any filler), flushes
// it to the disk and closes it.
Result<void> writeAtomicFile(AtomicFile& file, std::string_view text);

// Renames the new file over its target, or over `target` when given, and
// flushes that directory. A failed rename leaves the new file in place.
Result<void> commitAtomicFile(AtomicFile& file);
Result<void> commitAtomicFile(AtomicFile& file, const std::string& target);

// For the files the tool writes whole: creates the parent directory of
// `path` with its missing ancestors (mode 0750 under the umask; that error
// is returned unchanged), then writes `text` to a new file beside the
// target ("<target>.tmp.XXXXXX") with its mode as `mode` says. A symbolic
// link at `path` is followed when it leads somewhere, so the file it points
// to is the one replaced; a dangling one is itself replaced. Anything but a
// regular file at `path` (a directory, a FIFO, a device) fails here, before
// anything is replaced.
Result<AtomicFile> stageFile(const std::string& path, std::string_view text, unsigned perm,
                             NewFileMode mode = NewFileMode::keepExisting);

// Removes what writers of `path` that died before their commit left beside
// it ("<target>.tmp.XXXXXX"). Only safe while no other writer of `path` can
// be at work, that is under a lock all of them take.
void removeStaleStagedFiles(const std::string& path);

}  // namespace sealkeep
