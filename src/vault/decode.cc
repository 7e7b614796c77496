#include "vault/decode.h"

#include <charconv>

#include "vault/print.h"

namespace sealkeep::vault {
namespace {

std::string kindOf(const Json& value) {
  if (value.isNull()) return "null";
  if (value.asBool()) return "bool";
  if (const JsonNumber* n = value.asNumber()) return "number " + n->text;
  if (value.asString()) return "string";
  if (value.asArray()) return "array";
  return "object";
}

// The conversions return false when the JSON value does not fit the field.
bool convert(const Json& value, std::string& out) {
  const std::string* s = value.asString();
  if (s) out = *s;
  return s != nullptr;
}

bool convert(const Json& value, bool& out) {
  const bool* b = value.asBool();
  if (b) out = *b;
  return b != nullptr;
}

template <typename Int>
bool convertInteger(const Json& value, Int& out) {
  const JsonNumber* n = value.asNumber();
  if (!n) return false;
  const std::string& text = n->text;
  Int parsed{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = parsed;
  return true;
}

bool convert(const Json& value, int64_t& out) { return convertInteger(value, out); }
bool convert(const Json& value, uint64_t& out) { return convertInteger(value, out); }

bool convert(const Json& value, std::optional<bool>& out) {
  bool b = false;
  if (!convert(value, b)) return false;
  out = b;
  return true;
}

bool convert(const Json& value, std::vector<std::string>& out) {
  const JsonArray* array = value.asArray();
  if (!array) return false;
  std::vector<std::string> items;
  for (const Json& item : *array) {
    // A null element is the zero text, as for any other field.
    std::string text;
    if (!item.isNull() && !convert(item, text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

bool convert(const Json& value, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> items;
  if (!convert(value, items)) return false;
  out = std::move(items);
  return true;
}

bool convert(const Json& value, std::optional<JsonObject>& out) {
  const JsonObject* object = value.asObject();
  if (object) out = *object;
  return object != nullptr;
}

const char* typeName(const std::string&) { return "string"; }
const char* typeName(bool) { return "bool"; }
const char* typeName(int64_t) { return "int64"; }
const char* typeName(uint64_t) { return "uint64"; }
const char* typeName(const std::optional<bool>&) { return "*bool"; }
const char* typeName(const std::vector<std::string>&) { return "[]string"; }
const char* typeName(const std::optional<std::vector<std::string>>&) { return "[]string"; }
const char* typeName(const std::optional<JsonObject>&) { return "map[string]interface {}"; }

// Collects the first decoding failure of one record; later fields are
// skipped once one has failed.
struct Fields {
  const Json& object;
  const char* record;
  std::optional<Error> error;
};

template <typename T>
void field(Fields& fields, const char* key, T& out) {
  if (fields.error) return;
  const Json* member = fields.object.find(key);
  if (!member || member->isNull()) return;
  if (!convert(*member, out)) {
    fields.error = makeError("json: cannot unmarshal " + kindOf(*member) + " into field " +
                             fields.record + "." + key + " of type " + typeName(out));
  }
}

std::optional<Error> notAnObject(const Json& body, const char* record) {
  if (body.asObject() || body.isNull()) return std::nullopt;
  return makeError("json: cannot unmarshal " + kindOf(body) + " into a value of type " + record);
}

template <typename T>
Result<T> finish(Fields& fields, T value) {
  if (fields.error) return std::unexpected(*fields.error);
  return value;
}

Result<SecretAuth> decodeAuth(const Json& body) {
  if (auto error = notAnObject(body, "SecretAuth")) return std::unexpected(*error);
  SecretAuth auth;
  Fields f{body, "SecretAuth", {}};
  field(f, "client_token", auth.ClientToken);
  field(f, "accessor", auth.Accessor);
  field(f, "policies", auth.Policies);
  field(f, "lease_duration", auth.LeaseDuration);
  field(f, "renewable", auth.Renewable);
  return finish(f, std::move(auth));
}

Result<SecretWrapInfo> decodeWrapInfo(const Json& body) {
  if (auto error = notAnObject(body, "SecretWrapInfo")) return std::unexpected(*error);
  SecretWrapInfo info;
  Fields f{body, "SecretWrapInfo", {}};
  field(f, "token", info.Token);
  field(f, "accessor", info.Accessor);
  field(f, "ttl", info.TTL);
  field(f, "creation_time", info.CreationTime);
  field(f, "creation_path", info.CreationPath);
  return finish(f, std::move(info));
}

}  // namespace

Result<VaultResponse> decodeResponse(const Json& body) {
  if (auto error = notAnObject(body, "VaultResponse")) return std::unexpected(*error);
  VaultResponse response;
  Fields f{body, "VaultResponse", {}};
  field(f, "request_id", response.RequestID);
  field(f, "lease_id", response.LeaseID);
  field(f, "lease_duration", response.LeaseDuration);
  field(f, "renewable", response.Renewable);
  field(f, "data", response.Data);
  field(f, "warnings", response.Warnings);
  if (!f.error) {
    if (const Json* auth = body.find("auth"); auth && !auth->isNull()) {
      auto decoded = decodeAuth(*auth);
      if (!decoded) return std::unexpected(decoded.error());
      response.Auth = std::move(*decoded);
    }
    if (const Json* wrap = body.find("wrap_info"); wrap && !wrap->isNull()) {
      auto decoded = decodeWrapInfo(*wrap);
      if (!decoded) return std::unexpected(decoded.error());
      response.WrapInfo = std::move(*decoded);
    }
  }
  field(f, "mount_type", response.MountType);
  return finish(f, std::move(response));
}

bool isEmptyResponse(const VaultResponse& r) {
  return r.RequestID.empty() && r.LeaseID.empty() && r.LeaseDuration == 0 && !r.Renewable &&
         !r.Data && !r.Warnings && !r.Auth && !r.WrapInfo && r.MountType.empty();
}

Result<HealthStatus> decodeHealth(const Json& body) {
  if (auto error = notAnObject(body, "HealthStatus")) return std::unexpected(*error);
  HealthStatus h;
  Fields f{body, "HealthStatus", {}};
  field(f, "initialized", h.Initialized);
  field(f, "sealed", h.Sealed);
  field(f, "standby", h.Standby);
  field(f, "performance_standby", h.PerformanceStandby);
  field(f, "replication_performance_mode", h.ReplicationPerformanceMode);
  field(f, "replication_dr_mode", h.ReplicationDRMode);
  field(f, "server_time_utc", h.ServerTimeUTC);
  field(f, "version", h.Version);
  field(f, "cluster_name", h.ClusterName);
  field(f, "cluster_id", h.ClusterID);
  field(f, "last_wal", h.LastWAL);
  field(f, "enterprise", h.Enterprise);
  field(f, "echo_duration_ms", h.EchoDurationMillis);
  field(f, "clock_skew_ms", h.ClockSkewMillis);
  field(f, "replication_primary_canary_age_ms", h.ReplicationPrimaryCanaryAgeMillis);
  field(f, "removed_from_cluster", h.RemovedFromCluster);
  field(f, "ha_connection_healthy", h.HAConnectionHealthy);
  field(f, "last_request_forwarding_heartbeat_ms", h.LastRequestForwardingHeartbeatMillis);
  return finish(f, std::move(h));
}

Result<InitResult> decodeInitResult(const Json& body) {
  if (auto error = notAnObject(body, "InitResult")) return std::unexpected(*error);
  InitResult r;
  Fields f{body, "InitResult", {}};
  field(f, "keys", r.keys);
  field(f, "keys_base64", r.keys_base64);
  field(f, "recovery_keys", r.recovery_keys);
  field(f, "recovery_keys_base64", r.recovery_keys_base64);
  field(f, "root_token", r.root_token);
  return finish(f, std::move(r));
}

Result<SealStatus> decodeSealStatus(const Json& body) {
  if (auto error = notAnObject(body, "SealStatus")) return std::unexpected(*error);
  SealStatus s;
  Fields f{body, "SealStatus", {}};
  field(f, "type", s.type);
  field(f, "initialized", s.initialized);
  field(f, "sealed", s.sealed);
  field(f, "t", s.t);
  field(f, "n", s.n);
  field(f, "progress", s.progress);
  field(f, "nonce", s.nonce);
  field(f, "version", s.version);
  return finish(f, std::move(s));
}

Result<GenerateRootStatus> decodeGenerateRootStatus(const Json& body) {
  if (auto error = notAnObject(body, "GenerateRootStatus")) return std::unexpected(*error);
  GenerateRootStatus g;
  Fields f{body, "GenerateRootStatus", {}};
  field(f, "nonce", g.nonce);
  field(f, "started", g.started);
  field(f, "progress", g.progress);
  field(f, "required", g.required);
  field(f, "complete", g.complete);
  field(f, "encoded_token", g.encoded_token);
  field(f, "encoded_root_token", g.encoded_root_token);
  field(f, "pgp_fingerprint", g.pgp_fingerprint);
  field(f, "otp", g.otp);
  field(f, "otp_length", g.otp_length);
  return finish(f, std::move(g));
}

}  // namespace sealkeep::vault

namespace sealkeep::vault {

Answer decodeSecret(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  auto parsed = parseJson(body);
  if (!parsed) return {std::nullopt, parsed.error()};
  auto response = decodeResponse(*parsed);
  if (!response) return {std::nullopt, response.error()};
  if (!isEmptyResponse(*response)) return {std::move(*response), std::nullopt};

  const JsonObject* object = parsed->asObject();
  if (!object || object->empty()) return {std::move(*response), std::nullopt};
  auto errors = object->find("errors");
  if (errors != object->end()) {
    if (object->size() == 1) return {};
    std::string text;
    if (const JsonArray* list = errors->second.asArray()) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (i) text.push_back(' ');
        text += printValue((*list)[i]);
      }
    } else {
      text = printValue(errors->second);
    }
    return {std::nullopt, makeError(text)};
  }
  response->Data = *object;
  return {std::move(*response), std::nullopt};
}

}  // namespace sealkeep::vault
