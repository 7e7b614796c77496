/*
 * Tests the environment parsers directly, and tests readEnvironment and buildClient through
 * variables set for the span of a scope. The tests pin the exact accepted forms and the Go-worded
 * error texts. They also pin the bounds where durations, rate limits and retry counts stop
 * fitting. Finally, they fix the order of failures: environment faults first, with the
 * configuration prefix, then the address, then VAULT_HEADERS. A fixture makes temporary files for
 * the trust-anchor cases.
 */
#include "vault/http/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_server.h"
#include "vault/http/client_setup.h"
#include "vault/http/request.h"

namespace sealkeep::vault::http {
namespace {

using testing::ScopedEnv;

// buildClient is given no environment, so it reads one itself and prefixes any fault.
Result<Client> runClient(std::string_view address) {
  return buildClient({.kind = ClientKind::run, .address = std::string(address)});
}

TEST(EnvironmentTest, BooleansTakeExactlyTheGoForms) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(no), false) << no;
  // Only the listed spellings pass; mixed case, a leading space and other words fail.
  for (const char* bad : {"yes", "tRUE", "2", " true", "on"}) EXPECT_FALSE(parseBool(bad)) << bad;
}

TEST(EnvironmentTest, Durations) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"30", seconds(30)},          {"30s", seconds(30)}, {"1m30s", seconds(90)}, {"250ms", milliseconds(250)},
      {"1.5s", milliseconds(1500)}, {"2h", hours(2)},     {"2d", hours(48)},      {"0", nanoseconds(0)},
      {"10us", microseconds(10)},
  };
  // "30" takes the whole-seconds path, "1.5s" the fractional one, and "10us" the microsecond unit.
  for (const Case& c : cases) {
    auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  // Malformed, or beyond what nanoseconds in 64 bits can hold.
  for (const char* bad :
       {"", "s", "10x", "1.2.3s", "abc", "5 s", "99999999999999999", "-99999999999999999", "9223372037", "9999999999h",
        "9999999999d", "106752d", "9223372036854775807", "9223372036854775808"}) {
    // "9223372037" and "106752d" are one past the largest whole counts. "9223372036854775808"
    // overflows int64 and then finds no unit in the Go-style parser.
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  // The largest whole counts that still fit.
  EXPECT_EQ(parseDuration("9223372036"), seconds(9223372036));
  // 106751 days is 9223372036 / 86400, rounded down.
  EXPECT_EQ(parseDuration("106751d"), hours(24 * 106751));
}

TEST(EnvironmentTest, RateLimitsAndHeaders) {
  auto plain = parseRateLimit("10");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rate, 10);
  EXPECT_EQ(plain->burst, 10);
  auto burst = parseRateLimit("0.5:3");
  ASSERT_TRUE(burst);
  EXPECT_EQ(burst->rate, 0.5);
  EXPECT_EQ(burst->burst, 3);
  // "1e10" and "2147483648" exceed int as rates, and "1:2147483648" does as a burst. "1:" has an
  // empty burst and ":2" an empty rate.
  for (const char* bad : {"x", "1:y", ":2", "1:", "-1", "1:-2", "inf", "-inf", "infinity", "nan", "-nan", "1e10",
                          "2147483648", "1:2147483648"}) {
    EXPECT_FALSE(parseRateLimit(bad)) << bad;
  }
  auto largest = parseRateLimit("2147483647");
  ASSERT_TRUE(largest);
  // With no burst given, the largest rate also becomes the burst.
  EXPECT_EQ(largest->burst, 2147483647);

  auto headers = parseHeaders(R"({"X-Team":"blue","Accept-Language":"en"})");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->size(), 2u);
  // An array, a non-string value, broken JSON and X-Vault- names in any case are all refused.
  for (const char* bad : {"[]", R"({"a":1})", "{", R"({"x-vault-token":"t"})", R"({"X-VAULT-Other":"t"})"}) {
    EXPECT_FALSE(parseHeaders(bad)) << bad;
  }
  auto refused = parseHeaders(R"({"X-Vault-Token":"t"})");
  ASSERT_FALSE(refused);
  // The refusal message names the header.
  EXPECT_NE(refused.error().message.find("X-Vault-Token"), std::string::npos);
}

class EnvironmentFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::makeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir;
};

// Each case sets one bad variable while the address and VAULT_HEADERS are bad too. The expected
// text therefore shows that the environment fault is reported before either of them.
TEST_F(EnvironmentFiles, CreationFailuresCarryThePrefixAndComeInOrder) {
  auto ca = testing::makeCertAuthority(dir, "ca");
  ASSERT_TRUE(ca) << ca.error().message;
  std::string notPem = file("bad/plain.txt", "hello");
  const std::string prefix = "error encountered setting up default configuration: ";
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"VAULT_SKIP_VERIFY", "maybe", prefix + "could not parse VAULT_SKIP_VERIFY"},
      {"VAULT_SRV_LOOKUP", "x", prefix + "could not parse VAULT_SRV_LOOKUP"},
      {"VAULT_CLIENT_TIMEOUT", "soon", prefix + "could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_CLIENT_TIMEOUT", "99999999999999999", prefix + "could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_CLIENT_TIMEOUT", "9999999999h", prefix + "could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_CLIENT_TIMEOUT", "9999999999d", prefix + "could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_MAX_RETRIES", "-1", prefix + "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"VAULT_MAX_RETRIES", "2147483648", prefix + "strconv.ParseUint: parsing \"2147483648\": value out of range"},
      {"VAULT_MAX_RETRIES", "99999999999999999999",
       prefix + "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      {"VAULT_RATE_LIMIT", "fast", prefix + "fast was provided but incorrectly formatted"},
      {"VAULT_RATE_LIMIT", "1e10", prefix + "1e10 was provided but incorrectly formatted"},
      {"VAULT_RATE_LIMIT", "inf", prefix + "inf was provided but incorrectly formatted"},
      {"VAULT_RATE_LIMIT", "nan", prefix + "nan was provided but incorrectly formatted"},
      {"VAULT_RATE_LIMIT", "-5", prefix + "-5 was provided but incorrectly formatted"},
      {"VAULT_AGENT_ADDR", "::bad", prefix + parseAddress("::bad").error().message},
      {"VAULT_AGENT_ADDR", "http://[::1", prefix + parseAddress("http://[::1").error().message},
      {"VAULT_CLIENT_CERT", ca->certFile, prefix + "both client cert and client key must be provided"},
      {"VAULT_CLIENT_KEY", ca->keyFile, prefix + "both client cert and client key must be provided"},
      {"VAULT_CACERT", dir + "/missing.pem",
       prefix + "Error loading CA File: open " + dir + "/missing.pem: no such file or directory"},
      {"VAULT_CACERT", notPem, prefix + "Error loading CA File: Couldn't parse PEM in: " + notPem},
      {"VAULT_CAPATH", dir + "/bad", prefix + "Error loading CA Path: Couldn't parse PEM in: " + notPem},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    // A bad address and bad headers come after the environment.
    ScopedEnv headers("VAULT_HEADERS", "[1]");
    auto client = runClient("::bad");
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().message, c.want) << c.name;
  }
  {
    ScopedEnv proxy("VAULT_PROXY_ADDR", "not a url");
    // A bad proxy fails even with a good address, under the same prefix.
    auto client = runClient("https://127.0.0.1:8200");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message.rfind(prefix + "parse \"not a url\": ", 0), 0u) << client.error().message;
  }
  {
    ScopedEnv headers("VAULT_HEADERS", R"({"x-vault-namespace":"n"})");
    // Without an environment fault, the address error comes before the headers' error, and neither
    // carries the configuration prefix.
    auto badAddress = runClient("::bad");
    ASSERT_FALSE(badAddress);
    // rfind at position 0 tests whether the message starts with the given text.
    EXPECT_EQ(badAddress.error().message.rfind("parse \"::bad\": ", 0), 0u) << badAddress.error().message;
    auto badHeaders = runClient("https://127.0.0.1:8200");
    ASSERT_FALSE(badHeaders);
    EXPECT_EQ(badHeaders.error().message, "header x-vault-namespace is not allowed");
  }
}

TEST_F(EnvironmentFiles, TrustAnchorsComeFromTheFirstVariableSet) {
  auto one = testing::makeCertAuthority(dir, "one");
  auto two = testing::makeCertAuthority(dir + "/tree/deeper", "two");
  ASSERT_TRUE(one && two);
  std::filesystem::remove(one->keyFile);
  std::filesystem::remove(two->keyFile);
  {
    // The whole tree counts, subdirectories included.
    ScopedEnv path("VAULT_CAPATH", dir);
    // With VAULT_CAPATH set, the certificate in tree/deeper counts as well as the one at the top.
    auto env = readEnvironment();
    ASSERT_TRUE(env) << env.error().message;
    ASSERT_TRUE(env->tls.anchors);
    EXPECT_EQ(env->tls.anchors->certificates.size(), 2u);
    ScopedEnv bytes("VAULT_CACERT_BYTES", "garbage");
    auto badBytes = readEnvironment();
    ASSERT_FALSE(badBytes);  // the bytes come before the directory
    // The file wins over both the bytes, which are still garbage, and the directory, giving one
    // certificate.
    ScopedEnv file("VAULT_CACERT", one->certFile);
    auto fromFile = readEnvironment();
    ASSERT_TRUE(fromFile) << fromFile.error().message;
    ASSERT_TRUE(fromFile->tls.anchors);
    EXPECT_EQ(fromFile->tls.anchors->certificates.size(), 1u);
  }
  // The inner variables have been restored by this point; with VAULT_CACERT empty as well, no
  // anchors are set.
  ScopedEnv empty("VAULT_CACERT", "");
  auto none = readEnvironment();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->tls.anchors);
}

}  // namespace
}  // namespace sealkeep::vault::http
