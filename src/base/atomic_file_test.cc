/*
 * Exercises the staged whole-file writer and the lower-level atomic file only through their public
 * functions: stage or create a new file beside a target, maybe reserve space, write it, then
 * commit it by rename or drop it. Each test works in its own ScopedTempDir, most under a
 * ScopedUmask so that expected modes are fixed. Checks look at the target's content and mode and
 * at the sorted directory listing, which shows any temporary file left behind. ScopedFileFault
 * makes one named file call fail, so each step of a staged write can be broken in turn.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/files.h"
#include "tests/support/file_testing.h"

namespace sealkeep {
namespace {

namespace fs = std::filesystem;
using testing::FileCall;
using testing::modeOf;
using testing::ScopedFileFault;
using testing::ScopedTempDir;
using testing::ScopedUmask;

// A file that cannot be read becomes a marker string, so a comparison fails with a readable value
// instead of stopping the test.
std::string contentOf(const std::string& path) { return readWholeFile(path).value_or("<unreadable>"); }

// The names in `dir` other than `except`.
std::vector<std::string> namesIn(const std::string& dir, const std::string& except = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets the expected vectors be written in a fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

// A whole file written the way the tool writes its certificates and keys.
Result<void> writeWhole(const std::string& path, std::string_view text, unsigned perm) {
  // stageFile runs with its default keepExisting mode, so a replaced file's mode wins over `perm`;
  // its error comes back unchanged, which is why the tests can match stageFile's messages exactly.
  SK_ASSIGN_OR_RETURN(AtomicFile staged, stageFile(path, text, perm));
  return commitAtomicFile(staged);
}

TEST(StagedFile, ReplacesOnlyOnCommitFromANameOfItsOwn) {
  ScopedTempDir tmp;
  ScopedUmask mask(022);
  const std::string path = tmp.dir + "/file";
  // The old file gets 0640 under umask 022, a mode that differs from the 0600 asked for below.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);

  {
    // keepExisting takes the old file's 0640 for the new file, not the 0600 passed here.
    Result<AtomicFile> staged = stageFile(path, "new", 0600);
    ASSERT_TRUE(staged) << staged.error().message;
    Result<AtomicFile> other = stageFile(path, "other", 0600);
    ASSERT_TRUE(other) << other.error().message;
    // Two writers at once never share a temporary file.
    EXPECT_NE(staged->temp, other->temp);
    for (const std::string* temp : {&staged->temp, &other->temp}) {
      // Eleven extra characters: the five of ".tmp." and six random ones.
      EXPECT_TRUE(temp->starts_with(path + ".tmp.") && temp->size() == path.size() + 11) << *temp;
      EXPECT_EQ(modeOf(*temp), 0640u);
    }
    EXPECT_EQ(contentOf(path), "old");
    EXPECT_EQ(contentOf(staged->temp), "new");
    EXPECT_EQ(contentOf(other->temp), "other");
  }
  // Dropped without a commit: nothing changed, nothing left over.
  EXPECT_EQ(contentOf(path), "old");
  // Both staged files were dropped uncommitted with keepWritten false, so their destructors
  // removed them.
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"file"});

  Result<AtomicFile> staged = stageFile(path, "new", 0600);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(commitAtomicFile(*staged));
  EXPECT_EQ(contentOf(path), "new");
  // The committed file keeps the old 0640, not the requested 0600.
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"file"});
}

TEST(StagedFile, AnExactModeIsKeptWhateverTheOldFileOrTheUmaskSay) {
  ScopedTempDir tmp;
  const std::string path = tmp.dir + "/client.key";
  // Under 0277 the umask alone would turn 0600 into 0400, so this round shows that an exact mode
  // is set regardless of the umask.
  for (mode_t umask : {022, 077, 0277}) {
    ScopedUmask mask(umask);
    // The old file is made looser (0644) each round, so an inherited mode would show.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    Result<AtomicFile> staged = stageFile(path, "new", 0600, NewFileMode::exactly);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(modeOf(staged->temp), 0600u) << "umask " << umask;
    ASSERT_TRUE(commitAtomicFile(*staged));
    EXPECT_EQ(modeOf(path), 0600u) << "umask " << umask;
    fs::remove(path);
  }
}

TEST(StagedFile, WritesThroughALinkAndClearsWhatDeadWritersLeft) {
  ScopedTempDir tmp;
  ScopedUmask mask(022);
  fs::create_directory(tmp.dir + "/real");
  const std::string real = tmp.dir + "/real/file";
  const std::string link = tmp.dir + "/link";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);

  // The link is followed, so the new file is created beside the real file, in real/, not beside
  // the link.
  Result<AtomicFile> staged = stageFile(link, "new", 0644);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(parentDirectory(staged->temp), tmp.dir + "/real");
  ASSERT_TRUE(commitAtomicFile(*staged));
  // The rename replaced the file the link points to; the link itself is still a link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(real), "new");

  // What writers that died before their commit left beside the target goes;
  // names of any other shape stay.
  std::ofstream(real + ".tmp.a1B2c3") << "stale";
  // A stale-shaped name that is itself a link is removed as a name; the file it points to is left
  // alone, as checked below.
  fs::create_symlink(tmp.dir + "/bystander", real + ".tmp.zzzzzz");
  // Only ".tmp." followed by exactly six characters counts as stale: a missing dot, three or seven
  // characters, or another infix keeps the file.
  for (const char* other : {".tmp", ".tmp.abc", ".tmp.abcdefg", ".old"}) std::ofstream(real + other) << "kept";
  std::ofstream(tmp.dir + "/bystander") << "untouched";
  // Given the link, the clean-up happens beside the real file it leads to.
  removeStaleStagedFiles(link);
  EXPECT_EQ(namesIn(tmp.dir + "/real"),
            (std::vector<std::string>{"file", "file.old", "file.tmp", "file.tmp.abc", "file.tmp.abcdefg"}));
  EXPECT_EQ(contentOf(tmp.dir + "/bystander"), "untouched");
}

TEST(StagedFile, OnlyAFileIsReplaced) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.dir + "/dir");
  ASSERT_EQ(::mkfifo((tmp.dir + "/fifo").c_str(), 0600), 0);
  // A link to a device is followed to the device, which must stay.
  fs::create_symlink("/dev/null", tmp.dir + "/null");
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"dir", "is a directory"}, {"fifo", "not a regular file"}, {"null", "not a regular file"}};
  for (const auto& c : cases) {
    Result<AtomicFile> staged = stageFile(tmp.dir + "/" + c.name, "new", 0644);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().message, "open " + tmp.dir + "/" + c.name + ": " + c.reason);
  }
  // No temporary file was created beside any of the three.
  EXPECT_EQ(namesIn(tmp.dir), (std::vector<std::string>{"dir", "fifo", "null"}));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(StagedFile, CreatesDirectoriesAndKeepsModes) {
  ScopedTempDir tmp;
  const std::string text = "some bytes";
  const struct {
    mode_t umask;
    unsigned perm;
    unsigned existingMode;  // 0: no file yet
    unsigned fileMode;
    unsigned dirMode;
  } cases[] = {
      {022, 0600, 0, 0600, 0750},    {022, 0644, 0, 0644, 0750},    {077, 0644, 0, 0600, 0700},
      {027, 0644, 0, 0640, 0750},    {022, 0600, 0640, 0640, 0750}, {022, 0644, 0400, 0400, 0750},
      {077, 0600, 0666, 0666, 0700},
  };
  // Each case gets its own top directory, case0, case1 and so on, so new directories are made
  // afresh under that case's umask.
  int n = 0;
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    const std::string top = tmp.dir + "/case" + std::to_string(n++);
    const std::string path = top + "/creds/deeper/file.pem";
    // For an existing file the directories are made here and set to the expected mode, so the mode
    // check below holds whether or not stageFile created them.
    if (c.existingMode) {
      fs::create_directories(parentDirectory(path));
      fs::permissions(top, fs::perms(c.dirMode));
      fs::permissions(top + "/creds", fs::perms(c.dirMode));
      fs::permissions(top + "/creds/deeper", fs::perms(c.dirMode));
      // Old content longer than the new one shows that the file is replaced, not overwritten in
      // place with an old tail left over.
      std::ofstream(path) << "old content that is longer than the new one, to show truncation";
      ::chmod(path.c_str(), c.existingMode);
    }
    Result<void> written = writeWhole(path, text, c.perm);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(contentOf(path), text);
    EXPECT_EQ(modeOf(path), c.fileMode) << n;
    for (const std::string& dir : {top, top + "/creds", top + "/creds/deeper"}) {
      EXPECT_EQ(modeOf(dir), c.dirMode) << dir;
    }
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }

  // A directory that exists keeps its mode.
  fs::create_directory(tmp.dir + "/open");
  fs::permissions(tmp.dir + "/open", fs::perms(0755));
  ASSERT_TRUE(writeWhole(tmp.dir + "/open/file.pem", text, 0644));
  EXPECT_EQ(modeOf(tmp.dir + "/open"), 0755u);
}

TEST(StagedFile, FailsOnADirectoryOrAFileInThePath) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.dir + "/dir.pem");
  std::ofstream(tmp.dir + "/plain") << "x";
  const std::string text = "bytes";

  Result<void> onDirectory = writeWhole(tmp.dir + "/dir.pem", text, 0644);
  ASSERT_FALSE(onDirectory);
  EXPECT_EQ(onDirectory.error().message, "open " + tmp.dir + "/dir.pem: is a directory");
  // The failure comes before any temporary file is created inside the directory.
  EXPECT_TRUE(fs::is_empty(tmp.dir + "/dir.pem"));

  Result<void> belowFile = writeWhole(tmp.dir + "/plain/sub/file.pem", text, 0644);
  ASSERT_FALSE(belowFile);
  // Making the missing ancestors stops at "plain", a regular file, and reports ENOTDIR for it.
  EXPECT_EQ(belowFile.error().message, "mkdir " + tmp.dir + "/plain: not a directory");
}

// The way the key store makes its file: reserved first, kept once written.
const AtomicFileOptions kReserved{.perm = 0600, .infix = ".new.", .keepWritten = true};

TEST(AtomicFile, AReservationTakesItsSpaceAndGoesUnlessWritten) {
  ScopedTempDir tmp;
  ScopedUmask mask(022);
  const std::string target = tmp.dir + "/cks";
  std::string temp;
  {
    Result<AtomicFile> file = createAtomicFile(target, kReserved);
    ASSERT_TRUE(file) << file.error().message;
    // The reservation is written as filler, so the file's size and blocks are real at once.
    ASSERT_TRUE(reserveAtomicFile(*file, 5000));
    temp = file->temp;
    EXPECT_EQ(parentDirectory(temp), tmp.dir);
    // ".new." and six random characters make eleven.
    EXPECT_TRUE(temp.starts_with(target + ".new.") && temp.size() == target.size() + 11) << temp;
    struct stat status {};
    ASSERT_EQ(::stat(temp.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 5000);
    // st_blocks counts 512-byte units; 5000 bytes or more of them means the filler was written,
    // not left as a sparse hole.
    EXPECT_GE(status.st_blocks * 512, 5000) << "real blocks, not a hole";
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  // keepWritten applies only after content went in; a reservation alone is still removed on drop.
  EXPECT_FALSE(fs::exists(temp)) << "nothing written: removed";
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{});

  std::ofstream(target) << "old";
  {
    Result<AtomicFile> file = createAtomicFile(target, kReserved);
    ASSERT_TRUE(file);
    ASSERT_TRUE(reserveAtomicFile(*file, 5000));
    temp = file->temp;
    ASSERT_TRUE(writeAtomicFile(*file, "[\"entry\"]"));
    // Only the text remains, so the rest of the 5000-byte filler was cut off.
    EXPECT_EQ(contentOf(temp), "[\"entry\"]");
  }
  EXPECT_EQ(contentOf(temp), "[\"entry\"]") << "written: kept";
  // Without a commit the target keeps its old content.
  EXPECT_EQ(contentOf(target), "old");
  // The kept file is removed here, so the final listing shows only the committed target.
  fs::remove(temp);

  Result<AtomicFile> file = createAtomicFile(target, kReserved);
  ASSERT_TRUE(file);
  ASSERT_TRUE(reserveAtomicFile(*file, 5000));
  ASSERT_TRUE(writeAtomicFile(*file, "[\"entry\"]"));
  ASSERT_TRUE(commitAtomicFile(*file));
  EXPECT_EQ(contentOf(target), "[\"entry\"]");
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"cks"});
}

TEST(AtomicFile, MakingOneInAMissingDirectoryFails) {
  ScopedTempDir tmp;
  Result<AtomicFile> file = createAtomicFile(tmp.dir + "/missing/x", kReserved);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("no such file or directory"), std::string::npos);
  // ENOENT from the missing directory becomes kind notFound.
  EXPECT_EQ(file.error().kind, ErrorKind::notFound);
}

// A full disk, an I/O error or a refused rename at any step of a staged
// write leaves the old file as it was and nothing beside it.
TEST(StagedFile, AFailureAtAnyStepLeavesTheOldFileWhole) {
  ScopedTempDir tmp;
  const std::string path = tmp.dir + "/client.key";
  const struct {
    FileCall call;
    int error;
    std::string message;  // after "<what> <path>: "
    std::string what;
  } cases[] = {
      {FileCall::open, ENOSPC, "no space left on device", "create"},
      {FileCall::fchmod, EIO, "input/output error", "chmod"},
      {FileCall::pwrite, ENOSPC, "no space left on device", "write"},
      {FileCall::ftruncate, EIO, "input/output error", "truncate"},
      {FileCall::fsync, EIO, "input/output error", "sync"},
      {FileCall::close, EIO, "input/output error", "close"},
      {FileCall::rename, EXDEV, "invalid cross-device link", "rename"},
  };
  // Each case starts from a fresh "old" target and must end with it intact and alone in the
  // directory.
  for (const auto& c : cases) {
    std::ofstream(path) << "old";
    Result<void> written;
    {
      // The fault lasts for this block only, so the checks after it run on the real file system.
      ScopedFileFault fault(c.call, c.error);
      Result<AtomicFile> staged = stageFile(path, "new", 0600, NewFileMode::exactly);
      // A failed stage becomes a Result<void>, so one set of checks covers failures in staging and
      // in the commit.
      written = staged ? commitAtomicFile(*staged) : Result<void>(std::unexpected(staged.error()));
      EXPECT_GT(fault.failures(), 0) << c.what;
    }
    ASSERT_FALSE(written) << c.what;
    // Every failure, the rename's included, names the temporary file rather than the target.
    EXPECT_TRUE(written.error().message.starts_with(c.what + " " + path + ".tmp.")) << written.error().message;
    EXPECT_TRUE(written.error().message.ends_with(": " + c.message)) << written.error().message;
    // Whatever the errno (ENOSPC, EIO, EXDEV), the kind is io.
    EXPECT_EQ(written.error().kind, ErrorKind::io) << c.what;
    EXPECT_EQ(contentOf(path), "old") << c.what;
    // A failed rename leaves the temporary file in place, but dropping `staged` uncommitted at the
    // end of the block removes it.
    EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"client.key"}) << c.what;
  }

  // Past the rename the new file is in place; the directory's flush still
  // has to succeed for the write to count.
  {
    // One fsync is allowed to succeed, so the failure falls on the directory flush after the
    // rename, as the message checked below shows.
    ScopedFileFault fault(FileCall::fsync, EIO, 1);
    Result<AtomicFile> staged = stageFile(path, "new", 0600, NewFileMode::exactly);
    ASSERT_TRUE(staged) << staged.error().message;
    Result<void> committed = commitAtomicFile(*staged);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "sync " + tmp.dir + ": input/output error");
    EXPECT_EQ(fault.failures(), 1);
  }
  // The commit reported a failure, yet the rename had happened, so the target already holds the
  // new content.
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"client.key"});
}

TEST(StagedFile, MissingDirectoriesThatCannotBeMadeFailBeforeAnyFile) {
  ScopedTempDir tmp;
  const std::string path = tmp.dir + "/creds/deeper/file.pem";
  {
    ScopedFileFault fault(FileCall::mkdir, ENOSPC);
    Result<AtomicFile> staged = stageFile(path, "new", 0644);
    ASSERT_FALSE(staged);
    // The first missing ancestor is "creds"; its failure stops everything below it.
    EXPECT_EQ(staged.error().message, "mkdir " + tmp.dir + "/creds: no space left on device");
  }
  // Nothing was created: not the directories and not a temporary file.
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{});
}

TEST(AtomicFile, AFullDiskFailsTheReservationAndLeavesNothing) {
  ScopedTempDir tmp;
  const std::string target = tmp.dir + "/cks";
  std::ofstream(target) << "old";
  for (int after : {0, 1}) {  // the first block, or one later
    ScopedFileFault fault(FileCall::write, ENOSPC, after);
    Result<AtomicFile> file = createAtomicFile(target, kReserved);
    ASSERT_TRUE(file) << file.error().message;
    const std::string temp = file->temp;
    // Three 4096-byte blocks, so with one write allowed to succeed a later write still fails.
    Result<void> reserved = reserveAtomicFile(*file, size_t{3} * 4096);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message, "write " + temp + ": no space left on device");
    // Exactly one failure: the reservation stops at the first write that fails.
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(contentOf(target), "old");
  // The dropped file's temporary is gone in both rounds and the target is untouched.
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"cks"});
}

}  // namespace
}  // namespace sealkeep
