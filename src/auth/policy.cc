#include "auth/policy.h"

#include "base/log.h"

namespace sealkeep::auth {

namespace {
constexpr char kPolicyPath[] = "sys/policy/quorvel-policy";
}  // namespace

Result<bool> ensurePolicy(vault::Client& clt) {
  vault::Answer existing = vault::read(clt, kPolicyPath);
  if (!existing) {
    logLine("Error getting policy: " + existing.error().message);
    return false;
  }
  if (*existing) {
    logLine("Existing access policy: " + vault::printResponse(*existing));
    return true;
  }
  vault::Answer written = vault::write(clt, kPolicyPath, {{"policy", kPolicyText}});
  if (!written) return std::unexpected(endRun("Failed to create policy: ", written.error()));
  if (*written) logLine("Access policy: " + vault::printResponse(*written));
  return true;
}

const Json* dataMember(const std::optional<vault::VaultResponse>& response, const char* key) {
  if (!response || !response->Data) return nullptr;
  auto it = response->Data->find(key);
  return it == response->Data->end() ? nullptr : &it->second;
}

}  // namespace sealkeep::auth
