#include "vault/vault_error.h"

#include <gtest/gtest.h>

namespace sealkeep::vault {
namespace {

const char* kUrl = "https://127.0.0.1:8200/v1/sys/auth";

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
    EXPECT_EQ(vaultErrorMessage(makeVaultError("GET", kUrl, c.status, c.body, c.ns)), c.want) << c.body;
  }
}

TEST(VaultErrorTest, BodiesThatAreNoErrorDocumentAreRaw) {
  // JSON that is no object counts as raw as much as text that is no JSON.
  for (const char* body : {"[1]", "[]", "\"text\"", "\"x\"", "1", "true", "null", " null\n",
                           R"({"errors":"x"})", R"({"errors":[1]})", "{"}) {
    VaultError error = makeVaultError("PUT", kUrl, 500, body, "");
    EXPECT_TRUE(error.raw) << body;
    ASSERT_EQ(error.errors.size(), 1u) << body;
    EXPECT_EQ(error.errors[0], body);
  }
  EXPECT_EQ(vaultErrorMessage(makeVaultError("PUT", kUrl, 500, "null", "")),
            "Error making API request.\n\nURL: PUT https://127.0.0.1:8200/v1/sys/auth\n"
            "Code: 500. Raw Message:\n\nnull");
}

}  // namespace
}  // namespace sealkeep::vault
