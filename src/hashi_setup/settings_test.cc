/*
 * Checks how relative settings become paths: joinPath and cleanPath on their own, then the configs
 * built from a Settings that changes only the storage directory, the pod CA path and the share
 * numbers.
 */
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
  // Each case joins and then cleans. For example "/srv//v/" + "/creds/./x/../client.key" loses the
  // double slash, the "." and "x/.." and gives "/srv/v/creds/client.key". A leading slash on
  // `relative` still lands below `dir`. An empty `dir` leaves `relative` alone. At the root ".."
  // stays at "/", but in a relative path it survives once nothing is left to remove, as "a" +
  // "../../b" gives "../b".
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, c.relative), c.joined) << c.dir << " + " << c.relative;
}

// What each subsystem is handed: the paths resolved below the storage
// directory (the pod's CA certificate as given), and the numbers as set.
TEST(SettingsTest, SubsystemsGetResolvedPaths) {
  // key_store and the credential paths keep their defaults, which the expected values below spell
  // out joined to "/srv/vault".
  Settings settings;
  settings.vault_dir = "/srv/vault";
  settings.ca_cert_path = "/run/ca.crt";
  settings.secretShares = 7;
  settings.secretThreshold = 4;

  const seal::SealConfig seal = sealConfig(settings);
  EXPECT_EQ(seal.keyStorePath, "/srv/vault/vdata/quorvelstore/cks");
  EXPECT_EQ(seal.secretShares, 7);
  EXPECT_EQ(seal.secretThreshold, 4);

  const auth::AuthConfig auth = authConfig(settings);
  EXPECT_EQ(auth.kubeCaCertPath, "/run/ca.crt");
  EXPECT_EQ(auth.caCertPath, "/srv/vault/creds/vault.crt.base");
  EXPECT_EQ(auth.caKeyPath, "/srv/vault/creds/vault.key.base");
  EXPECT_EQ(auth.clientCertPath, "/srv/vault/creds/client.crt");
  EXPECT_EQ(auth.clientKeyPath, "/srv/vault/creds/client.key");

  EXPECT_EQ(secretsConfig(settings).basePath, "secret/data/webapp/");
}

// A trailing slash and a doubled one go, ".." removes the element before it, an empty path becomes
// "." and "/.." stays at "/".
TEST(PathTest, CleanMatchesUrlPathRules) {
  EXPECT_EQ(cleanPath("/v1//sys/auth/"), "/v1/sys/auth");
  EXPECT_EQ(cleanPath("/v1/secret/data/webapp/../../x"), "/v1/secret/x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/.."), "/");
}

}  // namespace
}  // namespace sealkeep
