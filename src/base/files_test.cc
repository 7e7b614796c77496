/*
 * Checks the file helpers against real files, in a fresh temporary directory for each test. The
 * tests cover bounded reads and what they refuse, exclusive locks with bounded waits, and lock
 * files that refuse FIFOs and links. They also check that linkBeside never replaces a name, where
 * followLinks lands, and which errors count as notFound. Most tests run a table of cases through
 * one loop.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"

namespace sealkeep {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates the directory, so pattern becomes its path.
  // TearDown removes it along with every file, FIFO and link the test made.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sealkeep-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes text under dir without checking the stream, and returns the path the cases then use.
  std::string put(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

  std::string dir;
};

// With a bound of 16, 16 bytes still pass and 17 fail. Each failure's message must name the path,
// while its cause holds the reason alone.
TEST_F(Files, RegularFileReadIsBoundedAndRefusesWhatIsNotAFile) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: read succeeds with the file's text
  };
  // The FIFO and /dev/zero open without waiting and are refused by the type check before any byte
  // is read.
  const Case cases[] = {
      {put("small", "abc"), ""},
      {put("at-bound", std::string(16, 'x')), ""},
      {put("empty", ""), ""},
      {put("over-bound", std::string(17, 'x')), "larger than 16 bytes"},
      {fifo, "not a regular file"},         // would block a plain open
      {"/dev/zero", "not a regular file"},  // would never end a plain read
      {dir, "not a regular file"},
      {dir + "/missing", "no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = readRegularFile(c.path, 16);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.path << ": " << text.error().message;
      EXPECT_EQ(*text, contents(c.path)) << c.path;
    } else {
      ASSERT_FALSE(text) << c.path;
      EXPECT_NE(text.error().message.find(" " + c.path + ": "), std::string::npos)
          << text.error().message;  // names the path
      ASSERT_TRUE(text.error().cause) << c.path;
      EXPECT_EQ(text.error().cause->message, c.error) << c.path;  // the reason alone, without it
    }
  }
}

TEST_F(Files, LockIsExclusiveWaitsBoundedAndOutlivesItsHolder) {
  const std::string path = dir + "/store.lock";
  Result<FileLock> first = openLockFile(path, 0600);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(lockExclusive(*first, std::chrono::milliseconds(0)).value_or(false), true);

  // A second open of the same file is a second holder, as another process is.
  Result<FileLock> second = openLockFile(path, 0600);
  ASSERT_TRUE(second);
  const auto started = std::chrono::steady_clock::now();
  // flock treats two opens of one file as two holders even within one process. This wait therefore
  // runs out and returns false, not an error, after at least the full 200 ms.
  Result<bool> busy = lockExclusive(*second, std::chrono::milliseconds(200));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  *first = FileLock();  // closing releases
  // Once the first descriptor is closed the lock is free, and a wait of 0 takes it.
  EXPECT_EQ(lockExclusive(*second, std::chrono::milliseconds(0)).value_or(false), true);
  EXPECT_TRUE(fs::is_regular_file(path)) << "a lock file is never removed";
}

TEST_F(Files, LockFileMustBeARegularFileAtItsOwnName) {
  const std::string fifo = dir + "/fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO opens without waiting, and the check after fstat refuses it.
  Result<FileLock> onFifo = openLockFile(fifo, 0600);
  ASSERT_FALSE(onFifo);
  EXPECT_NE(onFifo.error().message.find("not a regular file"), std::string::npos);

  const std::string link = dir + "/link.lock";
  fs::create_symlink(put("target", ""), link);
  // O_NOFOLLOW refuses the link even though its target is a regular file.
  EXPECT_FALSE(openLockFile(link, 0600));
}

TEST_F(Files, LinkBesideNeverReplaces) {
  const std::string store = put("cks", "first store");
  const std::string taken = put("cks.kept", "an earlier copy");
  // cks.kept is taken, so the link falls to cks.kept.1, and the earlier copy stays as it was.
  Result<std::string> kept = linkBeside(store, dir + "/cks.kept");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, dir + "/cks.kept.1");
  EXPECT_EQ(contents(*kept), "first store");
  EXPECT_EQ(contents(taken), "an earlier copy");
  EXPECT_EQ(contents(store), "first store");

  // A new file renamed over the store leaves the kept name untouched.
  Result<AtomicFile> next = createAtomicFile(store, {});
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_TRUE(writeAtomicFile(*next, "second store"));
  // The commit puts a new file under the store's name. The kept name still points at the old file,
  // whose text is unchanged.
  ASSERT_TRUE(commitAtomicFile(*next));
  EXPECT_EQ(contents(store), "second store");
  EXPECT_EQ(contents(*kept), "first store");
  // A missing source fails with ENOENT, which ends the search at the first name instead of trying
  // others.
  EXPECT_FALSE(linkBeside(dir + "/missing", dir + "/other"));
}

// chain resolves in two steps: "sub/relative" from dir, then "../file" from dir/sub, joined
// without normalising. dangling lands at its missing target with exists false. loop points at
// itself until the 40 steps run out. file/below fails in lstat because a file stands where a
// directory should be.
TEST_F(Files, FollowingLinksFindsWhereAWriteLands) {
  const std::string file = put("file", "x");
  fs::create_directory(dir + "/sub");
  fs::create_symlink(file, dir + "/absolute");
  fs::create_symlink("../file", dir + "/sub/relative");
  fs::create_symlink("sub/relative", dir + "/chain");
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  fs::create_symlink("loop", dir + "/loop");
  struct Case {
    std::string path;
    std::string lands;  // "": an error
    bool exists;
    unsigned type;
  };
  const Case cases[] = {
      {file, file, true, S_IFREG},
      {dir + "/sub", dir + "/sub", true, S_IFDIR},
      {dir + "/absolute", file, true, S_IFREG},
      {dir + "/sub/relative", dir + "/sub/../file", true, S_IFREG},
      {dir + "/chain", dir + "/sub/../file", true, S_IFREG},
      {dir + "/dangling", dir + "/gone", false, 0},
      {dir + "/missing", dir + "/missing", false, 0},
      {dir + "/loop", "", false, 0},
      {file + "/below", "", false, 0},  // a file where a directory belongs
  };
  for (const Case& c : cases) {
    Result<LinkTarget> target = followLinks(c.path);
    if (c.lands.empty()) {
      EXPECT_FALSE(target) << c.path;
      continue;
    }
    ASSERT_TRUE(target) << c.path << ": " << target.error().message;
    EXPECT_EQ(target->path, c.lands) << c.path;
    EXPECT_EQ(target->exists, c.exists) << c.path;
    EXPECT_EQ(target->type, c.type) << c.path;
  }
  EXPECT_EQ(followLinks(dir + "/loop").error().message, "stat " + dir + "/loop: too many levels of symbolic links");
}

// Only ENOENT counts as notFound. A file used as a directory (ENOTDIR), a directory and an
// oversized file are all io.
TEST_F(Files, FileErrorsTellAMissingFileFromOtherFailures) {
  Result<std::string> missing = readRegularFile(dir + "/missing", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
  EXPECT_EQ(missing.error().message, "open " + dir + "/missing: no such file or directory");

  put("file", "x");
  const Result<std::string> failures[] = {
      readRegularFile(dir + "/file/below", 16),  // not a directory
      readRegularFile(dir, 16),                  // not a regular file
      readRegularFile(put("big", "0123456789"), 4),
  };
  for (const Result<std::string>& failure : failures) {
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind, ErrorKind::io) << failure.error().message;
  }
  EXPECT_EQ(fileErrorKind(ENOENT), ErrorKind::notFound);
  for (int error : {ENOSPC, EIO, EACCES, ENOTDIR, EXDEV}) EXPECT_EQ(fileErrorKind(error), ErrorKind::io) << error;
}

}  // namespace
}  // namespace sealkeep
