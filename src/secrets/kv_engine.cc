/*
 * Makes sure a kv secrets engine is mounted at secret/ on the Vault server. enableKVEngine reads
 * sys/mounts, finds the "secret/" entry with secretMount and its type with mountType, and returns
 * early when the type is kv. A mount of a different type ends the run, and where there is no entry
 * it mounts one. printResponseValues renders the mount reply for the log.
 */
#include "secrets/kv_engine.h"

#include "base/log.h"
#include "vault/print.h"
#include "vault/records.h"

namespace sealkeep::secrets {
namespace {

// A record's values without their field names, the way "%v" prints one;
// cut as a record printed whole is.
std::string printResponseValues(const std::optional<vault::VaultResponse>& response) {
  // An absent response prints as "<nil>", the way a nil pointer does with %v.
  if (!response) return "<nil>";
  const vault::VaultResponse& r = *response;
  LogTextBuilder out;
  out += "&{";
  out += r.RequestID;
  out += " ";
  out += r.LeaseID;
  out += " ";
  out += std::to_string(r.LeaseDuration);
  out += r.Renewable ? " true " : " false ";
  // Absent data and warnings print as an empty map and an empty list, so the number of fields
  // stays fixed.
  if (r.Data) {
    vault::printObjectTo(out, *r.Data);
  } else {
    out += "map[]";
  }
  out += " ";
  if (r.Warnings) {
    vault::printListTo(out, *r.Warnings);
  } else {
    out += "[]";
  }
  out += " ";
  out += vault::printPresence(r.Auth.has_value());
  out += " ";
  out += vault::printPresence(r.WrapInfo.has_value());
  out += " ";
  out += r.MountType;
  out += "}";
  return out.text();
}

}  // namespace

const JsonObject* secretMount(const std::optional<vault::VaultResponse>& mounts) {
  if (!mounts || !mounts->Data) return nullptr;
  auto it = mounts->Data->find("secret/");
  // A "secret/" entry that is not an object counts as no mount.
  return it == mounts->Data->end() ? nullptr : it->second.asObject();
}

const std::string* mountType(const JsonObject* mount) {
  if (!mount) return nullptr;
  auto type = mount->find("type");
  return type == mount->end() ? nullptr : type->second.asString();
}

bool isKvMount(const JsonObject* mount) {
  const std::string* type = mountType(mount);
  return type && *type == "kv";
}

Result<void> enableKVEngine(vault::Client& clg, const vault::Token& token) {
  vault::Answer kv = vault::read(clg, token, "sys/mounts");
  // A failed read of the mounts stops the run before any write.
  if (!kv) return std::unexpected(endRunUnlessDenied("Not able to get sys/mounts: ", kv.error()));
  logLine("Existing mounts: " + vault::printResponse(*kv));

  const JsonObject* sec = secretMount(*kv);
  if (sec) logLine("Path /secret enabled with engine: " + vault::printObject(*sec));
  if (isKvMount(sec)) return {};
  // A mount with no string type passes both checks and falls through to the write below.
  if (const std::string* type = mountType(sec)) {
    return std::unexpected(endRun("An engine of type \"" + cutLogText(*type) +
                                  "\" is mounted at secret/, where the application's kv engine belongs: move or "
                                  "remove it, or mount a kv engine there"));
  }

  vault::Answer mounted = vault::write(clg, token, "sys/mounts/secret", {{"type", "kv"}});
  if (!mounted) {
    return std::unexpected(endRunUnlessDenied("Failed to enable kv engine on path /secret: ", mounted.error()));
  }
  logLine("Successfully enabled kv engine on path /secret: " + printResponseValues(*mounted));
  return {};
}

}  // namespace sealkeep::secrets
