#pragma once

#include "base/error.h"

namespace sealkeep::seal {

// Servers as operators configure them today refuse the generate-root
// endpoints to a request without a token: OpenBao 2.x answers 405
// "unsupported operation" unless its listener sets
// `disable_unauthed_generate_root_endpoints = false`, and HashiCorp Vault
// from 2.0 on answers 403 unless its configuration has
// `enable_unauthenticated_access = ["generate-root"]`. True when `error`,
// one that a regeneration (regen, whose every request is a
// "sys/generate-root/" one sent without a token) returned, is either answer
// or wraps it.
bool generateRootRefused(const Error& error);

// The run's fatal line for that refusal: what the server refused and the
// ways out. The unseal keys are untouched in the store.
Error generateRootRefusedError();

}  // namespace sealkeep::seal
