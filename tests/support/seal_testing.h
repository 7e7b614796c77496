#pragma once

// Helpers shared by the seal tests; the auth and secrets tests use some too.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tests/support/file_testing.h"
#include "tests/support/log_testing.h"
#include "vault/client.h"
#include "vault/records.h"
#include "vault/sys.h"

namespace sealkeep::seal::testing {

// A fixed store key; the tests never need a secret one.
inline const std::string kTestKey = "0123456789abcdef0123456789ABCDEF";
inline constexpr char kTestKeyBase64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=";

// A fresh temporary storage directory for one test, removed afterwards. Its
// files go where the settings' defaults put them below the directory.
struct ScopedVaultDir {
  std::string dir = sealkeep::testing::makeTempDir();
  ScopedVaultDir() = default;
  ~ScopedVaultDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScopedVaultDir(const ScopedVaultDir&) = delete;
  ScopedVaultDir& operator=(const ScopedVaultDir&) = delete;

  std::string path(std::string_view relative) const { return joinPath(dir, relative); }
  std::string storePath() const { return path("vdata/quorvelstore/cks"); }
};

using sealkeep::testing::modeOf;
using sealkeep::testing::ScopedUmask;

// Initialises the server (5 shares, threshold 3) without the code under
// test; the server stays sealed. Any client will do: a test server's, or
// one of FakeSealServer.
inline Result<vault::InitResult> initialiseDirectly(vault::Client& client) { return vault::sysInit(client, 5, 3); }

// Submits keys until the server opens, without the code under test.
inline bool unsealDirectly(vault::Client& client, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Result<vault::SealStatus> status = vault::sysUnseal(client, key);
    if (status && !status->sealed) return true;
  }
  return false;
}

using sealkeep::testing::endingLine;
using sealkeep::testing::logMessages;

}  // namespace sealkeep::seal::testing
