#include "seal/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "seal/base64.h"
#include "base/files.h"
#include "tests/support/seal_testing.h"
#include "seal/store_cipher.h"
#include "seal/store_key.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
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
  testing::ScopedVaultDir vault_dir;
  testing::ScopedUmask mask{022};
  std::string path = keyStorePath();
  std::string store_dir = vault_dir.dir + "/vdata/quorvelstore";

  std::string fileText() { return readWholeFile(path).value_or("<unreadable>"); }
  void putFile(const std::string& text) {
    fs::create_directories(store_dir);
    std::ofstream(path, std::ios::binary) << text;
  }
  // A store file of entries made from `keys`, written around cstorew.
  std::string entryFor(const std::string& key) { return encode(kTestKey, key).value_or(""); }
};

TEST_F(KeyStore, PathFollowsTheVaultDirectory) {
  EXPECT_EQ(path, vault_dir.dir + "/vdata/quorvelstore/cks");
}

TEST_F(KeyStore, FiveKeysRoundTripInOrder) {
  CaptureStderr();
  Result<size_t> written = cstorew(kTestKey, kFiveKeys);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5u);
  EXPECT_THAT(logMessages(GetCapturedStderr()),
              ElementsAre("nonce size: 12", "nonce size: 12", "nonce size: 12", "nonce size: 12",
                          "nonce size: 12"));

  // A compact array of five 96-character entries and nothing else.
  std::string text = fileText();
  ASSERT_EQ(text.size(), 2 + 5 * (96 + 2) + 4);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 4);
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
  for (const std::string& key : kFiveKeys) EXPECT_EQ(text.find(key), std::string::npos);

  CaptureStderr();
  StoredKeys stored = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()), IsEmpty());
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, kFiveKeys);
}

TEST_F(KeyStore, CreatesDirectoriesAndFileWithPrivateModes) {
  ASSERT_TRUE(cstorew(kTestKey, kFiveKeys));
  EXPECT_EQ(modeOf(vault_dir.dir + "/vdata"), 0700u);
  EXPECT_EQ(modeOf(store_dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(KeyStore, ModesAreThePrivateOnesUnderTheCallersMask) {
  // Masks that leave the owner able to write and flush the store: whatever
  // the mask, nothing beyond the owner's bits is ever asked for.
  for (mode_t mask : {mode_t{0}, mode_t{027}, mode_t{077}}) {
    fs::remove_all(vault_dir.dir + "/vdata");
    {
      testing::ScopedUmask scoped(mask);
      ASSERT_TRUE(cstorew(kTestKey, kFiveKeys)) << std::oct << mask;
    }
    EXPECT_EQ(modeOf(vault_dir.dir + "/vdata"), 0700u & ~mask) << std::oct << mask;
    EXPECT_EQ(modeOf(store_dir), 0700u & ~mask) << std::oct << mask;
    EXPECT_EQ(modeOf(path), 0600u & ~mask) << std::oct << mask;
    EXPECT_EQ(cstorer(kTestKey).keys, kFiveKeys) << std::oct << mask;
  }
  // The caller's own mask is back.
  mode_t now = ::umask(022);
  EXPECT_EQ(now, mode_t{022});
}

TEST_F(KeyStore, EmptyListIsWrittenAsNullAndReadsAsTooFew) {
  Result<size_t> written = cstorew(kTestKey, {});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(fileText(), "null");

  CaptureStderr();
  StoredKeys stored = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()),
              ElementsAre("Actual number of keys: 0. number of keys retrieved less than expected"));
  EXPECT_THAT(stored.keys, IsEmpty());
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(stored.error->message, kTooFewError);
}

TEST_F(KeyStore, RewriteKeepsTheFileModeAndCreatesNoDirectory) {
  putFile("old content that is longer than the new one will be, much longer indeed .................."
          "........................................................................................"
          "........................................................................................"
          "........................................................................................");
  fs::permissions(path, fs::perms(0640));
  fs::permissions(store_dir, fs::perms(0755));
  Result<size_t> written = cstorew(kTestKey, {kFiveKeys[0], kFiveKeys[1]});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(store_dir), 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(store_dir), fs::directory_iterator()), 1);
  EXPECT_EQ(cstorer(kTestKey).keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1]}));
}

TEST_F(KeyStore, RefusesAWrongSizeKeyWithoutWriting) {
  Result<size_t> written = cstorew(std::string(16, 'k'), kFiveKeys);
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(vault_dir.dir + "/vdata"));
}

TEST_F(KeyStore, DirectoryThatCannotBeMadeIsReturnedBeforeEncrypting) {
  // The store path does not exist, and "vdata" cannot be made: a dangling link.
  fs::create_symlink(vault_dir.dir + "/nowhere/at/all", vault_dir.dir + "/vdata");
  CaptureStderr();
  Result<size_t> written = cstorew(kTestKey, kFiveKeys);
  EXPECT_THAT(logMessages(GetCapturedStderr()), IsEmpty());  // nothing encrypted
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("file exists"), std::string::npos) << written.error().message;
}

TEST_F(KeyStore, WriteFailureIsReturned) {
  std::ofstream(vault_dir.dir + "/vdata") << "a file where a directory belongs";
  Result<size_t> written = cstorew(kTestKey, kFiveKeys);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("not a directory"), std::string::npos) << written.error().message;
}

TEST_F(KeyStore, ChangedEntryIsSkippedWithTwoLines) {
  ASSERT_TRUE(cstorew(kTestKey, {kFiveKeys[0], kFiveKeys[1], kFiveKeys[2]}));
  std::string text = fileText();
  // Entry 2 starts after `["` + 96 + `","`; flip a byte inside its ciphertext.
  const size_t start = 2 + 96 + 3;
  std::string raw = base64Decode(text.substr(start, 96), true).bytes;
  raw[30] ^= 0x04;
  std::string changed = base64Encode(raw);
  text.replace(start, 96, changed);
  putFile(text);

  CaptureStderr();
  StoredKeys stored = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()),
              ElementsAre("cipher: message authentication failed",
                          "Error decoding key: " + changed + ", error: cipher: message authentication failed"));
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[2]}));
}

TEST_F(KeyStore, WrongKeyDecryptsNothingButIsNoErrorByItself) {
  ASSERT_TRUE(cstorew(kTestKey, kFiveKeys));
  CaptureStderr();
  StoredKeys stored = cstorer(std::string(32, 'w'));
  std::vector<std::string> logged = logMessages(GetCapturedStderr());
  EXPECT_EQ(logged.size(), 10u);
  EXPECT_FALSE(stored.error);
  EXPECT_THAT(stored.keys, IsEmpty());
}

TEST_F(KeyStore, ShortEntriesAreSkipped) {
  putFile("[\"" + base64Encode(std::string(11, 'x')) + "\",\"" + base64Encode(std::string(27, 'x')) +
          "\",\"" + entryFor(kFiveKeys[3]) + "\"]");
  CaptureStderr();
  StoredKeys stored = cstorer(kTestKey);
  std::vector<std::string> logged = logMessages(GetCapturedStderr());
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "cipher buffer size error");
  EXPECT_EQ(logged[2], "cipher: message authentication failed");
  EXPECT_FALSE(stored.error);
  EXPECT_EQ(stored.keys, std::vector<std::string>{kFiveKeys[3]});
}

TEST_F(KeyStore, FloorOfTwoEntriesIsFixed) {
  putFile("[\"" + entryFor(kFiveKeys[0]) + "\"]");
  CaptureStderr();
  StoredKeys one = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()),
              ElementsAre("Actual number of keys: 1. number of keys retrieved less than expected"));
  EXPECT_EQ(one.keys, std::vector<std::string>{kFiveKeys[0]});
  ASSERT_TRUE(one.error);
  EXPECT_EQ(one.error->message, kTooFewError);

  // Two entries pass, although unsealing needs three: callers count.
  putFile("[\"" + entryFor(kFiveKeys[0]) + "\",\"" + entryFor(kFiveKeys[1]) + "\"]");
  CaptureStderr();
  StoredKeys two = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()), IsEmpty());
  EXPECT_FALSE(two.error);
  EXPECT_EQ(two.keys, (std::vector<std::string>{kFiveKeys[0], kFiveKeys[1]}));
}

TEST_F(KeyStore, UnreadableOrMalformedFileIsAnUnloggedError) {
  CaptureStderr();
  StoredKeys missing = cstorer(kTestKey);
  EXPECT_THAT(logMessages(GetCapturedStderr()), IsEmpty());
  EXPECT_TRUE(missing.error);

  for (const char* text : {"", "{}", "{\"keys\":[]}", "[1,2]", "[\"a\",null]", "\"text\"", "[\"a\""}) {
    putFile(text);
    CaptureStderr();
    StoredKeys stored = cstorer(kTestKey);
    EXPECT_THAT(logMessages(GetCapturedStderr()), IsEmpty()) << text;
    EXPECT_TRUE(stored.error) << text;
    EXPECT_THAT(stored.keys, IsEmpty()) << text;
  }
}

class PrepareKeyStore : public KeyStore {
 protected:
  sealkeep::testing::ScopedEnv no_file{kStoreKeyFileEnv, ""};
};

TEST_F(PrepareKeyStore, ReturnsTheKeyAndMakesTheDirectory) {
  sealkeep::testing::ScopedEnv key{kStoreKeyEnv, testing::kTestKeyBase64};
  Result<std::string> ready = prepareKeyStore();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, kTestKey);
  EXPECT_EQ(modeOf(store_dir), 0700u);
  EXPECT_FALSE(fs::exists(path));  // nothing stored before there are keys
}

TEST_F(PrepareKeyStore, RefusesWithoutKeyOrWritableDirectory) {
  {
    sealkeep::testing::ScopedEnv key{kStoreKeyEnv, ""};
    Result<std::string> ready = prepareKeyStore();
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error().message.find(kStoreKeyEnv), std::string::npos);
    EXPECT_FALSE(fs::exists(vault_dir.dir + "/vdata"));
  }
  sealkeep::testing::ScopedEnv key{kStoreKeyEnv, testing::kTestKeyBase64};
  fs::create_directories(path);  // a directory where the file belongs
  EXPECT_FALSE(prepareKeyStore());
  fs::remove_all(vault_dir.dir + "/vdata");
  std::ofstream(vault_dir.dir + "/vdata") << "a file where a directory belongs";
  EXPECT_FALSE(prepareKeyStore());
}

TEST_F(PrepareKeyStore, ProbesTheWayTheWriteOpens) {
  sealkeep::testing::ScopedEnv key{kStoreKeyEnv, testing::kTestKeyBase64};
  fs::create_directories(store_dir);

  // A link into a directory that does not exist reads as a missing file,
  // but the write could never create it.
  fs::create_symlink(vault_dir.dir + "/missing/cks", path);
  Result<std::string> dangling = prepareKeyStore();
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().message.find("no such file or directory"), std::string::npos)
      << dangling.error().message;
  fs::remove(path);

  // A link the write can follow passes, and the probe's file is gone again:
  // the link still dangles.
  fs::create_directories(vault_dir.dir + "/elsewhere");
  fs::create_symlink(vault_dir.dir + "/elsewhere/cks", path);
  EXPECT_TRUE(prepareKeyStore());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(vault_dir.dir + "/elsewhere/cks"));
  fs::remove(path);

  // An existing store is opened, not truncated.
  putFile("[\"an entry\"]");
  EXPECT_TRUE(prepareKeyStore());
  EXPECT_EQ(fileText(), "[\"an entry\"]");
  fs::remove(path);

  // A FIFO would block the write: refused without opening it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<std::string> fifo = prepareKeyStore();
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message.find("not a file"), std::string::npos) << fifo.error().message;
}

}  // namespace
}  // namespace sealkeep::seal
