/*
 * Checks that printed values match the log's text: object keys come out sorted, null prints as
 * <nil>, and numbers keep their parsed text.
 */
#include "vault/print.h"

#include <gtest/gtest.h>

namespace sealkeep::vault {
namespace {

TEST(PrintTest, ValuesPrintLikeTheLogShowsThem) {
  auto parsed = parseJson(R"({"z":null,"a":{"y":[1,"two",false]},"n":10000000000000000000000})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(printValue(*parsed), "map[a:map[y:[1 two false]] n:10000000000000000000000 z:<nil>]");
  EXPECT_EQ(printList({}), "[]");
  EXPECT_EQ(printList({"a", "b"}), "[a b]");
}

TEST(PrintTest, NumbersPrintAsTheTextTheyArrivedWith) {
  // 1e400 is beyond a double's range, so printing it back unchanged shows no conversion takes
  // place.
  auto parsed = parseJson(R"({"z":-0,"a":1e400})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(printValue(*parsed->find("z")), "-0");
  EXPECT_EQ(printValue(*parsed->find("a")), "1e400");
}

}  // namespace
}  // namespace sealkeep::vault
