#include "vault/vault_error.h"

#include <algorithm>

#include "base/wait_clock.h"
#include "vault/http/transport.h"

namespace sealkeep::vault {
namespace {

// An object whose "errors" is absent, null or a list of texts; any other
// JSON value is no error document. The texts are moved out of `body`.
bool takeErrors(Json& body, std::vector<std::string>& out) {
  auto* object = std::get_if<JsonObject>(&body.value);
  if (!object) return false;
  auto errors = object->find("errors");
  if (errors == object->end() || errors->second.isNull()) return true;
  auto* list = std::get_if<JsonArray>(&errors->second.value);
  if (!list) return false;
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (Json& item : *list) {
    if (item.isNull()) {
      texts.emplace_back();
    } else if (auto* text = std::get_if<std::string>(&item.value)) {
      texts.push_back(std::move(*text));
    } else {
      return false;
    }
  }
  out = std::move(texts);
  return true;
}

}  // namespace

namespace {

// The raw entry keeps the start of the body that a message shows.
void keepRaw(VaultError& error, std::string_view head, size_t size) {
  error.raw = true;
  error.errors.clear();
  error.errors.emplace_back(head.substr(0, LogTextBuilder::kKeep));
  error.rawSize = size;
}

}  // namespace

FailedBody readFailedBody(std::string body) {
  // Taken before the text is overwritten by reading it.
  std::string head = body.substr(0, LogTextBuilder::kKeep);
  const size_t size = body.size();
  Result<Json> tree = parseJsonInPlace(body);
  std::string().swap(body);
  return {std::move(tree), std::move(head), size};
}

VaultError makeVaultErrorFromTree(std::string_view method, std::string_view url, long statusCode, Json& tree,
                                  std::string_view head, size_t size, std::string_view ns) {
  VaultError error{std::string(method), std::string(url), statusCode, false, {}, 0, std::string(ns)};
  if (!takeErrors(tree, error.errors)) keepRaw(error, head, size);
  return error;
}

VaultError makeVaultError(std::string_view method, std::string_view url, long statusCode, std::string body,
                          std::string_view ns) {
  FailedBody read = readFailedBody(std::move(body));
  if (!read.tree) {
    VaultError error{std::string(method), std::string(url), statusCode, false, {}, 0, std::string(ns)};
    keepRaw(error, read.head, read.size);
    return error;
  }
  return makeVaultErrorFromTree(method, url, statusCode, *read.tree, read.head, read.size, ns);
}

std::string vaultErrorMessage(const VaultError& error) {
  // The layout and texts ("Error making API request.", "URL:", "Code:",
  // "Errors:", "Raw Message:") are those of Go Vault clients, kept as
  // operators' scripts and logs already know them.
  std::string out = "Error making API request.\n\n";
  if (!error.ns.empty() && error.ns != "root/") out += "Namespace: " + cutServerText(error.ns) + "\n";
  // The path may come from the command line (-c): outside text as well.
  out += "URL: " + error.method + " " + cutLogText(error.url) + "\n";
  out += "Code: " + std::to_string(error.statusCode) + ". " + (error.raw ? "Raw Message" : "Errors") + ":\n\n";
  if (error.raw && error.errors.size() == 1) {
    out += cutLogText(error.errors.front(), std::max(error.rawSize, error.errors.front().size()));
    return out;
  }
  LogTextBuilder entries;
  for (const std::string& entry : error.errors) {
    entries += "* ";
    entries += entry;
  }
  out += entries.text();
  return out;
}

ErrorKind serverErrorKind(long statusCode, const std::vector<std::string_view>& texts) {
  auto mentions = [&](std::string_view words) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](std::string_view text) { return text.find(words) != std::string_view::npos; });
  };
  // The server did not act on the request at all: no refusal, no missing
  // object, whatever its words.
  if (statusCode == 429) return ErrorKind::rateLimited;
  // An attempt left open by a run that was killed halfway blocks every later
  // one: told by its words alone, whatever the status it came with.
  if (mentions("root generation already in progress")) return ErrorKind::rootGenerationInProgress;
  if (statusCode == 403 || mentions("permission denied")) return ErrorKind::denied;
  // The words of OpenBao and Vault when the keys given do not open the
  // server: Shamir shares that combine into no key of its own ("invalid
  // key", or the keyring that fails to decrypt), recovery keys that do not
  // verify ("invalid key: failed to verify recovery key").
  if (statusCode == 400 && (mentions("invalid key") || mentions("message authentication failed"))) {
    return ErrorKind::foreignKey;
  }
  // Revoking by an accessor the server no longer knows: its token is gone.
  if (statusCode == 404 || mentions("invalid accessor")) return ErrorKind::notFound;
  if (statusCode == 405) return ErrorKind::unsupported;
  return ErrorKind::server;
}

Error toError(const VaultError& error) {
  const std::vector<std::string_view> texts(error.errors.begin(), error.errors.end());
  const ErrorKind kind = serverErrorKind(error.statusCode, texts);
  if (kind != ErrorKind::rateLimited) return makeError(vaultErrorMessage(error), kind);
  return makeError(
      "Vault answered 429: a rate limit quota refuses the request, still after waiting as long as a "
      "request may (" +
          std::to_string(http::kRateLimitedTries) + " tries, " + secondsText(http::kRateLimitedWait) +
          "): " + vaultErrorMessage(error),
      kind);
}

bool namespaceMissing(const VaultError& error) {
  return error.statusCode == 404 && !error.raw &&
         std::any_of(error.errors.begin(), error.errors.end(),
                     [](const std::string& text) { return text.find("namespace not found") != std::string::npos; });
}

bool checkAndSetMismatch(const Error& error) {
  // The entry as the message lists it: the kind alone (server) cannot tell it.
  return error.kind == ErrorKind::server &&
         error.message.find("* check-and-set parameter did not match the current version") != std::string::npos;
}

}  // namespace sealkeep::vault
