/*
 * Brings the server's auth pieces to what the application needs, each with the same pattern: read
 * what is there, compare, and write only when something is missing or different. ensureAuthMethod
 * handles a method's mount under "/sys/auth", ensureObject any other record compared field by
 * field, and roleHeldBackLine words the line logged when the final role write is skipped. A
 * refusal of any request goes back to the caller as an error; most other failures end the run,
 * while a failed object write is only logged.
 */
#include "auth/auth_setup.h"

#include "auth/policy.h"
#include "base/log.h"
#include "base/with_prefix.h"
#include "vault/print.h"

namespace sealkeep::auth {

// The pieces in inDoubt are joined with "; ", so two pieces "a" and "b" give "...incomplete (a;
// b): run the tool again".
std::string roleHeldBackLine(const AuthSetup& setup) {
  std::string line = "Not writing the role \"webapp\" while the setup is incomplete (";
  for (size_t i = 0; i < setup.inDoubt.size(); ++i) {
    if (i > 0) line += "; ";
    line += setup.inDoubt[i];
  }
  return line + "): run the tool again";
}

Result<void> ensureAuthMethod(vault::Client& clt, const vault::Token& token, std::string_view type,
                              std::string_view description, std::string_view existingLine, std::string_view enabledLine,
                              std::string_view enableFailedLine) {
  // Existing methods are listed under their mount path with a trailing slash, hence the "<type>/"
  // key built below.
  vault::Answer methods = vault::read(clt, token, "/sys/auth");
  if (!methods) return std::unexpected(endRunUnlessDenied("Error reading auth method enabled: ", methods.error()));
  const std::string mount = std::string(type) + "/";
  if (const Json* found = dataMember(*methods, mount.c_str())) {
    logLine(std::string(existingLine) + vault::printValue(*found));
    const Json* foundType = found->find("type");
    const std::string* name = foundType ? foundType->asString() : nullptr;
    // A found entry whose "type" is missing or not a string is accepted as this method; only a
    // readable, different type stops the run.
    if (name && *name != type) {
      return std::unexpected(endRun("An auth method of type \"" + cutLogText(*name) + "\" is mounted at " + mount +
                                    ", where the application's " + std::string(type) +
                                    " auth method belongs: move or remove it, or mount " + std::string(type) +
                                    " auth there"));
    }
    // A method already at the path is never written again, even if its description differs.
    return {};
  }
  vault::Answer enabled =
      vault::write(clt, token, "/sys/auth/" + std::string(type),
                   {{"type", Json(std::string(type))}, {"description", Json(std::string(description))}});
  if (!enabled) return std::unexpected(endRunUnlessDenied(std::string(enableFailedLine), enabled.error()));
  logLine(std::string(enabledLine) + vault::printResponse(*enabled));
  return {};
}

Result<ObjectState> ensureObject(vault::Client& clt, const vault::Token& token, std::string_view path,
                                 const std::vector<DesiredField>& desired, const ObjectLines& lines) {
  vault::Answer existing = vault::read(clt, token, path);
  // Only a refusal of the read is returned; any other failed read is treated as a missing object,
  // so the write below is attempted.
  if (!existing && existing.error().kind == ErrorKind::denied) {
    return std::unexpected(wrapError("Failed to read " + lines.what + ": ", existing.error()));
  }
  const std::optional<vault::VaultResponse> found = existing ? *existing : std::nullopt;
  std::vector<std::string> differing = differingFields(found, desired);
  if (differing.empty()) {
    logLine(lines.existing + vault::printResponse(found));
    return ObjectState::unchanged;
  }
  // The "differs" line is logged only when a record was read, so a missing object is written
  // without it.
  if (found) {
    logLine("The " + lines.what + " differs from what the application needs (" + nameList(differing) +
            "): writing it again");
  }
  vault::Answer written = vault::write(clt, token, path, desiredBody(desired));
  if (!written) {
    if (written.error().kind == ErrorKind::denied)
      return std::unexpected(wrapError(lines.writeFailed, written.error()));
    // A failed write that is not a refusal does not end the run; the caller decides what
    // writeFailed means for the steps after it.
    logLine(lines.writeFailed + written.error().message);
    return ObjectState::writeFailed;
  }
  // A write answered with a record is logged from that answer; the record is read back only when
  // the caller asked for it and the write returned none.
  if (*written || !lines.readBack) {
    logLine(lines.written + vault::printResponse(*written));
    return ObjectState::written;
  }
  vault::Answer readBack = vault::read(clt, token, path);
  if (!readBack) return std::unexpected(endRunUnlessDenied(lines.readBackFailed, readBack.error()));
  logLine(lines.written + vault::printResponse(*readBack));
  return ObjectState::written;
}

}  // namespace sealkeep::auth
