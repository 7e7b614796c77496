#include "vault/vault_error.h"

#include "vault/json.h"

namespace sealkeep::vault {
namespace {

// An object whose "errors" is absent, null or a list of texts; any other
// JSON value is no error document.
bool decodeErrors(const Json& body, std::vector<std::string>& out) {
  if (!body.asObject()) return false;
  const Json* errors = body.find("errors");
  if (!errors || errors->isNull()) return true;
  const JsonArray* list = errors->asArray();
  if (!list) return false;
  std::vector<std::string> texts;
  for (const Json& item : *list) {
    if (item.isNull()) {
      texts.emplace_back();
    } else if (const std::string* text = item.asString()) {
      texts.push_back(*text);
    } else {
      return false;
    }
  }
  out = std::move(texts);
  return true;
}

}  // namespace

VaultError makeVaultError(std::string_view method, std::string_view url, long statusCode,
                          std::string_view body, std::string_view ns) {
  VaultError error{std::string(method), std::string(url), statusCode, false, {}, std::string(ns)};
  auto parsed = parseJson(body);
  if (!parsed || !decodeErrors(*parsed, error.errors)) {
    error.raw = true;
    error.errors = {std::string(body)};
  }
  return error;
}

std::string vaultErrorMessage(const VaultError& error) {
  std::string out = "Error making API request.\n\n";
  if (!error.ns.empty() && error.ns != "root/") out += "Namespace: " + error.ns + "\n";
  out += "URL: " + error.method + " " + error.url + "\n";
  out += "Code: " + std::to_string(error.statusCode) + ". " +
         (error.raw ? "Raw Message" : "Errors") + ":\n\n";
  if (error.raw && error.errors.size() == 1) {
    out += error.errors.front();
  } else {
    for (const std::string& entry : error.errors) out += "* " + entry;
  }
  return out;
}

}  // namespace sealkeep::vault
