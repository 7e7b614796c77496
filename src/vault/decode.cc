/*
 * Turns parsed JSON answer trees into typed records, and generic answers into a record, nothing,
 * or an error. Each record decoder gives decodeRecord a lambda that calls field or block for its
 * members in order. A shared Fields value keeps the first failure and turns every later call into
 * a no-op. The convert overloads move strings, arrays and objects out of the tree, so members a
 * record took are gone from it afterwards. decodeAnswerTree runs takeResponse first and looks at
 * the remaining members, "errors" among them, only when nothing was decoded.
 */
#include "vault/decode.h"

#include <charconv>

#include "vault/print.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {
namespace {

// Names the JSON kind for error messages; a number also shows its literal text, cut by
// cutServerText so that a 5000-digit literal gives a 4096-byte head plus a size note. Anything not
// matched above is reported as "object".
std::string kindOf(const Json& value) {
  if (value.isNull()) return "null";
  if (value.asBool()) return "bool";
  if (const JsonNumber* n = value.asNumber()) return "number " + cutServerText(n->text);
  if (value.asString()) return "string";
  if (value.asArray()) return "array";
  return "object";
}

// The conversions return false when the JSON value does not fit the field.
// Texts are moved out of the tree, not copied: an answer may hold large ones.
bool convert(Json& value, std::string& out) {
  auto* s = std::get_if<std::string>(&value.value);
  if (s) out = std::move(*s);
  return s != nullptr;
}

bool convert(const Json& value, bool& out) {
  const bool* b = value.asBool();
  if (b) out = *b;
  return b != nullptr;
}

// from_chars must consume the whole text: "1.5" stops at the '.', so end falls short and it fails.
// A value beyond Int's range sets ec, e.g. 9223372036854775808 for int64. An unsigned Int rejects
// "-1". On failure `out` keeps its old value.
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

// Engaged only for a JSON bool; null never gets here because field skips it, so a null member
// leaves the optional empty.
bool convert(const Json& value, std::optional<bool>& out) {
  bool b = false;
  if (!convert(value, b)) return false;
  out = b;
  return true;
}

// Builds into a local vector and assigns only at the end, so a non-string element leaves `out`
// untouched. Strings of earlier elements have already been moved out of the tree, though. The
// whole field then fails and is reported as "array", as in ["a",1].
bool convert(Json& value, std::vector<std::string>& out) {
  auto* array = std::get_if<JsonArray>(&value.value);
  if (!array) return false;
  std::vector<std::string> items;
  items.reserve(array->size());
  for (Json& item : *array) {
    // A null element is the zero text, as for any other field.
    std::string text;
    if (!item.isNull() && !convert(item, text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

bool convert(Json& value, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> items;
  if (!convert(value, items)) return false;
  out = std::move(items);
  return true;
}

// Moves the whole object out, so the tree keeps an empty object in its place.
bool convert(Json& value, std::optional<JsonObject>& out) {
  auto* object = std::get_if<JsonObject>(&value.value);
  if (object) out = std::move(*object);
  return object != nullptr;
}

// Go-style type names for the error text, picked by overload resolution on the field's type; every
// convert target needs a matching overload here.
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
  // The record's JSON; field and block move members out of it.
  Json& object;
  // Record name used as the prefix in error texts, e.g. "VaultResponse".
  const char* record;
  // Set by the first failing field; once set, every later field or block call returns at once.
  std::optional<Error> error;
};

// Returns nullptr when `object` is not an object (a null body) or has no such key. The pointer is
// into the map and stays valid only while the map is unchanged.
Json* member(Json& object, const char* key) {
  auto* members = std::get_if<JsonObject>(&object.value);
  if (!members) return nullptr;
  auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// The "json: cannot unmarshal ..." texts here and in requireObject are Go's
// JSON decoder's, word for word, kept as operators' scripts and logs already
// know them.
template <typename T>
void field(Fields& fields, const char* key, T& out) {
  if (fields.error) return;
  Json* value = member(fields.object, key);
  // A missing or null member leaves the zero value the record was built with.
  if (!value || value->isNull()) return;
  if (!convert(*value, out)) {
    // For {"request_id":5} this gives "json: cannot unmarshal number 5 into field
    // VaultResponse.request_id of type string".
    fields.error = makeError("json: cannot unmarshal " + kindOf(*value) + " into field " + fields.record + "." + key +
                                 " of type " + typeName(out),
                             ErrorKind::parse);
  }
}

// A null body is accepted and decodes to a record of zero values, because member finds nothing in
// it. Other non-objects fail, e.g. [1] gives "...array into a value of type VaultResponse".
Result<void> requireObject(const Json& body, const char* record) {
  if (body.asObject() || body.isNull()) return {};
  return fail("json: cannot unmarshal " + kindOf(body) + " into a value of type " + record, ErrorKind::parse);
}

// A nested block, decoded by `decode`, whose error is the whole record's.
template <typename T>
void block(Fields& fields, const char* key, std::optional<T>& out, Result<T> (*decode)(Json)) {
  if (fields.error) return;
  Json* value = member(fields.object, key);
  // As with field, an absent or null block leaves the optional empty; wrap_info null gives
  // WrapInfo <nil>.
  if (!value || value->isNull()) return;
  auto decoded = decode(std::move(*value));
  if (decoded) {
    out = std::move(*decoded);
  } else {
    // The nested decoder's error already names its own record (e.g. SecretAuth.client_token) and
    // is kept unchanged.
    fields.error = std::move(decoded).error();
  }
}

// The record `name` from the members of `body`; `fill` reads its fields in
// order, and the first that fails is the error.
template <typename Record, typename Fill>
Result<Record> decodeRecord(Json& body, const char* name, Fill fill) {
  SK_TRY(requireObject(body, name));
  // Default-constructed, so any field that is never set keeps its zero value.
  Record record;
  Fields fields{body, name, {}};
  fill(fields, record);
  if (fields.error) return std::unexpected(std::move(*fields.error));
  return record;
}

// Members outside this list, such as an "extra" object, are ignored.
Result<SecretAuth> decodeAuth(Json body) {
  return decodeRecord<SecretAuth>(body, "SecretAuth", [](Fields& f, SecretAuth& auth) {
    field(f, "client_token", auth.ClientToken);
    field(f, "accessor", auth.Accessor);
    field(f, "policies", auth.Policies);
    field(f, "lease_duration", auth.LeaseDuration);
    field(f, "renewable", auth.Renewable);
  });
}

Result<SecretWrapInfo> decodeWrapInfo(Json body) {
  return decodeRecord<SecretWrapInfo>(body, "SecretWrapInfo", [](Fields& f, SecretWrapInfo& info) {
    field(f, "token", info.Token);
    field(f, "accessor", info.Accessor);
    field(f, "ttl", info.TTL);
    field(f, "creation_time", info.CreationTime);
    field(f, "creation_path", info.CreationPath);
  });
}

// Decodes `body` into a VaultResponse, moving its "data" member out; an
// empty record has taken nothing from it.
Result<VaultResponse> takeResponse(Json& body) {
  return decodeRecord<VaultResponse>(body, "VaultResponse", [](Fields& f, VaultResponse& response) {
    field(f, "request_id", response.RequestID);
    field(f, "lease_id", response.LeaseID);
    field(f, "lease_duration", response.LeaseDuration);
    field(f, "renewable", response.Renewable);
    field(f, "data", response.Data);
    field(f, "warnings", response.Warnings);
    block(f, "auth", response.Auth, decodeAuth);
    block(f, "wrap_info", response.WrapInfo, decodeWrapInfo);
    field(f, "mount_type", response.MountType);
  });
}

}  // namespace

// Takes the tree by value, so takeResponse moves members out of this local copy rather than the
// caller's.
Result<VaultResponse> decodeResponse(Json body) { return takeResponse(body); }

// Data, Warnings, Auth and WrapInfo count when present even if empty. So {"data":{}} is not empty,
// and decodeAnswerTree returns it as a record rather than using the body as Data.
bool isEmptyResponse(const VaultResponse& r) {
  return r.RequestID.empty() && r.LeaseID.empty() && r.LeaseDuration == 0 && !r.Renewable && !r.Data && !r.Warnings &&
         !r.Auth && !r.WrapInfo && r.MountType.empty();
}

Result<HealthStatus> decodeHealth(Json body) {
  return decodeRecord<HealthStatus>(body, "HealthStatus", [](Fields& f, HealthStatus& h) {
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
  });
}

Result<InitResult> decodeInitResult(Json body) {
  return decodeRecord<InitResult>(body, "InitResult", [](Fields& f, InitResult& r) {
    field(f, "keys", r.keys);
    field(f, "keys_base64", r.keys_base64);
    field(f, "recovery_keys", r.recovery_keys);
    field(f, "recovery_keys_base64", r.recovery_keys_base64);
    field(f, "root_token", r.root_token);
  });
}

Result<SealStatus> decodeSealStatus(Json body) {
  return decodeRecord<SealStatus>(body, "SealStatus", [](Fields& f, SealStatus& s) {
    field(f, "type", s.type);
    field(f, "initialized", s.initialized);
    field(f, "sealed", s.sealed);
    field(f, "t", s.t);
    field(f, "n", s.n);
    field(f, "progress", s.progress);
    field(f, "nonce", s.nonce);
    field(f, "version", s.version);
    field(f, "storage_type", s.storage_type);
    field(f, "recovery_seal", s.recovery_seal);
  });
}

Result<GenerateRootStatus> decodeGenerateRootStatus(Json body) {
  return decodeRecord<GenerateRootStatus>(body, "GenerateRootStatus", [](Fields& f, GenerateRootStatus& g) {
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
  });
}

Answer decodeAnswer(std::string body) {
  // An empty string gives neither record nor error; " \n" still goes to the parser and fails
  // there.
  if (body.empty()) return std::nullopt;
  auto parsed = parseJsonInPlace(body);
  // From here on the tree holds all that is needed.
  std::string().swap(body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return decodeAnswerTree(*parsed);
}

Answer decodeAnswerTree(Json& tree) {
  // A member of the wrong type is an error here, before any fallback is tried.
  SK_ASSIGN_OR_RETURN(VaultResponse response, takeResponse(tree));
  if (!isEmptyResponse(response)) return response;

  auto* object = std::get_if<JsonObject>(&tree.value);
  // A null tree or {} gives the empty record itself, not nothing.
  if (!object || object->empty()) return response;
  auto errors = object->find("errors");
  if (errors == object->end()) {
    // With no "errors", an empty record means no listed member had a value, so nothing has been
    // moved out. The whole body becomes Data, e.g. {"keys":["k"]} prints as Data:map[keys:[k]].
    response.Data = std::move(*object);
    return response;
  }
  // "errors" alone gives nothing, whatever it holds, e.g. {"errors":[]}.
  if (object->size() == 1) return std::nullopt;
  // Errors beside other members: the server's texts, joined by spaces.
  const JsonArray* list = errors->second.asArray();
  // A single non-array value, such as "errors":"permission denied", counts as one item.
  const size_t count = list ? list->size() : 1;
  LogTextBuilder joined;
  // What the kind is read from: each text, or the start of what a value
  // that is not one prints as (kept here, reserved so the views stay valid).
  std::vector<std::string_view> texts;
  std::vector<std::string> printedHeads;
  texts.reserve(count);
  printedHeads.reserve(count);
  // A separator goes before every item after the first, even an empty text, so ["busy",""] joins
  // to "busy ". A non-string is printed, e.g. {"why":"x"} as "map[why:x]". Its head is stored in
  // printedHeads, which was reserved for count items, so it never reallocates and the views in
  // `texts` stay valid.
  auto add = [&](const Json& item) {
    if (!texts.empty()) joined += " ";
    if (const std::string* text = item.asString()) {
      texts.push_back(*text);
      joined += *text;
    } else {
      LogTextBuilder printed;
      printValueTo(printed, item);
      texts.push_back(printedHeads.emplace_back(printed.head));
      joined.append(printed);
    }
  };
  if (list) {
    for (const Json& item : *list) add(item);
  } else {
    add(errors->second);
  }
  // The kind comes from serverErrorKind over the separate texts; the tests expect "permission
  // denied" to give ErrorKind::denied. The joined message is cut like other long texts: 5005 bytes
  // show 4096 and a note.
  return std::unexpected(makeError(joined.text(), serverErrorKind(0, texts)));
}

}  // namespace sealkeep::vault
