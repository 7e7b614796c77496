#include "hashi_setup/settings.h"

namespace sealkeep {

Settings settings;
bool runinkube = false;
bool unsealed = false;
bool loggedin = false;

std::string vaultPath(std::string_view relative) { return joinPath(settings.vault_dir, relative); }

}  // namespace sealkeep
