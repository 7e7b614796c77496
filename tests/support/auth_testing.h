#pragma once

// The auth tests' server: ModelServer, which answers a FakeVault in-process
// as a server answers the auth steps, and FakeServerTest, the run's client
// of it and the model's root token beside a storage directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/fake_vault.h"
#include "tests/support/fake_vault_test.h"
#include "tests/support/seal_testing.h"
#include "vault/client.h"

namespace sealkeep::testing {

// `body` with `changed` applied to it: a null value removes its member.
inline JsonObject withChanges(JsonObject body, const JsonObject& changed) {
  for (const auto& [key, value] : changed) {
    if (value.isNull()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
  return body;
}

// What of a Vault server the auth steps talk to, kept in memory and
// answering a FakeVault as the test server answers: the auth method table,
// the cert and kubernetes methods (configuration, roles, login) and ACL
// policies. Reads show what a server shows: a role its token settings under
// both names ("token_policies" and "policies", "token_ttl" and "ttl" in
// seconds), a policy its "rules". Tokens are checked: a request without a
// root token the model issued is refused, as a server refuses it. Answers
// scripted on the fake for a request come before the model's.
class ModelServer {
 public:
  using Seen = FakeVault::Seen;
  using Reply = FakeVault::Reply;

  ModelServer() { rootToken = issueToken(true); }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Answers every request of the paths the auth steps use for as long as
  // `fake` lives; the model must outlive it.
  void serve(FakeVault& fake) {
    for (const auto& [method, path] : kServed) respondAlways(fake, method, path);
  }
  // The next `method` `path` alone, for a test that scripts the one after.
  void serveOnce(FakeVault& fake, std::string method, std::string path) {
    fake.respond(std::move(method), std::move(path), [this](const Seen& seen) { return answer(seen); });
  }

  // What a test sets up without the code under test.
  void enableAuth(const std::string& path, const std::string& type) { authMounts[path] = mountEntry(type, ""); }
  void registerKubernetesToken(const std::string& jwt, const std::string& ns, const std::string& serviceAccount) {
    kubernetesTokens[jwt] = {ns, serviceAccount};
  }

  // The certificate the cert role `name` trusts; "" without one.
  std::string roleCertificate(const std::string& name) const {
    auto role = certRoles.find(name);
    return role == certRoles.end() ? "" : textOf(role->second, "certificate");
  }
  // A member of the kubernetes method's configuration; "" without one.
  std::string kubernetesConfigMember(const std::string& name) const {
    return kubernetesConfig ? textOf(*kubernetesConfig, name) : "";
  }

  Reply answer(const Seen& seen) {
    const std::string rel = seen.path.substr(std::string_view("/v1/").size());
    const bool open = rel.ends_with("/login");
    auto caller = tokens.find(seen.header("X-Vault-Token"));
    if (!open) {
      if (caller == tokens.end()) return errors(403, "permission denied");
      if (!caller->second.root) return errors(403, "1 error occurred:\n\t* permission denied\n\n");
    }
    Result<Json> parsed = parseJson(seen.body.value_or(""));
    const JsonObject body = parsed && parsed->asObject() ? *parsed->asObject() : JsonObject{};
    const bool read = seen.method == "GET";

    if (rel == "sys/auth") return table(authMounts);
    if (rel.starts_with("sys/auth/")) return enable(rel.substr(9) + "/", body);
    if (rel == "sys/policy/" + std::string(kPolicy)) {
      if (read) {
        auto policy = policies.find(kPolicy);
        if (policy == policies.end()) return errors(404);
        return envelope(JsonObject{{"name", kPolicy}, {"rules", policy->second}},
                        {{"name", kPolicy}, {"rules", policy->second}, {"mount_type", "system"}});
      }
      const std::string text = textOf(body, "policy");
      if (text.empty()) return errors(400, "'policy' parameter not supplied or empty");
      policies[kPolicy] = text;
      return noContent();
    }
    if (rel.starts_with("auth/cert/")) {
      if (!authMounts.contains("cert/")) return noHandler(rel);
      return cert(rel.substr(10), read, body);
    }
    if (rel.starts_with("auth/kubernetes/")) {
      if (!authMounts.contains("kubernetes/")) return noHandler(rel);
      return kubernetes(rel.substr(16), read, body);
    }
    return noHandler(rel);
  }

  std::string rootToken;

  struct Token {
    bool root = false;
    std::string origin;
  };
  std::map<std::string, Token> tokens;
  std::map<std::string, Json> authMounts;
  JsonObject certConfig;
  std::map<std::string, JsonObject> certRoles;
  std::optional<JsonObject> kubernetesConfig;
  std::map<std::string, JsonObject> kubernetesRoles;
  std::map<std::string, std::string> policies;
  std::map<std::string, std::pair<std::string, std::string>> kubernetesTokens;  // jwt: namespace, account
  // The client certificate a cert login presents; "" for none. A fake has no
  // TLS: whoever makes the login's client says what it would present.
  std::string presentedCertificate;

 private:
  static constexpr char kPolicy[] = "quorvel-policy";
  static constexpr std::pair<const char*, const char*> kServed[] = {
      {"GET", "/v1/sys/auth"},
      {"PUT", "/v1/sys/auth/cert"},
      {"PUT", "/v1/sys/auth/kubernetes"},
      {"GET", "/v1/sys/policy/quorvel-policy"},
      {"PUT", "/v1/sys/policy/quorvel-policy"},
      {"GET", "/v1/auth/cert/config"},
      {"PUT", "/v1/auth/cert/config"},
      {"GET", "/v1/auth/cert/certs/webapp"},
      {"PUT", "/v1/auth/cert/certs/webapp"},
      {"PUT", "/v1/auth/cert/login"},
      {"GET", "/v1/auth/kubernetes/config"},
      {"PUT", "/v1/auth/kubernetes/config"},
      {"GET", "/v1/auth/kubernetes/role"},
      {"GET", "/v1/auth/kubernetes/role/webapp"},
      {"PUT", "/v1/auth/kubernetes/role/webapp"},
      {"PUT", "/v1/auth/kubernetes/login"},
  };

  void respondAlways(FakeVault& fake, std::string method, std::string path) {
    fake.respondAlways(std::move(method), std::move(path), [this](const Seen& seen) { return answer(seen); });
  }

  static std::string textOf(const JsonObject& object, const std::string& key) {
    auto member = object.find(key);
    return member != object.end() && member->second.asString() ? *member->second.asString() : "";
  }
  static Json number(long value) { return JsonNumber{std::to_string(value)}; }
  // A real server's JSON ends with a line break.
  static Reply json(long status, const Json& body) { return {status, toJsonText(body) + "\n", ""}; }
  static Reply noContent() { return {204, "", ""}; }
  static Reply errors(long status, std::string message = "") {
    JsonArray list;
    if (!message.empty()) list.emplace_back(std::move(message));
    return json(status, JsonObject{{"errors", std::move(list)}});
  }
  static Reply noHandler(const std::string& rel) {
    return errors(404, "no handler for route \"" + rel + "\". route entry not found.");
  }
  // "a,b" or ["a","b"] as the list it names.
  static JsonArray listOf(const JsonObject& body, const std::string& key) {
    JsonArray out;
    auto member = body.find(key);
    if (member == body.end()) return out;
    if (const JsonArray* given = member->second.asArray()) return *given;
    if (const std::string* text = member->second.asString()) {
      for (size_t start = 0; start <= text->size();) {
        size_t comma = std::min(text->find(',', start), text->size());
        std::string item = text->substr(start, comma - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) out.emplace_back(item);
        start = comma + 1;
      }
    }
    return out;
  }
  // Seconds of "24h", "15m", "90s", "3600" or 3600.
  static long seconds(const Json& given) {
    if (const JsonNumber* whole = given.asNumber()) return std::stol(whole->text);
    const std::string text = given.asString() ? *given.asString() : "";
    long total = 0;
    long value = 0;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else {
        total += value * (c == 'h' ? 3600 : c == 'm' ? 60 : c == 'd' ? 86400 : 1);
        value = 0;
      }
    }
    return total + value;
  }

  std::string nextId(const char* prefix, size_t width) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(width), ++serial_);
    return std::string(prefix) + digits;
  }
  Reply envelope(Json data, JsonObject extra = {}) {
    JsonObject body{{"request_id", nextId("6d6f6465-6c00-4000-8000-", 12)},
                    {"lease_id", ""},
                    {"renewable", false},
                    {"lease_duration", number(0)},
                    {"data", std::move(data)},
                    {"wrap_info", nullptr},
                    {"warnings", nullptr},
                    {"auth", nullptr},
                    {"mount_type", ""}};
    for (auto& [key, value] : extra) body[key] = std::move(value);
    return json(200, body);
  }
  Json mountEntry(const std::string& type, const std::string& description) {
    return JsonObject{{"accessor", type + "_" + nextId("", 8)},
                      {"config", JsonObject{{"default_lease_ttl", number(0)},
                                            {"force_no_cache", false},
                                            {"max_lease_ttl", number(0)},
                                            {"token_type", "default-service"}}},
                      {"description", description},
                      {"external_entropy_access", false},
                      {"local", false},
                      {"options", nullptr},
                      {"plugin_version", ""},
                      {"running_plugin_version", "v1.17.2+builtin.vault"},
                      {"running_sha256", ""},
                      {"seal_wrap", false},
                      {"type", type},
                      {"uuid", nextId("75756964-0000-4000-8000-", 12)}};
  }
  std::string issueToken(bool root, std::string origin = "sys/init") {
    std::string id = nextId("hvs.modeltoken", 14);
    tokens[id] = {root, std::move(origin)};
    return id;
  }
  Json authBlock(const std::string& id, JsonArray policies, long ttl) {
    return JsonObject{{"client_token", id},         {"accessor", nextId("accessor", 16)},
                      {"policies", policies},       {"token_policies", policies},
                      {"metadata", nullptr},        {"lease_duration", number(ttl)},
                      {"renewable", true},          {"entity_id", ""},
                      {"token_type", "service"},    {"orphan", true},
                      {"mfa_requirement", nullptr}, {"num_uses", number(0)}};
  }

  // The table at top level and under "data", as a server answers it.
  Reply table(const std::map<std::string, Json>& mounts) {
    JsonObject entries(mounts.begin(), mounts.end());
    Reply reply = envelope(entries, {{"mount_type", "system"}});
    Result<Json> whole = parseJson(reply.body);
    JsonObject merged = entries;
    for (const auto& [key, value] : *whole->asObject()) merged[key] = value;
    return json(200, merged);
  }
  Reply enable(const std::string& path, const JsonObject& body) {
    const std::string type = textOf(body, "type");
    if (type.empty()) return errors(400, "backend type must be specified as a string");
    if (type != "cert" && type != "kubernetes") return errors(400, "plugin not found in the catalog: " + type);
    for (const auto& [existing, entry] : authMounts) {
      if (existing.starts_with(path) || path.starts_with(existing)) {
        return errors(400, "path is already in use at " + existing);
      }
    }
    authMounts[path] = mountEntry(type, textOf(body, "description"));
    return noContent();
  }

  Reply cert(const std::string& rest, bool read, const JsonObject& body) {
    if (rest == "config") {
      JsonObject config{{"disable_binding", false},
                        {"enable_identity_alias_metadata", false},
                        {"ocsp_cache_size", number(100)},
                        {"role_cache_size", number(200)},
                        {"enable_metadata_on_failures", false}};
      for (const auto& [key, value] : certConfig) config[key] = value;
      if (read) return envelope(config, {{"mount_type", "cert"}});
      if (body.contains("disable_binding")) {
        const Json& given = body.at("disable_binding");
        certConfig["disable_binding"] = given.asBool() ? *given.asBool() : textOf(body, "disable_binding") == "true";
      }
      return noContent();
    }
    if (rest == "login") return certLogin();
    const std::string name = rest.substr(std::string_view("certs/").size());
    if (read) {
      auto role = certRoles.find(name);
      if (role == certRoles.end()) return errors(404);
      JsonObject shown = role->second;
      for (const char* list : {"allowed_names", "allowed_common_names", "allowed_dns_sans", "allowed_email_sans",
                               "allowed_uri_sans", "allowed_organizational_units", "required_extensions",
                               "allowed_metadata_extensions", "ocsp_servers_override"}) {
        shown[list] = JsonArray{};
      }
      shown["ocsp_ca_certificates"] = "";
      shown["ocsp_enabled"] = false;
      return envelope(shown, {{"mount_type", "cert"}});
    }
    const std::string certificate = textOf(body, "certificate");
    if (certificate.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return errors(400, "failed to parse certificate");
    }
    certRoles[name] = tokenFields(body, {{"certificate", certificate}, {"display_name", textOf(body, "display_name")}});
    return noContent();
  }

  // The role's token settings as a read shows them: given by their
  // deprecated names ("policies", "ttl", as the steps give them) they show
  // under both names, given by their own ("token_policies", "token_ttl")
  // under those alone.
  static JsonObject tokenFields(const JsonObject& body, JsonObject role) {
    const bool oldPolicies = body.contains("policies");
    const bool oldTtl = body.contains("ttl");
    JsonArray policies = listOf(body, oldPolicies ? "policies" : "token_policies");
    auto given = body.find(oldTtl ? "ttl" : "token_ttl");
    const long ttl = given == body.end() ? 0 : seconds(given->second);
    role["token_policies"] = policies;
    role["token_ttl"] = number(ttl);
    role["token_type"] = "default";
    if (oldPolicies && !policies.empty()) role["policies"] = policies;
    if (oldTtl && ttl > 0) role["ttl"] = number(ttl);
    return role;
  }
  // "default" and the role's own policies, each once, as a login hands them out.
  static JsonArray loginPolicies(const JsonObject& role) {
    JsonArray policies{"default"};
    if (auto given = role.find("token_policies"); given != role.end() && given->second.asArray()) {
      for (const Json& policy : *given->second.asArray()) {
        if (std::find(policies.begin(), policies.end(), policy) == policies.end()) policies.push_back(policy);
      }
    }
    return policies;
  }

  Reply kubernetes(const std::string& rest, bool read, const JsonObject& body) {
    if (rest == "config") {
      if (read) {
        if (!kubernetesConfig) return errors(404);
        return envelope(*kubernetesConfig, {{"mount_type", "kubernetes"}});
      }
      if (textOf(body, "kubernetes_host").empty()) return errors(400, "no host provided");
      const std::string ca = textOf(body, "kubernetes_ca_cert");
      if (!ca.empty() && ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return errors(400, "The provided CA PEM data contains no valid certificates");
      }
      kubernetesConfig = JsonObject{{"kubernetes_host", textOf(body, "kubernetes_host")},
                                    {"kubernetes_ca_cert", ca},
                                    {"pem_keys", JsonArray{}},
                                    {"issuer", textOf(body, "issuer")},
                                    {"disable_iss_validation", true},
                                    {"disable_local_ca_jwt", false},
                                    {"token_reviewer_jwt_set", false}};
      return noContent();
    }
    if (rest == "role") {
      if (kubernetesRoles.empty()) return errors(404);
      JsonArray names;
      for (const auto& [name, role] : kubernetesRoles) names.emplace_back(name);
      return envelope(JsonObject{{"keys", std::move(names)}}, {{"mount_type", "kubernetes"}});
    }
    if (rest == "login") return kubernetesLogin(body);
    const std::string name = rest.substr(std::string_view("role/").size());
    if (read) {
      auto role = kubernetesRoles.find(name);
      if (role == kubernetesRoles.end()) return errors(404);
      return envelope(role->second, {{"mount_type", "kubernetes"}});
    }
    JsonArray names = listOf(body, "bound_service_account_names");
    JsonArray namespaces = listOf(body, "bound_service_account_namespaces");
    if (names.empty()) return errors(400, "\"bound_service_account_names\" can not be empty");
    if (namespaces.empty()) return errors(400, "\"bound_service_account_namespaces\" can not be empty");
    kubernetesRoles[name] = tokenFields(body, {{"alias_name_source", "serviceaccount_uid"},
                                               {"bound_service_account_names", std::move(names)},
                                               {"bound_service_account_namespaces", std::move(namespaces)}});
    return noContent();
  }

  // A role trusts the certificate it was written with, as the steps write
  // the issued client certificate itself.
  Reply certLogin() {
    if (presentedCertificate.empty()) return errors(400, "client certificate must be supplied");
    for (const auto& [name, role] : certRoles) {
      if (textOf(role, "certificate") != presentedCertificate) continue;
      const std::string id = issueToken(false, "auth/cert/login");
      return envelope(nullptr, {{"auth", authBlock(id, loginPolicies(role), 2764800)}, {"mount_type", "cert"}});
    }
    return errors(400, "invalid certificate or no client certificate supplied");
  }

  Reply kubernetesLogin(const JsonObject& body) {
    const std::string roleName = textOf(body, "role");
    const std::string jwt = textOf(body, "jwt");
    if (roleName.empty()) return errors(400, "missing role");
    if (jwt.empty()) return errors(400, "missing jwt");
    auto role = kubernetesRoles.find(roleName);
    if (role == kubernetesRoles.end()) return errors(400, "invalid role name \"" + roleName + "\"");
    if (!kubernetesConfig) return errors(400, "could not load backend configuration");
    auto account = kubernetesTokens.find(jwt);
    if (account == kubernetesTokens.end()) return errors(403, "permission denied");
    auto bound = [&](const char* key, const std::string& value) {
      const JsonArray& allowed = *role->second.at(key).asArray();
      return std::find(allowed.begin(), allowed.end(), Json(value)) != allowed.end() ||
             std::find(allowed.begin(), allowed.end(), Json("*")) != allowed.end();
    };
    if (!bound("bound_service_account_names", account->second.second)) {
      return errors(403, "service account name not authorized");
    }
    if (!bound("bound_service_account_namespaces", account->second.first)) {
      return errors(403, "namespace not authorized");
    }
    const std::string id = issueToken(false, "auth/kubernetes/login");
    return envelope(nullptr,
                    {{"auth", authBlock(id, loginPolicies(role->second), 2764800)}, {"mount_type", "kubernetes"}});
  }

  int serial_ = 0;
};

// A storage directory, a model server answering through a FakeVault, the
// run's client of it (which holds no token) and the model's root token for
// the steps; with the log and the requests a step made at hand.
// "METHOD /v1/path", as FakeVaultTest::requests() lists a request.
inline std::string req(const char* method, const char* path) { return std::string(method) + " " + path; }

// A refusal as a server words one.
inline std::string refusal(const char* message) { return std::string(R"({"errors":[")") + message + "\"]}"; }

class FakeServerTest : public FakeVaultTest {
 protected:
  FakeServerTest() { model.serve(fake); }

  static std::string fileText(const std::string& path) { return readWholeFile(path).value_or(""); }

  // A setup refused (403) at `method` `path`, after `earlier` requests
  // there were answered: the refusal came back for the sequence to mend (of
  // kind denied, not ending the run, after `line`), and nothing was sent
  // after the refused request.
  void expectRefusalReturned(const Result<void>& done, const char* method, const char* path, size_t earlier,
                             const char* line) const {
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().endsRun);
    EXPECT_EQ(done.error().kind, ErrorKind::denied);
    EXPECT_THAT(done.error().message, ::testing::StartsWith(line));
    EXPECT_THAT(done.error().message, ::testing::HasSubstr("permission denied"));
    const std::vector<std::string> sent = requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), req(method, path));
    EXPECT_EQ(countRequests(method, path), earlier + 1);
  }

  seal::testing::ScopedVaultDir vaultDir;
  ModelServer model;
  vault::Client client = fake.client();
  const vault::Token rootToken{model.rootToken};
};

}  // namespace sealkeep::testing
