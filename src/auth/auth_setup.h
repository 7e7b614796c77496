#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/desired_fields.h"
#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::auth {

// What an auth method's setup leaves for its last step. The application's
// role is written last, after the policy, the method's configuration and the
// key/value engine are in place, and not at all while one of them is in
// doubt: a working application login then always means a complete setup,
// and a run that stopped halfway leaves no role, so the next one sets up
// again instead of logging in to a half-made server.
struct AuthSetup {
  bool clientCertGenerated = false;  // certificates: this run issued a new client pair
  std::vector<std::string> inDoubt;  // the pieces a failure that is only logged left unsure
};

// The line that says why the role stays unwritten: every piece in doubt.
std::string roleHeldBackLine(const AuthSetup& setup);

// Makes sure the auth method `type` is mounted at "<type>/" ("/sys/auth"
// read, then "/sys/auth/<type>" written with `description` when missing),
// logging what it finds with `existingLine` or what it made with
// `enabledLine`. A method of another type at that path ends the run, naming
// both: the tool never removes what it did not make.
Result<void> ensureAuthMethod(vault::Client& clt, const vault::Token& token, std::string_view type,
                              std::string_view description, std::string_view existingLine, std::string_view enabledLine,
                              std::string_view enableFailedLine);

// What ensureObject logs.
struct ObjectLines {
  std::string what;                 // "the cert auth configuration": the object, for the line that says it changes
  std::string existing;             // before the record read, when nothing differs
  std::string written;              // before the write's answer, or the record read back
  std::string writeFailed;          // before the error of a failed write
  bool readBack = false;            // a write answered without a record is read back for its line
  std::string readBackFailed = {};  // before the error of a failed read-back (which ends the run)
};

// How ensureObject found the object.
enum class ObjectState { unchanged, written, writeFailed };

// Brings the object at `path` to `desired`: read, compared field by field
// (differingFields), and written whole when missing or different, with one
// line naming what differed. A failed read counts as missing; a refusal of
// the read or the write is returned (endRunUnlessDenied); any other failed write
// is logged and answered writeFailed.
Result<ObjectState> ensureObject(vault::Client& clt, const vault::Token& token, std::string_view path,
                                 const std::vector<DesiredField>& desired, const ObjectLines& lines);

}  // namespace sealkeep::auth
