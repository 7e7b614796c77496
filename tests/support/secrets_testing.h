#pragma once

// Helpers shared by the secrets tests: a small in-process server that keeps
// a mount table and the kv engines mounted in it, answering as the test
// server does, and a fixture with the run's client, its log and its journal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "tests/support/fake_vault.h"
#include "tests/support/fake_vault_test.h"
#include "tests/support/log_testing.h"
#include "vault/client.h"

namespace sealkeep::secrets::testing {

using sealkeep::testing::FakeVault;

// A refusal as a real server words one.
inline std::string errorsBody(std::string_view message) {
  return toJsonText(JsonObject{{"errors", JsonArray{std::string(message)}}});
}

// The mount table and kv storage of one unsealed server, for one token.
// The fake matches exact paths only, so every secret path a test uses is
// served explicitly (`serveSecret`); answers scripted once on the fake go
// before this server's own, as a fault rule goes before the handler.
class KvServer {
 public:
  KvServer(FakeVault& fake, std::string token) : fake_(&fake), token_(std::move(token)) {
    mounts_["cubbyhole/"] = mountEntry("cubbyhole", "per-token private secret storage", JsonObject{});
    mounts_["identity/"] = mountEntry("identity", "identity store", JsonObject{});
    mounts_["sys/"] = mountEntry("system", "system endpoints used for control, policy and debugging", JsonObject{});
    fake.respondAlways("GET", "/v1/sys/mounts", guarded([this](const FakeVault::Seen&) { return mountTable(); }));
    fake.respondAlways("PUT", "/v1/sys/mounts/secret", guarded([this](const FakeVault::Seen& seen) {
                         return mountEngine("secret/", seen.body.value_or(""));
                       }));
  }

  // Reads, writes and the engine lookup of the secret at `path` below the
  // API ("secret/data/webapp/app/db").
  void serveSecret(const std::string& path) {
    fake_->respondAlways("GET", "/v1/sys/internal/ui/mounts/" + path,
                         guarded([this, path](const FakeVault::Seen&) { return engineOf(path); }));
    fake_->respondAlways("GET", "/v1/" + path,
                         guarded([this, path](const FakeVault::Seen&) { return readSecret(path); }));
    fake_->respondAlways("PUT", "/v1/" + path, guarded([this, path](const FakeVault::Seen& seen) {
                           return writeSecret(path, seen.body.value_or(""));
                         }));
  }

  // The entry of mount `path` ("secret/"); nullptr when nothing is mounted there.
  const JsonObject* mount(const std::string& path) const {
    auto it = mounts_.find(path);
    return it == mounts_.end() ? nullptr : it->second.asObject();
  }

  // Version 2: every write must name the current version (the engine's
  // cas_required).
  void requireCheckAndSet() { casRequired_ = true; }
  // Version 2: another writer's version of `key` of mount `mountPath`.
  void storeVersion(const std::string& mountPath, const std::string& key, const std::string& text) {
    kv_[mountPath][key].push_back(text);
    deleted_[mountPath].erase(key);
  }
  // Version 2: the latest version of `key` deleted (its data kept, unread).
  void deleteLatest(const std::string& mountPath, const std::string& key) { deleted_[mountPath].insert(key); }
  // Runs once, before the next write is handled: another writer coming in
  // between a read and the write.
  std::function<void()> beforeNextWrite;

  // The text of the latest version of the secret at `key` of mount
  // `mountPath`, as stored; "" when there is none.
  std::string stored(const std::string& mountPath, const std::string& key) const {
    auto mountIt = kv_.find(mountPath);
    if (mountIt == kv_.end()) return "";
    auto it = mountIt->second.find(key);
    return it == mountIt->second.end() || it->second.empty() ? "" : it->second.back();
  }

 private:
  using Reply = FakeVault::Reply;

  static Reply json(long status, const Json& body) { return {status, toJsonText(body) + "\n", ""}; }
  static Reply errors(long status, std::string_view message) {
    JsonArray list;
    if (!message.empty()) list.emplace_back(std::string(message));
    return json(status, JsonObject{{"errors", std::move(list)}});
  }

  Json envelope(Json data, const JsonObject& extra = {}) {
    JsonObject body{{"request_id", "request-" + std::to_string(++requests_)},
                    {"lease_id", ""},
                    {"renewable", false},
                    {"lease_duration", JsonNumber{"0"}},
                    {"data", std::move(data)},
                    {"wrap_info", nullptr},
                    {"warnings", nullptr},
                    {"auth", nullptr},
                    {"mount_type", ""}};
    for (const auto& [name, value] : extra) body[name] = value;
    return body;
  }

  static Json mountEntry(const std::string& type, const std::string& description, JsonObject options) {
    return JsonObject{{"accessor", type + "_0c4f21aa"},
                      {"config", JsonObject{{"default_lease_ttl", JsonNumber{"0"}},
                                            {"force_no_cache", false},
                                            {"max_lease_ttl", JsonNumber{"0"}}}},
                      {"description", description},
                      {"external_entropy_access", false},
                      {"local", false},
                      {"options", std::move(options)},
                      {"plugin_version", ""},
                      {"running_plugin_version", "v1.17.2+builtin.vault"},
                      {"running_sha256", ""},
                      {"seal_wrap", false},
                      {"type", type},
                      {"uuid", "5b1f0e2c-7a43-4d59-9c1e-" + type}};
  }

  // Every request must carry the token; without it a real server refuses
  // with the bare phrase.
  FakeVault::Responder guarded(FakeVault::Responder serve) const {
    return [this, serve = std::move(serve)](const FakeVault::Seen& seen) {
      if (seen.header("X-Vault-Token") != token_) return errors(403, "permission denied");
      return serve(seen);
    };
  }

  // The table at top level and under "data", as a real server answers it.
  Reply mountTable() {
    Json body = envelope(mounts_, {{"mount_type", "system"}});
    JsonObject whole = *body.asObject();
    for (const auto& [name, entry] : mounts_) whole[name] = entry;
    return json(200, whole);
  }

  // A mount is refused where one already is; options are kept as given,
  // {} for none (version 1 of kv).
  Reply mountEngine(const std::string& path, const std::string& body) {
    Result<Json> request = parseJson(body);
    if (!request || !request->asObject()) return errors(400, "failed to parse JSON input");
    const Json* type = request->find("type");
    if (!type || !type->asString() || type->asString()->empty()) {
      return errors(400, "backend type must be specified as a string");
    }
    const Json* options = request->find("options");
    if (options && !options->isNull() && !options->asObject()) {
      return errors(400, "error converting input for field \"options\": expected a map");
    }
    for (const auto& [existing, entry] : mounts_) {
      if (existing.starts_with(path) || path.starts_with(existing)) {
        return errors(400, "path is already in use at " + existing);
      }
    }
    const Json* description = request->find("description");
    mounts_[path] =
        mountEntry(*type->asString(), description && description->asString() ? *description->asString() : "",
                   options && options->asObject() ? *options->asObject() : JsonObject{});
    return {204, "", ""};
  }

  // The secrets mount serving `path`, the longest one that holds it.
  std::string mountServing(std::string_view path) const {
    std::string best;
    for (const auto& [name, entry] : mounts_) {
      if ((std::string(path) + "/").starts_with(name) && name.size() > best.size()) best = name;
    }
    return best;
  }
  bool isVersion2(const std::string& mountPath) const {
    const JsonObject* entry = mount(mountPath);
    auto options = entry ? entry->find("options") : JsonObject::const_iterator{};
    const Json* version = entry && options != entry->end() ? options->second.find("version") : nullptr;
    return version && version->asString() && *version->asString() == "2";
  }
  bool isKv(const std::string& mountPath) const {
    const JsonObject* entry = mount(mountPath);
    auto type = entry ? entry->find("type") : JsonObject::const_iterator{};
    return entry && type != entry->end() && type->second.asString() && *type->second.asString() == "kv";
  }

  // "sys/internal/ui/mounts/<path>": the mount serving a path, or the same
  // refusal whether there is none or the token may not see it.
  Reply engineOf(std::string_view path) {
    std::string shown(path.substr(std::min(path.find_first_not_of('/'), path.size())));
    if (!shown.ends_with('/')) shown += '/';
    const std::string mountPath = mountServing(shown);
    if (mountPath.empty() || mountPath == "sys/") {
      const std::string refusal =
          "preflight capability check returned 403, please ensure client's policies grant "
          "access to path ";
      return errors(403, refusal + toJsonText(Json(shown)));
    }
    JsonObject entry = *mount(mountPath);
    entry["path"] = mountPath;
    return json(200, envelope(entry));
  }

  // The key a secret path is stored under in its kv mount; "" when the path
  // is none of a secret's.
  std::string keyOf(const std::string& path, const std::string& mountPath) const {
    std::string rest = path.substr(mountPath.size());
    if (!isVersion2(mountPath)) return rest;
    return rest.starts_with("data/") ? rest.substr(5) : "";
  }

  Reply readSecret(const std::string& path) {
    const std::string mountPath = mountServing(path);
    if (!isKv(mountPath)) return errors(404, "no handler for route \"" + path + "\". route entry not found.");
    const std::string key = keyOf(path, mountPath);
    const std::string text = stored(mountPath, key);
    if (text.empty()) return errors(404, "");
    Json data = parseJson(text).value_or(Json());
    if (!isVersion2(mountPath)) {
      return json(200, envelope(data, {{"lease_duration", JsonNumber{"2764800"}}, {"mount_type", "kv"}}));
    }
    const size_t version = kv_[mountPath][key].size();
    // A deleted latest version shows its metadata under a 404, its data null.
    if (deleted_[mountPath].contains(key)) {
      JsonObject metadata = *versionMetadata(version).asObject();
      metadata["deletion_time"] = "2026-01-02T00:00:00Z";
      return json(404, envelope(JsonObject{{"data", nullptr}, {"metadata", metadata}}, {{"mount_type", "kv"}}));
    }
    return json(200,
                envelope(JsonObject{{"data", data}, {"metadata", versionMetadata(version)}}, {{"mount_type", "kv"}}));
  }

  // Version 2's check-and-set: "options": {"cas": N} must name the current
  // version (0 for none), and must be there when the engine requires it.
  std::optional<Reply> checkAndSet(const Json& request, size_t current) const {
    const Json* options = request.find("options");
    const Json* cas = options ? options->find("cas") : nullptr;
    if (!cas || cas->isNull()) {
      if (casRequired_) return errors(400, "check-and-set parameter required for this call");
      return std::nullopt;
    }
    std::optional<int64_t> named = wholeNumber(*cas);
    if (!named || *named < 0) return errors(400, "error parsing check-and-set parameter");
    if (static_cast<size_t>(*named) != current) {
      return errors(400, "check-and-set parameter did not match the current version");
    }
    return std::nullopt;
  }

  // Version 1 stores the object as sent; version 2 the object under "data",
  // refusing a write without one.
  Reply writeSecret(const std::string& path, const std::string& body) {
    const std::string mountPath = mountServing(path);
    if (!isKv(mountPath)) return errors(404, "no handler for route \"" + path + "\". route entry not found.");
    if (auto other = std::exchange(beforeNextWrite, nullptr)) other();
    Result<Json> request = parseJson(body);
    if (!request || !request->asObject()) return errors(400, "failed to parse JSON input");
    const std::string key = keyOf(path, mountPath);
    if (!isVersion2(mountPath)) {
      if (request->asObject()->empty()) return errors(400, "missing data fields");
      kv_[mountPath][key] = {body};
      return {204, "", ""};
    }
    const Json* data = request->find("data");
    if (!data || data->isNull()) return errors(400, "no data provided");
    if (!data->asObject()) return errors(400, "Field validation failed: error converting input for field \"data\"");
    std::vector<std::string>& versions = kv_[mountPath][key];
    if (std::optional<Reply> refused = checkAndSet(*request, versions.size())) return *refused;
    versions.push_back(toJsonText(*data));
    deleted_[mountPath].erase(key);
    return json(200, envelope(versionMetadata(versions.size()), {{"mount_type", "kv"}}));
  }

  static Json versionMetadata(size_t version) {
    return JsonObject{{"created_time", "2026-01-01T00:00:00Z"},
                      {"custom_metadata", nullptr},
                      {"deletion_time", ""},
                      {"destroyed", false},
                      {"version", JsonNumber{std::to_string(version)}}};
  }

  FakeVault* fake_;
  std::string token_;
  JsonObject mounts_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> kv_;  // mount, key: versions
  std::map<std::string, std::set<std::string>> deleted_;  // mount: keys whose latest version is deleted
  bool casRequired_ = false;
  int requests_ = 0;
};

using sealkeep::testing::endingLine;
using sealkeep::testing::logMessages;

// A fake server with its mount table, the run's client, the token the
// steps are handed, the step's log and the requests it sent.
class KvFakeTest : public sealkeep::testing::FakeVaultTest {
 protected:
  static constexpr char kRootToken[] = "hvs.UNlhTnKzQ7rootTokenOfTheTest";

  KvServer server{fake, kRootToken};
  vault::Client client = fake.client("");
  const vault::Token token{kRootToken};
};

}  // namespace sealkeep::secrets::testing
