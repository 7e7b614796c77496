#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/client.h"

namespace sealkeep::seal {

// Byte-wise XOR of two strings of equal length; unequal lengths are an error
// "length of byte slices is not equivalent: <a> != <b>".
Result<std::string> xorBytes(std::string_view a, std::string_view b);

// Makes a new root token through the server's generate-root procedure: opens
// an attempt, hands in `keys` one by one until the server reports it
// complete, and undoes the one-time-password XOR. The token is returned, not
// installed, and never logged. An attempt this call opened that did not
// give a usable token (keys run out, a token of the wrong length, an empty
// one) is cancelled, so that the next run can start its own.
Result<std::string> regen(vault::Client& client, const std::vector<std::string>& keys);

// Installs `rootToken` in the client when it is not empty; otherwise
// regenerates one from `keys`. A failed regeneration ends the run ("Failed to
// regenerate root token: %v").
Result<void> setClientToken(vault::Client& client, std::string_view rootToken,
                            const std::vector<std::string>& keys);

}  // namespace sealkeep::seal
