/*
 * Tests the JSON parser and printer: numbers travel as the text they were written in, wholeNumber
 * reads only whole 64-bit values, in-place parsing matches plain parsing, escapes decode, repeated
 * keys keep the later value, errors give an offset and a fault but none of the input, and depth
 * and size limits hold. Most checks parse, then compare toJsonText output, which sorts keys,
 * against an expected compact text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace sealkeep {
namespace {

TEST(JsonTest, NumbersKeepTheirDecimalText) {
  // Each value lies outside what a double or 64-bit integer holds exactly, or keeps a form a
  // conversion would lose: trailing zeros, an upper-case exponent, a negative zero.
  auto parsed = parseJson(R"({"big":123456789012345678901234567890,"neg":-9223372036854775808,)"
                          R"("u":18446744073709551615,"f":1.50,"e":1E+2,"z":-0,"zf":-0.0,"small":1e-400})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The expected keys are in sorted order ("e" before "f"), not the input order, since objects are
  // maps.
  EXPECT_EQ(toJsonText(*parsed),
            R"({"big":123456789012345678901234567890,"e":1E+2,"f":1.50,)"
            R"("neg":-9223372036854775808,"small":1e-400,"u":18446744073709551615,"z":-0,"zf":-0.0})");

  // Numbers beyond a double are JSON all the same, and kept as written,
  // wherever they stand and whatever surrounds them.
  const std::string huge = "1" + std::string(400, '0');
  // The key "e\"1e9" and the string "1e400" hold number-like text inside strings, so they must
  // come back unchanged as strings.
  const std::string text = R"({"a":1e400,"b":[-1E+999,2,"1e400",)" + huge +
                           R"(,0.5e-9999],"c":{"d":10e308},)"
                           R"("e\"1e9":3,"f":)" +
                           huge + ".25e+400}";
  parsed = parseJson(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(toJsonText(*parsed), R"({"a":1e400,"b":[-1E+999,2,"1e400",)" + huge +
                                     R"(,0.5e-9999],"c":{"d":10e308},)"
                                     R"("e\"1e9":3,"f":)" +
                                     huge + ".25e+400}");
  auto alone = parseJson(" -1e400 ");
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(alone->asNumber()->text, "-1e400");
  // A broken number after a patched one is still reported where it stands.
  auto broken = parseJson("[1e400, 1e+]");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "invalid JSON at byte offset 11: miss exponent in number");
}

// "-0" reads as 0, while "1.0", "1e3" and "1E+2" give nothing even though their values are whole:
// only the written form counts.
TEST(JsonTest, WholeNumberReadsOnlyWholeNumbersThatFit64Bits) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {"86400", 86400},
      {"0", 0},
      {"-0", 0},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      // Beyond 64 bits, or not written as a whole number.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E+2", std::nullopt},
      // Not a number at all.
      {R"("86400")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"n":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parseJson(c.json);
    ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message;
    EXPECT_EQ(wholeNumber(*parsed), c.want) << c.json;
  }
}

// Parsing in place reads as parsing a copy does, errors included.
TEST(JsonTest, InPlaceParsingReadsTheSame) {
  // Cases include valid text, a cut-off string, a NUL after a complete document, an invalid byte,
  // and multibyte sequences cut short at the end. The in-place parser must not read past the end
  // or treat overwritten bytes as input.
  const std::string docs[] = {
      R"({"a":"x\"y\u00e9\n","b":[1,2.50,-0,true,null],"c":{"d":"\u0000"}})",
      R"({"big":1e400,"s":"1e400"})",
      R"({"secret":"hunter2)",
      "[1 2]",
      std::string("{}\0hunter", 9),
      "[\"ab\xff\"]",
      // A sequence cut short at the very end of the text.
      "{\"k\":[\"v\"],\"key{s\xe8",
      "\"\xf0",
      "",
  };
  for (const std::string& doc : docs) {
    // parseJsonInPlace overwrites its argument, so it gets a copy and `doc` stays intact for
    // parseJson.
    std::string copy = doc;
    auto inPlace = parseJsonInPlace(copy);
    auto plain = parseJson(doc);
    ASSERT_EQ(static_cast<bool>(inPlace), static_cast<bool>(plain)) << doc;
    if (plain) {
      EXPECT_EQ(toJsonText(*inPlace), toJsonText(*plain)) << doc;
    } else {
      EXPECT_EQ(inPlace.error().message, plain.error().message) << doc;
    }
  }
}

TEST(JsonTest, StringsDecodeTheirEscapes) {
  auto parsed = parseJson(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000", "é€😀"])");
  ASSERT_TRUE(parsed) << parsed.error().message;
  const JsonArray& items = *parsed->asArray();
  EXPECT_EQ(*items[0].asString(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(*items[1].asString(), "\u00e9\u20ac\U0001f600");
  EXPECT_EQ(*items[2].asString(), std::string(1, '\0'));
  EXPECT_EQ(*items[3].asString(), "\u00e9\u20ac\U0001f600");
}

TEST(JsonTest, RepeatedKeyKeepsTheLaterValue) {
  auto parsed = parseJson(R"({"a":1,"a":{"b":[true,null,"x"]}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(toJsonText(*parsed), R"({"a":{"b":[true,null,"x"]}})");
}

// The text may be a secret: errors say where and what, never what was read.
TEST(JsonTest, ErrorsGiveTheOffsetAndTheFaultButNoText) {
  // Every case embeds "hunter", which the check at 237 uses to prove no input reaches the message.
  // "{\"secret\":\"hunter2" is 18 bytes, so the missing quote is reported at its end.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "invalid JSON at byte offset 0: the document is empty"},
      {" \n\t", "invalid JSON at byte offset 3: the document is empty"},
      {R"({"secret":"hunter2)", "invalid JSON at byte offset 18: missing a closing quotation mark in string"},
      {R"({"secret":"hunter2"} hunter3)",
       "invalid JSON at byte offset 21: the document root must not be followed by other values"},
      {"hunter2", "invalid JSON at byte offset 0: invalid value"},
      {"[1,]", "invalid JSON at byte offset 3: invalid value"},
      {"nul", "invalid JSON at byte offset 3: invalid value"},
      {"nulx", "invalid JSON at byte offset 3: invalid value"},
      {"'a'", "invalid JSON at byte offset 0: invalid value"},
      {R"({hunter2:1})", "invalid JSON at byte offset 1: missing a name for object member"},
      {R"({"k" 1})", "invalid JSON at byte offset 5: missing a colon after a name of object member"},
      {R"({"k":1 "l":2})", "invalid JSON at byte offset 7: missing a comma or '}' after an object member"},
      {"[1 2]", "invalid JSON at byte offset 3: missing a comma or ']' after an array element"},
      {"[01]", "invalid JSON at byte offset 2: missing a comma or ']' after an array element"},
      {"-x", "invalid JSON at byte offset 1: invalid value"},
      {"1.e5", "invalid JSON at byte offset 2: miss fraction part in number"},
      {"1e+", "invalid JSON at byte offset 3: miss exponent in number"},
      {"[\"ab\x01\"]", "invalid JSON at byte offset 4: invalid escape character in string"},
      {"[\"ab\xff\"]", "invalid JSON at byte offset 4: invalid encoding in string"},
      {"[\"\xed\xa0\x80\"]", "invalid JSON at byte offset 2: invalid encoding in string"},
      {R"(["a\x"])", "invalid JSON at byte offset 3: invalid escape character in string"},
      {R"(["\u12g4"])", "invalid JSON at byte offset 2: incorrect hex digit after \\u escape in string"},
      {R"(["\ud800"])", "invalid JSON at byte offset 2: the surrogate pair in string is invalid"},
      {R"(["\ud800\u0041"])", "invalid JSON at byte offset 2: the surrogate pair in string is invalid"},
      {R"(["\udc00"])", "invalid JSON at byte offset 9: the surrogate pair in string is invalid"},
      {R"({"\udc00":1})", "invalid JSON at byte offset 9: the surrogate pair in string is invalid"},
      {std::string("{}\0hunter", 9), "invalid JSON at byte offset 2: NUL byte outside a string"},
      {"\xef\xbb\xbf{}", "invalid JSON at byte offset 0: invalid value"},
  };
  for (const Case& c : cases) {
    auto parsed = parseJson(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.want) << c.text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::parse);
    EXPECT_EQ(parsed.error().message.find("hunter"), std::string::npos);
  }
}

TEST(JsonTest, RefusesNestingBeyondTheDepthLimit) {
  // Exactly 1000 levels parse. One more '[' is refused at offset 1000, the index of the 1001st
  // bracket.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parseJson(deep));
  std::string tooDeep = "[" + deep + "]";
  auto parsed = parseJson(tooDeep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "invalid JSON at byte offset 1000: document nested too deep");
  std::string deepObjects;
  // Objects count toward the same depth limit as arrays: 1001 nested objects are refused.
  for (int i = 0; i < 1001; ++i) deepObjects += "{\"a\":";
  EXPECT_FALSE(parseJson(deepObjects + "1" + std::string(1001, '}')));
}

// A few MiB of small values would take far more memory as a tree than as
// text; large strings cost what they hold.
TEST(JsonTest, RefusesDocumentsTooLargeToHold) {
  // About 4 MB of text holding two million small numbers must be refused, because each value costs
  // far more as a tree node than as text.
  std::string many = "[0";
  for (int i = 0; i < 2'000'000; ++i) many += ",0";
  many += "]";
  auto refused = parseJson(many);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(": document too large to hold in memory"), std::string::npos)
      << refused.error().message;

  // 20 << 20 is 20 MiB in a single string. It parses because a string's cost is roughly its
  // length, under the limit stated in the header.
  std::string big = "{\"data\":{\"k\":\"" + std::string(20 << 20, 'x') + "\"}}";
  auto held = parseJson(big);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->find("data")->find("k")->asString()->size(), size_t{20} << 20);
}

TEST(JsonTest, EscapesStringsLikeVaultClients) {
  Json value(std::string("a\"b\\c\n<&>\x01\u2028\xff\u00e9"));
  EXPECT_EQ(toJsonText(value), R"("a\"b\\c\n\u003c\u0026\u003e\u0001\u2028\ufffdé")");
}

}  // namespace
}  // namespace sealkeep
