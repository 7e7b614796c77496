/*
 * Builds the requests for the server's system endpoints and turns their answers into records. Most
 * operations go through typedCall, which sends with call, parses the body into a JSON tree, frees
 * the text and hands the tree to a decoder. sysInitAnswer returns the body undecoded, sysInit
 * decodes the text sysInitAnswer returns, and sysGenerateRootCancel only checks the status.
 * Request bodies are JSON objects written by bodyOf, and every request here sets rootNamespace.
 */
#include "vault/sys.h"

#include "vault/call.h"
#include "vault/decode.h"

namespace sealkeep::vault {
namespace {

// A typed operation: a failure status (404 included) is the VaultError, a
// successful body decodes into the record; an empty body is a decoding error.
template <typename Record>
Result<Record> typedCall(Client& client, const http::Request& op, Result<Record> (*decode)(Json)) {
  // An error from call returns here unchanged, so only a successful answer reaches parsing.
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, call(client, op));
  // Parsing in place may overwrite the body text, so only the tree is read after this; an empty or
  // malformed body stops here with the parser's error.
  SK_ASSIGN_OR_RETURN(auto&& parsed, parseJsonInPlace(answer.body));
  // The tree holds all that is needed from here on.
  std::string().swap(answer.body);
  // The decoder alone decides whether the tree forms a Record, and its error is passed back as is.
  return decode(std::move(parsed));
}

// Numbers go into the tree as their decimal text, so 5 becomes "5".
JsonNumber number(int value) { return JsonNumber{std::to_string(value)}; }

// Serialises one JSON object into the text sent as a request body.
std::string bodyOf(JsonObject members) { return toJsonText(Json(std::move(members))); }

}  // namespace

Result<HealthStatus> sysHealth(Client& client) {
  // Every server state answers 299, so any state yields a record. A 429 is
  // a standby's answer on servers that ignore the codes asked for (see
  // isSuccessStatus), not a rate limit: the health is exempt from quotas.
  http::Query query;
  // Sets each of the seven state codes to the same value.
  for (const char* code : {"drsecondarycode", "haunhealthycode", "performancestandbycode", "removedcode", "sealedcode",
                           "standbycode", "uninitcode"}) {
    query[code] = "299";
  }
  // Rate-limit waiting is turned off for this request, in line with the quota exemption noted
  // above.
  return typedCall<HealthStatus>(client,
                                 {.method = "GET",
                                  .path = "sys/health",
                                  .query = std::move(query),
                                  .rootNamespace = true,
                                  .waitOutRateLimit = false},
                                 decodeHealth);
}

Result<std::string> sysInitAnswer(Client& client, int secretShares, int secretThreshold, bool recoveryKeys) {
  // With recoveryKeys, shares 5 and threshold 3 give secret_shares 0, secret_threshold 0,
  // recovery_shares 5 and recovery_threshold 3; without it the two pairs swap.
  std::string body = bodyOf({{"secret_shares", number(recoveryKeys ? 0 : secretShares)},
                             {"secret_threshold", number(recoveryKeys ? 0 : secretThreshold)},
                             {"stored_shares", number(0)},
                             {"pgp_keys", nullptr},
                             {"recovery_shares", number(recoveryKeys ? secretShares : 0)},
                             {"recovery_threshold", number(recoveryKeys ? secretThreshold : 0)},
                             {"recovery_pgp_keys", nullptr},
                             {"root_token_pgp_key", ""}});
  // Only call's result is checked, and kInitTimeLimit replaces the client's own time limit for
  // this request.
  SK_ASSIGN_OR_RETURN(http::HttpAnswer answer, call(client, {.method = "PUT",
                                                             .path = "sys/init",
                                                             .body = std::move(body),
                                                             .timeLimit = kInitTimeLimit,
                                                             .rootNamespace = true}));
  // The body is moved out, so the text holding the keys is not copied.
  return std::move(answer.body);
}

Result<InitResult> sysInit(Client& client, int secretShares, int secretThreshold) {
  // recoveryKeys keeps its default of false, so sysInit always asks for secret shares.
  SK_ASSIGN_OR_RETURN(const std::string answer, sysInitAnswer(client, secretShares, secretThreshold));
  // parseJson reads the const text; when decoding fails, the caller gets only the error, so
  // sysInitAnswer is the way to keep the body.
  SK_ASSIGN_OR_RETURN(auto&& parsed, parseJson(answer));
  return decodeInitResult(std::move(parsed));
}

Result<SealStatus> sysSealStatus(Client& client) {
  return typedCall<SealStatus>(client, {.method = "GET", .path = "sys/seal-status", .rootNamespace = true},
                               decodeSealStatus);
}

Result<SealStatus> sysUnseal(Client& client, std::string_view key) {
  // One key share per call, sent as a JSON object with a single "key" member.
  return typedCall<SealStatus>(
      client,
      {.method = "PUT", .path = "sys/unseal", .body = bodyOf({{"key", std::string(key)}}), .rootNamespace = true},
      decodeSealStatus);
}

Result<SealStatus> sysUnsealReset(Client& client) {
  // Uses the same endpoint as sysUnseal, with "reset": true in place of a key.
  return typedCall<SealStatus>(
      client, {.method = "PUT", .path = "sys/unseal", .body = bodyOf({{"reset", true}}), .rootNamespace = true},
      decodeSealStatus);
}

Result<GenerateRootStatus> sysGenerateRootAttempt(Client& client) {
  // The empty otp and pgp_key strings are written into the body explicitly.
  return typedCall<GenerateRootStatus>(client,
                                       {.method = "PUT",
                                        .path = "sys/generate-root/attempt",
                                        .body = bodyOf({{"otp", ""}, {"pgp_key", ""}}),
                                        .rootNamespace = true},
                                       decodeGenerateRootStatus);
}

Result<GenerateRootStatus> sysGenerateRootUpdate(Client& client, std::string_view key, std::string_view nonce) {
  // The key and nonce are passed through unchanged as JSON strings.
  return typedCall<GenerateRootStatus>(client,
                                       {.method = "PUT",
                                        .path = "sys/generate-root/update",
                                        .body = bodyOf({{"key", std::string(key)}, {"nonce", std::string(nonce)}}),
                                        .rootNamespace = true},
                                       decodeGenerateRootStatus);
}

Result<void> sysGenerateRootCancel(Client& client) {
  // Only the status matters here, since callForStatus decodes no body.
  return callForStatus(client, {.method = "DELETE", .path = "sys/generate-root/attempt", .rootNamespace = true});
}

}  // namespace sealkeep::vault
