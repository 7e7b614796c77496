#include "hashi_setup/settings.h"

#include <gtest/gtest.h>

namespace sealkeep {
namespace {

TEST(PathTest, JoinPutsOneSeparatorAndCleans) {
  struct Case {
    const char* dir;
    const char* relative;
    const char* joined;
  } cases[] = {
      {"/home/ubuntu/hashi_vault/", "vdata/quorvelstore/cks", "/home/ubuntu/hashi_vault/vdata/quorvelstore/cks"},
      {"/srv/v", "creds/client.crt", "/srv/v/creds/client.crt"},
      {"/srv//v/", "/creds/./x/../client.key", "/srv/v/creds/client.key"},
      {"", "creds/client.crt", "creds/client.crt"},
      {"rel/dir", "a", "rel/dir/a"},
      {"/", "../a", "/a"},
      {"a", "../../b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, c.relative), c.joined) << c.dir << " + " << c.relative;
}

TEST(PathTest, CleanMatchesUrlPathRules) {
  EXPECT_EQ(cleanPath("/v1//sys/auth/"), "/v1/sys/auth");
  EXPECT_EQ(cleanPath("/v1/secret/data/webapp/../../x"), "/v1/secret/x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/.."), "/");
}

}  // namespace
}  // namespace sealkeep
