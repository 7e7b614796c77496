/*
 * Checks the layout of the entries that encode produces, that each call draws a new nonce, and
 * that an empty text survives a round trip. It also checks that every refused entry or key gives
 * only the bare error message, with nothing logged.
 */
#include "seal/store_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

using ::testing::IsEmpty;
using testing::kTestKey;
using testing::logMessages;

const std::string kKeyText = "q1M0bSbRQvxB5K0pA0V4n3rD1bXk6cPp8n1sHqG8wYc=";

TEST(StoreCipher, EntryHasTheStoredLayout) {
  ScopedLogCapture logCapture;
  Result<std::string> entry = encode(kTestKey, kKeyText);
  EXPECT_THAT(logMessages(logCapture.take()), IsEmpty());  // the key store logs, not the cipher
  ASSERT_TRUE(entry);
  // 12 nonce + 44 text + 16 tag = 72 bytes = 96 base64 characters.
  EXPECT_EQ(entry->size(), 96u);
  Base64Decoded raw = base64Decode(*entry, true);
  ASSERT_FALSE(raw.error);
  EXPECT_EQ(raw.bytes.size(), 72u);
  // The plaintext must not appear anywhere in the sealed bytes.
  EXPECT_EQ(raw.bytes.find(kKeyText), std::string::npos);
}

TEST(StoreCipher, SameTextTwiceGivesFreshEntriesThatBothDecode) {
  Result<std::string> first = encode(kTestKey, kKeyText);
  Result<std::string> second = encode(kTestKey, kKeyText);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Sixteen base64 characters encode exactly the first 12 bytes, which are the nonce.
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));  // the nonces differ
  EXPECT_EQ(decode(kTestKey, *first).value_or("?"), kKeyText);
  EXPECT_EQ(decode(kTestKey, *second).value_or("?"), kKeyText);
}

TEST(StoreCipher, EmptyTextRoundTrips) {
  Result<std::string> entry = encode(kTestKey, "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(decode(kTestKey, *entry).value_or("?"), "");
}

TEST(StoreCipher, RefusesBadEntriesWithTheBareErrorAndLogsNothing) {
  Result<std::string> good = encode(kTestKey, kKeyText);
  ASSERT_TRUE(good);
  std::string raw = base64Decode(*good, true).bytes;
  std::string flipped = raw;
  // Byte 20 lies in the ciphertext, which spans bytes 12 to 55 of the 72.
  flipped[20] ^= 0x01;
  std::string badTag = raw;
  // The last byte belongs to the tag.
  badTag.back() = static_cast<char>(badTag.back() ^ 0x80);

  struct Case {
    std::string name;
    std::string entry;
    std::string key;
    std::string error;
  };
  const std::string auth = "cipher: message authentication failed";
  const std::string size = "cipher buffer size error";
  // Under 12 bytes is a buffer size error. Twelve bytes leave a body of 0 and 27 leave a body of
  // 15, both too short for the 16-byte tag. Twenty-eight bytes are a nonce and the real tag over
  // an empty ciphertext, which passes the size checks and fails the tag. A wrong 32-byte key
  // passes the size check and fails authentication.
  const Case cases[] = {
      {"empty", "", kTestKey, size},
      {"11 bytes", base64Encode(std::string(11, 'x')), kTestKey, size},
      {"12 bytes", base64Encode(std::string(12, 'x')), kTestKey, auth},
      {"27 bytes", base64Encode(raw.substr(0, 27)), kTestKey, auth},
      {"28 bytes", base64Encode(raw.substr(0, 12) + raw.substr(raw.size() - 16)), kTestKey, auth},
      {"changed ciphertext", base64Encode(flipped), kTestKey, auth},
      {"changed tag", base64Encode(badTag), kTestKey, auth},
      {"other key", *good, std::string(32, 'k'), auth},
      {"short key", *good, std::string(16, 'k'), "crypto/aes: invalid key size 16"},
      {"not base64", "%%%%", kTestKey, "illegal base64 data at input byte 0"},
  };
  // Each case gets its own capture, so any log line is tied to the case that made it.
  for (const Case& c : cases) {
    ScopedLogCapture logCapture;
    Result<std::string> text = decode(c.key, c.entry);
    std::vector<std::string> logged = logMessages(logCapture.take());
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message, c.error) << c.name;
    EXPECT_THAT(logged, IsEmpty()) << c.name;
  }
}

TEST(StoreCipher, EncodeRefusesAKeyOfTheWrongSize) {
  // Sizes on both sides of the required 32, plus 0 and 16.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    ScopedLogCapture logCapture;
    Result<std::string> entry = encode(std::string(size, 'k'), kKeyText);
    std::vector<std::string> logged = logMessages(logCapture.take());
    ASSERT_FALSE(entry);
    std::string expected = "crypto/aes: invalid key size " + std::to_string(size);
    EXPECT_EQ(entry.error().message, expected);
    EXPECT_THAT(logged, IsEmpty());
  }
}

}  // namespace
}  // namespace sealkeep::seal
