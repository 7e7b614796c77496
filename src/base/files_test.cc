#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sealkeep {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sealkeep-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

  std::string dir;
};

TEST_F(Files, RegularFileReadIsBoundedAndRefusesWhatIsNotAFile) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: read succeeds with the file's text
  };
  const Case cases[] = {
      {put("small", "abc"), ""},
      {put("at-bound", std::string(16, 'x')), ""},
      {put("empty", ""), ""},
      {put("over-bound", std::string(17, 'x')), "larger than 16 bytes"},
      {fifo, "not a regular file"},  // would block a plain open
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
  Result<bool> busy = lockExclusive(*second, std::chrono::milliseconds(200));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  *first = FileLock();  // closing releases
  EXPECT_EQ(lockExclusive(*second, std::chrono::milliseconds(0)).value_or(false), true);
  EXPECT_TRUE(fs::is_regular_file(path)) << "a lock file is never removed";
}

TEST_F(Files, LockFileMustBeARegularFileAtItsOwnName) {
  const std::string fifo = dir + "/fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<FileLock> on_fifo = openLockFile(fifo, 0600);
  ASSERT_FALSE(on_fifo);
  EXPECT_NE(on_fifo.error().message.find("not a regular file"), std::string::npos);

  const std::string link = dir + "/link.lock";
  fs::create_symlink(put("target", ""), link);
  EXPECT_FALSE(openLockFile(link, 0600));
}

TEST_F(Files, ReservedFileTakesItsSpaceAndGoesUnlessFilled) {
  std::string path;
  {
    Result<ReservedFile> file = reserveFile(dir, "cks.new.", 5000, 0600);
    ASSERT_TRUE(file) << file.error().message;
    path = file->path;
    EXPECT_EQ(parentDirectory(path), dir);
    EXPECT_EQ(fs::path(path).filename().string().rfind("cks.new.", 0), 0u);
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 5000);
    EXPECT_GE(status.st_blocks * 512, 5000) << "real blocks, not a hole";
    EXPECT_EQ(status.st_mode & 0777, 0600u & ~0022u);
  }
  EXPECT_FALSE(fs::exists(path)) << "unfilled: removed";
  EXPECT_EQ(entries(), 0u);

  std::string target = put("cks", "old");
  {
    Result<ReservedFile> file = reserveFile(dir, "cks.new.", 5000, 0600);
    ASSERT_TRUE(file);
    path = file->path;
    ASSERT_TRUE(fillReservedFile(*file, "[\"entry\"]"));
    EXPECT_EQ(contents(path), "[\"entry\"]");
  }
  EXPECT_EQ(contents(path), "[\"entry\"]") << "filled: kept";
  ASSERT_TRUE(renameSynced(path, target));
  EXPECT_EQ(contents(target), "[\"entry\"]");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, ReservingInAMissingDirectoryFails) {
  Result<ReservedFile> file = reserveFile(dir + "/missing", "x.", 10, 0600);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("no such file or directory"), std::string::npos);
}

TEST_F(Files, LinkBesideNeverReplaces) {
  const std::string store = put("cks", "first store");
  const std::string taken = put("cks.kept", "an earlier copy");
  Result<std::string> kept = linkBeside(store, dir + "/cks.kept");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, dir + "/cks.kept.1");
  EXPECT_EQ(contents(*kept), "first store");
  EXPECT_EQ(contents(taken), "an earlier copy");
  EXPECT_EQ(contents(store), "first store");

  // A new file renamed over the store leaves the kept name untouched.
  ASSERT_TRUE(renameSynced(put("new", "second store"), store));
  EXPECT_EQ(contents(*kept), "first store");
  EXPECT_FALSE(linkBeside(dir + "/missing", dir + "/other"));
}

}  // namespace
}  // namespace sealkeep
