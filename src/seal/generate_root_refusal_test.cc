#include "seal/generate_root_refusal.h"

#include <gtest/gtest.h>

#include <string>

#include "vault/vault_error.h"

namespace sealkeep::seal {
namespace {

// The error the Vault layer makes of a server's answer to a request.
Error answered(const char* path, long status, const char* body) {
  return vault::toError(
      vault::makeVaultError("PUT", std::string("https://127.0.0.1:8200/v1/") + path, status, body, ""));
}

constexpr char kUnsupported[] = R"({"errors":["unsupported operation"]})";

// OpenBao's 405 and HashiCorp Vault 2.x's 403 to a request without a token.
TEST(GenerateRootRefused, A405Or403FromGenerateRootAnywhereInTheChain) {
  for (long status : {405L, 403L}) {
    SCOPED_TRACE(status);
    const Error refused = answered("sys/generate-root/attempt", status, kUnsupported);
    EXPECT_TRUE(generateRootRefused(refused));
    EXPECT_TRUE(generateRootRefused(endRun("Failed to regenerate root token: ", refused)));
    EXPECT_TRUE(
        generateRootRefused(answered("sys/generate-root/update", status, R"({"errors":["permission denied"]})")));
  }
}

TEST(GenerateRootRefused, OtherFailuresAreNot) {
  EXPECT_FALSE(generateRootRefused(answered("sys/generate-root/attempt", 400, kUnsupported)));
  EXPECT_FALSE(generateRootRefused(answered("sys/generate-root/attempt", 500, kUnsupported)));
  EXPECT_FALSE(generateRootRefused(makeError("connection refused", ErrorKind::transport)));
  // Told by the answer's status, never by words that only look like it.
  const std::string lookalike = answered("sys/generate-root/attempt", 405, kUnsupported).message;
  EXPECT_FALSE(generateRootRefused(makeError(lookalike, ErrorKind::server)));
}

TEST(GenerateRootRefused, TheLineNamesBothServerOptionsAndMinusR) {
  Error line = generateRootRefusedError();
  EXPECT_TRUE(line.endsRun);
  EXPECT_NE(line.message.find("disable_unauthed_generate_root_endpoints = false"), std::string::npos);
  EXPECT_NE(line.message.find(R"(enable_unauthenticated_access = ["generate-root"])"), std::string::npos);
  EXPECT_NE(line.message.find("-r"), std::string::npos);
}

}  // namespace
}  // namespace sealkeep::seal
