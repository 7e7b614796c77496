#pragma once

// Helpers shared by the seal tests; the auth and secrets tests use some too.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "tests/support/test_server.h"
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

// The fatal line a failed step ends the run with; "" when it succeeded or
// failed without ending the run.
template <typename T>
std::string endingLine(const Result<T>& result) {
  return !result && result.error().endsRun ? result.error().message : "";
}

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

// The messages of captured log lines, without their date and time. A
// message may span lines (server errors do); those stay one message.
inline std::vector<std::string> logMessages(const std::string& captured) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  auto stamped = [&](const std::string& line) {
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> messages;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    if (stamped(line) || messages.empty()) {
      messages.push_back(stamped(line) ? line.substr(kShape.size()) : line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

// For the tests that still run against the test server: a fresh server, a
// client of it, and what its control API tells of the requests and tokens.

// A fresh test server and a client of it that trusts its CA.
struct ServerAndClient {
  sealkeep::testing::TestServer server;
  std::optional<vault::Client> client;
};

inline Result<ServerAndClient> startServerAndClient() {
  Result<sealkeep::testing::TestServer> server = sealkeep::testing::startServer();
  if (!server) return std::unexpected(server.error());
  sealkeep::testing::ScopedEnv ca("VAULT_CACERT", server->caCertFile);
  Result<vault::Client> client = vault::getVaultClient(server->address);
  if (!client) return std::unexpected(client.error());
  return ServerAndClient{std::move(*server), std::move(*client)};
}

// The journal's requests for `path` with `method`.
inline size_t countRequests(const sealkeep::testing::TestServer& server, std::string_view method,
                            std::string_view path) {
  size_t count = 0;
  for (const Json& entry : sealkeep::testing::journalEntries(server, path)) {
    const Json* m = entry.find("method");
    if (m && m->asString() && *m->asString() == method) ++count;
  }
  return count;
}

// True when `token` is a root token the server knows.
inline bool isRootToken(const sealkeep::testing::TestServer& server, std::string_view token) {
  Result<Json> state = sealkeep::testing::state(server);
  const Json* tokens = state ? state->find("tokens") : nullptr;
  if (!tokens || !tokens->asArray()) return false;
  for (const Json& entry : *tokens->asArray()) {
    const Json* id = entry.find("id");
    const Json* root = entry.find("root");
    if (id && id->asString() && *id->asString() == token && root && root->asBool() && *root->asBool()) {
      return true;
    }
  }
  return false;
}

}  // namespace sealkeep::seal::testing
