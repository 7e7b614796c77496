#include "seal/cluster_join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "seal/init_unseal.h"
#include "seal/key_store.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

using namespace std::chrono_literals;
using sealkeep::Json;
using sealkeep::JsonNumber;
using sealkeep::JsonObject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::logMessages;
using ::testing::StartsWith;

constexpr char kHealth[] = "/v1/sys/health";
constexpr char kSealStatus[] = "/v1/sys/seal-status";

// What a node of integrated storage answers before it is let into a cluster
// (a fresh standalone one answers the same), and what it answers after.
Json sealStatus(const char* storage) {
  return JsonObject{{"type", "shamir"},       {"initialized", false}, {"sealed", true},
                    {"t", JsonNumber{"0"}},   {"n", JsonNumber{"0"}}, {"progress", JsonNumber{"0"}},
                    {"storage_type", storage}};
}
const Json kJoinedHealth = JsonObject{{"initialized", true}, {"sealed", true}, {"standby", true}, {"version", "2.7.2"}};

class ClusterJoin : public ::testing::Test {
 protected:
  void storeHoldsKeys() {
    std::filesystem::create_directories(std::filesystem::path(vaultDir.storePath()).parent_path());
    std::ofstream(vaultDir.storePath()) << R"(["c29tZSBlbnRyeQ=="])";
  }
  Result<std::optional<vault::HealthStatus>> await(std::chrono::milliseconds wait) {
    ScopedLogCapture logCapture;
    auto result = awaitClusterJoin(client, vaultDir.storePath(), wait, 20ms);
    log = logMessages(logCapture.take());
    return result;
  }

  testing::ScopedVaultDir vaultDir;
  testing::FakeSealServer server;
  vault::Client client = server.client();
  std::vector<std::string> log;
};

// A fresh standalone server is initialised as ever: with no keys in the
// store, or (a reused store) on storage no node ever joins.
TEST_F(ClusterJoin, NothingToJoinMeansInitialise) {
  Result<std::optional<vault::HealthStatus>> fresh = await(2s);
  ASSERT_TRUE(fresh && !*fresh);
  EXPECT_EQ(server.requests("GET", kSealStatus), 0u);

  for (const char* storage : {"file", "consul", ""}) {
    storeHoldsKeys();
    server.clearRules();
    server.rule("GET", kSealStatus, 1, 0, 200, sealStatus(storage));
    Result<std::optional<vault::HealthStatus>> other = await(2s);
    ASSERT_TRUE(other && !*other) << storage;
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(server.requests("GET", kHealth), 0u);
}

// A raft node with keys in the store: it is asked again until it shows the
// cluster let it in, and that health is what the run goes on with.
TEST_F(ClusterJoin, JoiningNodeIsWaitedFor) {
  storeHoldsKeys();
  server.rule("GET", kSealStatus, 1, 0, 200, sealStatus("raft"));
  server.rule("GET", kHealth, 3, 0, 200, kJoinedHealth);
  Result<std::optional<vault::HealthStatus>> joined = await(10s);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_TRUE(*joined);
  EXPECT_TRUE((*joined)->Initialized);
  EXPECT_TRUE((*joined)->Sealed);
  EXPECT_EQ(server.requests("GET", kHealth), 3u);
  EXPECT_THAT(log, ElementsAre(StartsWith("Vault is not initialized, uses integrated storage and the key store "),
                               StartsWith("Vault joined a cluster: &{Initialized:true Sealed:true Standby:true")));
}

// One that never joins is left untouched and the run ends, saying why.
TEST_F(ClusterJoin, NodeThatNeverJoinsIsNotInitialised) {
  storeHoldsKeys();
  server.rule("GET", kSealStatus, 1, 0, 200, sealStatus("raft"));
  Result<std::optional<vault::HealthStatus>> refused = await(200ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().endsRun);
  EXPECT_THAT(refused.error().message, StartsWith("Not initializing vault: it is still not initialized after 0 s"));
  EXPECT_THAT(refused.error().message, HasSubstr("would make a second cluster"));
  EXPECT_GE(server.requests("GET", kHealth), 2u);
  EXPECT_EQ(server.requests("PUT", "/v1/sys/init"), 0u);
}

TEST_F(ClusterJoin, UnansweredSealStatusEndsTheRun) {
  storeHoldsKeys();
  server.rule("GET", kSealStatus, 1, 0, 500, JsonObject{{"errors", JsonArray{"internal error"}}});
  Result<std::optional<vault::HealthStatus>> failed = await(2s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(testing::endingLine(failed), StartsWith("Failed to get Vault seal status: "));
  EXPECT_EQ(server.requests("GET", kHealth), 0u);
}

// A joining node that took the threshold of keys answers sealed with no
// progress and unseals on its own once it is in: no further key is sent,
// and the unseal is waited for.
TEST_F(ClusterJoin, JoiningNodeUnsealsAfterTheThreshold) {
  Result<vault::InitResult> init = testing::initialiseDirectly(client);
  ASSERT_TRUE(init) << init.error().message;
  const Json joining =
      JsonObject{{"type", "shamir"},     {"initialized", true},         {"sealed", true},        {"t", JsonNumber{"3"}},
                 {"n", JsonNumber{"5"}}, {"progress", JsonNumber{"0"}}, {"storage_type", "raft"}};
  server.rule("PUT", "/v1/sys/unseal", 3, 1, 200, joining);
  server.rule("GET", kSealStatus, 1, 2, 200, joining);
  server.rule("GET", kSealStatus, 3, 0, 200,
              JsonObject{{"type", "shamir"},
                         {"initialized", true},
                         {"sealed", false},
                         {"t", JsonNumber{"3"}},
                         {"n", JsonNumber{"5"}},
                         {"storage_type", "raft"}});
  ScopedLogCapture logCapture;
  Result<void> opened = unseal(client, init->keys_base64);
  log = logMessages(logCapture.take());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(server.requests("PUT", "/v1/sys/unseal"), 3u);
  EXPECT_EQ(server.requests("GET", kSealStatus), 3u);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log[0], StartsWith("Vault took the unseal keys and is still sealed while it joins its cluster"));
}

}  // namespace
}  // namespace sealkeep::seal
