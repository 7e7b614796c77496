/*
 * Checks the JSON reader and writer, the double formatter and the printing of values, each against
 * exact output text.
 */
#include "vault/json.h"

#include <gtest/gtest.h>

#include "vault/print.h"

namespace sealkeep::vault {
namespace {

TEST(JsonTest, NumbersKeepTheirDecimalText) {
  // Each number comes back as the text sent, even beyond 64-bit range, and the keys come out
  // sorted.
  auto parsed = parseJson(R"({"big":123456789012345678901234567890,"neg":-9223372036854775808,)"
                          R"("u":18446744073709551615,"f":1.50,"e":1E+2})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(toJsonText(*parsed),
            R"({"big":123456789012345678901234567890,"e":1E+2,"f":1.50,)"
            R"("neg":-9223372036854775808,"u":18446744073709551615})");
}

TEST(JsonTest, RepeatedKeyKeepsTheLaterValue) {
  // The second "a" replaces the first entirely; nothing of the 1 survives.
  auto parsed = parseJson(R"({"a":1,"a":{"b":[true,null,"x"]}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(toJsonText(*parsed), R"({"a":{"b":[true,null,"x"]}})");
}

TEST(JsonTest, RejectsMalformedText) {
  // Covers empty input, an unclosed object, a trailing comma, a cut-short literal, text after the
  // value and a single-quoted string.
  for (const char* text : {"", "{", "[1,]", "nul", "{\"a\":1} x", "'a'"}) {
    auto parsed = parseJson(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

TEST(JsonTest, RefusesNestingBeyondTheDepthLimit) {
  // 1000 nested arrays is exactly the limit; one more level fails.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parseJson(deep));
  std::string tooDeep = "[" + deep + "]";
  auto parsed = parseJson(tooDeep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "exceeded max depth");
}

TEST(JsonTest, EscapesStringsLikeVaultClients) {
  // Covers a quote, a backslash, a newline, the three HTML-sensitive characters, a control byte,
  // U+2028, an invalid 0xff byte, and an é that passes through raw.
  Json value(std::string("a\"b\\c\n<&>\x01\u2028\xff\u00e9"));
  EXPECT_EQ(toJsonText(value), R"("a\"b\\c\n\u003c\u0026\u003e\u0001\u2028\ufffdé")");
}

// 9007199254740993 is not representable and reads as 2^53. From 1e21 up, output switches to
// exponent form.
TEST(JsonTest, DoublesPrintInShortestPlainForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.5e300, "1.5e+300"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberFromDouble(c.value).text, c.text) << c.text;
}

TEST(PrintTest, ValuesPrintLikeTheLogShowsThem) {
  auto parsed = parseJson(R"({"z":null,"a":{"y":[1,"two",false]},"n":10000000000000000000000})");
  ASSERT_TRUE(parsed);
  // Objects print as map[...] with sorted keys separated by spaces, arrays as [...], and null as
  // <nil>.
  EXPECT_EQ(printValue(*parsed), "map[a:map[y:[1 two false]] n:10000000000000000000000 z:<nil>]");
  EXPECT_EQ(printList({}), "[]");
  EXPECT_EQ(printList({"a", "b"}), "[a b]");
}

}  // namespace
}  // namespace sealkeep::vault
