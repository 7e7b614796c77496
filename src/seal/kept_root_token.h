#pragma once

#include <optional>
#include <string>

#include "seal/seal_config.h"
#include "vault/client.h"

namespace sealkeep::seal {

// The root token an init handed out, while the key store keeps it (see
// kRootTokenMark): the token a run finishes the first setup with when the
// run that made the init was cut short, on servers that refuse generate-root
// too. It is revoked, and dropped from the store, once a setup with it and
// the application's login have succeeded.
struct KeptRootToken {
  vault::Token token;
  std::string accessor = {};  // "" when the server did not say
};

// The root token the store keeps, when it still works (lookup-self, a
// root-policy token). Nothing when the store holds none, cannot be read, or
// the server cannot be asked now (the caller goes on as without one). One
// the server no longer takes (revoked by hand, or by a run cut short before
// it rewrote the store) is dropped from the store, with a line.
std::optional<KeptRootToken> keptRootToken(vault::Client& client, const SealConfig& config);

// Records the kept token's accessor beside the store, with those of root
// tokens that stayed valid (leftoverAccessorsPath): a later run that needs
// no root token learns from that file alone that one is kept. A failure is
// logged: the token is in the store all the same.
void noteKeptRootToken(const SealConfig& config, const KeptRootToken& kept);

// The first setup with the kept token is complete: revokes it, then
// rewrites the store without it and forgets its accessor, in that order, so
// that a run cut short in between leaves at worst a dead token in the
// store. Each failure is logged; the next run that finds the token takes up
// from there.
void retireKeptRootToken(vault::Client& client, const SealConfig& config, const KeptRootToken& kept);

}  // namespace sealkeep::seal
