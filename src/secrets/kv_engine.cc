#include "secrets/kv_engine.h"

#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::secrets {
namespace {

// A record's values without their field names, the way "%v" prints one.
std::string printResponseValues(const std::optional<vault::VaultResponse>& response) {
  if (!response) return "<nil>";
  const vault::VaultResponse& r = *response;
  auto heldOrNil = [](bool held) { return std::string(held ? "0x1" : "<nil>"); };
  return "&{" + r.RequestID + " " + r.LeaseID + " " + std::to_string(r.LeaseDuration) + " " +
         (r.Renewable ? "true" : "false") + " " +
         vault::printValue(r.Data ? vault::Json(*r.Data) : vault::Json(vault::JsonObject{})) + " " +
         vault::printList(r.Warnings ? *r.Warnings : std::vector<std::string>{}) + " " +
         heldOrNil(r.Auth.has_value()) + " " + heldOrNil(r.WrapInfo.has_value()) + " " + r.MountType + "}";
}

}  // namespace

const vault::JsonObject* secretMount(const std::optional<vault::VaultResponse>& mounts) {
  if (!mounts || !mounts->Data) return nullptr;
  auto it = mounts->Data->find("secret/");
  return it == mounts->Data->end() ? nullptr : it->second.asObject();
}

bool isKvMount(const vault::JsonObject* mount) {
  if (!mount) return false;
  auto type = mount->find("type");
  return type != mount->end() && type->second.asString() && *type->second.asString() == "kv";
}

Result<void> enableKVEngine(vault::Client& clg) {
  vault::Answer kv = vault::read(clg, "sys/mounts");
  if (kv.error) return std::unexpected(endRun("Not able to get sys/mounts: ", *kv.error));
  logLine("Existing mounts: " + vault::printResponse(kv.response));

  const vault::JsonObject* sec = secretMount(kv.response);
  if (sec) logLine("Path /secret enabled with engine: " + vault::printValue(vault::Json(*sec)));
  if (isKvMount(sec)) return {};

  vault::Answer mounted = vault::write(clg, "sys/mounts/secret", {{"type", "kv"}});
  if (mounted.error) return std::unexpected(endRun("Failed to enable kv engine on path /secret: ", *mounted.error));
  logLine("Successfully enabled kv engine on path /secret: " + printResponseValues(mounted.response));
  return {};
}

}  // namespace sealkeep::secrets
