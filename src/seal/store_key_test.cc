/*
 * Checks that loadStoreKey takes the key from the inline variable, or from the file that the other
 * variable names. Every refusal must name the variable at fault without echoing any key text, file
 * text or path. storeKeyForRun is checked for the line that ends the run.
 */
#include "seal/store_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/env_testing.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

using sealkeep::testing::ScopedEnv;
using testing::kTestKey;
using testing::kTestKeyBase64;

class StoreKey : public ::testing::Test {
 protected:
  testing::ScopedVaultDir scratch;
  std::string file = scratch.dir + "/store.key";
  // The file is written in binary mode, so it holds the text byte for byte, white space included.
  void writeKeyFile(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

TEST_F(StoreKey, ReadsTheKeyFromEitherVariable) {
  {
    ScopedEnv key(kStoreKeyEnv, kTestKeyBase64);
    // An empty variable counts as unset, so only the inline key is in play.
    ScopedEnv keyFile(kStoreKeyFileEnv, "");
    EXPECT_EQ(loadStoreKey().value_or("?"), kTestKey);
  }
  // Leading and trailing white space, line breaks included, is trimmed before decoding.
  writeKeyFile(std::string("\n  ") + kTestKeyBase64 + " \r\n\t");
  ScopedEnv key(kStoreKeyEnv, "");
  ScopedEnv keyFile(kStoreKeyFileEnv, file);
  EXPECT_EQ(loadStoreKey().value_or("?"), kTestKey);
}

TEST_F(StoreKey, UnusableKeysNameTheVariableAndHideTheKey) {
  // 16 bytes of key material, and 32 bytes that are not base64 any more.
  const std::string shortKey = "c2l4dGVlbi1ieXRlLWtleQ==";
  std::string notBase64 = kTestKeyBase64;
  notBase64[10] = '*';
  const std::string fifo = scratch.dir + "/key.fifo";
  // Reading a FIFO with no writer would block, so the loader must refuse it as not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string inlineKey;
    std::string fileText;  // written to the key file when not empty
    std::string keyFile;   // the value of SEALKEEP_STORE_KEY_FILE
    std::string names;     // what the message must say
  };
  // With neither variable set, the check looks for kStoreKeyEnv; with both set, it looks for
  // kStoreKeyFileEnv. The too-large file holds 44 + 4096 bytes, past the 4096-byte limit.
  const Case cases[] = {
      {"neither", "", "", "", kStoreKeyEnv},
      {"both", kTestKeyBase64, kTestKeyBase64, file, kStoreKeyFileEnv},
      {"short", shortKey, "", "", kStoreKeyEnv},
      {"short in file", "", shortKey, file, kStoreKeyFileEnv},
      {"not base64", notBase64, "", "", kStoreKeyEnv},
      {"not base64 in file", "", notBase64, file, kStoreKeyFileEnv},
      {"missing file", "", "", file,
       "SEALKEEP_STORE_KEY_FILE: cannot read the file it names: no such file or directory"},
      // Neither may stall the run or fill its memory.
      {"a FIFO", "", "", fifo, "SEALKEEP_STORE_KEY_FILE: cannot read the file it names: not a regular file"},
      {"a device", "", "", "/dev/zero", "SEALKEEP_STORE_KEY_FILE: cannot read the file it names: not a regular file"},
      {"too large", "", std::string(kTestKeyBase64) + std::string(4096, ' '), file,
       "SEALKEEP_STORE_KEY_FILE: cannot read the file it names: larger than 4096 bytes"},
      // The key itself where its file's path belongs: it must not be echoed.
      {"key in place of the path", "", "", kTestKeyBase64, "SEALKEEP_STORE_KEY_FILE: cannot read the file it names: "},
  };
  for (const Case& c : cases) {
    // The file is removed first, so a case with no file text never reads the previous case's file.
    std::remove(file.c_str());
    if (!c.fileText.empty()) writeKeyFile(c.fileText);
    ScopedEnv key(kStoreKeyEnv, c.inlineKey);
    ScopedEnv keyFile(kStoreKeyFileEnv, c.keyFile);
    Result<std::string> loaded = loadStoreKey();
    ASSERT_FALSE(loaded) << c.name;
    const std::string& message = loaded.error().message;
    EXPECT_NE(message.find(c.names), std::string::npos) << c.name << ": " << message;
    // Every non-empty input, the key file path among them, must be absent from the message, along
    // with some fixed fragments. That is why file errors carry only the system's reason.
    for (const std::string& secret : {c.inlineKey, c.fileText, c.keyFile, std::string("MDEyMzQ1"),
                                      std::string("c2l4dGVl"), kTestKey.substr(0, 8)}) {
      if (secret.empty()) continue;
      EXPECT_EQ(message.find(secret), std::string::npos) << c.name << ": " << message;
    }
  }
}

TEST_F(StoreKey, UnusableKeyEndsTheRun) {
  ScopedEnv key(kStoreKeyEnv, "c2l4dGVlbi1ieXRlLWtleQ==");
  ScopedEnv keyFile(kStoreKeyFileEnv, "");
  // The expected line is the endRun prefix followed by decodeKey's size message: 16 decoded bytes
  // against the required 32.
  EXPECT_EQ(testing::endingLine(storeKeyForRun()),
            "Cannot use the key store key: SEALKEEP_STORE_KEY must hold a key of 32 bytes, not 16");
}

}  // namespace
}  // namespace sealkeep::seal
