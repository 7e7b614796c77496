#pragma once

// Fixture shared by the auth and secrets tests: an initialised, unsealed
// test server, the run's client carrying its root token, and a storage
// directory whose local CA is the CA that signed the server's certificate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "tests/support/seal_testing.h"
#include "tests/support/server_test_base.h"
#include "tests/support/test_server.h"
#include "vault/client.h"

namespace sealkeep::testing {

// A control-API rule answering the `nth` request of `method` `path` (and the
// `times - 1` after it; 0: for ever) with `status`, and `body` when given.
inline Json answerRule(const char* method, const char* path, int status, std::optional<Json> body = std::nullopt,
                       int nth = 1, int times = 1) {
  JsonObject rule{{"method", method},
                  {"path", path},
                  {"nth", JsonNumber{std::to_string(nth)}},
                  {"times", JsonNumber{std::to_string(times)}},
                  {"status", JsonNumber{std::to_string(status)}}};
  if (body) rule["body"] = std::move(*body);
  return rule;
}

// A refusal as a real server words one.
inline Json errorsBody(const char* message) { return JsonObject{{"errors", JsonArray{message}}}; }

class UnsealedServerTest : public ::testing::Test {
 protected:
  // Where the settings' defaults put the local CA below the storage directory.
  static constexpr char kCaCertFile[] = "creds/vault.crt.base";
  static constexpr char kCaKeyFile[] = "creds/vault.key.base";

  void SetUp() override {
    Result<seal::testing::ServerAndClient> started = seal::testing::startServerAndClient();
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(started->server);
    client = std::move(started->client);
    Result<vault::InitResult> init = seal::testing::initialiseDirectly(*client);
    ASSERT_TRUE(init) << init.error().message;
    keys = init->keys_base64;
    rootToken = init->root_token;
    ASSERT_TRUE(seal::testing::unsealDirectly(*client, keys));
    vault::setToken(*client, rootToken);

    std::filesystem::create_directories(vaultDir.path("creds"));
    std::filesystem::copy_file(server.caCertFile, vaultDir.path(kCaCertFile));
    std::filesystem::copy_file(server.caKeyFile, vaultDir.path(kCaKeyFile));
    ASSERT_TRUE(clearJournal(server));
  }

  void addRule(const Json& rule) {
    Result<void> added = sealkeep::testing::addRule(server, rule);
    ASSERT_TRUE(added) << added.error().message;
  }

  // Runs `step` with the log captured into `log`, one message per line.
  template <typename Step>
  auto logged(Step step) {
    ScopedLogCapture logCapture;
    auto result = step();
    log = seal::testing::logMessages(logCapture.take());
    return result;
  }

  // The journal's requests since the last clear, as "METHOD /v1/path".
  std::vector<std::string> requests() {
    std::vector<std::string> seen;
    const Json all = journal(server);
    if (!all.asArray()) return seen;
    for (const Json& entry : *all.asArray()) seen.push_back(text(entry, "method") + " " + text(entry, "path"));
    return seen;
  }
  // Only those that change something on the server.
  std::vector<std::string> writes() {
    std::vector<std::string> changes;
    for (const std::string& request : requests()) {
      if (!request.starts_with("GET ") && !request.starts_with("LIST ")) changes.push_back(request);
    }
    return changes;
  }
  // The body of the only request `method` `path`; "" when there is not exactly one.
  std::string onlyBody(std::string_view method, std::string_view path) {
    std::vector<std::string> bodies;
    for (const Json& entry : journalEntries(server, path)) {
      if (text(entry, "method") == method) bodies.push_back(text(entry, "body"));
    }
    return bodies.size() == 1 ? bodies[0] : "";
  }

  // The control API's summary of the server, or null.
  Json serverState() { return state(server).value_or(Json()); }

  // The line that starts with `prefix`, or "" when none does.
  std::string lineStarting(std::string_view prefix) const {
    for (const std::string& line : log) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }

  // No log line carries any of the values.
  void expectNotLogged(const std::vector<std::string>& values) {
    for (const std::string& line : log) {
      for (const std::string& value : values) {
        if (!value.empty()) {
          EXPECT_EQ(line.find(value), std::string::npos) << line;
        }
      }
    }
  }

  static std::string fileText(const std::string& path) { return readWholeFile(path).value_or(""); }

  seal::testing::ScopedVaultDir vaultDir;
  TestServer server;
  std::optional<vault::Client> client;
  std::vector<std::string> keys;
  std::string rootToken;
  std::vector<std::string> log;
};

}  // namespace sealkeep::testing
