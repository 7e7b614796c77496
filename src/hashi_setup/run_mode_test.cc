#include "hashi_setup/run_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace sealkeep {
namespace {

class RunModeTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sealkeep-run-mode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  bool kubeWith(const std::string& path) { return isInKube(path); }
  std::string dir_;
};

TEST_F(RunModeTest, AnyStatusMeansKubernetes) {
  std::string file = dir_ + "/ca.crt";
  std::ofstream(file) << "pem";
  EXPECT_TRUE(kubeWith(file));
  EXPECT_TRUE(kubeWith(dir_));  // a directory counts too

  std::string unreadable = dir_ + "/unreadable.crt";
  std::ofstream(unreadable) << "pem";
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  EXPECT_TRUE(kubeWith(unreadable));  // never opened

  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_TRUE(kubeWith(link));
}

TEST_F(RunModeTest, NoStatusMeansCertificates) {
  EXPECT_FALSE(kubeWith(dir_ + "/missing.crt"));
  EXPECT_FALSE(kubeWith(dir_ + "/missing/ca.crt"));
  EXPECT_FALSE(kubeWith(""));

  std::string file = dir_ + "/ca.crt";
  std::ofstream(file) << "pem";
  EXPECT_FALSE(kubeWith(file + "/below-a-file"));

  std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(symlink((dir_ + "/gone").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(kubeWith(dangling));  // links are followed
}

}  // namespace
}  // namespace sealkeep
