#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/test_server.h"

namespace sealkeep::testing {

// One test server for a whole suite; rules and journal are cleared before
// every test.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = startServer();
    if (started) {
      server_ = std::make_unique<TestServer>(std::move(*started));
    } else {
      startError_ = started.error().message;
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << startError_;
    ASSERT_TRUE(clearRules(*server_));
    ASSERT_TRUE(clearJournal(*server_));
  }

  const TestServer& server() { return *server_; }

  // Adds a rule given as JSON text.
  void rule(std::string_view json) {
    auto parsed = parseJson(json);
    ASSERT_TRUE(parsed) << json;
    auto added = addRule(*server_, *parsed);
    ASSERT_TRUE(added) << added.error().message;
  }

  inline static std::unique_ptr<TestServer> server_;
  inline static std::string startError_;
};

// The text member `key` of a journal entry ("" when missing).
inline std::string text(const Json& entry, std::string_view key) {
  const Json* member = entry.find(key);
  return member && member->asString() ? *member->asString() : "";
}

// The request header `name` (lower case) of a journal entry, "" when missing.
inline std::string header(const Json& entry, std::string_view name) {
  const Json* headers = entry.find("headers");
  return headers ? text(*headers, name) : "";
}

inline bool hasHeader(const Json& entry, std::string_view name) {
  const Json* headers = entry.find("headers");
  return headers && headers->find(name) != nullptr;
}

}  // namespace sealkeep::testing
