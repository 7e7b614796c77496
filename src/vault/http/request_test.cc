/*
 * Checks the request helpers against tables of inputs and expected outputs, starting from
 * addresses built by parseAddress. The tests cover path joining and cleaning, escaping and query
 * order, address round-trips and parser errors, redirect resolution, loopback hosts and printable
 * tokens. Each table runs through EXPECT with its input streamed in, so a failing case names
 * itself and the other cases still run.
 */
#include "vault/http/request.h"

#include <gtest/gtest.h>

namespace sealkeep::vault::http {
namespace {

TEST(RequestTest, PathsAreJoinedBelowV1AndCleaned) {
  auto base = parseAddress("https://127.0.0.1:8200");
  ASSERT_TRUE(base) << base.error().message;
  auto prefixed = parseAddress("https://vault.example:8200/prefix/");
  ASSERT_TRUE(prefixed);
  // Holds a reference, which stays valid because base and prefixed outlive the loop.
  struct Case {
    const BaseAddress& base;
    const char* path;
    const char* want;
  } cases[] = {
      {*base, "sys/auth", "/v1/sys/auth"},
      {*base, "/sys/auth", "/v1/sys/auth"},
      {*base, "/auth/cert/config", "/v1/auth/cert/config"},
      {*base, "secret/data/webapp//a/./b/", "/v1/secret/data/webapp/a/b"},
      {*base, "secret/../sys/mounts", "/v1/sys/mounts"},
      {*base, "../../x", "/x"},
      {*prefixed, "sys/health", "/prefix/v1/sys/health"},
  };
  // For example "secret/../sys/mounts" becomes "/v1/secret/../sys/mounts", which cleans to
  // "/v1/sys/mounts".
  for (const Case& c : cases) EXPECT_EQ(requestPath(c.base, c.path), c.want) << c.path;
}

TEST(RequestTest, UrlsEscapeThePathAndSortTheQuery) {
  auto base = parseAddress("https://127.0.0.1:8200");
  ASSERT_TRUE(base);
  // ' ', '%', '?' and '#' are each escaped, so the whole string stays one path; '%' becomes "%25"
  // instead of being left as a partial escape.
  EXPECT_EQ(requestUrl(*base, "secret/data/webapp/a b%c?d#e", {}),
            "https://127.0.0.1:8200/v1/secret/data/webapp/a%20b%25c%3Fd%23e");
  // Every character here is path-safe or unreserved, so escapePath keeps the string unchanged.
  EXPECT_EQ(requestUrl(*base, "x/k=v;p@h:1,$&+~_.-", {}), "https://127.0.0.1:8200/v1/x/k=v;p@h:1,$&+~_.-");
  // The query is given out of order; the map sorts it to "a b", "list", "uninitcode". The space
  // becomes '+' and '&' becomes "%26".
  EXPECT_EQ(requestUrl(*base, "sys/health", {{"uninitcode", "299"}, {"a b", "c&d"}, {"list", "true"}}),
            "https://127.0.0.1:8200/v1/sys/health?a+b=c%26d&list=true&uninitcode=299");
  // Each byte of a multibyte character is escaped on its own, in uppercase hex.
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
}

TEST(RequestTest, AddressesParseOrGiveTheParserMessage) {
  auto plain = parseAddress("https://127.0.0.1:8200");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, "https");
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "8200");
  EXPECT_EQ(addressText(*plain), "https://127.0.0.1:8200");
  auto withPath = parseAddress("https://vault.test/base%20dir");
  ASSERT_TRUE(withPath);
  // The %20 is decoded when the address is parsed.
  EXPECT_EQ(withPath->path, "/base dir");
  // No port in the URL gives an empty port, not the scheme default.
  EXPECT_EQ(withPath->port, "");
  auto onSocket = parseAddress("unix:///run/agent.sock");
  ASSERT_TRUE(onSocket);
  EXPECT_EQ(onSocket->socket, "/run/agent.sock");
  EXPECT_EQ(addressText(*onSocket), "unix:///run/agent.sock");
  EXPECT_EQ(requestUrl(*onSocket, "sys/health", {}), "http://localhost/v1/sys/health");
  // Each input must fail to parse, and its message must begin with the quoted input.
  for (const char* bad : {"", "not a url", "https://", "://x"}) {
    auto parsed = parseAddress(bad);
    ASSERT_FALSE(parsed) << bad;
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(parsed.error().message.rfind("parse \"" + std::string(bad) + "\": ", 0), 0u) << parsed.error().message;
  }
}

TEST(RequestTest, LocationsResolveAgainstTheRequestUrl) {
  // Relative references resolve against the directory "/v1/sys/": "mounts?x=1" replaces "auth",
  // and the base's "?list=true" is dropped.
  const std::string base = "https://127.0.0.1:8200/v1/sys/auth?list=true";
  struct Case {
    const char* reference;
    const char* want;
  } cases[] = {
      {"/v1/sys/mounts", "https://127.0.0.1:8200/v1/sys/mounts"},
      {"mounts?x=1", "https://127.0.0.1:8200/v1/sys/mounts?x=1"},
      {"../secret/a", "https://127.0.0.1:8200/v1/secret/a"},
      {"//other:8201/v1/x", "https://other:8201/v1/x"},
      {"https://vault.example:8200/v1/x?y=1", "https://vault.example:8200/v1/x?y=1"},
      {"http://127.0.0.1:8200/v1/x", "http://127.0.0.1:8200/v1/x"},  // left for the downgrade check
      {"/v1/a b", "https://127.0.0.1:8200/v1/a%20b"},
      {"http://[::1", ""},
  };
  // A reference that does not parse, such as the unclosed "[::1", gives "".
  for (const Case& c : cases) EXPECT_EQ(resolveReference(base, c.reference), c.want) << c.reference;
  // An unparsable base gives "" whatever the reference is.
  EXPECT_EQ(resolveReference("not a url", "/v1/x"), "");
}

TEST(RequestTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "[::1]", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  // Near misses: a trailing dot, names that only start with 127, bare IPv6, a non-loopback IPv6,
  // and an IPv4-mapped address.
  for (const char* host : {"", "localhost.", "127.example", "128.0.0.1", "1.127.0.0", "::1", "[::2]",
                           "[::ffff:10.0.0.1]", "vault.test", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// Printable by general category: letters, marks, numbers, punctuation,
// symbols and the ASCII space; every other category is refused, unassigned
// code points and format characters included.
TEST(RequestTest, PrintableTokens) {
  // ASCII letters, digits, punctuation and the space all pass.
  EXPECT_TRUE(isPrintable("hvs.abc DEF-123_~"));
  // The empty string passes because the loop never runs.
  EXPECT_TRUE(isPrintable(""));
  EXPECT_TRUE(isPrintable("caf\xc3\xa9 \xe2\x82\xac \xff"));  // UTF-8 text; a stray byte reads as U+FFFD
  EXPECT_TRUE(isPrintable(
      "e\xcc\x81 \xce\xa9 \xd9\xa3 \xf0\x9f\x98\x80 \xe3\x80\x82"));  // mark, letter, digit, symbol, punctuation
  // text is a std::string so the NUL case can keep its embedded zero byte through the
  // length-taking constructor.
  struct Case {
    std::string text;
    const char* what;
  } refused[] = {
      {"tok\n", "line feed"},
      {"t\tk", "tab"},
      {std::string("t\0k", 3), "NUL"},
      {"tok\x7f", "DEL"},
      {"t\xc2\x85k", "U+0085 next line (control)"},
      {"t\xc2\xa0k", "U+00A0 no-break space (space separator)"},
      {"t\xe2\x80\x8bk", "U+200B zero width space (format)"},
      {"t\xf3\xa0\x81\x81k", "U+E0041 tag latin capital letter a (format)"},
      {"t\xe0\xa3\xa2k", "U+08E2 arabic disputed end of ayah (format)"},
      {"t\xf0\x9d\x85\xb3k", "U+1D173 musical symbol begin beam (format)"},
      {"t\xcd\xb8k", "U+0378 (unassigned)"},
      {"t\xee\x80\x80k", "U+E000 (private use)"},
      {"t\xe2\x80\xa8k", "U+2028 line separator"},
  };
  // Each case puts one refused character between printable ones, so only that character can make
  // the check fail.
  for (const Case& c : refused) EXPECT_FALSE(isPrintable(c.text)) << c.what;
}

}  // namespace
}  // namespace sealkeep::vault::http
