#include "secrets/secret.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "hashi_setup/settings.h"

namespace sealkeep::secrets {
namespace {

// "[k1 k2]": the names alone, never the values; the map keeps its keys in
// ascending byte order. Cut like any outside text: a read may bring many.
std::string keyNames(const vault::JsonObject& map) {
  LogTextBuilder out;
  out += "[";
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += " ";
    first = false;
    out += name;
  }
  out += "]";
  return out.text();
}

}  // namespace

Result<void> put(vault::Client& lg, std::string_view path, const vault::JsonObject& secrets) {
  vault::Answer written = vault::write(lg, settings.base_path + std::string(path), secrets);
  if (written.error) return std::unexpected(*written.error);
  return {};
}

Result<void> writeSecrets(vault::Client& clg, std::string_view secpath, const vault::JsonObject& secs) {
  Result<void> written = put(clg, secpath, secs);
  if (!written) {
    logLine("Failed to create secrets: " + written.error().message);
    return written;
  }
  logLine("Successfully created secrets at path " + settings.base_path + std::string(secpath) + ": " +
          keyNames(secs));
  return {};
}

Result<void> listSecrets(vault::Client& clg, std::string_view secpath) {
  const std::string shown = settings.base_path + std::string(secpath);
  vault::Answer sec = vault::read(clg, shown);
  if (sec.error) {
    logLine("Failed to list secrets at path " + shown + ": " + sec.error->message);
    return std::unexpected(*sec.error);
  }
  if (!sec.response) {
    logLine("No secrets found at path " + shown);
    return {};
  }
  logLine("Secrets at path " + shown + ": " + (sec.response->Data ? keyNames(*sec.response->Data) : "[]"));
  return {};
}

}  // namespace sealkeep::secrets
