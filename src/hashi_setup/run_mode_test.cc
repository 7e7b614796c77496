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

namespace sealkeep {
namespace {

TEST(CertificateLoginTlsTest, OnlyHttpsServesACertificateLogin) {
  const struct {
    const char* address;
    bool inKube;
    bool refused;
  } cases[] = {
      {"https://127.0.0.1:8200", false, false},
      {"https://vault.example:8200/prefix/", false, false},
      {"HTTPS://127.0.0.1:8200", false, false},
      {"http://127.0.0.1:8200", false, true},
      {"http://localhost:8200", false, true},
      {"http://[::1]:8200", false, true},
      {"HTTP://127.0.0.1:8200", false, true},
      {"http://vault.example:8200", false, true},
      {"unix:///run/vault.sock", false, true},
      {"ftp://127.0.0.1:8200", false, true},
      // Kubernetes auth needs no TLS of its own; the client's rules stand.
      {"http://127.0.0.1:8200", true, false},
      {"unix:///run/vault.sock", true, false},
      // Left to the client, which says why it cannot parse.
      {"::bad", false, false},
  };
  for (const auto& c : cases) {
    Result<void> checked = requireTlsForCertificateLogin(c.address, c.inKube);
    EXPECT_EQ(!checked, c.refused) << c.address << (c.inKube ? " in Kubernetes" : "");
    if (!checked) {
      EXPECT_TRUE(checked.error().endsRun) << c.address;
      EXPECT_TRUE(checked.error().message.starts_with("Certificate login needs TLS: ")) << checked.error().message;
    }
  }
}

TEST(CertificateLoginTlsTest, TheRefusalNamesTheAddressWithoutItsCredentials) {
  Result<void> checked = requireTlsForCertificateLogin("http://admin:hunter2@127.0.0.1:8200/v", false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "Certificate login needs TLS: the base address http://127.0.0.1:8200/v is not https://; give an https:// "
            "address with -b (plain http:// to this machine serves Kubernetes auth only)");
  Result<void> socket = requireTlsForCertificateLogin("unix:///run/vault.sock", false);
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().message.find("unix:///run/vault.sock is not https://"), std::string::npos);
}

}  // namespace
}  // namespace sealkeep
