#pragma once

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// The application's access policy, the same for both auth methods: every
// right on the secrets below "secret/data/".
inline constexpr char kPolicyName[] = "quorvel-policy";
inline constexpr char kPolicyText[] =
    R"(path "secret/data/*" { capabilities = ["create", "read", "update", "delete", "list"] })";
inline constexpr char kRoleName[] = "webapp";

// Makes sure the policy holds kPolicyText: a missing one is written, and one
// whose text differs is written again (a line says so). A failed read that
// is no refusal is only logged (and nothing written): the answer is then
// false, the policy in doubt. A refusal is returned (endRunUnlessDenied); any
// other failed write ends the run.
Result<bool> ensurePolicy(vault::Client& clt, const vault::Token& token);

// The value under `key` in the data map of `response`, if any.
const Json* dataMember(const std::optional<vault::VaultResponse>& response, const char* key);

}  // namespace sealkeep::auth
