#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::secrets {

// The mount entry under "secret/" of a mount table read, when it is an
// object; the engine type a mount entry names, when it names one as a
// text; and whether that entry is an engine of type "kv" (exactly).
const JsonObject* secretMount(const std::optional<vault::VaultResponse>& mounts);
const std::string* mountType(const JsonObject* mount);
bool isKvMount(const JsonObject* mount);

// Makes sure a "kv" engine is mounted at "secret/", with `token`, mounting
// one (with no options) when none is. An existing mount is never changed:
// an engine of another type there ends the run, naming it. A refusal is
// returned (kind denied); every other failure ends the run.
Result<void> enableKVEngine(vault::Client& clg, const vault::Token& token);

}  // namespace sealkeep::secrets
