#include "seal/init_unseal.h"
#include "seal/root_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "seal/generate_root_refusal.h"
#include "seal/kept_root_token.h"
#include "seal/key_store.h"
#include "seal/own_root_tokens.h"
#include "seal/store_cipher.h"
#include "seal/store_key.h"
#include "tests/support/clock_testing.h"
#include "tests/support/env_testing.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/seal_testing.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using sealkeep::JsonNumber;
using sealkeep::JsonObject;
using sealkeep::testing::ScopedEnv;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kTestKey;
using testing::logMessages;
using ::testing::StartsWith;

// Five keys of the length a server hands out that are none of its own.
std::vector<std::string> foreignKeys() {
  std::vector<std::string> keys;
  for (char c = 'a'; c < 'f'; ++c) keys.push_back(base64Encode(std::string(33, c)));
  return keys;
}

constexpr char kInit[] = "/v1/sys/init";
constexpr char kUnseal[] = "/v1/sys/unseal";
constexpr char kAttempt[] = "/v1/sys/generate-root/attempt";
constexpr char kSealStatus[] = "/v1/sys/seal-status";
const std::string kNonce = "nonce size: 12";

class SealFixture : public ::testing::Test {
 protected:
  template <typename Step>
  auto logged(Step step) {
    return sealkeep::testing::capturingLog(log, step);
  }
  // No log line may carry any of these.
  void expectNoSecretsLogged(const std::vector<std::string>& secrets) {
    for (const std::string& line : log) {
      for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
      EXPECT_EQ(line.find(testing::kTestKeyBase64), std::string::npos) << line;
    }
  }

  testing::ScopedVaultDir vaultDir;
  SealConfig config{.keyStorePath = vaultDir.storePath()};
  OwnRootTokens own;
  testing::ScopedUmask mask{022};
  ScopedEnv storeKey{kStoreKeyEnv, testing::kTestKeyBase64};
  ScopedEnv noKeyFile{kStoreKeyFileEnv, ""};
  testing::FakeSealServer server;
  vault::Client client = server.client();
  std::vector<std::string> log;
};

using InitUnsealVault = SealFixture;

TEST_F(InitUnsealVault, FreshServerIsStoredThenUnsealed) {
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  // The keys and the root token are stored right after the init, in one
  // write, before any unseal.
  EXPECT_THAT(log, ElementsAre("Init successful", kNonce, kNonce, kNonce, kNonce, kNonce, kNonce));
  EXPECT_EQ(server.requests("PUT", kInit), 1u);
  EXPECT_EQ(server.requests("PUT", kUnseal), 3u);
  EXPECT_FALSE(server.sealed());
  // The setup works with the initial root token itself, which the store
  // keeps until that setup is complete: it is not the run's to revoke at
  // its end, whatever stops it.
  EXPECT_TRUE(own.held.empty());
  ASSERT_TRUE(done->kept);
  EXPECT_EQ(done->kept->token, done->rootToken);
  EXPECT_TRUE(server.isRootToken(done->rootToken.text));
  EXPECT_EQ(done->kept->accessor, server.accessorOf(done->rootToken.text));
  EXPECT_EQ(server.countRootTokens(), 1u);
  EXPECT_EQ(testing::modeOf(config.keyStorePath), 0600u);
  // Its accessor is noted beside the store, for a run that needs no root token.
  EXPECT_TRUE(keptRootTokenNoted(config));

  StoredKeys stored = cstorer(config.keyStorePath, kTestKey);
  ASSERT_FALSE(stored.error);
  ASSERT_EQ(stored.keys.size(), 5u);
  EXPECT_EQ(stored.rootToken, done->rootToken.text);
  stored.keys.push_back(done->rootToken.text);
  expectNoSecretsLogged(stored.keys);

  // They are the server's keys: they open it after a restart.
  server.restart();
  EXPECT_TRUE(testing::unsealDirectly(client, {stored.keys[4], stored.keys[0], stored.keys[2]}));
}

TEST_F(InitUnsealVault, RefusedUnsealLeavesTheKeysAndTheRootTokenStoredForTheNextRun) {
  server.refuse(kUnseal, 1, 0);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "failed to unseal");
  ASSERT_EQ(log.size(), 13u);
  for (size_t i = 7; i < 12; ++i) EXPECT_THAT(log[i], StartsWith("Unseal error: "));
  EXPECT_EQ(log[12], "Failed to unseal vault: failed to unseal");
  EXPECT_TRUE(server.sealed());
  StoredKeys stored = cstorer(config.keyStorePath, kTestKey);
  EXPECT_EQ(stored.keys.size(), 5u);
  EXPECT_TRUE(server.isRootToken(stored.rootToken));
  EXPECT_TRUE(own.held.empty());

  server.clearRules();
  Result<std::vector<std::string>> next = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(server.sealed());
  // The next run finds the token, still valid, in the store.
  std::optional<KeptRootToken> kept = logged([&] { return keptRootToken(client, config); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token.text, stored.rootToken);
  EXPECT_EQ(kept->accessor, server.accessorOf(stored.rootToken));
}

// The kept token from the init to its retirement: revoked first, then out
// of the store (the keys there byte for byte as they were) and out of the
// accessors beside it; one revoked by someone else is dropped when found.
TEST_F(InitUnsealVault, TheKeptRootTokenIsRetiredOnceAndLeavesTheKeysAsTheyWere) {
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done && done->kept) << (done ? "no kept token" : done.error().message);
  Result<std::string> before = readWholeFile(config.keyStorePath);
  ASSERT_TRUE(before);

  log.clear();
  logged([&] {
    retireKeptRootToken(client, config, *done->kept);
    return 0;
  });
  EXPECT_THAT(log, ElementsAre("Revoked the initial root token: the first setup is complete"));
  EXPECT_FALSE(server.isRootToken(done->rootToken.text));
  EXPECT_EQ(server.countRootTokens(), 0u);
  StoredKeys stored = cstorer(config.keyStorePath, kTestKey);
  ASSERT_FALSE(stored.error);
  EXPECT_EQ(stored.keys.size(), 5u);
  EXPECT_EQ(stored.rootToken, "");
  EXPECT_FALSE(keptRootTokenNoted(config));
  Result<std::string> after = readWholeFile(config.keyStorePath);
  ASSERT_TRUE(after);
  EXPECT_EQ(storeTextWithoutRootToken(*before, kTestKey), *after) << "the key entries are kept as they were";
  // Nothing kept aside: the older text held a token now dead.
  EXPECT_EQ(std::distance(fs::directory_iterator(parentDirectory(config.keyStorePath)), fs::directory_iterator()), 2)
      << "the store and its lock";
  EXPECT_FALSE(keptRootToken(client, config));
}

TEST_F(InitUnsealVault, AKeptRootTokenRevokedElsewhereIsDroppedFromTheStore) {
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done && done->kept);
  ASSERT_TRUE(vault::revokeSelf(client, done->rootToken));
  log.clear();
  EXPECT_FALSE(logged([&] { return keptRootToken(client, config); }));
  EXPECT_THAT(log, ElementsAre("The initial root token kept in the key store " + config.keyStorePath +
                               " is no longer valid: removing it from the store"));
  EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).rootToken, "");
  EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).keys.size(), 5u);

  // A server that cannot be asked leaves the token where it is.
  StoreReservation reservation = *reserveKeyStore(config.keyStorePath, kTestKey, 5);
  ASSERT_TRUE(commitKeyStore(reservation, cstorer(config.keyStorePath, kTestKey).keys, StoredKeyKind::unseal,
                             "s.notknownbutkept0000000000"));
  reservation = {};
  server.fake.failWith("GET", "/v1/auth/token/lookup-self", "connection reset by peer");
  log.clear();
  EXPECT_FALSE(logged([&] { return keptRootToken(client, config); }));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Cannot check the initial root token kept in the key store"));
  EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).rootToken, "s.notknownbutkept0000000000");
}

TEST_F(InitUnsealVault, RefusedInitStoresNothing) {
  server.refuse(kInit, 1, 0);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_FALSE(done);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to initialize vault: "));
  EXPECT_THAT(log[0], HasSubstr("refused by rule"));
  EXPECT_FALSE(fs::exists(config.keyStorePath));
}

TEST_F(InitUnsealVault, UnusableStoreLeavesTheServerUntouched) {
  {
    ScopedEnv missing(kStoreKeyEnv, "");
    EXPECT_THAT(
        testing::endingLine(initUnsealVault(client, config, own)),
        StartsWith("Cannot store unseal keys, not initializing vault: no key store key: set SEALKEEP_STORE_KEY"));
  }
  std::ofstream(vaultDir.dir + "/vdata") << "a file where the store directory belongs";
  EXPECT_THAT(testing::endingLine(initUnsealVault(client, config, own)),
              StartsWith("Cannot store unseal keys, not initializing vault: cannot write the key store"));
  fs::remove(vaultDir.dir + "/vdata");

  // A link into a directory that does not exist: the store "is missing",
  // yet no write could ever create it.
  ASSERT_TRUE(makeDirectories(parentDirectory(config.keyStorePath), 0700));
  fs::create_symlink(vaultDir.dir + "/missing/cks", config.keyStorePath);
  EXPECT_THAT(testing::endingLine(initUnsealVault(client, config, own)),
              ContainsRegex("^Cannot store unseal keys, not initializing vault: cannot write the key store .*"
                            "no such file or directory"));

  EXPECT_EQ(server.requests("PUT", kInit), 0u);
  EXPECT_FALSE(server.initialized());
}

TEST_F(InitUnsealVault, StoreFailureAfterInitEndsTheRun) {
  // The check passes; then, while the server carries the init out, the
  // store's directory turns into a file, so the write itself fails.
  const std::string storeDir = parentDirectory(config.keyStorePath);
  server.fake.respond("PUT", kInit, [&](const testing::FakeSealServer::Seen& seen) {
    std::error_code ignored;
    fs::remove_all(storeDir, ignored);
    std::ofstream(storeDir) << "a file where the store directory belongs";
    return server.serve(seen);
  });
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "Init successful");
  EXPECT_THAT(log.back(), ContainsRegex("^Failed to write to cstore .*: (no such file or directory|not a directory)$"));
  EXPECT_EQ(testing::endingLine(done), "Vault is initialized but its unseal keys could not be stored");
  EXPECT_TRUE(server.initialized());
  EXPECT_EQ(server.requests("PUT", kUnseal), 0u);
}

TEST_F(InitUnsealVault, NoAnswerToTheInitSaysTheServerMayBeInitialised) {
  // The connection drops before any answer.
  server.fake.failWith("PUT", kInit, "connection reset by peer");
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to initialize vault: "));
  EXPECT_EQ(testing::endingLine(done),
            "No answer to the init request: Vault may now be initialized while its unseal keys were never "
            "received nor stored; check the server before running again");
  EXPECT_EQ(server.requests("PUT", kInit), 1u) << "an init is never sent twice";
  // Only the lock is left: the reserved room went with the run's hopes.
  const std::string storeDir = parentDirectory(config.keyStorePath);
  EXPECT_EQ(std::distance(fs::directory_iterator(storeDir), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(keyStoreLockPath(config.keyStorePath)));
}

TEST(TakeInitKeys, KeepsWhatTheServerGave) {
  // "AAEC" is the base64 of the bytes 00 01 02, "000102" their hex.
  const std::vector<std::string> three = {"AAEC", "AAED", "AAEE"};
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> keys;  // empty: the keys cannot be taken
    std::string root_token;
  };
  const Case cases[] = {
      {"both forms",
       R"({"keys":["000102","000103","000104"],"keys_base64":["AAEC","AAED","AAEE"],"root_token":"hvs.r"})", three,
       "hvs.r"},
      {"malformed hex beside base64",
       R"({"keys":"nonsense","keys_base64":["AAEC","AAED","AAEE"],"root_token":"hvs.r"})", three, "hvs.r"},
      {"hex only", R"({"keys":["000102","000103","000104"],"root_token":"hvs.r"})", three, "hvs.r"},
      {"malformed base64 beside hex", R"({"keys":["000102","000103","000104"],"keys_base64":[1,2,3]})", three, ""},
      {"a base64 key that is not base64",
       R"({"keys_base64":["AAEC","AA*D","AAEE"],"keys":["000102","0001","000104"]})",
       {"AAEC", "AAE=", "AAEE"},
       ""},
      {"neither usable", R"({"keys":42,"keys_base64":{"a":"AAEC"},"root_token":"hvs.r"})", {}, ""},
      {"odd hex", R"({"keys":["00010","000103","000104"]})", {}, ""},
      {"too few", R"({"keys_base64":["AAEC","AAED"]})", {}, ""},
      {"empty key", R"({"keys_base64":["AAEC","","AAEE"]})", {}, ""},
      {"not an object", R"(["AAEC","AAED","AAEE"])", {}, ""},
      {"not JSON", "keys: AAEC AAED AAEE", {}, ""},
      {"empty", "", {}, ""},
  };
  for (const Case& c : cases) {
    Result<vault::InitResult> init = takeInitKeys(c.answer, 3);
    if (c.keys.empty()) {
      ASSERT_FALSE(init) << c.name;
      EXPECT_EQ(init.error().message.find("AAE"), std::string::npos) << c.name << ": " << init.error().message;
    } else {
      ASSERT_TRUE(init) << c.name << ": " << init.error().message;
      EXPECT_EQ(init->keys_base64, c.keys) << c.name;
      EXPECT_EQ(init->root_token, c.root_token) << c.name;
    }
  }
}

TEST(TakeInitKeys, RecoveryKeysComeFromTheirOwnMembers) {
  const std::string answer = R"({"keys":[],"keys_base64":[],"recovery_keys":["000102","000103","000104"],)"
                             R"("recovery_keys_base64":["AAEC","AAED","AAEE"],"root_token":"s.r"})";
  Result<vault::InitResult> recovery = takeInitKeys(answer, 3, StoredKeyKind::recovery);
  ASSERT_TRUE(recovery) << recovery.error().message;
  EXPECT_EQ(recovery->keys_base64, (std::vector<std::string>{"AAEC", "AAED", "AAEE"}));
  EXPECT_EQ(recovery->root_token, "s.r");
  Result<vault::InitResult> hexOnly =
      takeInitKeys(R"({"recovery_keys":["000102","000103","000104"]})", 3, StoredKeyKind::recovery);
  ASSERT_TRUE(hexOnly);
  EXPECT_EQ(hexOnly->keys_base64, recovery->keys_base64);
  // The unseal key members of a recovery answer are empty: not its keys.
  Result<vault::InitResult> asUnseal = takeInitKeys(answer, 3);
  ASSERT_FALSE(asUnseal);
  EXPECT_EQ(asUnseal.error().message,
            "it holds 0 usable keys in \"keys_base64\" or \"keys\", fewer than the threshold of 3");
}

// A server initialised behind the code's back: its init answer is then
// played back in another shape by a rule, and the real keys still open it.
class InitAnswerShapes : public SealFixture {
 protected:
  void SetUp() override {
    SealFixture::SetUp();
    if (HasFatalFailure()) return;
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    real = *init;
    server.forgetRequests();
  }
  void answerInitWith(Json body) { server.rule("PUT", kInit, 1, 1, 200, std::move(body)); }
  JsonArray texts(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }
  vault::InitResult real;
};

TEST_F(InitAnswerShapes, HexOnlyKeysAreStoredInTheirBase64Form) {
  answerInitWith(JsonObject{{"keys", texts(real.keys)}, {"root_token", real.root_token}});
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).keys, real.keys_base64);
  EXPECT_FALSE(server.sealed());
  expectNoSecretsLogged(real.keys);
}

TEST_F(InitAnswerShapes, AMalformedMemberBesideTheKeysIsIgnored) {
  answerInitWith(JsonObject{
      {"keys", JsonNumber{"42"}}, {"keys_base64", texts(real.keys_base64)}, {"root_token", real.root_token}});
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).keys, real.keys_base64);
  EXPECT_FALSE(server.sealed());
}

TEST_F(InitAnswerShapes, AnAnswerWithoutUsableKeysIsKeptEncrypted) {
  const Json body = JsonObject{{"keys", "not a list"},
                               {"keys_base64", texts({real.keys_base64[0], real.keys_base64[1]})},
                               {"root_token", real.root_token}};
  answerInitWith(body);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  const std::string kept = config.keyStorePath + ".init-answer";
  EXPECT_EQ(testing::endingLine(done),
            "Vault is initialized but its unseal keys could not be taken from its answer; the answer is kept, "
            "encrypted with the store key, in " +
                kept);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Init successful");
  EXPECT_EQ(log[1],
            "Cannot take the unseal keys from the init answer: it holds 2 usable keys in \"keys_base64\" "
            "or \"keys\", fewer than the threshold of 3");
  Result<std::string> entry = readWholeFile(kept);
  ASSERT_TRUE(entry);
  Result<std::string> answer = decode(kTestKey, *entry);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parseJson(*answer).value_or(nullptr), body);
  EXPECT_EQ(testing::modeOf(kept), 0600u);
  EXPECT_FALSE(fs::exists(config.keyStorePath));
  EXPECT_EQ(server.requests("PUT", kUnseal), 0u);
  expectNoSecretsLogged({real.keys_base64[0], real.keys_base64[1], real.root_token});
}

TEST(EveryKeyStored, AnyKeyLeftOutIsAFailure) {
  struct Case {
    Result<size_t> written;
    size_t keys;
    std::string error;  // empty: every key is stored
  };
  const Case cases[] = {
      {size_t{5}, 5, ""},
      {size_t{4}, 5, "only 4 of the 5 unseal keys were stored"},
      {size_t{0}, 5, "only 0 of the 5 unseal keys were stored"},
      {fail("open cks: Permission denied"), 5, "open cks: Permission denied"},
  };
  for (const Case& c : cases) {
    Result<void> stored = everyKeyStored(c.written, c.keys);
    if (c.error.empty()) {
      EXPECT_TRUE(stored) << stored.error().message;
    } else {
      ASSERT_FALSE(stored) << c.error;
      EXPECT_EQ(stored.error().message, c.error);
    }
  }
}

// A server initialised behind the code's back, then restarted: sealed.
class UnsealVault : public SealFixture {
 protected:
  void SetUp() override {
    SealFixture::SetUp();
    if (HasFatalFailure()) return;
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    keys = init->keys_base64;
    root_token = init->root_token;
    server.restart();
    server.forgetRequests();
  }
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = keys;
    all.push_back(root_token);
    for (const OwnRootToken& held : own.held) all.push_back(held.token.text);
    return all;
  }
  // The token the run would work with: the last one it obtained.
  std::string working() const { return own.held.empty() ? "" : own.held.back().token.text; }

  std::vector<std::string> keys;
  std::string root_token;
};

// The unseal obtains no token: a configured server needs none.
TEST_F(UnsealVault, EnoughGivenKeysUnsealWithoutTheStoreOrAnyToken) {
  ScopedEnv noStoreKey(kStoreKeyEnv, "");  // reading the store would end the run
  Result<std::vector<std::string>> done = logged([&] {
    return unsealVault(client, config, {keys[1], keys[3], keys[4]});
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(*done, ElementsAre(keys[1], keys[3], keys[4]));
  EXPECT_FALSE(server.sealed());
  EXPECT_EQ(server.requests("PUT", kUnseal), 3u);
  EXPECT_EQ(server.requests("PUT", kAttempt), 0u);
  // A node active at once is asked one health after the last key, and
  // nothing more before the run goes on to its login.
  EXPECT_EQ(server.requests("GET", "/v1/sys/health"), 1u);
  EXPECT_EQ(server.requests(), 4u);
  expectNoSecretsLogged(secrets());
}

TEST_F(UnsealVault, TooFewGivenKeysAreReplacedByTheStore) {
  ASSERT_TRUE(cstorew(config.keyStorePath, kTestKey, keys));
  Result<std::vector<std::string>> done = logged([&] { return unsealVault(client, config, {"given-1", "given-2"}); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, keys);
  EXPECT_FALSE(server.sealed());
  EXPECT_EQ(server.requests("PUT", kUnseal), 3u);
  // The given keys were never sent.
  EXPECT_FALSE(server.sent("given-"));
  expectNoSecretsLogged(secrets());
}

TEST_F(UnsealVault, ShortOrMissingStoreSendsNothing) {
  Result<std::vector<std::string>> missing = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_FALSE(missing);
  EXPECT_THAT(log, ElementsAre(StartsWith("Failed to retrieve unseal keys from cstore: "),
                               "Vault is initialized and sealed, and there is no key store at " + config.keyStorePath +
                                   ": give its unseal keys with -u, or with -d the directory that holds its store"));

  ASSERT_TRUE(cstorew(config.keyStorePath, kTestKey, {keys[0], keys[1]}));
  Result<std::vector<std::string>> shortStore = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_FALSE(shortStore);
  EXPECT_EQ(shortStore.error().message, "number of stored unseal keys is not sufficient");
  EXPECT_EQ(log.back(), "number of stored unseal keys is not sufficient");

  ASSERT_TRUE(cstorew(config.keyStorePath, kTestKey, {keys[0]}));
  Result<std::vector<std::string>> one = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_FALSE(one);
  EXPECT_EQ(log.back(), "Failed to retrieve unseal keys from cstore: number of keys retrieved less than expected");

  EXPECT_EQ(server.requests("PUT", kUnseal), 0u);
  EXPECT_TRUE(server.sealed());
}

TEST_F(UnsealVault, RefusedKeysEndTheRunWithoutTryingTheStore) {
  server.refuse(kUnseal, 1, 0);
  Result<std::vector<std::string>> done = logged([&] {
    return unsealVault(client, config, {keys[0], keys[1], keys[2]});
  });
  ASSERT_EQ(log.size(), 3u);
  for (const std::string& line : log) EXPECT_THAT(line, StartsWith("Unseal error: "));
  EXPECT_EQ(testing::endingLine(done), "Failed to unseal vault: failed to unseal");
}

TEST_F(UnsealVault, UnsealStopsAtTheFirstOpeningAnswer) {
  server.rule("PUT", kUnseal, 1, 1, 200, JsonObject{{"sealed", false}});
  ASSERT_TRUE(unseal(client, keys));
  EXPECT_EQ(server.requests("PUT", kUnseal), 1u);
}

// Keys that are not the server's (another server's, or those a rekey
// replaced) end the unseal at the server's first refusal: its progress is
// reset, so that no key of this round counts towards the next, and the run
// ends with one line naming where the keys came from.
TEST_F(UnsealVault, KeysThatAreNotTheServersResetItsProgressAndEndTheRunInOneLine) {
  const std::vector<std::string> theirs = foreignKeys();
  ASSERT_TRUE(cstorew(config.keyStorePath, kTestKey, theirs));
  const std::string notOurs =
      " are not this server's (it was rekeyed, or they are another server's): vault refused the keys, and its unseal "
      "progress is reset: Error making API request.";
  const struct {
    const char* name;
    std::vector<std::string> given;
    std::string line;
  } cases[] = {
      {"the store", {}, "Failed to unseal vault: the unseal keys in the key store " + config.keyStorePath + notOurs},
      {"-u", {theirs[4], theirs[3], theirs[2]}, "Failed to unseal vault: the keys given with -u" + notOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.forgetRequests();
    Result<std::vector<std::string>> done = logged([&] { return unsealVault(client, config, c.given); });
    EXPECT_THAT(testing::endingLine(done), StartsWith(c.line));
    EXPECT_THAT(testing::endingLine(done), HasSubstr("Code: 400. Errors:\n\n* Unseal failed, invalid key"));
    EXPECT_THAT(log, ::testing::IsEmpty());
    // The threshold of keys, then the reset; the other two never go.
    EXPECT_EQ(server.requests("PUT", kUnseal), 4u);
    EXPECT_TRUE(server.sent(R"({"reset":true})"));
    EXPECT_TRUE(server.sealed());
    std::vector<std::string> secretsAndTheirs = secrets();
    secretsAndTheirs.insert(secretsAndTheirs.end(), theirs.begin(), theirs.end());
    log.push_back(testing::endingLine(done));
    expectNoSecretsLogged(secretsAndTheirs);
  }
}

// Every key taken and the server still sealed: it needs more keys than
// there are (a rekey raised its threshold). What it took is thrown away.
TEST_F(UnsealVault, KeysThatRunOutWhileTheServerIsSealedResetItsProgress) {
  Result<void> opened = logged([&] { return unseal(client, {keys[0], keys[1]}); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::foreignKey);
  EXPECT_EQ(opened.error().message,
            "vault took every key and is still sealed, needing more, and its unseal progress is reset");
  EXPECT_THAT(log, ::testing::IsEmpty());
  Result<vault::SealStatus> status = vault::sysSealStatus(client);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->progress, 0);
  EXPECT_EQ(server.requests("PUT", kUnseal), 3u);

  // A reset the server refuses is said, in a line and in the error.
  server.rule("PUT", kUnseal, 3, 1, 500, JsonObject{{"errors", JsonArray{"internal error"}}});
  opened = logged([&] { return unseal(client, {keys[0], keys[1]}); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "vault took every key and is still sealed, needing more, and its unseal progress could not be reset");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to reset the unseal progress: Error making API request."));
}

using RegainRootToken = UnsealVault;

// A root token regenerated from the keys that unsealed is traded at once
// for one that expires, which the run works with.
TEST_F(RegainRootToken, TheKeysThatUnsealedRegenerateATokenThatExpires) {
  ScopedEnv noStoreKey(kStoreKeyEnv, "");  // reading the store would end the run
  ASSERT_TRUE(unsealVault(client, config, keys));
  Result<vault::Token> token = logged([&] { return regainRootToken(client, config, keys, own); });
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->text, working());
  ASSERT_EQ(own.held.size(), 1u);
  EXPECT_TRUE(own.held[0].expires);
  EXPECT_FALSE(own.held[0].accessor.empty());
  EXPECT_TRUE(own.unrevoked.empty());
  EXPECT_THAT(log, ::testing::IsSupersetOf(
                       {"Successfully regenerated root token", "Working with a root token that expires in 15m"}));
  EXPECT_TRUE(server.isRootToken(token->text));
  EXPECT_EQ(server.rootTokenTtl(token->text), 900);
  EXPECT_NE(token->text, root_token);
  EXPECT_EQ(server.countRootTokens(), 2u) << "the init's own, and the short-lived one";
  expectNoSecretsLogged(secrets());
}

TEST_F(RegainRootToken, TooFewKeysAreReplacedByTheStore) {
  ASSERT_TRUE(cstorew(config.keyStorePath, kTestKey, keys));
  ASSERT_TRUE(unsealVault(client, config, keys));
  Result<vault::Token> token = logged([&] { return regainRootToken(client, config, {keys[0]}, own); });
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(server.isRootToken(token->text));

  std::filesystem::remove(config.keyStorePath);
  EXPECT_THAT(testing::endingLine(regainRootToken(client, config, {}, own)),
              StartsWith("Failed to retrieve user keys: "));
}

TEST_F(RegainRootToken, FailedRegenerationEndsTheRun) {
  ASSERT_TRUE(unsealVault(client, config, keys));
  server.refuse(kAttempt, 1, 0);
  Result<vault::Token> token = logged([&] { return regainRootToken(client, config, keys, own); });
  EXPECT_THAT(testing::endingLine(token), StartsWith("Failed to regenerate root token: "));
  EXPECT_THAT(testing::endingLine(token), HasSubstr("refused by rule"));
  EXPECT_TRUE(own.held.empty());
}

// A raft node is a standby for a moment after its unseal, and refuses
// generate-root until it is active: the unseal waits for it.
TEST_F(RegainRootToken, RegenerationWaitsForTheUnsealedNodeToBecomeActive) {
  server.rule("GET", "/v1/sys/health", 1, 2, 429,
              JsonObject{{"initialized", true}, {"sealed", false}, {"standby", true}});
  Result<vault::Token> token = logged([&]() -> Result<vault::Token> {
    SK_TRY(unsealVault(client, config, keys));
    return regainRootToken(client, config, keys, own);
  });
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(server.requests("GET", "/v1/sys/health"), 3u);
  const auto waiting = std::find(log.begin(), log.end(), "Waiting for the unsealed Vault node to become active");
  const auto attempt = std::find(log.begin(), log.end(), "Successfully initialzed root token generate process");
  ASSERT_NE(waiting, log.end());
  EXPECT_LT(waiting, attempt);
  EXPECT_EQ(std::count(log.begin(), log.end(), *waiting), 1);
  EXPECT_TRUE(server.isRootToken(token->text));
}

// Servers as operators configure them refuse the unauthenticated
// generate-root endpoints: OpenBao with 405, HashiCorp Vault 2.x with 403.
// Either way the run ends saying what the server needs; the keys stay.
TEST_F(RegainRootToken, RefusedGenerateRootSaysWhatTheServerNeeds) {
  ASSERT_TRUE(logged([&] { return cstorew(config.keyStorePath, kTestKey, keys); }));
  ASSERT_TRUE(unsealVault(client, config, keys));
  for (auto [status, text] : {std::pair{405, "unsupported operation"}, std::pair{403, "permission denied"}}) {
    SCOPED_TRACE(status);
    server.clearRules();
    server.rule("PUT", kAttempt, 1, 0, status, JsonObject{{"errors", JsonArray{text}}});
    Result<vault::Token> token = logged([&] { return regainRootToken(client, config, {}, own); });
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().endsRun);
    EXPECT_EQ(token.error().message, generateRootRefusedError().message);
    EXPECT_THAT(token.error().message, HasSubstr("disable_unauthed_generate_root_endpoints = false"));
    EXPECT_THAT(token.error().message, HasSubstr("enable_unauthenticated_access = [\"generate-root\"]"));
    EXPECT_THAT(token.error().message, HasSubstr("-r"));
    EXPECT_EQ(cstorer(config.keyStorePath, kTestKey).keys, keys);
    expectNoSecretsLogged(secrets());
  }
}

// The waits of one unseal, on a clock of the test's own: a node that takes
// the keys and stays sealed, or stops answering, costs at most one bound
// for the whole unseal, and no key is sent after a request that got no
// answer at all.
class UnsealWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<vault::InitResult> init = testing::initialiseDirectly(client);
    ASSERT_TRUE(init) << init.error().message;
    keys = init->keys_base64;
  }

  // A node that took the threshold of keys and is joining its cluster.
  static Json joining() {
    return JsonObject{{"type", "shamir"},      {"initialized", true},  {"sealed", true},
                      {"t", JsonNumber{"3"}},  {"n", JsonNumber{"5"}}, {"progress", JsonNumber{"0"}},
                      {"storage_type", "raft"}};
  }

  testing::FakeSealServer server;
  vault::Client client = server.client();
  sealkeep::testing::FakeWaitClock clock;
  std::vector<std::string> keys;
};

TEST_F(UnsealWaits, EachWayANodeKeepsTheUnsealWaitingIsBounded) {
  using namespace std::chrono_literals;
  const std::string waiting =
      "Vault took the unseal keys and is still sealed while it joins its cluster: waiting up "
      "to 30 s for it to unseal";
  const struct {
    const char* name;
    std::function<void(testing::FakeSealServer&)> arrange;
    size_t unsealRequests;
    size_t statusRequests;
    std::chrono::milliseconds elapsed;
    ErrorKind kind;
    std::string error;
    std::vector<std::string> log;  // their starts
  } cases[] = {
      {"every key answered sealed",
       [](testing::FakeSealServer& s) {
         s.rule("PUT", kUnseal, 1, 0, 200, joining());
         s.rule("GET", kSealStatus, 1, 0, 200, joining());
       },
       1,
       120,
       30s,
       ErrorKind::other,
       "failed to unseal: vault took the keys and stayed sealed for 30 s",
       {waiting, "Vault did not unseal within 30 s of taking the unseal keys"}},
      {"no answer to the first key",
       [](testing::FakeSealServer& s) { s.fake.failWith("PUT", kUnseal, "Operation timed out after 10000 ms"); },
       1,
       0,
       0s,
       ErrorKind::transport,
       "failed to unseal: an unseal request got no answer, so no further key was sent",
       {"Unseal error: "}},
      {"a refused key, then no answer",
       [](testing::FakeSealServer& s) {
         s.fake.answer("PUT", kUnseal, 500, R"({"errors":["internal error"]})");
         s.fake.failWith("PUT", kUnseal, "Connection reset by peer");
       },
       2,
       0,
       0s,
       ErrorKind::transport,
       "failed to unseal: an unseal request got no answer, so no further key was sent",
       {"Unseal error: ", "Unseal error: "}},
      {"a rate limit the wait did not lift",
       [](testing::FakeSealServer& s) {
         s.rule("PUT", kUnseal, 1, 0, 429, JsonObject{{"errors", JsonArray{"rate limit quota exceeded"}}});
       },
       1,
       0,
       0s,
       ErrorKind::rateLimited,
       "failed to unseal: vault's rate limit refused an unseal request, so no further key was sent",
       {"Unseal error: Vault answered 429: a rate limit quota refuses the request"}},
      {"no answer while it joins",
       [](testing::FakeSealServer& s) {
         s.rule("PUT", kUnseal, 1, 0, 200, joining());
         s.fake.answer("GET", kSealStatus, 200, toJsonText(joining()));
         s.fake.failWith("GET", kSealStatus, "Operation timed out after 10000 ms");
       },
       1,
       2,
       500ms,
       ErrorKind::transport,
       "Operation timed out after 10000 ms",
       {waiting, "Vault stopped answering while it joins its cluster: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRules();
    server.forgetRequests();
    c.arrange(server);
    const auto start = clock.elapsed();
    ScopedLogCapture logCapture;
    Result<void> opened = unseal(client, keys);
    const std::vector<std::string> log = logMessages(logCapture.take());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_THAT(opened.error().message, HasSubstr(c.error));
    EXPECT_EQ(server.requests("PUT", kUnseal), c.unsealRequests);
    EXPECT_EQ(server.requests("GET", kSealStatus), c.statusRequests);
    EXPECT_EQ(clock.elapsed() - start, c.elapsed);
    ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
    for (size_t i = 0; i < log.size(); ++i) EXPECT_THAT(log[i], StartsWith(c.log[i]));
    EXPECT_TRUE(server.sealed());
  }
}

// A store of recovery keys belongs to a server with an auto-unseal seal,
// which unseals itself as it starts: one that is sealed (sealed by hand)
// is sent the stored keys at once, with a line saying so. Keys that are not
// its own end the run naming the store; keys that fail for a reason of the
// seal's leave the server to unseal itself, within what is left of the one
// bound; with no keys at all the server is waited for.
TEST_F(UnsealWaits, ASealedAutoUnsealServerIsSentTheStoredRecoveryKeys) {
  using namespace std::chrono_literals;
  testing::ScopedVaultDir vaultDir;
  const SealConfig config{.keyStorePath = vaultDir.storePath()};
  ScopedEnv storeKey{kStoreKeyEnv, testing::kTestKeyBase64};
  auto storeRecoveryKeys = [&](const std::vector<std::string>& stored) {
    std::filesystem::remove(config.keyStorePath);
    StoreReservation reservation = reserveKeyStore(config.keyStorePath, kTestKey, stored.size()).value();
    ASSERT_TRUE(commitKeyStore(reservation, stored, StoredKeyKind::recovery));
  };
  // The seal status of such a server, sealed; the model's own answers
  // follow it as they do for unseal keys.
  JsonObject sealed = *joining().asObject();
  sealed["type"] = "awskms";
  sealed["recovery_seal"] = true;
  const std::string sending = "Vault with the seal \"awskms\" was sealed: unsealing it with the stored recovery keys";
  const std::string waiting = "Vault unseals itself with the seal \"awskms\": waiting up to 30 s for it";

  {
    SCOPED_TRACE("sealed by hand");
    storeRecoveryKeys(keys);
    server.rule("GET", kSealStatus, 1, 1, 200, sealed);
    ScopedLogCapture logCapture;
    Result<std::vector<std::string>> opened = unsealVault(client, config, {});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, keys);
    EXPECT_FALSE(server.sealed());
    EXPECT_EQ(server.requests("PUT", kUnseal), 3u);
    EXPECT_EQ(clock.elapsed(), 0ms);
    EXPECT_THAT(logMessages(logCapture.take()), ElementsAre(sending));
  }
  {
    SCOPED_TRACE("unsealed already");
    server.clearRules();
    server.forgetRequests();
    ASSERT_TRUE(unsealVault(client, config, {}));
    EXPECT_EQ(server.requests("PUT", kUnseal), 0u);
  }
  {
    SCOPED_TRACE("another server's recovery keys");
    storeRecoveryKeys(foreignKeys());
    server.restart();
    server.forgetRequests();
    server.rule("GET", kSealStatus, 1, 1, 200, sealed);
    ScopedLogCapture logCapture;
    Result<std::vector<std::string>> refused = unsealVault(client, config, {});
    EXPECT_THAT(testing::endingLine(refused),
                StartsWith("Failed to unseal vault: the recovery keys in the key store " + config.keyStorePath +
                           " are not this server's (it was rekeyed, or they are another server's): "));
    EXPECT_THAT(logMessages(logCapture.take()), ElementsAre(sending));
    EXPECT_EQ(server.requests("PUT", kUnseal), 4u);  // the threshold, then the reset
  }
  {
    SCOPED_TRACE("keys the seal cannot act on, and a server that stays sealed");
    storeRecoveryKeys(keys);
    server.clearRules();
    server.forgetRequests();
    server.rule("GET", kSealStatus, 1, 0, 200, sealed);
    server.rule("PUT", kUnseal, 1, 0, 500, JsonObject{{"errors", JsonArray{"failed to reach the seal"}}});
    const auto start = clock.elapsed();
    ScopedLogCapture logCapture;
    Result<std::vector<std::string>> stays = unsealVault(client, config, {});
    EXPECT_EQ(testing::endingLine(stays),
              "Vault is still sealed 30 s later: a server with the seal \"awskms\" unseals itself once that seal is "
              "reachable, or with its recovery keys (-u, or those in the key store) after it was sealed by hand");
    EXPECT_EQ(clock.elapsed() - start, 30s);
    const std::vector<std::string> log = logMessages(logCapture.take());
    ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], sending);
    for (size_t i = 1; i < 6; ++i) EXPECT_THAT(log[i], StartsWith("Unseal error: "));
    EXPECT_THAT(log[5], HasSubstr("failed to reach the seal"));
    // The keys' error is told once, before the wait, and only its line.
    EXPECT_EQ(log[6], waiting);
  }
  {
    SCOPED_TRACE("no keys at hand: only the wait, then it unseals itself");
    std::filesystem::remove(config.keyStorePath);
    server.clearRules();
    server.forgetRequests();
    server.rule("GET", kSealStatus, 1, 3, 200, sealed);
    const auto start = clock.elapsed();
    ScopedLogCapture logCapture;
    ASSERT_TRUE(unseal(client, {keys[0], keys[1], keys[2]}));  // the model's own seal, as its own would
    server.forgetRequests();
    Result<std::vector<std::string>> opened = unsealVault(client, config, {});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(server.requests("PUT", kUnseal), 0u);
    EXPECT_GT(clock.elapsed() - start, 0ms);
    EXPECT_LT(clock.elapsed() - start, 30s);
    EXPECT_THAT(logMessages(logCapture.take()), ElementsAre(waiting));
  }
}

}  // namespace
}  // namespace sealkeep::seal
