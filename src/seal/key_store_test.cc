#include "seal/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "seal/store_cipher.h"
#include "seal/store_key.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using sealkeep::testing::FileCall;
using sealkeep::testing::ScopedFileFault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kTestKey;
using testing::logMessages;
using testing::modeOf;

const std::vector<std::string> kFiveKeys = {
    "q1M0bSbRQvxB5K0pA0V4n3rD1bXk6cPp8n1sHqG8wYc=", "Jm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGw=",
    "7fTqkzv2Hc1Xs0wYlZb4oQmN9aRz3UeJx8pLgKd6VtA=", "+/+/+/+/ZXhhbXBsZS1rZXktbnVtYmVyLWZvdXIhISE=",
    "UVdFUlRZVUlPUGFzZGZnaGprbHp4Y3Zibm0xMjM0NTY="};
const std::string kTooFewError = "number of keys retrieved less than expected";

class KeyStore : public ::testing::Test {
 protected:
  testing::ScopedVaultDir vaultDir;
  testing::ScopedUmask mask{022};
  std::string path = vaultDir.storePath();
  std::string storeDir = vaultDir.dir + "/vdata/quorvelstore";

  std::string fileText() { return fileTextOf(path); }
  std::string fileTextOf(const std::string& file) { return readWholeFile(file).value_or("<unreadable>"); }
  void putFile(const std::string& text) {
    fs::create_directories(storeDir);
    std::ofstream(path, std::ios::binary) << text;
  }
  // A store file of entries made from `keys`, written around cstorew.
  std::string entryFor(const std::string& key) { return encode(kTestKey, key).value_or(""); }
};

TEST_F(KeyStore, FiveKeysRoundTripInOrder) {
  ScopedLogCapture logCapture;
  Result<size_t> written = cstorew(path, kTestKey, kFiveKeys);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5u);
  EXPECT_THAT(logMessages(logCapture.take()),
              ElementsAre("nonce size: 12", "nonce size: 12", "nonce size: 12", "nonce size: 12", "nonce size: 12"));

  // A compact array of five 96-character entries and nothing else.
  std::string text = fileText();
  ASSERT_EQ(text.size(), 2 + 5 * (96 + 2) + 4);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 4);
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
  for (const std::string& key : kFiveKeys) EXPECT_EQ(text.find(key), std::string::npos);

  ScopedLogCapture readBack;
  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(readBack.take()), IsEmpty());
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, kFiveKeys);
}

TEST_F(KeyStore, RecoveryKeysAreMarkedInTheirEntriesAndComeBackWithoutTheMark) {
  StoreReservation reservation = reserveKeyStore(path, kTestKey, kFiveKeys.size()).value();
  Result<size_t> written = commitKeyStore(reservation, kFiveKeys, StoredKeyKind::recovery);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5u);
  reservation = {};

  // The mark is inside the encrypted entry, as a person decrypting one sees it.
  Result<Json> entries = parseJson(fileText());
  ASSERT_TRUE(entries && entries->asArray() && entries->asArray()->size() == 5);
  EXPECT_EQ(decode(kTestKey, *entries->asArray()->front().asString()).value_or(""), "recovery:" + kFiveKeys.front());

  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.kind, StoredKeyKind::recovery);
  EXPECT_EQ(stored.keys, kFiveKeys);

  // No run writes both kinds into one store: one that holds both is not
  // trusted for either.
  putFile("[\"" + entryFor("recovery:" + kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\",\"" +
          entryFor(kFiveKeys[2]) + "\"]");
  StoredKeys mixed = cstorer(path, kTestKey);
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.error->message, "the key store holds recovery keys and unseal keys together");
  EXPECT_THAT(mixed.keys, IsEmpty());
}

TEST_F(KeyStore, CreatesDirectoriesAndFileWithPrivateModes) {
  ASSERT_TRUE(cstorew(path, kTestKey, kFiveKeys));
  EXPECT_EQ(modeOf(vaultDir.dir + "/vdata"), 0700u);
  EXPECT_EQ(modeOf(storeDir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(KeyStore, ModesAreThePrivateOnesUnderTheCallersMask) {
  // Masks that leave the owner able to write and flush the store: whatever
  // the mask, nothing beyond the owner's bits is ever asked for.
  for (mode_t mask : {mode_t{0}, mode_t{027}, mode_t{077}}) {
    fs::remove_all(vaultDir.dir + "/vdata");
    {
      testing::ScopedUmask scoped(mask);
      ASSERT_TRUE(cstorew(path, kTestKey, kFiveKeys)) << std::oct << mask;
    }
    EXPECT_EQ(modeOf(vaultDir.dir + "/vdata"), 0700u & ~mask) << std::oct << mask;
    EXPECT_EQ(modeOf(storeDir), 0700u & ~mask) << std::oct << mask;
    EXPECT_EQ(modeOf(path), 0600u & ~mask) << std::oct << mask;
    EXPECT_EQ(cstorer(path, kTestKey).keys, kFiveKeys) << std::oct << mask;
  }
  // The caller's own mask is back.
  mode_t now = ::umask(022);
  EXPECT_EQ(now, mode_t{022});
}

TEST_F(KeyStore, EmptyListIsWrittenAsNullAndReadsAsTooFew) {
  Result<size_t> written = cstorew(path, kTestKey, {});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(fileText(), "null");

  ScopedLogCapture logCapture;
  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(logCapture.take()),
              ElementsAre("Actual number of keys: 0. number of keys retrieved less than expected"));
  EXPECT_THAT(stored.keys, IsEmpty());
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(stored.error->message, kTooFewError);
}

TEST_F(KeyStore, AnExistingStoreIsKeptBesideTheNewOne) {
  const std::string oldStore = "[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]";
  putFile(oldStore);
  fs::permissions(path, fs::perms(0640));
  fs::permissions(storeDir, fs::perms(0755));
  ScopedLogCapture logCapture;
  ASSERT_TRUE(cstorew(path, kTestKey, {kFiveKeys[2], kFiveKeys[3]}));
  ASSERT_TRUE(cstorew(path, kTestKey, {kFiveKeys[4], kFiveKeys[0]}));  // within the same second, most likely
  std::vector<std::string> logged = logMessages(logCapture.take());

  // Every store that held entries is still there, byte for byte, under the
  // store's name and the UTC time; the log names the path only.
  std::vector<std::string> kept;
  for (const std::string& line : logged) {
    if (line.starts_with("Kept the existing key store as ")) kept.push_back(line.substr(31));
  }
  ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(logged);
  EXPECT_THAT(kept[0], ::testing::MatchesRegex(path + "\\.[0-9]{8}T[0-9]{6}Z(\\.1)?"));
  EXPECT_EQ(readWholeFile(kept[0]).value_or(""), oldStore);
  EXPECT_EQ(modeOf(kept[0]), 0640u);
  EXPECT_EQ(cstorer(path, kTestKey).keys, (std::vector<std::string>{kFiveKeys[4], kFiveKeys[0]}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(storeDir), 0755u);
  ASSERT_NE(kept[1], kept[0]);
  fs::rename(kept[1], path);
  EXPECT_EQ(cstorer(path, kTestKey).keys, (std::vector<std::string>{kFiveKeys[2], kFiveKeys[3]}));
  // The store, the two kept ones and the lock; no reserved file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(storeDir), fs::directory_iterator()), 3);
}

TEST_F(KeyStore, AnEmptyStoreIsReplacedWithoutKeepingIt) {
  for (const char* empty : {"", "null"}) {
    putFile(empty);
    ScopedLogCapture logCapture;
    ASSERT_TRUE(cstorew(path, kTestKey, {kFiveKeys[0], kFiveKeys[1]}));
    EXPECT_THAT(logMessages(logCapture.take()), ElementsAre("nonce size: 12", "nonce size: 12"));
    fs::remove(path);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(storeDir), fs::directory_iterator()), 1);  // the lock
}

TEST_F(KeyStore, ALinkedStoreIsReplacedAtItsTarget) {
  const std::string elsewhere = vaultDir.dir + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(storeDir);
  fs::create_symlink(elsewhere + "/cks", path);
  ASSERT_TRUE(cstorew(path, kTestKey, kFiveKeys));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(cstorer(path, kTestKey).keys, kFiveKeys);
  // The reserved file was made beside the target, and renamed there.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST_F(KeyStore, RefusesAWrongSizeKeyWithoutWriting) {
  Result<size_t> written = cstorew(path, std::string(16, 'k'), kFiveKeys);
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(vaultDir.dir + "/vdata"));
}

TEST_F(KeyStore, DirectoryThatCannotBeMadeIsReturnedBeforeEncrypting) {
  // The store path does not exist, and "vdata" cannot be made: a dangling link.
  fs::create_symlink(vaultDir.dir + "/nowhere/at/all", vaultDir.dir + "/vdata");
  ScopedLogCapture logCapture;
  Result<size_t> written = cstorew(path, kTestKey, kFiveKeys);
  EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());  // nothing encrypted
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("file exists"), std::string::npos) << written.error().message;
}

TEST_F(KeyStore, WriteFailureIsReturned) {
  std::ofstream(vaultDir.dir + "/vdata") << "a file where a directory belongs";
  Result<size_t> written = cstorew(path, kTestKey, kFiveKeys);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("not a directory"), std::string::npos) << written.error().message;
}

TEST_F(KeyStore, ChangedEntryIsSkippedWithTwoLines) {
  ASSERT_TRUE(cstorew(path, kTestKey, {kFiveKeys[0], kFiveKeys[1], kFiveKeys[2]}));
  std::string text = fileText();
  // Entry 2 starts after `["` + 96 + `","`; flip a byte inside its ciphertext.
  const size_t start = 2 + 96 + 3;
  std::string raw = base64Decode(text.substr(start, 96), true).bytes;
  raw[30] ^= 0x04;
  std::string changed = base64Encode(raw);
  text.replace(start, 96, changed);
  putFile(text);

  ScopedLogCapture logCapture;
  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(logCapture.take()),
              ElementsAre("cipher: message authentication failed",
                          "Error decoding key: entry 2, error: cipher: message authentication failed"));
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[2]}));
}

// Not one entry opening is the store key's fault: the error names the key
// and its variables, where a line per entry would only blame the entries.
TEST_F(KeyStore, AStoreKeyThatOpensNoEntryIsNamed) {
  ASSERT_TRUE(cstorew(path, kTestKey, kFiveKeys));
  ScopedLogCapture logCapture;
  StoredKeys stored = cstorer(path, std::string(32, 'w'));
  EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(stored.error->message,
            "the store key opens none of its 5 entries: it is not the key this store was written with "
            "(SEALKEEP_STORE_KEY or SEALKEEP_STORE_KEY_FILE)");
  EXPECT_THAT(stored.keys, IsEmpty());
}

// The init's root token rides in the store as one more entry, apart from
// the keys: counted as none of them, and dropped without touching them.
TEST_F(KeyStore, TheRootTokenEntryIsApartFromTheKeys) {
  StoreReservation reservation = *reserveKeyStore(path, kTestKey, 5);
  ASSERT_EQ(commitKeyStore(reservation, {kFiveKeys[0], kFiveKeys[1]}, StoredKeyKind::recovery, "s.rootTokenText"), 2u);
  reservation = {};
  ScopedLogCapture logCapture;
  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.kind, StoredKeyKind::recovery);
  EXPECT_EQ(stored.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1]}));
  EXPECT_EQ(stored.rootToken, "s.rootTokenText");

  const std::string text = *readWholeFile(path);
  std::optional<std::string> without = storeTextWithoutRootToken(text, kTestKey);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, text.substr(0, text.rfind(',')) + "]");
  EXPECT_EQ(storeTextWithoutRootToken(*without, kTestKey), std::nullopt) << "nothing left to drop";
  EXPECT_EQ(storeTextWithoutRootToken(text, std::string(32, 'w')), std::nullopt) << "nothing opens";

  ASSERT_TRUE(dropKeyStoreRootToken(path, kTestKey).value_or(false));
  EXPECT_EQ(*readWholeFile(path), *without);
  Result<bool> again = dropKeyStoreRootToken(path, kTestKey);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // One key and the token: the floor of two counts the keys alone.
  reservation = *reserveKeyStore(path, kTestKey, 5);
  ASSERT_TRUE(commitKeyStore(reservation, {kFiveKeys[0]}, StoredKeyKind::unseal, "s.rootTokenText"));
  reservation = {};
  stored = cstorer(path, kTestKey);
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(stored.error->message, "number of keys retrieved less than expected");
  EXPECT_EQ(stored.rootToken, "s.rootTokenText");
}

TEST_F(KeyStore, ShortEntriesAreSkipped) {
  putFile("[\"" + base64Encode(std::string(11, 'x')) + "\",\"" + base64Encode(std::string(27, 'x')) + "\",\"" +
          entryFor(kFiveKeys[3]) + "\"]");
  ScopedLogCapture logCapture;
  StoredKeys stored = cstorer(path, kTestKey);
  std::vector<std::string> logged = logMessages(logCapture.take());
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "cipher buffer size error");
  EXPECT_EQ(logged[2], "cipher: message authentication failed");
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, std::vector<std::string>{kFiveKeys[3]});
}

TEST_F(KeyStore, FloorOfTwoEntriesIsFixed) {
  putFile("[\"" + entryFor(kFiveKeys[0]) + "\"]");
  ScopedLogCapture logCapture;
  StoredKeys one = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(logCapture.take()),
              ElementsAre("Actual number of keys: 1. number of keys retrieved less than expected"));
  EXPECT_EQ(one.keys, std::vector<std::string>{kFiveKeys[0]});
  ASSERT_TRUE(one.error);
  EXPECT_EQ(one.error->message, kTooFewError);

  // Two entries pass, although unsealing needs three: callers count.
  putFile("[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]");
  ScopedLogCapture twoEntries;
  StoredKeys two = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(twoEntries.take()), IsEmpty());
  EXPECT_FALSE(two.error);
  EXPECT_EQ(two.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1]}));
}

TEST_F(KeyStore, OnlyABoundedRegularFileIsRead) {
  fs::create_directories(storeDir);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // would block a plain read
  StoredKeys fifo = cstorer(path, kTestKey);
  ASSERT_TRUE(fifo.error);
  EXPECT_NE(fifo.error->message.find("not a regular file"), std::string::npos) << fifo.error->message;
  fs::remove(path);

  putFile("[\"" + std::string(kMaxStoreBytes, 'A') + "\"]");
  StoredKeys huge = cstorer(path, kTestKey);
  ASSERT_TRUE(huge.error);
  EXPECT_NE(huge.error->message.find("larger than 1048576 bytes"), std::string::npos) << huge.error->message;
}

TEST_F(KeyStore, UnreadableOrMalformedFileIsAnUnloggedError) {
  ScopedLogCapture logCapture;
  StoredKeys missing = cstorer(path, kTestKey);
  EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());
  EXPECT_TRUE(missing.error);

  for (const char* text : {"", "{}", "{\"keys\":[]}", "[1,2]", "[\"a\",null]", "\"text\"", "[\"a\""}) {
    putFile(text);
    ScopedLogCapture logCapture;
    StoredKeys stored = cstorer(path, kTestKey);
    EXPECT_THAT(logMessages(logCapture.take()), IsEmpty()) << text;
    EXPECT_TRUE(stored.error) << text;
    EXPECT_THAT(stored.keys, IsEmpty()) << text;
  }
}

TEST_F(KeyStore, OneReservationAtATime) {
  Result<StoreReservation> first = reserveKeyStore(path, kTestKey, 5);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(modeOf(storeDir), 0700u);
  EXPECT_FALSE(fs::exists(path));  // nothing stored before there are keys

  ScopedLogCapture logCapture;
  Result<StoreReservation> second = reserveKeyStore(path, kTestKey, 5, std::chrono::milliseconds(1000));
  std::vector<std::string> logged = logMessages(logCapture.take());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "waited 1 s for the key store lock " + keyStoreLockPath(path) + ", which another run holds");
  EXPECT_THAT(logged, ElementsAre("Waiting for another run to finish with the key store (lock " +
                                  keyStoreLockPath(path) + ")"));

  // Dropped unused: the lock is free and the reserved file gone.
  *first = StoreReservation();
  EXPECT_EQ(std::distance(fs::directory_iterator(storeDir), fs::directory_iterator()), 1);
  Result<StoreReservation> third = reserveKeyStore(path, kTestKey, 5, std::chrono::milliseconds(0));
  ASSERT_TRUE(third) << third.error().message;
  // The room the store will take, and more, is taken now.
  EXPECT_GE(fs::file_size(third->file.temp), 2 + 5 * (96 + 3) - 1u);
}

TEST_F(KeyStore, ReservationRefusesWhatCannotBecomeTheStore) {
  auto refusal = [&](std::string_view key = kTestKey) {
    Result<StoreReservation> reserved = reserveKeyStore(path, key, 5, std::chrono::milliseconds(0));
    return reserved ? std::string("reserved") : reserved.error().message;
  };
  EXPECT_EQ(refusal(std::string(16, 'k')), "key store key must be 32 bytes, not 16");
  EXPECT_FALSE(fs::exists(vaultDir.dir + "/vdata"));

  fs::create_directories(path);  // a directory where the file belongs
  EXPECT_EQ(refusal(), "cannot write the key store " + path + ": not a file");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // would block the write
  EXPECT_EQ(refusal(), "cannot write the key store " + path + ": not a file");
  fs::remove(path);

  // A link into a directory that does not exist reads as a missing file,
  // but no write could ever create it.
  fs::create_symlink(vaultDir.dir + "/missing/cks", path);
  EXPECT_EQ(refusal(), "cannot write the key store " + path + ": no such file or directory");
  fs::remove(path);

  fs::remove_all(vaultDir.dir + "/vdata");
  std::ofstream(vaultDir.dir + "/vdata") << "a file where a directory belongs";
  EXPECT_EQ(refusal(), "cannot write the key store " + path + ": not a directory");
}

TEST_F(KeyStore, AnInitAnswerIsKeptEncryptedBesideTheStore) {
  const std::string answer = R"({"keys":7,"keys_base64":"x","root_token":"hvs.t"})";
  std::string keptAt;
  for (int round = 0; round < 2; ++round) {
    Result<StoreReservation> reservation = reserveKeyStore(path, kTestKey, 5);
    ASSERT_TRUE(reservation);
    ScopedLogCapture logCapture;
    Result<std::string> kept = commitInitAnswer(*reservation, answer + std::to_string(round));
    std::vector<std::string> logged = logMessages(logCapture.take());
    ASSERT_TRUE(kept) << kept.error().message;
    keptAt = *kept;
    if (round == 1) {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_THAT(logged[1], ::testing::StartsWith("Kept the existing init answer as " + keptAt + "."));
    }
  }
  EXPECT_EQ(keptAt, path + ".init-answer");
  EXPECT_EQ(modeOf(keptAt), 0600u);
  EXPECT_EQ(decode(kTestKey, fileTextOf(keptAt)).value_or(""), answer + "1");
  EXPECT_FALSE(fs::exists(path));
}

// The names in the store's directory other than the lock.
std::vector<std::string> storeFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".lock") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(KeyStore, AFullDiskIsFoundBeforeTheKeysAreHandedOut) {
  const std::string oldStore = "[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]";
  putFile(oldStore);
  for (FileCall call : {FileCall::write, FileCall::fsync}) {
    ScopedFileFault fault(call, ENOSPC);
    Result<StoreReservation> reservation = reserveKeyStore(path, kTestKey, 5, std::chrono::milliseconds(0));
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error().message, "cannot write the key store " + path + ": no space left on device");
    EXPECT_GT(fault.failures(), 0);
  }
  EXPECT_EQ(fileText(), oldStore);
  EXPECT_EQ(storeFiles(storeDir), std::vector<std::string>{"cks"});
}

// Once the keys are in the reserved file, no failure removes it: the error
// says where the new store is, and the old one stays as it was.
TEST_F(KeyStore, AFailedPlacementKeepsBothStores) {
  const std::string oldStore = "[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]";
  putFile(oldStore);
  const struct {
    FileCall call;
    int error;
    std::string message;  // with <new> for the new store's path, <kept> for the kept copy's
    bool written;         // the new store's entries are all in its file
  } cases[] = {
      {FileCall::pwrite, EIO, "write <new>: input/output error", false},
      {FileCall::fsync, EIO, "sync <new>: input/output error", true},
      {FileCall::link, EIO,
       "cannot keep the existing key store " + path + "; the new one is in <new>: link <kept>: input/output error",
       true},
      {FileCall::rename, EXDEV, "the new key store stays in <new>: rename <new>: invalid cross-device link", true},
  };
  for (const auto& c : cases) {
    Result<StoreReservation> reservation = reserveKeyStore(path, kTestKey, 2, std::chrono::milliseconds(0));
    ASSERT_TRUE(reservation) << reservation.error().message;
    const std::string reserved = reservation->file.temp;
    Result<size_t> committed;
    {
      ScopedLogCapture quiet;
      ScopedFileFault fault(c.call, c.error);
      committed = commitKeyStore(*reservation, {kFiveKeys[2], kFiveKeys[3]});
      EXPECT_GT(fault.failures(), 0);
    }
    ASSERT_FALSE(committed);
    std::string expected = c.message;
    for (size_t at; (at = expected.find("<new>")) != std::string::npos;) expected.replace(at, 5, reserved);
    if (size_t at = expected.find("<kept>"); at != std::string::npos) {
      const std::string& message = committed.error().message;
      const size_t start = message.find("link " + path + ".");
      ASSERT_NE(start, std::string::npos) << message;
      expected.replace(at, 6, message.substr(start + 5, message.find(':', start) - start - 5));
    }
    EXPECT_EQ(committed.error().message, expected);

    *reservation = StoreReservation();  // dropped as a failed run drops it
    EXPECT_EQ(fileText(), oldStore);
    ASSERT_TRUE(fs::exists(reserved)) << "the new store is never removed once written";
    if (c.written) {
      fs::rename(path, path + ".old");
      fs::rename(reserved, path);
      EXPECT_EQ(cstorer(path, kTestKey).keys, (std::vector<std::string>{kFiveKeys[2], kFiveKeys[3]}));
    }
    for (const std::string& name : storeFiles(storeDir)) fs::remove(storeDir + "/" + name);
    putFile(oldStore);
  }
}

// The staged files of store writes ("cks.new.XXXXXX") in the store directory.
std::vector<std::string> stagedFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : storeFiles(dir)) {
    if (name.starts_with("cks.new.")) names.push_back(name);
  }
  return names;
}

// Makes `file` look written an hour ago.
void ageFile(const std::string& file) { fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1)); }

// A store write killed between its complete staged file and the rename
// (during its fsync, or while the older store was being kept aside) leaves
// every key in cks.new.XXXXXX and the store missing or older. A refused
// rename or link stops the write at the same point; the next read then
// finishes the write, with one line naming the files.
TEST_F(KeyStore, AWriteCutShortBeforeItsRenameIsFinishedByTheNextRead) {
  const std::vector<std::string> oldKeys = {kFiveKeys[0], kFiveKeys[1]};
  const std::vector<std::string> newKeys = {kFiveKeys[2], kFiveKeys[3], kFiveKeys[4]};
  const std::string oldStore = "[\"" + entryFor(oldKeys[0]) + "\",\"" + entryFor(oldKeys[1]) + "\"]";
  const struct {
    const char* name;
    bool olderStore;
    FileCall cut;     // the call the write stops at
    bool keptOnRead;  // the older store is kept aside by the read, not the write
  } cases[] = {
      {"no store, cut at the rename", false, FileCall::rename, false},
      {"older store, cut at the rename", true, FileCall::rename, false},
      {"older store, cut while keeping it aside", true, FileCall::link, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storeDir);
    if (c.olderStore) {
      putFile(oldStore);
      ageFile(path);
    }
    {
      ScopedLogCapture quiet;
      ScopedFileFault fault(c.cut, EIO);
      ASSERT_FALSE(cstorew(path, kTestKey, newKeys));
    }
    const std::vector<std::string> staged = stagedFiles(storeDir);
    ASSERT_EQ(staged.size(), 1u);

    ScopedLogCapture logCapture;
    StoredKeys stored = cstorer(path, kTestKey);
    ASSERT_FALSE(stored.error) << stored.error->message;
    EXPECT_EQ(stored.keys, newKeys);
    std::vector<std::string> kept;
    for (const std::string& name : storeFiles(storeDir)) {
      if (name != "cks") kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), c.olderStore ? 1u : 0u) << "no staged file is left, and the older store is kept once";
    std::string line = c.olderStore ? "Found the key store " + path + " older than a complete staged one, " + staged[0]
                                    : "Found no key store at " + path + " but a complete staged one, " + staged[0];
    line += ": made it the key store";
    if (c.keptOnRead) line += ", after keeping the older one as " + kept[0];
    EXPECT_THAT(logMessages(logCapture.take()), ElementsAre(line));
    if (c.olderStore) {
      EXPECT_THAT(kept[0], ::testing::MatchesRegex(R"(cks\.[0-9]{8}T[0-9]{6}Z)"));
      EXPECT_EQ(fileTextOf(storeDir + "/" + kept[0]), oldStore);
    }
    // Finished: the next read is a plain one.
    EXPECT_EQ(cstorer(path, kTestKey).keys, newKeys);
    EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());
  }
}

// Only a staged file newer than the store whose every entry decrypts takes
// its place; any other is left as it is, and named when it holds something.
TEST_F(KeyStore, AStagedFileThatDoesNotDecryptWholeIsLeftAloneAndNamed) {
  const std::string good = "[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]";
  const std::string otherKey(kTestKey.rbegin(), kTestKey.rend());
  const std::string foreign = "[\"" + encode(otherKey, kFiveKeys[0]).value_or("") + "\",\"" +
                              encode(otherKey, kFiveKeys[1]).value_or("") + "\"]";
  const std::string halfGood =
      "[\"" + entryFor(kFiveKeys[0]) + "\",\"" + encode(otherKey, kFiveKeys[1]).value_or("") + "\"]";
  const std::string cut = good.substr(0, good.size() / 2) + std::string(40, '\0');
  const std::string staged = path + ".new.AbC123";
  const std::string missing = "open " + path + ": no such file or directory";
  const std::string named = missing +
                            "; the staged key store beside it, cks.new.AbC123, does not decrypt whole with "
                            "the store key and is left in place";
  const std::string leftLine = "Left the staged key store cks.new.AbC123 beside " + path +
                               " in place: it does not decrypt whole with the store key";
  const struct {
    const char* name;
    std::string text;
    std::string error;
    std::vector<std::string> log;
  } cases[] = {
      {"another store key", foreign, named, {leftLine}},
      {"one entry of another store key", halfGood, named, {leftLine}},
      {"cut short in its write", cut, named, {leftLine}},
      {"a reservation that never got keys", std::string(4096, '\0'), missing, {}},
      {"no entries", "null", named, {leftLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storeDir);
    fs::create_directories(storeDir);
    std::ofstream(staged, std::ios::binary) << c.text;
    ScopedLogCapture logCapture;
    StoredKeys stored = cstorer(path, kTestKey);
    ASSERT_TRUE(stored.error);
    EXPECT_EQ(stored.error->message, c.error);
    EXPECT_EQ(logMessages(logCapture.take()), c.log);
    EXPECT_EQ(fileTextOf(staged), c.text) << "left as it was";
    EXPECT_FALSE(fs::exists(path));
  }

  // A complete staged file older than the store is a write the store
  // already replaced: the store is read, and nothing is said.
  fs::remove_all(storeDir);
  fs::create_directories(storeDir);
  std::ofstream(staged, std::ios::binary) << "[\"" + entryFor(kFiveKeys[2]) + "\",\"" + entryFor(kFiveKeys[3]) + "\"]";
  ageFile(staged);
  putFile(good);
  ScopedLogCapture logCapture;
  EXPECT_EQ(cstorer(path, kTestKey).keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1]}));
  EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());
  EXPECT_TRUE(fs::exists(staged));
}

// When the staged file cannot be renamed into place, its keys still serve
// this run, and the line says so.
TEST_F(KeyStore, AStagedStoreThatCannotBeRenamedIsReadWhereItIs) {
  {
    ScopedLogCapture quiet;
    ScopedFileFault fault(FileCall::rename, EIO);
    ASSERT_FALSE(cstorew(path, kTestKey, {kFiveKeys[0], kFiveKeys[1], kFiveKeys[2]}));
  }
  const std::vector<std::string> staged = stagedFiles(storeDir);
  ASSERT_EQ(staged.size(), 1u);
  ScopedLogCapture logCapture;
  ScopedFileFault fault(FileCall::rename, EXDEV);
  StoredKeys stored = cstorer(path, kTestKey);
  EXPECT_GT(fault.failures(), 0);
  ASSERT_FALSE(stored.error) << stored.error->message;
  EXPECT_EQ(stored.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1], kFiveKeys[2]}));
  EXPECT_THAT(logMessages(logCapture.take()),
              ElementsAre("Found no key store at " + path + " but a complete staged one, " + staged[0] +
                          ": cannot make it the key store (rename " + storeDir + "/" + staged[0] +
                          ": invalid cross-device link); reading the staged one"));
  EXPECT_EQ(stagedFiles(storeDir), staged);
}

}  // namespace
}  // namespace sealkeep::seal
