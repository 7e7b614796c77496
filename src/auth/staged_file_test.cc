#include "auth/staged_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::auth {
namespace {

namespace fs = std::filesystem;
using seal::testing::modeOf;
using seal::testing::ScopedUmask;
using seal::testing::ScopedVaultDir;

std::string contentOf(const std::string& path) { return readWholeFile(path).value_or("<unreadable>"); }

TEST(StagedFile, ReplacesOnlyOnCommit) {
  ScopedVaultDir tmp;
  ScopedUmask mask(022);
  const std::string path = tmp.dir + "/file";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);

  {
    Result<StagedFile> staged = stageFile(path, "new", 0600);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(contentOf(path), "old");
    EXPECT_EQ(contentOf(path + ".tmp"), "new");
    EXPECT_EQ(modeOf(path + ".tmp"), 0640u);
  }
  // Dropped without a commit: nothing changed, nothing left over.
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  Result<StagedFile> staged = stageFile(path, "new", 0600);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(commitStagedFile(*staged));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(StagedFile, WritesThroughALinkAndClearsWhatACrashLeft) {
  ScopedVaultDir tmp;
  ScopedUmask mask(022);
  fs::create_directory(tmp.dir + "/real");
  const std::string real = tmp.dir + "/real/file";
  const std::string link = tmp.dir + "/link";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  // A temporary file of an earlier run that died, and one that is a link
  // to a file that must not be written through.
  std::ofstream(real + ".tmp") << "stale";
  std::ofstream(tmp.dir + "/bystander") << "untouched";

  Result<StagedFile> staged = stageFile(link, "new", 0644);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(commitStagedFile(*staged));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(real), "new");
  EXPECT_FALSE(fs::exists(real + ".tmp"));

  const std::string path = tmp.dir + "/plain";
  fs::create_symlink(tmp.dir + "/bystander", path + ".tmp");
  staged = stageFile(path, "new", 0644);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(commitStagedFile(*staged));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(contentOf(tmp.dir + "/bystander"), "untouched");
}

TEST(StagedFile, ADirectoryInTheWayFailsBeforeAnyChange) {
  ScopedVaultDir tmp;
  const std::string path = tmp.dir + "/file";
  std::ofstream(path) << "old";
  fs::create_directories(path + ".tmp/inside");
  fs::create_directories(tmp.dir + "/dir");

  Result<StagedFile> blocked = stageFile(path, "new", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "remove " + path + ".tmp: is a directory");
  EXPECT_EQ(contentOf(path), "old");

  Result<StagedFile> onDirectory = stageFile(tmp.dir + "/dir", "new", 0644);
  ASSERT_FALSE(onDirectory);
  EXPECT_EQ(onDirectory.error().message, "open " + tmp.dir + "/dir: is a directory");
  EXPECT_FALSE(fs::exists(tmp.dir + "/dir.tmp"));
}

}  // namespace
}  // namespace sealkeep::auth
