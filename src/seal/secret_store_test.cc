/*
 * Exercises the keeping of Vault keys in a Kubernetes Secret end to end. Init, unseal, root-token
 * regain, import and rekey run against the in-process FakeSealServer as Vault and the suite's test
 * server as the Kubernetes API. Each fixture SetUp clears the shared Kubernetes state and makes a
 * pod whose service-account token reaches the API through config.kubeApi. Tests shape the API with
 * refusals and rules, then judge the run by the stored Secret, the captured log lines, the
 * journal's request counts and the Vault request counts. Most tests also check that no key, token
 * or store key reaches the log.
 */
#include "seal/secret_store.h"
#include "seal/kept_root_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/wait_clock.h"
#include "seal/cluster_join.h"
#include "seal/init_unseal.h"
#include "seal/root_token.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "tests/support/clock_testing.h"
#include "tests/support/env_testing.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/kube_testing.h"
#include "tests/support/seal_testing.h"
#include "tests/support/server_test_base.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sealkeep::testing::ScopedEnv;
using sealkeep::testing::ScopedTempDir;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTestKey;
using testing::logMessages;
using ::testing::StartsWith;

// The init endpoint's path: vault.requests("PUT", kInit) being zero proves that a run never tried
// to initialise the server.
constexpr char kInit[] = "/v1/sys/init";
constexpr char kName[] = "vault-keys";
// The Secret's REST path, as the test server's journal and rules name it; it must agree with kName
// and the "team" namespace.
constexpr char kPath[] = "/api/v1/namespaces/team/secrets/vault-keys";

// Returns the base64-decoded value of one data entry, or "" when the data map, the key or a string
// value is missing, so an absent entry compares equal to "".
std::string data(const Json& secret, std::string_view key) {
  const Json* member = secret.find("data");
  const Json* value = member ? member->find(key) : nullptr;
  return value && value->asString() ? base64Decode(*value->asString(), true).bytes : "";
}

// The same missing-tolerant lookup for a metadata annotation, so a claim that was let go reads as
// "".
std::string annotation(const Json& secret, std::string_view key) {
  const Json* metadata = secret.find("metadata");
  const Json* annotations = metadata ? metadata->find("annotations") : nullptr;
  const Json* value = annotations ? annotations->find(key) : nullptr;
  return value && value->asString() ? *value->asString() : "";
}

// Dereferences without checks, so call it only on a Secret known to exist; an unchanged value
// before and after a run proves that the run wrote nothing.
std::string resourceVersion(const Json& secret) {
  return *secret.find("metadata")->find("resourceVersion")->asString();
}

// A Secret of namespace "team" holding `data` (raw values) and a claim when given.
Json secretWith(std::map<std::string, std::string> values, std::string claim = "", std::string type = "Opaque") {
  JsonObject data;
  // Values are stored base64-encoded, the form that data() decodes again.
  for (const auto& [key, value] : values) data[key] = base64Encode(value);
  JsonObject metadata{{"name", kName}, {"namespace", "team"}};
  // The annotations map is added only for a non-empty claim, so the default gives a Secret with no
  // annotations at all.
  if (!claim.empty()) metadata["annotations"] = JsonObject{{kClaimAnnotation, claim}};
  return JsonObject{{"metadata", metadata}, {"data", data}, {"type", type}};
}

// Builds claim text as compact JSON with an id, the claiming pod and the claim's time; an old time
// makes a stale claim, and nowText() makes a live one.
std::string claimBy(std::string_view by, std::string_view at) {
  return toJsonText(Json(JsonObject{{"id", "other-run"}, {"by", std::string(by)}, {"at", std::string(at)}}));
}

// The current UTC time, to the second, in the same form as the claim times; gmtime_r fills a local
// tm rather than a shared static one.
std::string nowText() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The Vault side is the in-process seal model; the Kubernetes API is the
// test server's, one for the suite.
class SecretStoreTest : public sealkeep::testing::ServerTest {
 protected:
  // The order matters: the base SetUp brings up the server, then resetKube removes Secrets left by
  // an earlier test on the suite-wide server, and the pod's maker goes into config so each call
  // under test reaches that server.
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(sealkeep::testing::resetKube(server()));
    auto made = sealkeep::testing::makePod(server(), podDir.dir);
    ASSERT_TRUE(made) << made.error().message;
    pod = *made;
    config.kubeApi = pod.maker();
  }

  template <typename Step>
  auto logged(Step step) {
    // Runs the step with log lines captured into `log` and hands back the step's own result, so a
    // test can match lines and result together.
    return sealkeep::testing::capturingLog(log, step);
  }

  Json stored() { return sealkeep::testing::storedSecret(server(), "team", kName); }
  // Decrypts the Secret's store entry with kTestKey; `error` is set when the text does not open
  // with it.
  StoredKeys keysInSecret() { return keysOfStoreText(data(stored(), kSecretStoreKey), kTestKey); }
  void put(const Json& secret) { ASSERT_TRUE(sealkeep::testing::putKubeSecret(server(), secret)); }
  void refuse(JsonArray refusals) { ASSERT_TRUE(sealkeep::testing::kubeRefusals(server(), refusals)); }
  // Counts the journal entries on `path` whose method matches; each comparison adds 0 or 1.
  size_t kubeRequests(std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const Json& entry : sealkeep::testing::journalEntries(server(), path)) {
      n += sealkeep::testing::text(entry, "method") == method;
    }
    return n;
  }
  // No log line carries a key, the token or the store key.
  void expectNothingSecretLogged(std::vector<std::string> secrets) {
    // The pod token and the store key are always added, so each test names only its own secret
    // values.
    secrets.push_back(pod.token);
    secrets.emplace_back(testing::kTestKeyBase64);
    for (const std::string& line : log) {
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  ScopedTempDir podDir;
  sealkeep::testing::Pod pod;
  testing::ScopedVaultDir vaultDir;
  // A non-empty keySecret sends the code under test to the Secret backend; keyStorePath still
  // names a per-test directory for the local reservation and any rescue file.
  SealConfig config{.keyStorePath = vaultDir.storePath(), .keySecret = kName};
  OwnRootTokens own;
  testing::ScopedUmask mask{022};
  // The store key is supplied through the environment for the whole test.
  ScopedEnv storeKey{kStoreKeyEnv, testing::kTestKeyBase64};
  ScopedEnv noKeyFile{kStoreKeyFileEnv, ""};
  testing::FakeSealServer vault;
  // Built from `vault`, which is declared just above it; members are initialised in declaration
  // order, so the server exists first.
  vault::Client client = vault.client();
  std::vector<std::string> log;
};

TEST_F(SecretStoreTest, TheKeysOfAnInitLiveInTheSecretAndUnsealAndRegenerateFromIt) {
  // A clean run claims the Secret, initialises, stores the keys and lets the claim go.
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(log, ::testing::IsSupersetOf({"Claimed the Secret team/vault-keys for vault's init", "Init successful",
                                            "Stored the unseal keys in the Secret team/vault-keys"}));
  const Json secret = stored();
  EXPECT_EQ(annotation(secret, kClaimAnnotation), "") << "the claim is let go";
  EXPECT_EQ(*secret.find("metadata")->find("labels")->find("app.kubernetes.io/managed-by")->asString(), "sealkeep");
  StoredKeys keys = keysInSecret();
  ASSERT_FALSE(keys.error);
  ASSERT_EQ(keys.keys.size(), 5U);
  // The text is the store file's own: a compact JSON array of entries, the
  // five keys and the init's root token.
  EXPECT_THAT(data(secret, kSecretStoreKey), ContainsRegex(R"(^\["[A-Za-z0-9+/=]+"(,"[A-Za-z0-9+/=]+"){5}\]$)"));
  EXPECT_EQ(keys.rootToken, done->rootToken.text);
  // The local reservation went with the run: no store file, no staged one;
  // only the lock, and the kept root token's accessor.
  EXPECT_FALSE(keyStoreExists(config.keyStorePath));
  // Counting entries rather than checking names makes any extra file, such as a leftover staged
  // store, fail the test.
  EXPECT_EQ(std::distance(fs::directory_iterator(parentDirectory(config.keyStorePath)), fs::directory_iterator()), 2);
  // The root token is appended after the five keys, so the log check covers it as well and the
  // slice below takes the five keys back out.
  keys.keys.push_back(done->rootToken.text);
  expectNothingSecretLogged(keys.keys);

  // Once the first setup is complete the Secret keeps the keys alone.
  ASSERT_TRUE(done->kept);
  logged([&] {
    // Retiring removes the root token from the store in the Secret and from the server, as the
    // next three checks show.
    retireKeptRootToken(client, config, *done->kept);
    return 0;
  });
  StoredKeys retired = keysInSecret();
  EXPECT_EQ(retired.rootToken, "");
  EXPECT_EQ(retired.keys, std::vector<std::string>(keys.keys.begin(), keys.keys.begin() + 5));
  EXPECT_FALSE(vault.isRootToken(done->rootToken.text));

  // After the restart the only source of keys is the Secret, since the local store file is gone.
  vault.restart();
  Result<std::vector<std::string>> unsealed = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_TRUE(unsealed) << unsealed.error().message;
  EXPECT_FALSE(vault.sealed());
  // No keys and no token are given, so the new root token can only come from keys read from the
  // Secret.
  Result<vault::Token> root = logged([&] { return regainRootToken(client, config, {}, own); });
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(vault.isRootToken(root->text));
}

TEST_F(SecretStoreTest, AnApiServerThatRefusesBeforeTheInitLeavesTheServerUntouched) {
  const std::string prefix = "Cannot store unseal keys, not initializing vault: ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // what follows the prefix
  } cases[] = {
      {"reading forbidden",
       [&] {
         refuse({JsonObject{{"verb", "get"}, {"resource", "secrets"}}});
       },
       "cannot read the Secret team/vault-keys: 403 Forbidden: secrets \"vault-keys\" is forbidden: User "
       "\"system:serviceaccount:team:app\" cannot get resource \"secrets\" in API group \"\" in the namespace "
       "\"team\""},
      {"creating forbidden",
       [&] {
         refuse({JsonObject{{"verb", "create"}, {"resource", "secrets"}}});
       },
       "cannot create the Secret team/vault-keys: 403 Forbidden: secrets is forbidden"},
      {"updating forbidden",
       [&] {
         refuse({JsonObject{{"verb", "update"}, {"resource", "secrets"}}});
       },
       "cannot update the Secret team/vault-keys: 403 Forbidden: secrets \"vault-keys\" is forbidden"},
      {"server errors",
       [&] {
         // The rule fails three GETs of the Secret in a row with a 500 and the body shown in the
         // expected line.
         rule(
             R"({"method":"GET","path":"/api/v1/namespaces/team/secrets/vault-keys","times":3,"status":500,"rawBody":"etcd down"})");
       },
       "cannot read the Secret team/vault-keys: 500 Internal Server Error: etcd down"},
      {"no answer",
       [&] { rule(R"({"method":"GET","path":"/api/v1/namespaces/team/secrets/vault-keys","times":3,"drop":true})"); },
       "cannot read the Secret team/vault-keys: Get \"" + server().address + kPath + "\": "},
      {"unknown token", [&] { sealkeep::testing::writeText(pod.where.tokenPath, "a-token-nobody-knows"); },
       "cannot read the Secret team/vault-keys: 401 Unauthorized"},
      {"no token file", [&] { fs::remove(pod.where.tokenPath); },
       "cannot reach the Kubernetes API server: cannot read the pod's service-account token: open " +
           pod.where.tokenPath},
  };
  // Each case rebuilds the Secret store, the rules, the token registration and the token file,
  // because earlier cases remove or change them; without this reset one case's refusal would leak
  // into the next.
  for (const Case& c : cases) {
    ASSERT_TRUE(sealkeep::testing::resetKube(server()));
    ASSERT_TRUE(sealkeep::testing::clearRules(server()));
    ASSERT_TRUE(sealkeep::testing::registerKubernetesToken(server(), pod.token, "team", "app"));
    sealkeep::testing::writeText(pod.where.tokenPath, pod.token);
    c.arrange();
    Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
    EXPECT_THAT(testing::endingLine(done), StartsWith(prefix + c.line)) << c.name;
    // Every refusal ends the run before Vault sees an init request.
    EXPECT_EQ(vault.requests("PUT", kInit), 0U) << c.name;
    // Nothing is left behind that a later run would wait for.
    EXPECT_EQ(annotation(stored(), kClaimAnnotation), "") << c.name;
    expectNothingSecretLogged({});
  }
  // Checked once after all cases: not one of them left the server initialised.
  EXPECT_FALSE(vault.initialized());
}

TEST_F(SecretStoreTest, ASecretThatIsNotAStoreOfThisToolIsNeverWritten) {
  // A well-formed store encrypted under a different 32-byte key, so it parses as a store but does
  // not open with the test key.
  StoreText otherKeys = storeText("another store key of 32 bytes!!!", {"a", "b", "c"}, StoredKeyKind::unseal);
  struct Case {
    Json secret;
    std::string why;
  } cases[] = {
      {secretWith({{"password", "hunter2-is-no-key"}}), "it holds the data \"password\""},
      {secretWith({{"cks", "plain text"}}), "its data \"cks\" is no key store"},
      {secretWith({{"cks", otherKeys.text}}), "its key store does not open with the store key"},
      {secretWith({{"tls.crt", "x"}}, "", "kubernetes.io/tls"), "it is of the type \"kubernetes.io/tls\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sealkeep::testing::resetKube(server()));
    put(c.secret);
    // Taken before the run; an unchanged version afterwards proves the foreign Secret was not
    // rewritten.
    const std::string version = resourceVersion(stored());
    Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
    EXPECT_EQ(testing::endingLine(done),
              "Cannot store unseal keys, not initializing vault: the Secret team/vault-keys is not a key store of this "
              "tool (" +
                  c.why + "); it is left as it is: give -s another name, or remove it if nothing needs it");
    EXPECT_EQ(resourceVersion(stored()), version) << c.why;
    expectNothingSecretLogged({"hunter2-is-no-key"});
  }
  // Across all four cases the Secret never got a PUT, and Vault never got an init.
  EXPECT_EQ(kubeRequests("PUT", kPath), 0U);
  EXPECT_EQ(vault.requests("PUT", kInit), 0U);
}

TEST_F(SecretStoreTest, ASecretThatRefusesTheKeysAfterTheInitHasThemRescuedToTheLocalStore) {
  struct Case {
    std::string name;
    std::string rule;  // for the PUT that stores the keys (the second: the claim is the first)
    std::string why;
  } cases[] = {
      {"forbidden",
       R"({"method":"PUT","path":"/api/v1/namespaces/team/secrets/vault-keys","nth":2,"times":1,"status":403,"body":{"kind":"Status","reason":"Forbidden","message":"no"}})",
       "403 Forbidden: no"},
      {"server errors",
       R"({"method":"PUT","path":"/api/v1/namespaces/team/secrets/vault-keys","nth":2,"times":3,"status":503})",
       "503 Service Unavailable"},
      {"no answer",
       R"({"method":"PUT","path":"/api/v1/namespaces/team/secrets/vault-keys","nth":2,"times":3,"drop":true})",
       "Put \""},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh server and store directory, since the init succeeds and a second
    // init on the same server would find it initialised.
    testing::FakeSealServer fresh;
    vault::Client freshClient = fresh.client();
    testing::ScopedVaultDir dir;
    SealConfig local = config;
    local.keyStorePath = dir.storePath();
    ASSERT_TRUE(sealkeep::testing::resetKube(server()));
    ASSERT_TRUE(sealkeep::testing::clearRules(server()));
    // The rule lets the claim's PUT through and fails only the PUT that stores the keys.
    rule(c.rule);
    Result<InitOutcome> done = logged([&] { return initUnsealVault(freshClient, local, own); });
    EXPECT_EQ(
        testing::endingLine(done),
        "Vault is initialized but its unseal keys could not be stored in the Secret team/vault-keys: they are in "
        "the key store file " +
            local.keyStorePath +
            ", encrypted with the store key; put that file into the Secret as its data \"cks\" before the next run")
        << c.name;
    EXPECT_THAT(log, ::testing::Contains(StartsWith("Failed to store the unseal keys in the Secret team/vault-keys: "
                                                    "cannot update the Secret team/vault-keys: " +
                                                    c.why)))
        << c.name;
    // Reads the rescue file directly with the test key, independent of the tool's own reading
    // path.
    StoredKeys rescued = cstorer(local.keyStorePath, kTestKey);
    ASSERT_FALSE(rescued.error) << c.name;
    // Unsealing with the rescued keys proves they are the server's real keys and not just readable
    // entries.
    EXPECT_TRUE(testing::unsealDirectly(freshClient, rescued.keys)) << "they are the server's keys: " << c.name;
    // The restart returns the server to a sealed state for the next run, which reads only the
    // Secret.
    fresh.restart();

    // The next run: the Secret holds none, and the line says where they are.
    Result<std::vector<std::string>> next = logged([&] { return unsealVault(freshClient, local, {}); });
    ASSERT_FALSE(next);
    EXPECT_EQ(log.back(),
              "Vault is initialized and sealed, and the Secret team/vault-keys holds no key store (the key "
              "store file " +
                  local.keyStorePath +
                  " holds keys: a run keeps there those the Secret could not take): give its unseal keys with "
                  "-u, or with -s the Secret that holds its store");
  }
}

TEST_F(SecretStoreTest, AMissingSecretOnAnInitialisedServerNamesRAndU) {
  // The server is initialised outside the tool, so no Secret was ever written.
  ASSERT_TRUE(testing::initialiseDirectly(client));
  Result<std::vector<std::string>> unsealed = logged([&] { return unsealVault(client, config, {}); });
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(log.back(),
            "Vault is initialized and sealed, and there is no Secret team/vault-keys: give its unseal keys with -u, or "
            "with -s the Secret that holds its store");
  // An empty Secret: it exists but holds no store, which gives a different message from a missing
  // one.
  put(secretWith({}));
  Result<vault::Token> root = logged([&] { return regainRootToken(client, config, {}, own); });
  EXPECT_EQ(
      testing::endingLine(root),
      "Failed to retrieve user keys: the Secret team/vault-keys holds no unseal keys: the Secret team/vault-keys "
      "holds no key store; give a root token with -r, or with -u the server's unseal keys (its recovery keys, for "
      "a server with an auto-unseal seal)");
  // With reads refused, the failure names the refusal rather than an absent store.
  refuse({JsonObject{{"verb", "get"}, {"resource", "secrets"}}});
  root = logged([&] { return regainRootToken(client, config, {}, own); });
  EXPECT_THAT(testing::endingLine(root),
              StartsWith("Failed to retrieve user keys: cannot read the Secret team/vault-keys: 403 Forbidden: "));
  // None of the three attempts reached the unseal endpoint.
  EXPECT_EQ(vault.requests("PUT", "/v1/sys/unseal"), 0U);
}

TEST_F(SecretStoreTest, AnOlderStoreIsKeptBesideTheNewOne) {
  // Three entries under the test key, which the init must keep under a timestamped name beside its
  // own store.
  const StoreText older = storeText(kTestKey, {"old1", "old2", "old3"}, StoredKeyKind::unseal);
  put(secretWith({{"cks", older.text}}));
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(
      log, ::testing::Contains(ContainsRegex(
               R"(^Kept the older key store of the Secret team/vault-keys as its data "cks\.[0-9]{8}T[0-9]{6}Z"$)")));
  const Json secret = stored();
  std::string keptKey;
  // The kept entry's name carries a timestamp, so it is found by prefix rather than named.
  for (const auto& [key, value] : *secret.find("data")->asObject()) {
    if (key.starts_with("cks.")) keptKey = key;
  }
  EXPECT_EQ(data(secret, keptKey), older.text);
  EXPECT_EQ(keysInSecret().keys.size(), 5U);
}

TEST_F(SecretStoreTest, AClaimOfARunThatDiedIsTakenOverAndAFailedInitLetsItsOwnGo) {
  // The claim's time is far in the past, so it counts as stale and is taken over without waiting.
  put(secretWith({}, claimBy("pod-gone", "2000-01-01T00:00:00Z")));
  // The init request is refused, to show that a failed init still lets go of the claim it took
  // over.
  vault.refuse(kInit, 1, 1);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_FALSE(done);
  EXPECT_THAT(log, ::testing::Contains("Taking over the claim that pod-gone made on the Secret team/vault-keys at "
                                       "2000-01-01T00:00:00Z: it is older than 150 s"));
  EXPECT_THAT(log, ::testing::Contains(StartsWith("Failed to initialize vault: ")));
  EXPECT_EQ(annotation(stored(), kClaimAnnotation), "") << "the next run need not wait";
  EXPECT_FALSE(vault.initialized());
}

TEST_F(SecretStoreTest, AClaimThatStaysIsWaitedForWithinItsBound) {
  put(secretWith({}, claimBy("pod-a", nowText())));
  // Waits go through this clock; the check below shows that they add up to exactly kStoreLockWait.
  sealkeep::testing::FakeWaitClock waits;
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  EXPECT_THAT(
      testing::endingLine(done),
      ContainsRegex("^Cannot store unseal keys, not initializing vault: waited 150 s for another run \\(pod-a\\), "
                    "which claimed the Secret team/vault-keys at .*Z, to initialize vault and store its keys "
                    "there$"));
  EXPECT_EQ(waits.elapsed(), kStoreLockWait);
  EXPECT_THAT(log.front(), StartsWith("Waiting up to 150 s for another run (pod-a), which claimed the Secret "
                                      "team/vault-keys at "));
  EXPECT_EQ(vault.requests("PUT", kInit), 0U);
  // The log names a 150 s bound, and 150 s / 2 s gives 75 pauses; one read before the first pause
  // and one after each gives 76 GETs.
  EXPECT_EQ(kubeRequests("GET", kPath), 76U) << "every 2 s, from the first look to the last";
}

// Pod B claims while pod A's claim lands between its read and its write
// (a real 409), waits for A, and unseals with the keys A stored.
TEST_F(SecretStoreTest, TheRunThatLosesTheClaimWaitsAndUnsealsWithTheKeysOfTheOther) {
  // An older store: B asks the server whether it is initialised between its
  // read of the Secret and its claim, and A claims right then.
  put(secretWith({{"cks", storeText(kTestKey, {"o1", "o2"}, StoredKeyKind::unseal).text}}));
  // Before serving B's health check, the handler writes A's claim into the Secret, which changes
  // its version, so B's claim PUT meets a real 409.
  vault.fake.respond("GET", "/v1/sys/health", [&](const testing::FakeSealServer::Seen& seen) {
    Json claimed = stored();
    std::get<JsonObject>(std::get<JsonObject>(claimed.value)["metadata"].value)["annotations"] =
        JsonObject{{kClaimAnnotation, claimBy("pod-a", nowText())}};
    put(claimed);
    return vault.serve(seen);
  });
  // A finishes while B waits: the server initialised, its keys in the Secret.
  std::vector<std::string> keysOfA;
  int pauses = 0;
  // The time is fixed, so elapsed time never ends the wait; each sleep returns at once, and the
  // count of pauses decides when A finishes.
  ScopedWaitClock clock(
      WaitClock{.now = [] { return std::chrono::steady_clock::time_point{}; },
                .sleep =
                    [&](std::chrono::milliseconds) {
                      // The first two pauses are plain polls that still see A's claim; on the
                      // third, A initialises the server and stores its keys.
                      if (++pauses != 3) return;
                      Result<vault::InitResult> init = testing::initialiseDirectly(client);
                      ASSERT_TRUE(init);
                      keysOfA = init->keys_base64;
                      put(secretWith({{"cks", storeText(kTestKey, keysOfA, StoredKeyKind::unseal).text}}));
                    }});
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  // B never ran an init, so it holds no root token.
  EXPECT_TRUE(done->rootToken.empty()) << "the root token was A's";
  EXPECT_FALSE(vault.sealed());
  EXPECT_EQ(vault.requests("PUT", kInit), 1U) << "A's alone";
  EXPECT_EQ(pauses, 3);
  EXPECT_THAT(log, ::testing::Contains(StartsWith("Waiting up to 150 s for another run (pod-a), which claimed")));
  EXPECT_THAT(log, ::testing::Contains("Another run initialized vault and stored its keys in the Secret vault-keys: "
                                       "unsealing vault with them"));
  std::vector<std::string> statuses;
  for (const Json& entry : sealkeep::testing::journalEntries(server(), kPath)) {
    if (sealkeep::testing::text(entry, "method") == "PUT") statuses.push_back(toJsonText(*entry.find("status")));
  }
  // Only PUTs are collected: B's single claim write, refused with 409, and no later key write by
  // B.
  EXPECT_THAT(statuses, ElementsAre("409")) << "B's one claim, refused";
  EXPECT_EQ(keysInSecret().keys, keysOfA);
  keysOfA.push_back(pod.token);
  expectNothingSecretLogged(keysOfA);
}

// The keys are stored on the Secret as it is when the init is over, even
// when someone changed it meanwhile (a real 409 on the write).
TEST_F(SecretStoreTest, ASecretChangedDuringTheInitStillTakesTheKeys) {
  // During the init, the handler changes the Secret's labels before serving, so the tool's next
  // write carries an outdated version.
  vault.fake.respond("PUT", kInit, [&](const testing::FakeSealServer::Seen& seen) {
    Json touched = stored();
    std::get<JsonObject>(std::get<JsonObject>(touched.value)["metadata"].value)["labels"] =
        JsonObject{{"team", "payments"}};
    put(touched);
    return vault.serve(seen);
  });
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  const Json secret = stored();
  // The label that was added survives, so the key write was built on a fresh read of the Secret
  // and not on the copy read before the init.
  EXPECT_EQ(*secret.find("metadata")->find("labels")->find("team")->asString(), "payments");
  EXPECT_EQ(annotation(secret, kClaimAnnotation), "");
  EXPECT_EQ(keysInSecret().keys.size(), 5U);
  EXPECT_EQ(kubeRequests("PUT", kPath), 3U) << "the claim, the write refused, the write again";
}

// A raft node not yet initialised while the Secret holds keys may be joining
// the cluster they unseal: waited for, as with the file. A Secret that
// cannot be read ends the run with the refusal, without a wait.
TEST_F(SecretStoreTest, ARaftNodeWaitsForItsJoinWhileTheSecretHoldsKeys) {
  // Seal-status reports an uninitialised, sealed raft server from here on.
  vault.rule("GET", "/v1/sys/seal-status", 1, 0, 200,
             JsonObject{{"type", "shamir"}, {"initialized", false}, {"sealed", true}, {"storage_type", "raft"}});
  // A bound of 200 ms with 20 ms polls; the log shows that bound as "0 s".
  Result<std::optional<vault::HealthStatus>> empty =
      logged([&] { return awaitClusterJoin(client, config, 200ms, 20ms); });
  // Without a Secret there are no keys to join with, so the result is an empty optional and no
  // wait.
  ASSERT_TRUE(empty && !*empty) << "no Secret: nothing to join";

  put(secretWith({{"cks", storeText(kTestKey, {"k1", "k2"}, StoredKeyKind::unseal).text}}));
  Result<std::optional<vault::HealthStatus>> joining =
      logged([&] { return awaitClusterJoin(client, config, 200ms, 20ms); });
  EXPECT_THAT(log.front(),
              StartsWith("Vault is not initialized, uses integrated storage and the Secret vault-keys holds "
                         "unseal keys: waiting up to 0 s"));
  EXPECT_THAT(testing::endingLine(joining),
              StartsWith("Not initializing vault: it is still not initialized after 0 s"));

  refuse({JsonObject{{"verb", "get"}, {"resource", "secrets"}}});
  // Earlier requests are cleared so that the count below covers only the refused call.
  vault.forgetRequests();
  Result<std::optional<vault::HealthStatus>> refused =
      logged([&] { return awaitClusterJoin(client, config, 200ms, 20ms); });
  EXPECT_THAT(
      testing::endingLine(refused),
      StartsWith("Cannot store unseal keys, not initializing vault: cannot read the Secret team/vault-keys: 403 "
                 "Forbidden: "));
  // A Secret that cannot be read ends the run before any request reaches Vault.
  EXPECT_EQ(vault.requests(), 0U);
}

// Two runs at once, each a pod of its own with a -d of its own, against one
// server and one Secret: one init, one Secret, and both end with the server
// unsealed.
TEST(SecretStoreRace, TwoRunsAtOnceMakeOneInitAndOneSecret) {
  // This test has no fixture: it starts its own server, which both runs share.
  auto started = sealkeep::testing::startServer();
  ASSERT_TRUE(started) << started.error().message;
  const sealkeep::testing::TestServer& both = *started;
  ScopedEnv ca("VAULT_CACERT", both.caCertFile);
  ScopedEnv storeKey(kStoreKeyEnv, testing::kTestKeyBase64);
  ScopedEnv noKeyFile(kStoreKeyFileEnv, "");
  struct RunOfAPod {
    ScopedTempDir podDir;
    testing::ScopedVaultDir vaultDir;
    SealConfig config;
    OwnRootTokens own;
    std::optional<vault::Client> client;
    Result<InitOutcome> result = fail("not run");
  } runs[2];
  // Each run gets its own pod, its own store directory and its own client, as two real pods would.
  for (RunOfAPod& run : runs) {
    auto pod = sealkeep::testing::makePod(both, run.podDir.dir, "team", "app");
    ASSERT_TRUE(pod);
    run.config = {.keyStorePath = run.vaultDir.storePath(), .keySecret = kName, .kubeApi = pod->maker()};
    auto client = vault::getVaultClient(both.address);
    ASSERT_TRUE(client) << client.error().message;
    run.client.emplace(std::move(*client));
  }
  // The log is captured so that a failed assertion can print it.
  ScopedLogCapture quiet;
  {
    // The jthreads join when the enclosing block ends, so the results are read only after both
    // runs have finished.
    std::jthread first([&] { runs[0].result = initUnsealVault(*runs[0].client, runs[0].config, runs[0].own); });
    std::jthread second([&] { runs[1].result = initUnsealVault(*runs[1].client, runs[1].config, runs[1].own); });
  }
  const std::string log = quiet.take();
  for (const RunOfAPod& run : runs) ASSERT_TRUE(run.result) << run.result.error().message << "\n" << log;
  // Exactly one of the two runs holds the init's root token.
  EXPECT_NE(runs[0].result->rootToken.empty(), runs[1].result->rootToken.empty())
      << "one run holds the init's root token\n"
      << log;
  EXPECT_EQ(sealkeep::testing::journalEntries(both, kInit).size(), 1U) << log;
  auto health = sealkeep::testing::state(both);
  ASSERT_TRUE(health);
  EXPECT_EQ(*health->find("sealed"), Json(false)) << log;
  auto secrets = sealkeep::testing::kubeSecrets(both);
  ASSERT_TRUE(secrets && secrets->asArray());
  ASSERT_EQ(secrets->asArray()->size(), 1U);
  EXPECT_EQ(keysOfStoreText(data((*secrets->asArray())[0], kSecretStoreKey), kTestKey).keys.size(), 5U);
  // Revokes whatever root tokens each run recorded in `own`.
  for (RunOfAPod& run : runs) seal::revokeOwnRootTokens(*run.client, run.own);
}

TEST_F(SecretStoreTest, AnImportFillsOnlyAnEmptySecretAndANewStoreKeyIsOneReplace) {
  // Three keys as already-encoded strings; the import stores them as given, as the check below
  // shows.
  const std::vector<std::string> keys = {"a2V5LW9uZQ==", "a2V5LXR3bw==", "a2V5LXRocmVl"};
  const std::string newKey = "fedcba9876543210FEDCBA9876543210";
  // The Secret does not exist yet, so the import creates it.
  ASSERT_TRUE(logged([&] { return importKeys(config, kTestKey, keys, StoredKeyKind::unseal); }));
  EXPECT_EQ(keysInSecret().keys, keys);
  EXPECT_EQ(*stored().find("metadata")->find("labels")->find("app.kubernetes.io/managed-by")->asString(), "sealkeep");
  const std::string version = resourceVersion(stored());
  // A second import meets a Secret that holds entries and is refused without any write.
  Result<size_t> again = logged([&] {
    return importKeys(config, kTestKey, {"b3RoZXI=", "a2V5cw=="}, StoredKeyKind::unseal);
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "the Secret team/vault-keys holds entries already, and an import never replaces a store: give -s another "
            "name");
  EXPECT_EQ(resourceVersion(stored()), version);

  // An older store kept beside is named and left; only "cks" changes.
  const std::string older = storeText(kTestKey, {"b2xkLW9uZQ==", "b2xkLXR3bw=="}, StoredKeyKind::unseal).text;
  // The current store together with an older one kept beside it, to show that a rekey touches only
  // "cks".
  put(secretWith({{"cks", data(stored(), kSecretStoreKey)}, {"cks.20260101T000000Z", older}}));
  const size_t putsBefore = kubeRequests("PUT", kPath);
  // Three entries are rewritten under the new key in a single PUT, and the older entry is reported
  // as left as it is.
  Result<Rekeyed> rekeyed = logged([&] { return rekeyStore(config, kTestKey, newKey); });
  ASSERT_TRUE(rekeyed) << rekeyed.error().message;
  EXPECT_EQ(rekeyed->entries, 3u);
  EXPECT_THAT(rekeyed->leftAsTheyAre, ElementsAre("cks.20260101T000000Z"));
  EXPECT_EQ(kubeRequests("PUT", kPath), putsBefore + 1);
  EXPECT_EQ(keysOfStoreText(data(stored(), kSecretStoreKey), newKey).keys, keys);
  EXPECT_TRUE(keysInSecret().error) << "the old key opens nothing";
  EXPECT_EQ(data(stored(), "cks.20260101T000000Z"), older);

  // Not every entry opens, or the Secret changed meanwhile: nothing is written.
  const std::string rekeyedText = data(stored(), kSecretStoreKey);
  // The store is already under newKey, so opening it with kTestKey fails at the first entry and
  // nothing is written.
  Result<Rekeyed> wrongKey = logged([&] { return rekeyStore(config, kTestKey, newKey); });
  ASSERT_FALSE(wrongKey);
  EXPECT_THAT(wrongKey.error().message, HasSubstr("entry 1 of 3 does not open with the store key"));
  // The rule refuses one PUT with 409, so a rekey whose keys are right still meets a conflict.
  rule(
      R"({"method":"PUT","path":"/api/v1/namespaces/team/secrets/vault-keys","times":1,"status":409,"body":{"kind":"Status","reason":"Conflict","message":"changed"}})");
  Result<Rekeyed> conflict = logged([&] { return rekeyStore(config, newKey, kTestKey); });
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message,
            "the Secret team/vault-keys changed since it was read; nothing was written: run again");
  EXPECT_EQ(data(stored(), kSecretStoreKey), rekeyedText);

  // Someone else's Secret takes no import.
  ASSERT_TRUE(sealkeep::testing::resetKube(server()));
  put(secretWith({{"password", "hunter2-is-no-key"}}));
  Result<size_t> foreign = logged([&] { return importKeys(config, kTestKey, keys, StoredKeyKind::unseal); });
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "the Secret team/vault-keys is not a key store of this tool (it holds the data \"password\"); it is left "
            "as it is");
  expectNothingSecretLogged(keys);
}

}  // namespace
}  // namespace sealkeep::seal
