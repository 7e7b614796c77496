#pragma once

#include <string>
#include <vector>

namespace sealkeep::seal {

// The root tokens a run obtained itself (the one the initialisation
// returned, one regenerated from the unseal keys, and the short-lived one
// each is traded for), which it alone knows and so must revoke before it
// ends: left behind they would stay valid, known to nobody, and the next run
// regenerates one from the stored keys whenever it needs one. A step that
// obtains one adds it here, even when it fails afterwards; the run revokes
// `obtained` first, then `unrevoked`. A token the operator gave (-r or
// VAULT_TOKEN) and the application's own token are never among them.
struct OwnRootTokens {
  std::vector<std::string> obtained;   // in the order obtained; the client may be using the last
  std::vector<std::string> unrevoked;  // traded away already, but their revocation failed
};

}  // namespace sealkeep::seal
