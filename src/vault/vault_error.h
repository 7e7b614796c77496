#pragma once

#include <cstddef>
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
// The server's own texts (namespace, entries) are cut as cutServerText does.
std::string vaultErrorMessage(const VaultError& error);

// ErrorKind::denied for a 403 or an entry holding "permission denied",
// notFound for a 404, server otherwise; the message as above.
Error toError(const VaultError& error);

// True when one of the texts holds "permission denied".
bool mentionsPermissionDenied(const std::vector<std::string>& texts);

// A text the server chose, fit for an error message: whole up to 4 KiB, and
// beyond that its first 4 KiB (never splitting a UTF-8 sequence) followed by
// "… [cut: N bytes in all]".
inline constexpr size_t kServerTextLimit = 4096;
std::string cutServerText(std::string_view text);

// Joins server texts into one, keeping in memory only the head that
// cutServerText would show of the whole.
struct ServerTextJoin {
  std::string head;
  size_t totalSize = 0;

  void add(std::string_view separator, std::string_view text);
  std::string text() const;  // the joined texts, cut
};

}  // namespace sealkeep::vault
