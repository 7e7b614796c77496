#include "secrets/secret.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/with_prefix.h"
#include "secrets/kv_engine.h"
#include "vault/vault_error.h"

namespace sealkeep::secrets {
namespace {

// "[k1 k2]": the names alone, never the values; the map keeps its keys in
// ascending byte order. Cut like any outside text: a read may bring many.
std::string keyNames(const JsonObject& map) {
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

Error versionUnknown(std::string_view path, const Error& why) {
  Error error = why;
  error.message = "cannot tell the version of the kv engine serving " + std::string(path) + ": " + why.message;
  return error;
}

bool leftToCaller(const Error& error, Refusal refusal) {
  return refusal == Refusal::leftToCaller && error.kind == ErrorKind::denied;
}

// The member `name` of `object` when it is an object itself.
const JsonObject* objectMember(const JsonObject& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : found->second.asObject();
}

// What a key of a kv version 2 engine holds now, as its data path reads
// it: its latest version (0 for a key without any) and that version's data,
// none when the version is deleted or destroyed.
struct KeyVersion {
  int64_t version = 0;
  std::optional<JsonObject> data;
};

Result<KeyVersion> keyVersion(vault::Client& lg, const vault::Token& token, std::string_view path) {
  SK_ASSIGN_OR_RETURN(const std::optional<vault::VaultResponse> found, vault::read(lg, token, path));
  KeyVersion current;
  // Nothing at all: a key without versions.
  if (!found || !found->Data) return current;
  // The latest version shows its metadata even when it is deleted or
  // destroyed (under a 404, with "data" null): a write names that version.
  const JsonObject* metadata = objectMember(*found->Data, "metadata");
  auto version = metadata ? metadata->find("version") : JsonObject::const_iterator{};
  std::optional<int64_t> number =
      metadata && version != metadata->end() ? wholeNumber(version->second) : std::optional<int64_t>{};
  if (!number || *number < 0) return fail("the answer names no version of the key", ErrorKind::parse);
  current.version = *number;
  if (const JsonObject* data = objectMember(*found->Data, "data")) current.data = *data;
  return current;
}

// Writes `secrets` as the key's next version, naming the version it replaces.
Result<void> putVersion2(vault::Client& lg, const vault::Token& token, const std::string& full,
                         const JsonObject& secrets) {
  for (int attempt = 1;; ++attempt) {
    SK_ASSIGN_OR_RETURN(
        const KeyVersion current,
        withPrefix("reading the secrets at path " + full + " before replacing them: ", keyVersion(lg, token, full)));
    if (current.data && !current.data->empty()) {
      logLine("Replacing the secrets at path " + full + ": " + keyNames(*current.data));
    }
    vault::Answer written = vault::write(
        lg, token, full,
        {{"data", secrets}, {"options", JsonObject{{"cas", JsonNumber{std::to_string(current.version)}}}}});
    if (written) return {};
    if (!vault::checkAndSetMismatch(written.error())) return std::unexpected(written.error());
    if (attempt == 2) {
      return std::unexpected(
          wrapError("the secrets at path " + full + " changed again while this run wrote them: ", written.error()));
    }
    logLine("The secrets at path " + full + " changed after this run read them (check-and-set): reading them again");
  }
}

}  // namespace

int kvVersionOf(const std::optional<vault::VaultResponse>& mount) {
  if (!mount || !mount->Data) return 1;
  auto options = mount->Data->find("options");
  const JsonObject* set = options == mount->Data->end() ? nullptr : options->second.asObject();
  if (!set) return 1;
  auto version = set->find("version");
  const std::string* text = version == set->end() ? nullptr : version->second.asString();
  return text && *text == "2" ? 2 : 1;
}

namespace {

std::string lookupPath(std::string_view path) { return "sys/internal/ui/mounts/" + std::string(path); }

// The version from the lookup's first answer `mount`; `askedAgain` tells
// whether the lookup had to be asked again.
Result<int> kvVersionFrom(vault::Client& clt, const vault::Token& token, std::string_view path, vault::Answer mount,
                          bool& askedAgain) {
  const std::string lookup = lookupPath(path);
  // A standby of a raft cluster answers this itself, from its own copy of
  // the token store, which may not hold a token the active node issued a
  // moment ago: a refusal right after the login is asked again, briefly.
  for (int retry = 0; retry < kLookupRetries && !mount && mount.error().kind == ErrorKind::denied; ++retry) {
    askedAgain = true;
    std::this_thread::sleep_for(kLookupRetryWait);
    mount = vault::read(clt, token, lookup);
  }
  if (!mount) return std::unexpected(mount.error());
  // An engine of another type where the secrets belong: name it, for no
  // request to it can work.
  const std::optional<vault::VaultResponse>& found = *mount;
  const std::string* type = found && found->Data ? mountType(&*found->Data) : nullptr;
  if (type && !type->empty() && *type != "kv") {
    return fail("an engine of type \"" + cutLogText(*type) + "\" serves " + std::string(path) + ", not a kv engine");
  }
  return kvVersionOf(*mount);
}

}  // namespace

Result<int> kvVersion(vault::Client& clt, const vault::Token& token, std::string_view path) {
  bool askedAgain = false;
  return kvVersionFrom(clt, token, path, vault::read(clt, token, lookupPath(path)), askedAgain);
}

Result<void> put(vault::Client& lg, const vault::Token& token, const SecretsConfig& config, std::string_view path,
                 const JsonObject& secrets) {
  const std::string full = config.basePath + std::string(path);
  Result<int> version = kvVersion(lg, token, full);
  if (!version) return std::unexpected(versionUnknown(full, version.error()));
  if (*version == 2) return putVersion2(lg, token, full, secrets);
  SK_TRY(vault::write(lg, token, full, secrets));
  return {};
}

Result<void> writeSecrets(vault::Client& clg, const vault::Token& token, const SecretsConfig& config,
                          std::string_view secpath, const JsonObject& secs, Refusal refusal) {
  Result<void> written = put(clg, token, config, secpath, secs);
  if (!written) {
    if (!leftToCaller(written.error(), refusal)) logLine("Failed to create secrets: " + written.error().message);
    return written;
  }
  logLine("Successfully created secrets at path " + config.basePath + std::string(secpath) + ": " + keyNames(secs));
  return {};
}

Result<void> listSecrets(vault::Client& clg, const vault::Token& token, const SecretsConfig& config,
                         std::string_view secpath, Refusal refusal) {
  const std::string shown = config.basePath + std::string(secpath);
  // The read needs the engine's version only to unwrap its answer, and
  // both carry the application's token: they go out together, and the read
  // is taken once the version is known.
  std::vector<vault::SentRead> sent = vault::sendReads(clg, token, {lookupPath(shown), shown});
  bool askedAgain = false;
  Result<int> version = kvVersionFrom(clg, token, shown, vault::answerOf(clg, sent[0]), askedAgain);
  if (!version) {
    const Error error = versionUnknown(shown, version.error());
    if (!leftToCaller(error, refusal)) logLine("Failed to list secrets at path " + shown + ": " + error.message);
    return std::unexpected(error);
  }
  // A lookup that had to wait for the token (a standby's copy of the token
  // store) is followed by a read of its own, as the token now stands.
  vault::Answer sec = askedAgain ? vault::read(clg, token, shown) : vault::answerOf(clg, sent[1]);
  if (!sec) {
    if (!leftToCaller(sec.error(), refusal)) {
      logLine("Failed to list secrets at path " + shown + ": " + sec.error().message);
    }
    return std::unexpected(sec.error());
  }
  const std::optional<vault::VaultResponse>& response = *sec;
  // Version 2 keeps the secret under "data" beside its "metadata"; a deleted
  // or destroyed version shows its metadata with "data" null.
  const JsonObject* data = response && response->Data ? &*response->Data : nullptr;
  if (*version == 2 && data) {
    auto inner = data->find("data");
    data = inner == data->end() ? nullptr : inner->second.asObject();
    if (!data) {
      logLine("No secrets found at path " + shown);
      return {};
    }
  }
  if (!response) {
    logLine("No secrets found at path " + shown);
    return {};
  }
  logLine("Secrets at path " + shown + ": " + (data ? keyNames(*data) : "[]"));
  return {};
}

}  // namespace sealkeep::secrets
