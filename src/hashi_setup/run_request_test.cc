#include "hashi_setup/run_request.h"

#include <gtest/gtest.h>

#include "hashi_setup/settings.h"

namespace sealkeep {
namespace {

class RunRequestTest : public testing::Test {
 protected:
  void TearDown() override { settings = Settings{}; }
};

TEST_F(RunRequestTest, NoOptionsKeepsEveryDefault) {
  Result<RunRequest> request = applyOptions(Options{});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->rkey, "");
  EXPECT_TRUE(request->ukeys.empty());
  EXPECT_EQ(request->base_url, "https://localhost:8200");
  EXPECT_EQ(request->secret.secpath, "");
  EXPECT_TRUE(request->secret.secs.empty());
  EXPECT_EQ(settings.vault_dir, "/home/ubuntu/hashi_vault/");
  EXPECT_EQ(settings.ca_cert_path, "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt");
}

TEST_F(RunRequestTest, GivenValuesReplaceDefaults) {
  Options options{.r = "root", .u = "k1  k2", .b = "https://vault:8200", .f = "/ca.crt",
                  .d = "/srv/vault", .c = R"({"path":"db","data":{"n":1}})"};
  Result<RunRequest> request = applyOptions(options);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->rkey, "root");
  EXPECT_EQ(request->ukeys, (std::vector<std::string>{"k1", "", "k2"}));
  EXPECT_EQ(request->base_url, "https://vault:8200");
  EXPECT_EQ(request->secret.secpath, "db");
  EXPECT_EQ(vault::toJsonText(request->secret.secs), R"({"n":1})");
  EXPECT_EQ(settings.ca_cert_path, "/ca.crt");
  EXPECT_EQ(settings.vault_dir, "/srv/vault");
}

TEST_F(RunRequestTest, BadSecretRequestIsTheError) {
  testing::internal::CaptureStderr();
  Result<RunRequest> request = applyOptions(Options{.c = "[1]"});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(request);
  EXPECT_NE(log.find("Error parsing json string: " + request.error().message), std::string::npos);
}

}  // namespace
}  // namespace sealkeep
