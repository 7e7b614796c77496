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

// Beside the store, the file that notes the kept token's accessor: a later
// run that needs no root token learns from it alone that one is kept.
std::string keptRootTokenNotePath(const SealConfig& config);
bool keptRootTokenNoted(const SealConfig& config);

// Writes that note. A failure is logged: the token is in the store all the
// same.
void noteKeptRootToken(const SealConfig& config, const KeptRootToken& kept);

// The first setup with the kept token is complete: revokes it, then
// rewrites the store without it, then removes the note, in that order: a
// note without a token in the store, or with a dead one, means it is gone
// (keptRootToken then removes the note). Each failure is logged; the next
// run takes up from there.
void retireKeptRootToken(vault::Client& client, const SealConfig& config, const KeptRootToken& kept);

}  // namespace sealkeep::seal
