#include "auth/service_account.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sealkeep::auth {
namespace {

TEST(KubernetesLoginTest, PreparationNeedsARoleAndTheTokenFile) {
  auto noRole = prepareKubernetesLogin("");
  ASSERT_FALSE(noRole);
  EXPECT_EQ(noRole.error().message, "no role name was provided");
  if (std::filesystem::exists(kServiceAccountTokenPath)) GTEST_SKIP() << "running inside a pod";
  auto outside = prepareKubernetesLogin("webapp");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message,
            "error reading service account token from default location: unable to read file containing "
            "service account token: open " +
                std::string(kServiceAccountTokenPath) + ": no such file or directory");
}

}  // namespace
}  // namespace sealkeep::auth
