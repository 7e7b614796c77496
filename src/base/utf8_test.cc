#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace sealkeep {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string text;
    char32_t codePoint;
    size_t length;  // 0: not a valid sequence
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
      {"\xc3", 0, 0},  // cut short
      {"\xe2\x82", 0, 0},
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xe0\x80\xaf", 0, 0},      // overlong "/"
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xff", 0, 0},
      {"\xc3(", 0, 0},  // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    Utf8Char got = decodeUtf8(c.text, 0);
    EXPECT_EQ(got.length, c.length) << c.text;
    if (c.length) {
      EXPECT_EQ(got.codePoint, c.codePoint) << c.text;
    }
  }
  EXPECT_EQ(decodeUtf8("a\xc3\xa9", 1).length, 2u);
}

TEST(Utf8Test, CutsNeverSplitASequence) {
  const std::string text =
      "ab\xe2\x82\xac"
      "c";  // a b € c
  EXPECT_EQ(utf8CutLength(text, 10), text.size());
  EXPECT_EQ(utf8CutLength(text, 6), 6u);
  EXPECT_EQ(utf8CutLength(text, 5), 5u);
  EXPECT_EQ(utf8CutLength(text, 4), 2u);
  EXPECT_EQ(utf8CutLength(text, 3), 2u);
  EXPECT_EQ(utf8CutLength(text, 2), 2u);
  EXPECT_EQ(utf8CutLength(text, 0), 0u);
  // Stray continuation bytes are not a sequence to keep whole.
  EXPECT_EQ(utf8CutLength(std::string(8, '\x80'), 6), 3u);
}

}  // namespace
}  // namespace sealkeep
