#pragma once

#include <optional>

#include "vault/client.h"
#include "vault/records.h"

namespace sealkeep::testing {

// The record an answer carries; none for an answer without one and for an
// error, so that a test can look at it whatever the answer was.
inline const std::optional<vault::VaultResponse>& recordOf(const vault::Answer& answer) {
  static const std::optional<vault::VaultResponse> kNone;
  return answer ? *answer : kNone;
}

}  // namespace sealkeep::testing
