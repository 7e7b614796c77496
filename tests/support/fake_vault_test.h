#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "tests/support/fake_vault.h"
#include "tests/support/log_testing.h"

namespace sealkeep::testing {

// A test of steps that talk to a FakeVault: the log of the step it ran last,
// and the requests sent since the journal was last cleared.
class FakeVaultTest : public ::testing::Test {
 protected:
  // Runs `step` with the log captured into `log`, one message per line.
  template <typename Step>
  auto logged(Step step) {
    return sealkeep::testing::capturingLog(log, step);
  }

  // Later calls of requests() and the like see only what follows.
  void clearJournal() { journalStart = fake.journal().size(); }
  std::vector<FakeVault::Seen> seen() const {
    return {fake.journal().begin() + static_cast<std::ptrdiff_t>(journalStart), fake.journal().end()};
  }
  // The requests since the last clear, as "METHOD /v1/path".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const FakeVault::Seen& request : seen()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // Only those that change something on the server (a list is a GET).
  std::vector<std::string> writes() const {
    std::vector<std::string> changes;
    for (const std::string& request : requests()) {
      if (!request.starts_with("GET ")) changes.push_back(request);
    }
    return changes;
  }
  size_t countRequests(std::string_view method, std::string_view path) const {
    const std::vector<FakeVault::Seen> all = seen();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method && r.path == path; });
  }
  // The body of the only request `method` `path`; "" when there is not exactly one.
  std::string onlyBody(std::string_view method, std::string_view path) const {
    std::vector<std::string> bodies;
    for (const FakeVault::Seen& request : seen()) {
      if (request.method == method && request.path == path) bodies.push_back(request.body.value_or(""));
    }
    return bodies.size() == 1 ? bodies[0] : "";
  }

  // The line that starts with `prefix`, or "" when none does.
  std::string lineStarting(std::string_view prefix) const {
    for (const std::string& line : log) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }

  // No log line carries any of the values.
  void expectNotLogged(const std::vector<std::string>& values) const {
    for (const std::string& line : log) {
      for (const std::string& value : values) {
        if (!value.empty()) {
          EXPECT_EQ(line.find(value), std::string::npos) << line;
        }
      }
    }
  }

  FakeVault fake;
  std::vector<std::string> log;
  size_t journalStart = 0;
};

}  // namespace sealkeep::testing
