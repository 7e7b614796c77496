#pragma once

#include "base/error.h"

namespace sealkeep::seal {

// OpenBao 2.x serves the unauthenticated generate-root endpoints only when
// its listener sets `disable_unauthed_generate_root_endpoints = false`;
// otherwise it answers 405 "unsupported operation". True when `error`, one
// that a regeneration (regen, whose every request is a "sys/generate-root/"
// one) returned, is that answer or wraps it.
bool generateRootRefused(const Error& error);

// The run's fatal line for that refusal: what the server refused and the
// two ways out. The unseal keys are untouched in the store.
Error generateRootRefusedError();

}  // namespace sealkeep::seal
