// A new store key, and keys given by hand, on the store file; the Secret's
// side is in secret_store_test.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "seal/key_store.h"
#include "seal/store_backend.h"
#include "seal/store_cipher.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using sealkeep::testing::FileCall;
using sealkeep::testing::ScopedFileFault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kTestKey;

// Thirty-two characters, so it works as a store key that differs from kTestKey.
const std::string kNewKey = "fedcba9876543210FEDCBA9876543210";
// There are three entries, so the counts below read 3 and a failing entry is named "of 3".
const std::vector<std::string> kKeys = {
    "q1M0bSbRQvxB5K0pA0V4n3rD1bXk6cPp8n1sHqG8wYc=", "Jm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGw=",
    "7fTqkzv2Hc1Xs0wYlZb4oQmN9aRz3UeJx8pLgKd6VtA="};

class StoreRekey : public ::testing::Test {
 protected:
  // Every test starts from a store at path, made by cstorew from kKeys under kTestKey. A failure
  // there stops the test.
  void SetUp() override { ASSERT_TRUE(cstorew(path, kTestKey, kKeys)); }
  std::string text() { return readWholeFile(path).value_or("<unreadable>"); }
  std::vector<std::string> namesInStoreDir() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parentDirectory(path))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScopedVaultDir vaultDir;
  // With umask 022 a new file would default to 0644, so a 0600 mode seen later does not come from
  // the umask.
  testing::ScopedUmask mask{022};
  std::string path = vaultDir.storePath();
  ScopedLogCapture quiet;
};

TEST_F(StoreRekey, EveryEntryIsSealedAgainInOrderAndOpensWithTheNewKeyAlone) {
  const std::string before = storeText(kTestKey, kKeys, StoredKeyKind::recovery, "s.rootTokenText").text;
  Result<std::string> after = rekeyedStoreText(before, kTestKey, kNewKey);
  ASSERT_TRUE(after) << after.error().message;
  StoredKeys opened = keysOfStoreText(*after, kNewKey);
  EXPECT_FALSE(opened.error);
  EXPECT_EQ(opened.keys, kKeys);
  EXPECT_EQ(opened.kind, StoredKeyKind::recovery);
  EXPECT_EQ(opened.rootToken, "s.rootTokenText");
  EXPECT_TRUE(keysOfStoreText(*after, kTestKey).error) << "the old key opens nothing";
  // Three keys and the root token make four entries.
  EXPECT_EQ(storeEntries(*after)->size(), 4u);
  const std::vector<std::string> oldEntries = storeEntries(before).value_or(std::vector<std::string>{});
  // Each entry gets a new nonce, so no old entry text survives in the rekeyed text.
  for (const std::string& entry : oldEntries) EXPECT_EQ(after->find(entry), std::string::npos);

  // A store text of null comes back unchanged, while an empty object is refused.
  EXPECT_EQ(rekeyedStoreText("null", kTestKey, kNewKey).value_or("?"), "null");
  // One entry under another key: nothing comes back, and the entry is named.
  const std::string mixed = "[\"" + *encode(kTestKey, "a") + "\",\"" + *encode(kNewKey, "b") + "\"]";
  // Entries are counted from 1, so the second entry, sealed under kNewKey, is reported as "entry 2
  // of 2", and no partial text is returned.
  Result<std::string> refused = rekeyedStoreText(mixed, kTestKey, kNewKey);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("entry 2 of 2 does not open with the store key"));
  EXPECT_FALSE(rekeyedStoreText("{}", kTestKey, kNewKey));
}

TEST_F(StoreRekey, TheFileIsReplacedInOneRenameWithNoCopyUnderTheOldKey) {
  // An older store that an init kept aside is left as it is, and named.
  std::ofstream(path + ".20260101T000000Z") << text();
  Result<Rekeyed> rekeyed = rekeyKeyStore(path, kTestKey, kNewKey);
  ASSERT_TRUE(rekeyed) << rekeyed.error().message;
  EXPECT_EQ(rekeyed->entries, 3u);
  EXPECT_THAT(rekeyed->leftAsTheyAre, ElementsAre("cks.20260101T000000Z"));
  EXPECT_EQ(cstorer(path, kNewKey).keys, kKeys);
  EXPECT_EQ(testing::modeOf(path), 0600u);
  // The store, its lock and the older store: nothing else, no copy of the
  // store as it was.
  EXPECT_THAT(namesInStoreDir(), ElementsAre("cks", "cks.20260101T000000Z", "cks.lock"));
}

TEST_F(StoreRekey, NothingIsWrittenWhenTheStoreCannotBeSealedAgainWhole) {
  const std::string before = text();
  struct Case {
    std::string name;
    std::function<Result<Rekeyed>()> rekey;
    std::string error;
  } cases[] = {
      {"the old key is not the store's", [&] { return rekeyKeyStore(path, kNewKey, kTestKey); },
       "entry 1 of 3 does not open with the store key"},
      {"the new key is no store key", [&] { return rekeyKeyStore(path, kTestKey, "short"); }, "32 bytes, not 5"},
      {"the rename fails",
       [&] {
         // The fault lasts only for this lambda's scope, so later calls rename normally.
         ScopedFileFault fault(FileCall::rename, EIO);
         return rekeyKeyStore(path, kTestKey, kNewKey);
       },
       "input/output error"},
  };
  // Each case is checked against the same text as before, and the keys must still open with
  // kTestKey. A wrong old key fails on entry 1, a 5-byte new key fails its size check, and a
  // failed rename leaves the old file in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Rekeyed> rekeyed = c.rekey();
    ASSERT_FALSE(rekeyed);
    EXPECT_THAT(rekeyed.error().message, HasSubstr(c.error));
    EXPECT_EQ(text(), before);
    EXPECT_EQ(cstorer(path, kTestKey).keys, kKeys);
  }
  // A staged file that got the new entries stays only where the rename
  // failed; the others left nothing.
  Result<Rekeyed> missing = rekeyKeyStore(vaultDir.path("elsewhere/cks"), kTestKey, kNewKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
  EXPECT_FALSE(fs::exists(vaultDir.path("elsewhere")));
  // An empty store has nothing to seal again and is refused too.
  ASSERT_TRUE(cstorew(path, kTestKey, {}));
  Result<Rekeyed> empty = rekeyKeyStore(path, kTestKey, kNewKey);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message, HasSubstr("holds no entries"));
}

TEST_F(StoreRekey, WaitsForTheStoresLock) {
  // The reservation holds the store's lock until it is replaced further down.
  Result<StoreReservation> run = reserveKeyStore(path, kTestKey, 5);
  ASSERT_TRUE(run);
  const std::string before = text();
  Result<Rekeyed> rekeyed = fail("not done");
  std::thread rotate([&] { rekeyed = rekeyKeyStore(path, kTestKey, kNewKey); });
  // The 300 ms give the rotating thread time to write if it did not wait, so the file must still
  // match.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(text(), before) << "written while a run held the lock";
  *run = StoreReservation();
  // Replacing the reservation lets the lock go. The rekey then finishes, and the keys open with
  // kNewKey.
  rotate.join();
  ASSERT_TRUE(rekeyed) << rekeyed.error().message;
  EXPECT_EQ(cstorer(path, kNewKey).keys, kKeys);
}

TEST_F(StoreRekey, AnImportNeverReplacesAStoreWithEntries) {
  SealConfig config{.keyStorePath = path};
  const std::string before = text();
  // The store from SetUp holds three entries, so the import is refused and the file is left as it
  // was.
  Result<size_t> refused = importKeys(config, kTestKey, {"aW1wb3J0ZWQ=", "YW5vdGhlcg=="}, StoredKeyKind::unseal);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("holds entries already, and an import never replaces a store"));
  EXPECT_EQ(text(), before);

  // An empty store, or none at all, takes the keys.
  ASSERT_TRUE(cstorew(path, kTestKey, {}));
  // Both the emptied store and a path whose directories do not exist yet take the import, and each
  // ends with mode 0600.
  for (const std::string& where : {path, vaultDir.path("fresh/vdata/quorvelstore/cks")}) {
    config.keyStorePath = where;
    Result<size_t> imported = importKeys(config, kTestKey, kKeys, StoredKeyKind::recovery);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(*imported, 3u);
    StoredKeys stored = cstorer(where, kTestKey);
    EXPECT_EQ(stored.keys, kKeys);
    EXPECT_EQ(stored.kind, StoredKeyKind::recovery);
    EXPECT_EQ(testing::modeOf(where), 0600u);
  }
}

}  // namespace
}  // namespace sealkeep::seal
