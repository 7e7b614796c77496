/*
 * Tests the keys commands against a real key store in a temporary vault directory. The fixture
 * sets the store key and the new store key through the environment, writes stores directly, and
 * runs each command through runKeysCommand. For each command, the tests check the exit status, the
 * exact standard output, and the log lines captured during that run.
 */
#include "keys/keys_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "seal/key_store.h"
#include "seal/store_key.h"
#include "tests/support/env_testing.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::keys {
namespace {

using seal::testing::kTestKey;
using sealkeep::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Three keys, so a store written with them and a root token counts 4 entries in the messages
// below.
const std::vector<std::string> kKeys = {"a2V5LW9uZQ==", "a2V5LXR3bw==", "a2V5LXRocmVl"};
constexpr char kNewKeyBase64[] = "ZmVkY2JhOTg3NjU0MzIxMEZFRENCQTk4NzY1NDMyMTA=";
const std::string kNewKey = "fedcba9876543210FEDCBA9876543210";

// The store a run with -d `vaultDir.dir` uses, and the program's commands on it.
class KeysTool : public ::testing::Test {
 protected:
  // Writes the store in two steps, reserve and then commit, and fails the test if either step
  // fails. Every key is stored as an unseal key.
  void store(const std::vector<std::string>& keys, std::string_view rootToken = {}) {
    Result<seal::StoreReservation> reservation = seal::reserveKeyStore(path, kTestKey, keys.size());
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(seal::commitKeyStore(*reservation, keys, seal::StoredKeyKind::unseal, rootToken));
  }
  // Points -d at the test's directory and replaces `log` with this run's lines only, so each
  // expectation sees just the latest command. `input` stands in for standard input.
  Outcome run(KeysRequest request, std::string input = "") {
    request.d = vaultDir.dir;
    ScopedLogCapture capture;
    Outcome outcome = runKeysCommand(request, [&] { return input; });
    log = sealkeep::testing::logMessages(capture.take());
    // Drops this line so the expectations hold only the command's own messages.
    std::erase(log, "nonce size: 12");
    return outcome;
  }

  seal::testing::ScopedVaultDir vaultDir;
  // Depends on vaultDir being declared above it, since members are initialized in declaration
  // order.
  std::string path = vaultDir.storePath();
  seal::testing::ScopedUmask mask{022};
  // The store key and the new store key both come from these variables for the whole test.
  ScopedEnv storeKey{seal::kStoreKeyEnv, seal::testing::kTestKeyBase64};
  ScopedEnv noKeyFile{seal::kStoreKeyFileEnv, ""};
  ScopedEnv newKey{kNewStoreKeyEnv, kNewKeyBase64};
  ScopedEnv noNewKeyFile{kNewStoreKeyFileEnv, ""};
  std::vector<std::string> log;
};

// The same store is checked three ways: under the right key, under another key, and after it has
// been deleted.
TEST_F(KeysTool, VerifySaysWhatTheStoreHoldsAndFailsWhenItCannotBeOpened) {
  store(kKeys, "s.initialRootToken");
  Outcome verified = run({.command = "verify"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "The key store " + path +
                              " opens with the store key: it holds 3 unseal keys, and the init's root token (kept "
                              "until the first setup is complete).\n");
  EXPECT_THAT(log, IsEmpty());

  // With another store key, not one entry opens, so verify prints nothing and fails.
  ScopedEnv otherKey(seal::kStoreKeyEnv, kNewKeyBase64);
  Outcome wrongKey = run({.command = "verify"});
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_EQ(wrongKey.out, "");
  EXPECT_THAT(log, ElementsAre("Cannot open the key store " + path +
                               ": the store key opens none of its 4 entries: it is not the key this store was "
                               "written with (SEALKEEP_STORE_KEY or SEALKEEP_STORE_KEY_FILE)"));
  // Contains rather than ElementsAre, since the message only has to appear among the logged lines.
  std::filesystem::remove(path);
  EXPECT_EQ(run({.command = "verify"}).status, 1);
  EXPECT_THAT(log, ::testing::Contains("Cannot open the key store " + path + ": there is no key store at " + path));
}

// After the rotation, the store opens with kNewKey and returns the same keys and root token.
TEST_F(KeysTool, RotateLeavesAStoreOnlyTheNewKeyOpens) {
  store(kKeys, "s.initialRootToken");
  Outcome rotated = run({.command = "rotate"});
  ASSERT_EQ(rotated.status, 0) << ::testing::PrintToString(log);
  EXPECT_THAT(rotated.out, HasSubstr("Re-encrypted the 4 entries of the key store " + path));
  seal::StoredKeys opened = seal::cstorer(path, kNewKey);
  EXPECT_EQ(opened.keys, kKeys);
  EXPECT_EQ(opened.rootToken, "s.initialRootToken");

  // The old key opens nothing now, and a rotation that cannot be made
  // changes nothing.
  const std::string text = *readWholeFile(path);
  // The store is now under the new key while the old key is still set, so rekeyStore fails on the
  // first entry.
  ScopedEnv fresh(kNewStoreKeyEnv, "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  EXPECT_EQ(run({.command = "rotate"}).status, 1);
  EXPECT_THAT(log, ElementsAre(HasSubstr("entry 1 of 4 does not open with the store key")));
  // The new key equal to the store key is refused before the store is read.
  ScopedEnv same(kNewStoreKeyEnv, seal::testing::kTestKeyBase64);
  EXPECT_EQ(run({.command = "rotate"}).status, 1);
  EXPECT_THAT(log, ElementsAre(HasSubstr("The new store key is the store key itself: nothing was changed")));
  // With no new key set, loading it fails.
  ScopedEnv none(kNewStoreKeyEnv, "");
  EXPECT_EQ(run({.command = "rotate"}).status, 1);
  EXPECT_THAT(log, ElementsAre("Cannot use the new store key: no key store key: set SEALKEEP_NEW_STORE_KEY or "
                               "SEALKEEP_NEW_STORE_KEY_FILE"));
  // None of the three failed rotations changed a byte of the store.
  EXPECT_EQ(*readWholeFile(path), text);
}

TEST_F(KeysTool, ImportTakesKeysFromItsArgumentOrItsInputAndRefusesWhatARunCouldNotUse) {
  // The blank line, the \r\n and the tab all show that any run of white space separates keys.
  Outcome fromInput = run({.command = "import"}, "\n" + kKeys[0] + "\n" + kKeys[1] + "\r\n\t" + kKeys[2] + "\n");
  ASSERT_EQ(fromInput.status, 0) << ::testing::PrintToString(log);
  EXPECT_EQ(fromInput.out, "Imported 3 unseal keys into the key store " + path + ".\n");
  EXPECT_EQ(seal::cstorer(path, kTestKey).keys, kKeys);

  // Each case logs exactly one refusal line. The fourth shows that the store already holding keys
  // blocks an import of valid keys, and the first three show that the count, the base64 form and
  // duplicates are reported ahead of that.
  struct Case {
    std::string keys;
    std::string line;
  } cases[] = {
      {kKeys[0], "Not importing: give at least 2 keys, not 1"},
      {kKeys[0] + " not~base64 " + kKeys[2], "Not importing: key 2 is not the base64 form of a key share"},
      {kKeys[0] + " " + kKeys[1] + " " + kKeys[0], "Not importing: key 3 is given twice"},
      {kKeys[0] + " " + kKeys[1],
       "Not importing: the key store " + path +
           " holds entries already, and an import never replaces a store: move it away first"},
  };
  // After every refusal, the store still opens with the keys imported first.
  for (const Case& c : cases) {
    Outcome refused = run({.command = "import", .operands = {c.keys}});
    EXPECT_EQ(refused.status, 1) << c.line;
    EXPECT_THAT(log, ElementsAre(c.line));
    EXPECT_EQ(seal::cstorer(path, kTestKey).keys, kKeys) << "the store stays as it was";
  }
}

// Without the flag, export prints nothing and exits 2.
TEST_F(KeysTool, ExportPrintsExactlyTheKeysAndOnlyWhenAskedTo) {
  store(kKeys, "s.initialRootToken");
  Outcome refused = run({.command = "export"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(log, ElementsAre(HasSubstr("give --yes-print-keys to do so")));

  // With the flag, standard output holds exactly the keys and then the root token line, while the
  // warning goes to the log.
  Outcome printed = run({.command = "export", .printKeys = true});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, kKeys[0] + "\n" + kKeys[1] + "\n" + kKeys[2] + "\nroot-token: s.initialRootToken\n");
  EXPECT_THAT(log, ElementsAre("Warning: printing the 3 unseal keys and the initial root token of the key store " +
                               path + " on standard output: whoever sees them can open vault"));
}

}  // namespace
}  // namespace sealkeep::keys
