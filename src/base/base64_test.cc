/*
 * Checks the encoder against the RFC 4648 vectors and the decoder in both padding modes, then the
 * round trip of every byte value. Malformed inputs must each fail with the offset message, and the
 * bytes decoded before a fault must be kept.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace sealkeep {
namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.padded);
    Base64Decoded padded = base64Decode(c.padded, true);
    EXPECT_FALSE(padded.error) << c.padded;
    EXPECT_EQ(padded.bytes, c.plain);

    std::string raw = c.padded;
    // Stripping the "=" gives the unpadded form; for "", find_last_not_of returns npos and npos +
    // 1 wraps to 0, so the string stays empty.
    raw.erase(raw.find_last_not_of('=') + 1);
    Base64Decoded unpadded = base64Decode(raw, false);
    EXPECT_FALSE(unpadded.error) << raw;
    EXPECT_EQ(unpadded.bytes, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all), true).bytes, all);
  // "\xfb\xff" encodes to "+/8=", showing that the two non-alphanumeric digits come from the
  // standard alphabet, not the URL one.
  EXPECT_NE(base64Encode("\xfb\xff").find_first_of("+/"), std::string::npos);
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    const char* text;
    bool padded;
  };
  const Case cases[] = {
      {"Zg", true},        // padding missing
      {"Zg==", false},     // padding where none is allowed
      {"Zm9v!", true},     // character outside the alphabet
      {"Zm9v-_==", true},  // URL alphabet
      {"Z===", true},      // one digit cannot make a byte
      {"Zh==", true},      // non-zero spare bits
      {"Zg==Zg==", true},  // data after padding
      {"Zm9v\n", true},    // line break
  };
  for (const Case& c : cases) {
    Base64Decoded decoded = base64Decode(c.text, c.padded);
    ASSERT_TRUE(decoded.error) << c.text;
    EXPECT_NE(decoded.error->message.find("illegal base64 data at input byte"), std::string::npos);
  }
}

TEST(Base64, KeepsTheBytesBeforeAFault) {
  // The first eight characters are two full quanta ("foobar"); "*" at offset 8 ends a quantum with
  // no digits, so decoding stops there.
  Base64Decoded decoded = base64Decode("Zm9vYmFy*Zm9v", false);
  ASSERT_TRUE(decoded.error);
  EXPECT_EQ(decoded.error->message, "illegal base64 data at input byte 8");
  EXPECT_EQ(decoded.bytes, "foobar");
}

}  // namespace
}  // namespace sealkeep
