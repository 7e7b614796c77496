/*
 * Tests makeVaultError, vaultErrorMessage and toError together: each case builds a VaultError from
 * a status, a body and a namespace as an answer would give them, then checks the message text byte
 * for byte or the kind. The cases cover JSON error lists, bodies that are no error document and so
 * stay raw, huge bodies kept only in part, server texts cut at 4 KiB on a UTF-8 boundary, and the
 * kinds code branches on. The tests share only kUrl and need no order of calls.
 */
#include "vault/vault_error.h"

#include <gtest/gtest.h>

#include <utility>

namespace sealkeep::vault {
namespace {

// Every expected message repeats this URL whole after "URL: <method> ", as the message shows it.
const char* kUrl = "https://127.0.0.1:8200/v1/sys/auth";

// The cases fix the layout: "team/" is shown as a namespace line but "root/" is not; entries are
// joined as "* one* two" with no break between them; an empty "errors" list and an object without
// "errors" both end at "Errors:\n\n"; an empty body is a raw message with nothing after it.
TEST(VaultErrorTest, MessagesAreComposedExactly) {
  struct Case {
    long status;
    const char* body;
    const char* ns;
    const char* want;
  } cases[] = {
      {403, R"({"errors":["permission denied"]})", "",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 403. Errors:\n\n* permission denied"},
      {403, R"({"errors":["one","two"]})", "team/",
       "Error making API request.\n\nNamespace: team/\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 403. Errors:\n\n* one* two"},
      {400, R"({"errors":["x"]})", "root/",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 400. Errors:\n\n* x"},
      {502, "<html>bad gateway</html>\n", "",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 502. Raw Message:\n\n<html>bad gateway</html>\n"},
      {500, "", "",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 500. Raw Message:\n\n"},
      {404, R"({"errors":[]})", "",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 404. Errors:\n\n"},
      {500, R"({"other":1})", "",
       "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
       "Code: 500. Errors:\n\n"},
  };
  for (const Case& c : cases) {
    // The body is copied into a std::string, since makeVaultError takes it by value and lets it
    // go.
    EXPECT_EQ(vaultErrorMessage(makeVaultError("GET", kUrl, c.status, c.body, c.ns)), c.want) << c.body;
  }
}

// A 429 says first what it is: the server's rate limit, which the
// transport waited out as far as a request may, not any refusal.
TEST(VaultErrorTest, ARateLimitIsNamedBeforeTheServersAnswer) {
  const Error error = toError(
      makeVaultError("GET", kUrl, 429, R"({"errors":["request path \"sys/auth\": rate limit quota exceeded"]})", ""));
  EXPECT_EQ(error.kind, ErrorKind::rateLimited);
  // toError puts its rate-limit sentence and ": " before the whole of vaultErrorMessage's text,
  // which follows unchanged.
  EXPECT_EQ(error.message,
            "Vault answered 429: a rate limit quota refuses the request, still after waiting as long as a request may "
            "(3 tries, 10 s): Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n"
            "Code: 429. Errors:\n\n* request path \"sys/auth\": rate limit quota exceeded");
  // Any other failure keeps the server's answer alone.
  EXPECT_EQ(toError(makeVaultError("GET", kUrl, 403, R"({"errors":["permission denied"]})", "")).message,
            vaultErrorMessage(makeVaultError("GET", kUrl, 403, R"({"errors":["permission denied"]})", "")));
}

// Raw bodies here include JSON that is no object, an "errors" member that is no list, a list
// holding a number, and unfinished JSON ("{"). Each is short, so its single entry is the body
// whole.
TEST(VaultErrorTest, BodiesThatAreNoErrorDocumentAreRaw) {
  // JSON that is no object counts as raw as much as text that is no JSON.
  for (const char* body : {"[1]", "[]", "\"text\"", "\"x\"", "1", "true", "null", " null\n", R"({"errors":"x"})",
                           R"({"errors":[1]})", "{"}) {
    VaultError error = makeVaultError("PUT", kUrl, 500, body, "");
    EXPECT_TRUE(error.raw) << body;
    ASSERT_EQ(error.errors.size(), 1u) << body;
    EXPECT_EQ(error.errors[0], body);
  }
  // A huge raw body is kept only as far as the message shows it.
  std::string huge(10 << 20, '\x7f');
  // 10 << 20 is 10485760 bytes, far above anything the message keeps.
  VaultError error = makeVaultError("PUT", kUrl, 500, std::move(huge), "");
  ASSERT_EQ(error.errors.size(), 1u);
  // Only the body's start is stored, so the entry stays near 4 KiB however large the body.
  EXPECT_LE(error.errors[0].size(), 4100u);
  // The cut note gives 10485760, the whole body's size from rawSize, not the size of the kept
  // start.
  EXPECT_EQ(vaultErrorMessage(error),
            "Error making API request.\n\nURL: PUT https://127.0.0.1:8200/v1/sys/auth\n"
            "Code: 500. Raw Message:\n\n" +
                std::string(1024, '\x7f') + "\u2026 [cut: 10485760 bytes in all]");
  // A raw "null" body is shown as its own four characters, not as an empty message.
  EXPECT_EQ(vaultErrorMessage(makeVaultError("PUT", kUrl, 500, "null", "")),
            "Error making API request.\n\nURL: PUT https://127.0.0.1:8200/v1/sys/auth\n"
            "Code: 500. Raw Message:\n\nnull");
}

// The server's texts are cut at 4 KiB, never inside a UTF-8 sequence, with
// their full size noted; the layout stays as it is.
TEST(VaultErrorTest, LongServerTextsAreCut) {
  // This is the shared start of each expected message, before the "Code:" line.
  const std::string head = "Error making API request.\n\nURL: GET https://127.0.0.1:8200/v1/sys/auth\n";
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\u20ac";  // 3 bytes each: 4096 falls inside one
  // 2000 euros make 6000 bytes. 4096 = 3·1365 + 1, so the cut backs off to 4095 bytes, 1365 whole
  // signs, rather than split the 1366th.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {std::string(4096, 'r'), head + "Code: 502. Raw Message:\n\n" + std::string(4096, 'r')},
      {std::string(4097, 'r'),
       head + "Code: 502. Raw Message:\n\n" + std::string(4096, 'r') + "\u2026 [cut: 4097 bytes in all]"},
      {euros, head + "Code: 502. Raw Message:\n\n" + euros.substr(0, 4095) + "\u2026 [cut: 6000 bytes in all]"},
      {R"({"errors":[")" + std::string(3000, 'a') + R"(",")" + std::string(3000, 'b') + R"("]})",
       head + "Code: 502. Errors:\n\n* " + std::string(3000, 'a') + "* " + std::string(1092, 'b') +
           "\u2026 [cut: 6004 bytes in all]"},
  };
  // The last case shows that the 4096-byte limit covers the joined entries with their "* " marks.
  // The total is 2 + 3000 + 2 + 3000 = 6004, and the kept part is 2 + 3000 + 2 + 1092 = 4096.
  for (const Case& c : cases) {
    EXPECT_EQ(vaultErrorMessage(makeVaultError("GET", kUrl, 502, c.body, "")), c.want) << c.body.size();
  }
}

// The order of checks shows here. A 429 wins even over "permission denied". "permission denied"
// anywhere in an entry, a raw body included, gives denied at 400, 500 or 502. "invalid key" counts
// only with a 400. "no root generation in progress" lacks the phrase "already in progress" and
// falls to server.
TEST(VaultErrorTest, KindsTellRefusalsAndMissingPaths) {
  struct Case {
    long status;
    const char* body;
    ErrorKind kind;
  } cases[] = {
      {403, R"({"errors":[]})", ErrorKind::denied},
      {400, R"({"errors":["permission denied"]})", ErrorKind::denied},
      {500, R"({"errors":["1 error occurred:\n\t* permission denied\n\n"]})", ErrorKind::denied},
      {502, "upstream: permission denied", ErrorKind::denied},
      {404, R"({"errors":[]})", ErrorKind::notFound},
      {500, R"({"errors":["busy"]})", ErrorKind::server},
      // A rate limit, whatever words come with it.
      {429, "", ErrorKind::rateLimited},
      {429, R"({"errors":["request path \"sys/health\": rate limit quota exceeded"]})", ErrorKind::rateLimited},
      {429, R"({"errors":["permission denied"]})", ErrorKind::rateLimited},
      // What else code branches on: a 405, and an open generate-root
      // attempt, however the server words its answer.
      {405, R"({"errors":["unsupported operation"]})", ErrorKind::unsupported},
      {405, "Method Not Allowed", ErrorKind::unsupported},
      {400, R"({"errors":["root generation already in progress"]})", ErrorKind::rootGenerationInProgress},
      {400, "root generation already in progress", ErrorKind::rootGenerationInProgress},
      {400, R"({"errors":["other","1 error occurred: root generation already in progress"]})",
       ErrorKind::rootGenerationInProgress},
      {400, R"({"errors":["no root generation in progress"]})", ErrorKind::server},
      // Keys that do not open the server, as OpenBao and Vault word it.
      {400,
       R"({"errors":["unable to retrieve stored keys: invalid key: failed to decrypt keys from storage: cipher: message )"
       R"(authentication failed"]})",
       ErrorKind::foreignKey},
      {400, R"({"errors":["Unseal failed, invalid key"]})", ErrorKind::foreignKey},
      {400,
       R"({"errors":["invalid key: failed to verify recovery key: recovery key does not match submitted values"]})",
       ErrorKind::foreignKey},
      {500, R"({"errors":["invalid key"]})", ErrorKind::server},
      {400, R"({"errors":["'key' must be a valid hex or base64 string"]})", ErrorKind::server},
  };
  for (const Case& c : cases) {
    // The kind is read through toError, so these cases cover serverErrorKind as toError applies it
    // to the status and entries.
    EXPECT_EQ(toError(makeVaultError("GET", kUrl, c.status, c.body, "")).kind, c.kind) << c.status << c.body;
  }
}

}  // namespace
}  // namespace sealkeep::vault
