#include "auth/policy.h"

#include "auth/auth_setup.h"
#include "auth/desired_fields.h"
#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::auth {

namespace {
constexpr char kPolicyPath[] = "sys/policy/quorvel-policy";
}  // namespace

Result<bool> ensurePolicy(vault::Client& clt, const vault::Token& token) {
  vault::Answer existing = vault::read(clt, token, kPolicyPath);
  if (!existing) {
    if (existing.error().kind == ErrorKind::denied) {
      return std::unexpected(endRunUnlessDenied("Error getting policy: ", existing.error()));
    }
    logLine("Error getting policy: " + existing.error().message);
    return false;
  }
  const std::vector<DesiredField> desired{{.name = "policy", .value = kPolicyText, .shownAs = {"rules", "policy"}}};
  if (*existing) {
    logLine("Existing access policy: " + vault::printResponse(*existing));
    if (differingFields(*existing, desired).empty()) return true;
    logLine("The access policy quorvel-policy differs from what the application needs: writing it again");
  }
  vault::Answer written = vault::write(clt, token, kPolicyPath, desiredBody(desired));
  if (!written) return std::unexpected(endRunUnlessDenied("Failed to create policy: ", written.error()));
  if (*written) logLine("Access policy: " + vault::printResponse(*written));
  return true;
}

const Json* dataMember(const std::optional<vault::VaultResponse>& response, const char* key) {
  if (!response || !response->Data) return nullptr;
  auto it = response->Data->find(key);
  return it == response->Data->end() ? nullptr : &it->second;
}

}  // namespace sealkeep::auth
