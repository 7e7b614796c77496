#include "seal/own_root_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "seal/root_token.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/log_testing.h"
#include "tests/support/seal_testing.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kRevokeSelf[] = "/v1/auth/token/revoke-self";
constexpr char kRevokeAccessor[] = "/v1/auth/token/revoke-accessor";

// An unsealed server and, like a run, a root token handed over that is
// traded for a short-lived one: `own` holds the short-lived token, and the
// one handed over when a case makes its revocation fail.
class OwnTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    initial = init->root_token;
    keys = init->keys_base64;
    ASSERT_TRUE(testing::unsealDirectly(client, keys));
  }
  // Every log line the step wrote; none may carry a token.
  template <typename Step>
  auto logged(Step step) {
    auto result = sealkeep::testing::capturingLog(lines, step);
    for (const std::string& line : lines) {
      for (const OwnRootToken& t : all) EXPECT_EQ(line.find(t.token.text), std::string::npos) << line;
    }
    return result;
  }

  testing::FakeSealServer server;
  vault::Client client = server.client();
  std::string initial;
  std::vector<std::string> keys;
  std::vector<OwnRootToken> all;
  std::vector<std::string> lines;
  testing::ScopedVaultDir vaultDir;
};

// Every token the run obtained is revoked; one whose revoke-self fails is
// revoked by its accessor with another of the run's own, and only one that
// no way revokes is reported, by accessor.
TEST_F(OwnTokens, RevokesEveryTokenAndReportsOnlyThoseThatWouldLiveOn) {
  struct Case {
    const char* name;
    bool refuseRevokeSelf;  // of the one handed over
    bool refuseAccessor;
    bool leftOver;
  } cases[] = {
      {"revoke-self works", false, false, false},
      {"revoke-self refused, the accessor works", true, false, false},
      {"both refused", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRules();
    OwnRootTokens record;
    // The one handed over stays held, not expiring, as when its trade failed.
    Result<std::string> regenerated = logged([&] { return regen(client, keys); });
    ASSERT_TRUE(regenerated);
    const vault::Token handedOver{*regenerated};
    const std::string accessor = server.accessorOf(handedOver.text);
    record.held.push_back({.token = handedOver, .accessor = accessor});
    Result<vault::IssuedToken> shortLived = vault::createOrphanToken(client, handedOver, {"root"}, "15m");
    ASSERT_TRUE(shortLived);
    record.held.push_back({.token = shortLived->token, .accessor = shortLived->facts.accessor, .expires = true});
    all = record.held;
    // Non-expiring tokens go first, so the refusal meets the one handed over.
    if (c.refuseRevokeSelf) server.refuse(kRevokeSelf, 1, 1);
    if (c.refuseAccessor) server.refuse(kRevokeAccessor, 1, 0);

    std::vector<std::string> leftover = logged([&] { return revokeOwnRootTokens(client, record); });
    EXPECT_TRUE(record.held.empty());
    EXPECT_EQ(leftover, c.leftOver ? std::vector<std::string>{accessor} : std::vector<std::string>{});
    EXPECT_EQ(server.isRootToken(handedOver.text), c.leftOver);
    server.clearRules();
    if (c.leftOver) {
      ASSERT_TRUE(vault::revokeSelf(client, handedOver));
    }
  }
}

// What this run could not revoke, the next one revokes first; an accessor
// the server no longer knows is dropped, one it failed to revoke stays.
TEST_F(OwnTokens, LeftoverAccessorsAreKeptPrivatelyAndRevokedByTheNextRun) {
  const std::string path = leftoverAccessorsPath(vaultDir.storePath());
  const std::string accessor = server.accessorOf(initial);
  ASSERT_FALSE(accessor.empty());
  ASSERT_TRUE(keepLeftoverAccessors(path, {accessor, "unknown"}));
  ASSERT_TRUE(keepLeftoverAccessors(path, {accessor, "gone-accessor"}));
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, accessor + "\ngone-accessor\n");

  Result<vault::IssuedToken> other = vault::createOrphanToken(client, vault::Token{initial}, {"root"}, "15m");
  ASSERT_TRUE(other);
  all = {{.token = vault::Token{initial}}, {.token = other->token}};

  server.refuse(kRevokeAccessor, 1, 1);
  logged([&] {
    revokeLeftoverRootTokens(client, other->token, path);
    return 0;
  });
  EXPECT_TRUE(server.isRootToken(initial));
  EXPECT_TRUE(std::filesystem::exists(path)) << "a failed revocation keeps its accessor";
  EXPECT_THAT(lines, ::testing::Contains("Revoked the root token an earlier run left valid (accessor gone-accessor)"));

  logged([&] {
    revokeLeftoverRootTokens(client, other->token, path);
    return 0;
  });
  EXPECT_FALSE(server.isRootToken(initial));
  EXPECT_THAT(lines, ElementsAre("Revoked the root token an earlier run left valid (accessor " + accessor + ")"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace sealkeep::seal
