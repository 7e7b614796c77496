/*
 * Tests how Client turns requests into wire requests. Options come from the environment through
 * clientOptions, and a recorder transport stands in for the network. The recorder keeps each
 * HttpRequest so its URL, headers, body and time limit can be compared. The tests show that the
 * environment is read once, when the options are made, and that each request carries its own
 * token. They also show that a non-printable token stops a request before the transport, and that
 * a moved client keeps its transport.
 */
#include "vault/http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/support/test_server.h"
#include "vault/http/client_setup.h"

namespace sealkeep::vault::http {
namespace {

using testing::ScopedEnv;

// The options of the run's client for `address`, from the environment as it is now.
ClientOptions runOptions(std::string_view address) {
  auto env = readEnvironment();
  EXPECT_TRUE(env) << env.error().message;
  // A failed read or parse is reported as a test failure and the defaults are used, so the test
  // carries on rather than stopping here.
  auto options = clientOptions({.kind = ClientKind::run, .address = std::string(address)}, env ? *env : Environment{});
  EXPECT_TRUE(options) << options.error().message;
  return options ? *options : ClientOptions{};
}

// A transport that keeps what it is asked and answers 204.
Transport recorder(std::vector<HttpRequest>& seen) {
  // Captures `seen` by reference, so the vector must outlive every client that holds this
  // transport.
  return [&seen](const HttpRequest& request) -> Result<HttpAnswer> {
    seen.push_back(request);
    return HttpAnswer{204, "", "", request.url};
  };
}

TEST(HttpClientTest, RequestsCarryTheFixedHeadersThenNamespaceTokenAndWrapTtl) {
  std::vector<HttpRequest> seen;
  ClientOptions options;
  {
    ScopedEnv token("VAULT_TOKEN", "hvs.initial");
    ScopedEnv ns("VAULT_NAMESPACE", "team/");
    ScopedEnv wrap("VAULT_WRAP_TTL", "30s");
    ScopedEnv headers("VAULT_HEADERS", R"({"X-Team":"blue"})");
    options = runOptions("https://127.0.0.1:8200/prefix");
  }
  // Read when the client is made: what the environment says later changes nothing.
  ScopedEnv laterToken("VAULT_TOKEN", "hvs.later");
  ScopedEnv laterWrap("VAULT_WRAP_TTL", "99s");
  ScopedEnv laterNs("VAULT_NAMESPACE", "other/");
  // No together transport is given, so only send is exercised.
  Client client(options, recorder(seen));
  EXPECT_EQ(client.environmentToken(), "hvs.initial");
  ASSERT_TRUE(client.send(
      {.method = "GET", .path = "sys/mounts", .query = {{"list", "true"}}, .token = client.environmentToken()}));
  // A request without a token sends none, whatever the environment gave.
  ASSERT_TRUE(client.send({.method = "PUT", .path = "/sys/init", .body = "{}", .timeLimit = std::chrono::minutes(2)}));
  // Each request carries its own token.
  ASSERT_TRUE(client.send({.method = "GET", .path = "sys/auth", .token = "hvs.other"}));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  // The base's own path prefix stays, the request path goes below /v1/, and the query follows
  // after '?'.
  EXPECT_EQ(seen[0].url, "https://127.0.0.1:8200/prefix/v1/sys/mounts?list=true");
  EXPECT_EQ(seen[0].headers, (Headers{{"X-Vault-Request", "true"},
                                      {"X-Team", "blue"},
                                      {"X-Vault-Namespace", "team/"},
                                      {"X-Vault-Token", "hvs.initial"},
                                      {"X-Vault-Wrap-TTL", "30s"}}));
  EXPECT_FALSE(seen[0].body);
  // Ten seconds is the ClientOptions default. The run's client keeps it, since clientOptions sets
  // a timeout only for the certificate-login client.
  EXPECT_EQ(seen[0].timeLimit, std::chrono::seconds(10));
  // The leading slash in "/sys/init" does not double the slash after /v1.
  EXPECT_EQ(seen[1].url, "https://127.0.0.1:8200/prefix/v1/sys/init");
  EXPECT_EQ(seen[1].headers, (Headers{{"X-Vault-Request", "true"},
                                      {"X-Team", "blue"},
                                      {"X-Vault-Namespace", "team/"},
                                      {"X-Vault-Wrap-TTL", "30s"}}));
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].timeLimit, std::chrono::minutes(2));
  EXPECT_EQ(seen[2].headers, (Headers{{"X-Vault-Request", "true"},
                                      {"X-Team", "blue"},
                                      {"X-Vault-Namespace", "team/"},
                                      {"X-Vault-Token", "hvs.other"},
                                      {"X-Vault-Wrap-TTL", "30s"}}));
}

TEST(HttpClientTest, WithoutTheVariablesOnlyTheFixedHeaderIsSent) {
  std::vector<HttpRequest> seen;
  // Empty values count as unset, so only X-Vault-Request remains.
  ScopedEnv token("VAULT_TOKEN", "");
  ScopedEnv ns("VAULT_NAMESPACE", "");
  ScopedEnv wrap("VAULT_WRAP_TTL", "");
  ScopedEnv headers("VAULT_HEADERS", "");
  Client client(runOptions("http://127.0.0.1:8200"), recorder(seen));
  EXPECT_EQ(client.environmentToken(), "");
  ASSERT_TRUE(client.send({.method = "GET", .path = "sys/health", .token = client.environmentToken()}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers, (Headers{{"X-Vault-Request", "true"}}));
}

TEST(HttpClientTest, NonPrintableTokenSendsNothing) {
  std::vector<HttpRequest> seen;
  Client client(runOptions("http://127.0.0.1:8200"), recorder(seen));
  // A newline, DEL and a tab each fail the printable check, and the error text is the same for all
  // three.
  for (const char* bad : {"hvs.token\n", "hvs.\x7f", "hvs.\t"}) {
    auto sent = client.send({.method = "GET", .path = "sys/auth", .token = bad});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "configured Vault token contains non-printable characters and cannot be used");
  }
  // The transport was never called, and the client still sends once a printable token is given.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(client.send({.method = "GET", .path = "sys/auth", .token = "hvs.fine"}));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(HttpClientTest, AClientMovesWithItsTransportAndEnvironmentToken) {
  std::vector<HttpRequest> seen;
  ClientOptions options;
  {
    ScopedEnv token("VAULT_TOKEN", "hvs.moved");
    options = runOptions("http://127.0.0.1:8200");
  }
  Client first(options, recorder(seen));
  // The transport and the options move with the client; `first` is not used again.
  Client second = std::move(first);
  EXPECT_EQ(second.environmentToken(), "hvs.moved");
  ASSERT_TRUE(second.send({.method = "GET", .path = "sys/auth", .token = second.environmentToken()}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.back(), (std::pair<std::string, std::string>{"X-Vault-Token", "hvs.moved"}));
  // The address renders as it was given, without the /v1 that requests add.
  EXPECT_EQ(addressText(second.address()), "http://127.0.0.1:8200");
}

}  // namespace
}  // namespace sealkeep::vault::http
