#pragma once

// A server for the seal tests that keeps its state between requests (init,
// unseal progress, generate-root, tokens), answered in-process through
// FakeVault. Its answers have the shapes, statuses and error texts of a real
// server's; rules replace chosen answers, as a faulty server would give them.
// Unseal keys are not split from a root key: a set of keys opens the server
// when each of them is one the init handed out, which is what a test of the
// client can tell apart.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/fake_vault.h"
#include "vault/client.h"

namespace sealkeep::seal::testing {

// The answer to the update that completes a root token generation: `token`
// XORed with the one-time password and base64-encoded without padding, as a
// server hands it out.
inline Json completedGenerateRoot(std::string_view nonce, std::string_view token, std::string_view otp, int threshold) {
  std::string mixed(token.size(), '\0');
  for (size_t i = 0; i < token.size() && i < otp.size(); ++i) mixed[i] = static_cast<char>(token[i] ^ otp[i]);
  std::string encoded = base64Encode(mixed);
  encoded.erase(encoded.find_last_not_of('=') + 1);
  const JsonNumber required{std::to_string(threshold)};
  return JsonObject{{"nonce", std::string(nonce)},   {"started", true},       {"progress", required},
                    {"required", required},          {"complete", true},      {"encoded_token", encoded},
                    {"encoded_root_token", encoded}, {"pgp_fingerprint", ""}, {"otp", ""},
                    {"otp_length", JsonNumber{"0"}}};
}

class FakeSealServer {
 public:
  using FakeVault = sealkeep::testing::FakeVault;
  using Seen = FakeVault::Seen;
  using Reply = FakeVault::Reply;

  // The length of a token id and of a generate-root one-time password.
  static constexpr size_t kTokenLength = 28;

  FakeSealServer() {
    for (const auto& [method, path] : kRoutes) route(method, path);
  }
  FakeSealServer(const FakeSealServer&) = delete;
  FakeSealServer& operator=(const FakeSealServer&) = delete;

  // Everything a request reaches goes through this fake: what a test
  // scripts on it directly (a lost connection, an answer made by the test)
  // comes before the server's own answers and its rules.
  FakeVault fake;

  vault::Client client(std::string_view token = "") { return fake.client(token); }

  // Requests `nth` to `nth + times - 1` (times 0: without end) of `method`
  // `path`, counted from when the rule was made, get `status` and `body`
  // (compact JSON, as a faulty proxy would send it) instead of the server's
  // answer. The first rule whose turn it is answers; every matching rule
  // counts the request.
  void rule(std::string method, std::string path, int nth, int times, long status, Json body) {
    route(method, path);
    rules_.push_back({std::move(method), std::move(path), nth, times, status, toJsonText(body), 0});
  }
  // Refuses PUT requests to `path` as above, with the error "refused by rule".
  void refuse(std::string path, int nth, int times) {
    rule("PUT", std::move(path), nth, times, 400, JsonObject{{"errors", JsonArray{"refused by rule"}}});
  }
  void clearRules() { rules_.clear(); }

  // The server's own answer to `seen`, rules aside: for a test's responder
  // that acts before the server answers.
  Reply serve(const Seen& seen) {
    const std::string& m = seen.method;
    const std::string& p = seen.path;
    if (p == "/v1/sys/health") return health(seen);
    if (p == "/v1/sys/seal-status") return json(200, sealStatusBody());
    if (p == "/v1/sys/init") return init(seen);
    if (p == "/v1/sys/unseal") return unseal(seen);
    // Everything below needs an unsealed server.
    if (sealed_) return errors(503, "Vault is sealed");
    if (p == "/v1/sys/generate-root/attempt" && m == "PUT") return startGenerateRoot(seen);
    if (p == "/v1/sys/generate-root/attempt" && m == "DELETE") {
      generateRoot_.reset();
      return {204, "", ""};
    }
    if (p == "/v1/sys/generate-root/attempt") return generateRootStatus({});
    if (p == "/v1/sys/generate-root/update") return updateGenerateRoot(seen);
    const Token* caller = lookup(seen.header("X-Vault-Token"));
    if (!caller) return errors(403, "permission denied");
    if (p == "/v1/auth/token/create-orphan") return createOrphan(seen, *caller);
    if (p == "/v1/auth/token/revoke-self") {
      tokens_.erase(caller->id);
      return {204, "", ""};
    }
    if (p == "/v1/auth/token/lookup-self") {
      return json(
          200, JsonObject{{"data", JsonObject{{"accessor", caller->accessor},
                                              {"ttl", number(caller->ttl)},
                                              {"policies", caller->root ? JsonArray{"root"} : JsonArray{"default"}}}}});
    }
    if (p == "/v1/auth/token/revoke-accessor") {
      if (!caller->root) return errors(403, "permission denied");
      std::optional<JsonObject> body = bodyObject(seen);
      const std::string accessor = body ? text(*body, "accessor") : "";
      auto found = std::find_if(tokens_.begin(), tokens_.end(),
                                [&](const auto& entry) { return entry.second.accessor == accessor; });
      if (accessor.empty() || found == tokens_.end()) return errors(400, "invalid accessor");
      tokens_.erase(found);
      return {204, "", ""};
    }
    return errors(404, "no handler for route \"" + p.substr(4) + "\". route entry not found.");
  }

  // What a restart on the same storage does: sealed again, the unseal
  // progress and any generate-root attempt gone; init and tokens kept.
  void restart() {
    sealed_ = true;
    unsealParts_.clear();
    generateRoot_.reset();
  }

  // The requests for `method` `path` sent since the last forgetRequests().
  size_t requests(std::string_view method, std::string_view path) const {
    const auto& seen = fake.journal();
    return static_cast<size_t>(std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(journalStart_), seen.end(),
                                             [&](const Seen& s) { return s.method == method && s.path == path; }));
  }
  // The requests sent since the last forgetRequests().
  size_t requests() const { return fake.journal().size() - journalStart_; }
  void forgetRequests() { journalStart_ = fake.journal().size(); }
  // Whether any request since the last forgetRequests() carried `text` in
  // its URL, a header or its body.
  bool sent(std::string_view text) const {
    const auto& seen = fake.journal();
    return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(journalStart_), seen.end(), [&](const Seen& s) {
      if (s.url.find(text) != std::string::npos) return true;
      if (s.body && s.body->find(text) != std::string::npos) return true;
      return std::any_of(s.headers.begin(), s.headers.end(), [&](const auto& header) {
        return header.first.find(text) != std::string::npos || header.second.find(text) != std::string::npos;
      });
    });
  }

  bool initialized() const { return initialized_; }
  bool sealed() const { return sealed_; }
  bool generateRootInProgress() const { return generateRoot_.has_value(); }
  // True when `token` is a root token the server keeps.
  bool isRootToken(std::string_view token) const {
    auto found = tokens_.find(std::string(token));
    return found != tokens_.end() && found->second.root;
  }
  // The TTL in seconds of the token `token` (0: it never expires; -1: no
  // such token).
  long rootTokenTtl(std::string_view token) const {
    auto found = tokens_.find(std::string(token));
    return found == tokens_.end() ? -1 : found->second.ttl;
  }
  // The accessor of `token`, "" when there is no such token.
  std::string accessorOf(std::string_view token) const {
    auto found = tokens_.find(std::string(token));
    return found == tokens_.end() ? "" : found->second.accessor;
  }
  // How many root tokens a request could use now.
  size_t countRootTokens() const {
    return static_cast<size_t>(std::count_if(
        tokens_.begin(), tokens_.end(), [&](const auto& entry) { return entry.second.root && lookup(entry.first); }));
  }

 private:
  struct Rule {
    std::string method;
    std::string path;
    int nth;
    int times;
    long status;
    std::string body;
    int seen;
  };
  struct Token {
    std::string id;
    bool root = false;
    long ttl = 0;  // seconds; 0: no expiry
    int64_t issued = 0;
    std::string accessor = {};
  };
  struct GenerateRoot {
    std::string nonce;
    std::string otp;
    std::vector<std::string> parts;
  };

  static constexpr std::pair<const char*, const char*> kRoutes[] = {
      {"GET", "/v1/sys/health"},
      {"GET", "/v1/sys/seal-status"},
      {"PUT", "/v1/sys/init"},
      {"PUT", "/v1/sys/unseal"},
      {"GET", "/v1/sys/generate-root/attempt"},
      {"PUT", "/v1/sys/generate-root/attempt"},
      {"DELETE", "/v1/sys/generate-root/attempt"},
      {"PUT", "/v1/sys/generate-root/update"},
      {"PUT", "/v1/auth/token/create-orphan"},
      {"PUT", "/v1/auth/token/revoke-self"},
      {"GET", "/v1/auth/token/lookup-self"},
      {"PUT", "/v1/auth/token/revoke-accessor"},
      {"GET", "/v1/sys/leader"},
  };
  static constexpr char kVersion[] = "1.17.2";
  static constexpr char kBase62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

  void route(const std::string& method, const std::string& path) {
    for (const auto& [m, p] : routed_) {
      if (m == method && p == path) return;
    }
    routed_.emplace_back(method, path);
    fake.respondAlways(method, path, [this](const Seen& seen) { return handle(seen); });
  }

  Reply handle(const Seen& seen) {
    const Rule* chosen = nullptr;
    for (Rule& r : rules_) {
      if (r.method != seen.method || r.path != seen.path) continue;
      ++r.seen;
      const bool due = r.seen >= r.nth && (r.times == 0 || r.seen < r.nth + r.times);
      if (due && !chosen) chosen = &r;
    }
    if (chosen) return {chosen->status, chosen->body, ""};
    return serve(seen);
  }

  // A real server ends its JSON documents with a line break.
  static Reply json(long status, const Json& body) { return {status, toJsonText(body) + "\n", ""}; }
  static Reply errors(long status, const std::string& message) {
    return json(status, JsonObject{{"errors", JsonArray{message}}});
  }
  static JsonNumber number(int64_t value) { return JsonNumber{std::to_string(value)}; }
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string base62(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kBase62[random_() % (sizeof(kBase62) - 1)];
    return out;
  }
  std::string uuid() {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(random_()),
                  static_cast<unsigned>(random_() & 0xffff), static_cast<unsigned>(random_() & 0xfff),
                  static_cast<unsigned>(random_() & 0xfff),
                  static_cast<unsigned long long>(random_() & 0xffffffffffffULL));
    return text;
  }

  const Token* lookup(const std::string& id) const {
    auto found = tokens_.find(id);
    if (found == tokens_.end()) return nullptr;
    const Token& token = found->second;
    if (token.ttl > 0 && token.issued + token.ttl <= now()) return nullptr;
    return &token;
  }
  const Token& issueToken(bool root, long ttl) {
    Token token{"hvs." + base62(kTokenLength - 4), root, ttl, now(), base62(24)};
    return tokens_[token.id] = std::move(token);
  }

  static std::optional<JsonObject> bodyObject(const Seen& seen) {
    Result<Json> body = parseJson(seen.body.value_or(""));
    if (!body || !body->asObject()) return std::nullopt;
    return *body->asObject();
  }
  static std::string text(const JsonObject& body, const char* name) {
    auto found = body.find(name);
    const std::string* value = found == body.end() ? nullptr : found->second.asString();
    return value ? *value : "";
  }
  static int integer(const JsonObject& body, const char* name) {
    auto found = body.find(name);
    const JsonNumber* value = found == body.end() ? nullptr : found->second.asNumber();
    return value ? std::stoi(value->text) : 0;
  }
  // Unseal keys come in hex or in standard base64, as a real server takes them.
  static std::optional<std::string> decodeKey(const std::string& key) {
    const bool hex = !key.empty() && key.size() % 2 == 0 && std::all_of(key.begin(), key.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c));
    });
    if (hex) {
      std::string bytes;
      for (size_t i = 0; i < key.size(); i += 2) bytes += static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16));
      return bytes;
    }
    Base64Decoded decoded = base64Decode(key, true);
    if (key.empty() || decoded.error) return std::nullopt;
    return decoded.bytes;
  }
  // The key's bytes, or the error answer a real server gives for it.
  static std::variant<std::string, Reply> checkedKey(const std::string& key) {
    std::optional<std::string> bytes = decodeKey(key);
    if (!bytes) return errors(400, "'key' must be a valid hex or base64 string");
    if (bytes->size() < 16) return errors(400, "key is shorter than minimum 16 bytes");
    if (bytes->size() > 33) return errors(400, "key is longer than maximum 33 bytes");
    return *bytes;
  }
  bool opens(const std::vector<std::string>& parts) const {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return std::find(keys_.begin(), keys_.end(), part) != keys_.end();
    });
  }

  Reply health(const Seen& seen) {
    std::map<std::string, long> codes = {{"activecode", 200}, {"uninitcode", 501}, {"sealedcode", 503}};
    for (size_t start = 0; start < seen.query.size();) {
      size_t end = std::min(seen.query.find('&', start), seen.query.size());
      std::string pair = seen.query.substr(start, end - start);
      if (size_t equals = pair.find('='); equals != std::string::npos) {
        codes[pair.substr(0, equals)] = std::stol(pair.substr(equals + 1));
      }
      start = end + 1;
    }
    JsonObject body{{"initialized", initialized_},
                    {"sealed", sealed_},
                    // A sealed or uninitialised server is not the active node, and says so.
                    {"standby", sealed_},
                    {"performance_standby", false},
                    {"replication_performance_mode", "disabled"},
                    {"replication_dr_mode", "disabled"},
                    {"server_time_utc", number(now())},
                    {"version", kVersion},
                    {"enterprise", false},
                    {"echo_duration_ms", number(0)},
                    {"clock_skew_ms", number(0)},
                    {"replication_primary_canary_age_ms", number(0)},
                    {"removed_from_cluster", false}};
    if (initialized_ && !sealed_) {
      body["cluster_name"] = clusterName_;
      body["cluster_id"] = clusterId_;
    }
    const long status = !initialized_ ? codes["uninitcode"] : sealed_ ? codes["sealedcode"] : codes["activecode"];
    return json(status, body);
  }

  JsonObject sealStatusBody() const {
    JsonObject body{{"type", "shamir"},
                    {"initialized", initialized_},
                    {"sealed", sealed_},
                    {"t", number(threshold_)},
                    {"n", number(shares_)},
                    {"progress", number(static_cast<int64_t>(unsealParts_.size()))},
                    {"nonce", unsealNonce_},
                    {"version", kVersion},
                    {"build_date", "2024-07-05T15:19:12Z"},
                    {"migration", false},
                    {"recovery_seal", false},
                    {"storage_type", "file"}};
    if (initialized_ && !sealed_) {
      body["cluster_name"] = clusterName_;
      body["cluster_id"] = clusterId_;
    }
    return body;
  }

  Reply init(const Seen& seen) {
    if (initialized_) return errors(400, "Vault is already initialized");
    std::optional<JsonObject> body = bodyObject(seen);
    if (!body) return errors(400, "failed to parse JSON input");
    const int shares = integer(*body, "secret_shares");
    const int threshold = integer(*body, "secret_threshold");
    if (shares < 1) return errors(400, "invalid seal configuration: shares must be at least one");
    if (threshold < 1) return errors(400, "invalid seal configuration: threshold must be at least one");
    if (shares > 1 && threshold == 1) {
      return errors(400, "invalid seal configuration: threshold must be greater than one for multiple shares");
    }
    if (threshold > shares) return errors(400, "invalid seal configuration: threshold cannot be larger than shares");
    initialized_ = true;
    shares_ = shares;
    threshold_ = threshold;
    clusterName_ = "vault-cluster-" + base62(8);
    clusterId_ = uuid();
    keys_.clear();
    JsonArray hex;
    JsonArray base64;
    for (int i = 0; i < shares; ++i) {
      // A share of a 32-byte root key is 33 bytes long.
      std::string key;
      for (int b = 0; b < 33; ++b) key += static_cast<char>(random_() & 0xff);
      std::string hexKey;
      for (unsigned char c : key) {
        constexpr char kDigits[] = "0123456789abcdef";
        hexKey += kDigits[c >> 4];
        hexKey += kDigits[c & 0xf];
      }
      hex.push_back(hexKey);
      base64.push_back(base64Encode(key));
      keys_.push_back(std::move(key));
    }
    const Token& root = issueToken(true, 0);
    restart();
    return json(200, JsonObject{{"keys", hex}, {"keys_base64", base64}, {"root_token", root.id}});
  }

  Reply unseal(const Seen& seen) {
    if (!initialized_) return errors(400, "Vault is not initialized");
    std::optional<JsonObject> body = bodyObject(seen);
    if (!body) return errors(400, "failed to parse JSON input");
    if (auto reset = body->find("reset"); reset != body->end() && reset->second.asBool() && *reset->second.asBool()) {
      unsealParts_.clear();
      unsealNonce_.clear();
      return json(200, sealStatusBody());
    }
    const std::string key = text(*body, "key");
    if (key.empty()) return errors(400, "'key' must be specified in request body as JSON, or 'reset' set to true");
    auto checked = checkedKey(key);
    if (Reply* refusal = std::get_if<Reply>(&checked)) return *refusal;
    if (!sealed_) return json(200, sealStatusBody());
    if (unsealParts_.empty()) unsealNonce_ = uuid();
    const std::string& part = std::get<std::string>(checked);
    // A real server ignores a repeated share.
    if (std::find(unsealParts_.begin(), unsealParts_.end(), part) == unsealParts_.end()) unsealParts_.push_back(part);
    if (unsealParts_.size() < static_cast<size_t>(threshold_)) return json(200, sealStatusBody());
    const bool opened = opens(unsealParts_);
    unsealParts_.clear();
    unsealNonce_.clear();
    if (!opened) return errors(400, "Unseal failed, invalid key");
    sealed_ = false;
    return json(200, sealStatusBody());
  }

  JsonObject generateRootBody() const {
    return JsonObject{{"nonce", generateRoot_ ? generateRoot_->nonce : ""},
                      {"started", generateRoot_.has_value()},
                      {"progress", number(generateRoot_ ? static_cast<int64_t>(generateRoot_->parts.size()) : 0)},
                      {"required", number(threshold_)},
                      {"complete", false},
                      {"encoded_token", ""},
                      {"encoded_root_token", ""},
                      {"pgp_fingerprint", ""},
                      {"otp", ""},
                      {"otp_length", number(kTokenLength)}};
  }
  Reply generateRootStatus(JsonObject changes) const {
    JsonObject body = generateRootBody();
    for (auto& [name, value] : changes) body[name] = std::move(value);
    return json(200, body);
  }

  Reply startGenerateRoot(const Seen& seen) {
    if (generateRoot_) return errors(400, "root generation already in progress");
    std::optional<JsonObject> body = bodyObject(seen);
    if (!body) return errors(400, "failed to parse JSON input");
    if (!text(*body, "pgp_key").empty()) return errors(400, "pgp_key is not supported by this server");
    const std::string given = text(*body, "otp");
    if (!given.empty() && given.size() != kTokenLength) return errors(400, "OTP string is wrong length");
    generateRoot_ = GenerateRoot{uuid(), given.empty() ? base62(kTokenLength) : given, {}};
    return generateRootStatus({{"otp", given.empty() ? generateRoot_->otp : ""}});
  }

  Reply updateGenerateRoot(const Seen& seen) {
    std::optional<JsonObject> body = bodyObject(seen);
    if (!body) return errors(400, "failed to parse JSON input");
    const std::string key = text(*body, "key");
    if (key.empty()) return errors(400, "'key' must be specified in request body as JSON");
    auto checked = checkedKey(key);
    if (Reply* refusal = std::get_if<Reply>(&checked)) return *refusal;
    if (!generateRoot_) return errors(400, "no root generation in progress");
    GenerateRoot& g = *generateRoot_;
    if (text(*body, "nonce") != g.nonce) {
      return errors(400, "incorrect nonce supplied; nonce for this root generation operation is \"" + g.nonce + "\"");
    }
    const std::string& part = std::get<std::string>(checked);
    // Unlike unseal, generate-root refuses a repeated share outright.
    if (std::find(g.parts.begin(), g.parts.end(), part) != g.parts.end()) {
      return errors(400, "given key has already been provided during this generation operation");
    }
    g.parts.push_back(part);
    // An update's answer carries no OTP length.
    if (g.parts.size() < static_cast<size_t>(threshold_)) return generateRootStatus({{"otp_length", number(0)}});
    const bool opened = opens(g.parts);
    g.parts.clear();
    if (!opened) return errors(400, "root key verification failed: Unseal failed, invalid key");
    const Token& token = issueToken(true, 0);
    Json done = completedGenerateRoot(g.nonce, token.id, g.otp, threshold_);
    generateRoot_.reset();
    return json(200, done);
  }

  // A TTL as a number of seconds or with one unit: "900", "90s", "15m", "1h".
  static long seconds(const std::string& ttl) {
    if (ttl.empty()) return 0;
    const long count = std::stol(ttl);
    switch (ttl.back()) {
      case 'm':
        return count * 60;
      case 'h':
        return count * 3600;
      default:
        return count;
    }
  }

  // auth/token/create-orphan: only a root caller may hand out the root policy.
  Reply createOrphan(const Seen& seen, const Token& caller) {
    std::optional<JsonObject> body = bodyObject(seen);
    if (!body) return errors(400, "failed to parse JSON input");
    bool root = caller.root;
    if (auto policies = body->find("policies"); policies != body->end() && policies->second.asArray()) {
      const JsonArray& names = *policies->second.asArray();
      root = std::find(names.begin(), names.end(), Json("root")) != names.end();
    }
    if (root && !caller.root) return errors(400, "root tokens may not be created without parent token being root");
    const long ttl = seconds(text(*body, "ttl"));
    const Token& token = issueToken(root, ttl);
    const JsonArray policies = root ? JsonArray{"root"} : JsonArray{"default"};
    return json(200, JsonObject{{"request_id", uuid()},
                                {"lease_id", ""},
                                {"renewable", false},
                                {"lease_duration", number(0)},
                                {"data", nullptr},
                                {"wrap_info", nullptr},
                                {"warnings", nullptr},
                                {"auth", JsonObject{{"client_token", token.id},
                                                    {"accessor", token.accessor},
                                                    {"policies", policies},
                                                    {"token_policies", policies},
                                                    {"metadata", nullptr},
                                                    {"lease_duration", number(ttl)},
                                                    {"renewable", ttl > 0},
                                                    {"entity_id", ""},
                                                    {"token_type", "service"},
                                                    {"orphan", true},
                                                    {"mfa_requirement", nullptr},
                                                    {"num_uses", number(0)}}},
                                {"mount_type", ""}});
  }

  std::mt19937_64 random_{20240705};
  std::vector<std::pair<std::string, std::string>> routed_;
  std::vector<Rule> rules_;
  size_t journalStart_ = 0;

  bool initialized_ = false;
  bool sealed_ = true;
  int shares_ = 0;
  int threshold_ = 0;
  std::string clusterName_;
  std::string clusterId_;
  std::vector<std::string> keys_;  // the bytes of each unseal key handed out
  std::vector<std::string> unsealParts_;
  std::string unsealNonce_;
  std::optional<GenerateRoot> generateRoot_;
  std::map<std::string, Token> tokens_;
};

}  // namespace sealkeep::seal::testing
