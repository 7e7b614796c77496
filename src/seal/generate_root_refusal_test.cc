#include "seal/generate_root_refusal.h"

#include <gtest/gtest.h>

namespace sealkeep::seal {
namespace {

const char kRefused[] =
    "Error making API request.\n\nURL: PUT https://127.0.0.1:8200/v1/sys/generate-root/attempt\nCode: 405. "
    "Errors:\n\n* unsupported operation";

TEST(GenerateRootRefused, A405FromGenerateRootAnywhereInTheChain) {
  EXPECT_TRUE(generateRootRefused(makeError(kRefused, ErrorKind::server)));
  EXPECT_TRUE(generateRootRefused(endRun("Failed to regenerate root token: ", makeError(kRefused))));
  std::string update = kRefused;
  update.replace(update.find("attempt"), 7, "update");
  EXPECT_TRUE(generateRootRefused(makeError(update)));
}

TEST(GenerateRootRefused, OtherFailuresAreNot) {
  std::string other = kRefused;
  EXPECT_FALSE(generateRootRefused(makeError(other.replace(other.find("405"), 3, "400"))));
  other = kRefused;
  EXPECT_FALSE(generateRootRefused(makeError(other.replace(other.find("generate-root"), 13, "auth/cert"))));
  EXPECT_FALSE(generateRootRefused(makeError("connection refused")));
}

TEST(GenerateRootRefused, TheLineNamesTheListenerOptionAndMinusR) {
  Error line = generateRootRefusedError();
  EXPECT_TRUE(line.endsRun);
  EXPECT_NE(line.message.find("disable_unauthed_generate_root_endpoints = false"), std::string::npos);
  EXPECT_NE(line.message.find("-r"), std::string::npos);
}

}  // namespace
}  // namespace sealkeep::seal
