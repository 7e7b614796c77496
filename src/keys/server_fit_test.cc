/*
 * Tests keysFitServer against a table of counts, kinds and seal statuses, and tests
 * describeServer's wording, including how it escapes text that comes from the server. The statuses
 * are built by shamir, and a default-constructed status stands for an uninitialized server.
 */
#include "keys/server_fit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealkeep::keys {
namespace {

using seal::StoredKeyKind;
using ::testing::StartsWith;

// An initialized server with threshold t of n shares, unsealed unless asked, and every other field
// left at its default.
vault::SealStatus shamir(int64_t t, int64_t n, bool sealed = false) {
  vault::SealStatus status;
  status.type = "shamir";
  status.initialized = true;
  status.sealed = sealed;
  status.t = t;
  status.n = n;
  return status;
}

TEST(ServerFit, OnlyTheNumberAndKindOfTheKeysAreComparedWithTheSealStatus) {
  // A server whose seal unseals itself and therefore takes recovery keys, still with 3 of 5.
  vault::SealStatus autoUnseal = shamir(3, 5);
  autoUnseal.type = "static";
  autoUnseal.recovery_seal = true;
  struct Case {
    size_t keys;
    StoredKeyKind kind;
    vault::SealStatus status;
    bool fits;
    std::string finding;  // its start
  } cases[] = {
      {5, StoredKeyKind::unseal, shamir(3, 5), true, "their number and kind fit it (5 unseal keys, 3 of 5 shares"},
      {3, StoredKeyKind::unseal, shamir(3, 5, true), true, "their number and kind fit it (3 unseal keys"},
      {5, StoredKeyKind::recovery, autoUnseal, true, "their number and kind fit it (5 recovery keys"},
      {2, StoredKeyKind::unseal, shamir(3, 5), false, "they cannot open it: it takes 3 of its shares, and these are 2"},
      {5, StoredKeyKind::unseal, shamir(2, 3), false,
       "they are not its keys: it gave out 3 key shares, and these are 5"},
      {5, StoredKeyKind::unseal, autoUnseal, false,
       "they are not its keys: it takes recovery keys, and these are unseal"},
      {5, StoredKeyKind::recovery, shamir(3, 5), false,
       "they are not its keys: it takes unseal keys, and these are recovery"},
      {5, StoredKeyKind::unseal, {}, false, "they are not its keys: it is not initialized"},
  };
  // Only the start of each finding is compared, since findings go on past it.
  for (const Case& c : cases) {
    const ServerFit fit = keysFitServer(c.keys, c.kind, c.status);
    EXPECT_EQ(fit.fits, c.fits) << c.finding;
    EXPECT_THAT(fit.finding, StartsWith(c.finding));
  }
  // Every fitting finding ends by saying the shares themselves were not tested.
  EXPECT_THAT(keysFitServer(5, StoredKeyKind::unseal, shamir(3, 5)).finding,
              ::testing::EndsWith("whether they are its own shares cannot be told without submitting them, which this "
                                  "does not do"));
}

// The ESC byte in the type comes out as the four characters \x1b. Progress 1 on a sealed server
// adds the unseal clause, and an empty status stops at "not initialized".
TEST(ServerFit, TheServerIsDescribedWithItsOutsideTextEscaped) {
  vault::SealStatus status = shamir(3, 5, true);
  status.progress = 1;
  status.type = "sha\x1bmir";
  EXPECT_EQ(describeServer("https://vault:8200", status),
            "the server https://vault:8200: initialized, sealed, 3 of 5 key shares open it (seal \"sha\\x1bmir\"); an "
            "unseal is under way (1 of its 3 shares given)");
  EXPECT_EQ(describeServer("https://vault:8200", {}), "the server https://vault:8200: not initialized");
}

}  // namespace
}  // namespace sealkeep::keys
