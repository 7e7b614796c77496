#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sealkeep::vault {

// The error made from an answer whose status counts as a failure.
struct VaultError {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // in full, query included
  long statusCode = 0;
  bool raw = false;    // the body was not a JSON error document
  std::vector<std::string> errors;
  std::string ns;      // the answer's "X-Vault-Namespace" header
};

// The error list of a failed answer's body: its "errors" member, or the
// whole body as one raw entry when it is not a JSON error document.
VaultError makeVaultError(std::string_view method, std::string_view url, long statusCode,
                          std::string_view body, std::string_view ns);

// "Error making API request.\n\n[Namespace: ns\n]URL: GET url\nCode: 403. Errors:\n\n* ..."
std::string vaultErrorMessage(const VaultError& error);

inline Error toError(const VaultError& error) { return makeError(vaultErrorMessage(error)); }

}  // namespace sealkeep::vault
