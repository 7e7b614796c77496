#include "auth/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/files.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::auth {
namespace {

namespace fs = std::filesystem;
using seal::testing::modeOf;
using seal::testing::ScopedUmask;
using seal::testing::ScopedVaultDir;

std::string contentOf(const std::string& path) { return readWholeFile(path).value_or("<unreadable>"); }

// The names in `dir` other than `except`.
std::vector<std::string> namesIn(const std::string& dir, const std::string& except = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFile, ReplacesOnlyOnCommitFromANameOfItsOwn) {
  ScopedVaultDir tmp;
  ScopedUmask mask(022);
  const std::string path = tmp.dir + "/file";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);

  {
    Result<StagedFile> staged = stageFile(path, "new", 0600);
    ASSERT_TRUE(staged) << staged.error().message;
    Result<StagedFile> other = stageFile(path, "other", 0600);
    ASSERT_TRUE(other) << other.error().message;
    // Two writers at once never share a temporary file.
    EXPECT_NE(staged->temp, other->temp);
    for (const std::string* temp : {&staged->temp, &other->temp}) {
      EXPECT_TRUE(temp->starts_with(path + ".tmp.") && temp->size() == path.size() + 11) << *temp;
      EXPECT_EQ(modeOf(*temp), 0640u);
    }
    EXPECT_EQ(contentOf(path), "old");
    EXPECT_EQ(contentOf(staged->temp), "new");
    EXPECT_EQ(contentOf(other->temp), "other");
  }
  // Dropped without a commit: nothing changed, nothing left over.
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"file"});

  Result<StagedFile> staged = stageFile(path, "new", 0600);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(commitStagedFile(*staged));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(namesIn(tmp.dir), std::vector<std::string>{"file"});
}

TEST(StagedFile, AnExactModeIsKeptWhateverTheOldFileOrTheUmaskSay) {
  ScopedVaultDir tmp;
  const std::string path = tmp.dir + "/client.key";
  for (mode_t umask : {022, 077, 0277}) {
    ScopedUmask mask(umask);
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    Result<StagedFile> staged = stageFile(path, "new", 0600, StagedMode::exactly);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(modeOf(staged->temp), 0600u) << "umask " << umask;
    ASSERT_TRUE(commitStagedFile(*staged));
    EXPECT_EQ(modeOf(path), 0600u) << "umask " << umask;
    fs::remove(path);
  }
}

TEST(StagedFile, WritesThroughALinkAndClearsWhatDeadWritersLeft) {
  ScopedVaultDir tmp;
  ScopedUmask mask(022);
  fs::create_directory(tmp.dir + "/real");
  const std::string real = tmp.dir + "/real/file";
  const std::string link = tmp.dir + "/link";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);

  Result<StagedFile> staged = stageFile(link, "new", 0644);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(parentDirectory(staged->temp), tmp.dir + "/real");
  ASSERT_TRUE(commitStagedFile(*staged));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(real), "new");

  // What writers that died before their commit left beside the target goes;
  // names of any other shape stay.
  std::ofstream(real + ".tmp.a1B2c3") << "stale";
  fs::create_symlink(tmp.dir + "/bystander", real + ".tmp.zzzzzz");
  for (const char* other : {".tmp", ".tmp.abc", ".tmp.abcdefg", ".old"}) std::ofstream(real + other) << "kept";
  std::ofstream(tmp.dir + "/bystander") << "untouched";
  removeStaleStagedFiles(link);
  EXPECT_EQ(namesIn(tmp.dir + "/real"),
            (std::vector<std::string>{"file", "file.old", "file.tmp", "file.tmp.abc", "file.tmp.abcdefg"}));
  EXPECT_EQ(contentOf(tmp.dir + "/bystander"), "untouched");
}

TEST(StagedFile, OnlyAFileIsReplaced) {
  ScopedVaultDir tmp;
  fs::create_directories(tmp.dir + "/dir");
  ASSERT_EQ(::mkfifo((tmp.dir + "/fifo").c_str(), 0600), 0);
  // A link to a device is followed to the device, which must stay.
  fs::create_symlink("/dev/null", tmp.dir + "/null");
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"dir", "is a directory"}, {"fifo", "not a regular file"}, {"null", "not a regular file"}};
  for (const auto& c : cases) {
    Result<StagedFile> staged = stageFile(tmp.dir + "/" + c.name, "new", 0644);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().message, "open " + tmp.dir + "/" + c.name + ": " + c.reason);
  }
  EXPECT_EQ(namesIn(tmp.dir), (std::vector<std::string>{"dir", "fifo", "null"}));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace sealkeep::auth
