#include "vault/sys.h"

#include "vault/call.h"
#include "vault/decode.h"

namespace sealkeep::vault {
namespace {

// A typed operation: a failure status (404 included) is the VaultError, a
// successful body decodes into the record; an empty body is a decoding error.
template <typename Record>
Result<Record> typedCall(Client& client, std::string_view method, std::string_view path,
                         const Query& query, const JsonObject* body,
                         Result<Record> (*decode)(const Json&)) {
  std::optional<std::string> text;
  if (body) text = toJsonText(Json(*body));
  auto exchange = call(client, method, path, query, text);
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->failure) return std::unexpected(toError(*exchange->failure));
  auto parsed = parseJson(exchange->answer.body);
  if (!parsed) return std::unexpected(parsed.error());
  return decode(*parsed);
}

JsonNumber number(int value) { return JsonNumber{std::to_string(value)}; }

}  // namespace

Result<HealthStatus> sysHealth(Client& client) {
  // Every server state answers 299, so any state yields a record.
  Query query;
  for (const char* code : {"drsecondarycode", "haunhealthycode", "performancestandbycode",
                           "removedcode", "sealedcode", "standbycode", "uninitcode"}) {
    query[code] = "299";
  }
  return typedCall<HealthStatus>(client, "GET", "sys/health", query, nullptr, decodeHealth);
}

Result<InitResult> sysInit(Client& client, int secretShares, int secretThreshold) {
  JsonObject body{{"secret_shares", number(secretShares)},
                  {"secret_threshold", number(secretThreshold)},
                  {"stored_shares", number(0)},
                  {"pgp_keys", nullptr},
                  {"recovery_shares", number(0)},
                  {"recovery_threshold", number(0)},
                  {"recovery_pgp_keys", nullptr},
                  {"root_token_pgp_key", ""}};
  return typedCall<InitResult>(client, "PUT", "sys/init", {}, &body, decodeInitResult);
}

Result<SealStatus> sysUnseal(Client& client, std::string_view key) {
  JsonObject body{{"key", std::string(key)}};
  return typedCall<SealStatus>(client, "PUT", "sys/unseal", {}, &body, decodeSealStatus);
}

Result<GenerateRootStatus> sysGenerateRootAttempt(Client& client) {
  JsonObject body{{"otp", ""}, {"pgp_key", ""}};
  return typedCall<GenerateRootStatus>(client, "PUT", "sys/generate-root/attempt", {}, &body,
                                       decodeGenerateRootStatus);
}

Result<GenerateRootStatus> sysGenerateRootUpdate(Client& client, std::string_view key,
                                                 std::string_view nonce) {
  JsonObject body{{"key", std::string(key)}, {"nonce", std::string(nonce)}};
  return typedCall<GenerateRootStatus>(client, "PUT", "sys/generate-root/update", {}, &body,
                                       decodeGenerateRootStatus);
}

Result<void> sysGenerateRootCancel(Client& client) {
  auto exchange = call(client, "DELETE", "sys/generate-root/attempt");
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->failure) return std::unexpected(toError(*exchange->failure));
  return {};
}

}  // namespace sealkeep::vault
