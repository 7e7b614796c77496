#include "hashi_setup/run_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "hashi_setup/settings.h"

namespace sealkeep {
namespace {

class RunRequestTest : public testing::Test {
 protected:
  Settings settings;
};

TEST_F(RunRequestTest, NoOptionsKeepsEveryDefault) {
  Result<RunRequest> request = applyOptions(Options{}, settings);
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
  Options options{.r = "root",
                  .u = "k1  k2",
                  .b = "https://vault:8200",
                  .f = "/ca.crt",
                  .d = "/srv/vault",
                  .c = R"({"path":"db","data":{"n":1}})"};
  Result<RunRequest> request = applyOptions(options, settings);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->rkey, "root");
  EXPECT_EQ(request->ukeys, (std::vector<std::string>{"k1", "", "k2"}));
  EXPECT_EQ(request->base_url, "https://vault:8200");
  EXPECT_EQ(request->secret.secpath, "db");
  EXPECT_EQ(toJsonText(request->secret.secs), R"({"n":1})");
  EXPECT_EQ(settings.ca_cert_path, "/ca.crt");
  EXPECT_EQ(settings.vault_dir, "/srv/vault");
}

TEST_F(RunRequestTest, BadSecretRequestIsTheError) {
  ScopedLogCapture logCapture;
  Result<RunRequest> request = applyOptions(Options{.c = "[1]"}, settings);
  std::string log = logCapture.take();
  ASSERT_FALSE(request);
  EXPECT_NE(log.find("Error parsing json string: " + request.error().message), std::string::npos);
}

TEST_F(RunRequestTest, IgnoredArgumentsAreCountedNeverShown) {
  // A stray space in -u ends the options: the second key and -b are ignored.
  const char* argv[] = {"./sealkeep", "-u", "key-one", "key-two", "-b", "https://vault:8200"};
  auto options = parseOptions(6, argv);
  ASSERT_TRUE(options);
  ScopedLogCapture logCapture;
  Result<RunRequest> request = applyOptions(*options, settings);
  std::string log = logCapture.take();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->base_url, "https://localhost:8200");
  EXPECT_THAT(log, testing::MatchesRegex("[0-9/]+ [0-9:]+ Ignoring 3 arguments after the options \\(the first argument "
                                         "that is not an option, or \"--\", ends them\\)\n"));
  EXPECT_EQ(log.find("key-two"), std::string::npos);

  const char* one[] = {"./sealkeep", "--", "x"};
  ScopedLogCapture afterDashes;
  ASSERT_TRUE(applyOptions(*parseOptions(3, one), settings));
  EXPECT_THAT(afterDashes.take(), testing::HasSubstr(" Ignoring 1 argument after"));

  ScopedLogCapture noneIgnored;
  ASSERT_TRUE(applyOptions(Options{.r = "root"}, settings));
  EXPECT_EQ(noneIgnored.take(), "");
}

}  // namespace
}  // namespace sealkeep
