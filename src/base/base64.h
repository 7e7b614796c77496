#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep {

// Standard base64 (RFC 4648: "+", "/"), with "=" padding.
std::string base64Encode(std::string_view bytes);

// What a decoder gives: the bytes decoded before any fault, and the fault.
struct Base64Decoded {
  std::string bytes;
  std::optional<Error> error;
};

// Strict standard base64. `padded` demands "=" padding to a multiple of four
// characters; without it no "=" is allowed. The bytes decoded before a fault
// are kept, because root token decoding carries on with them.
Base64Decoded base64Decode(std::string_view text, bool padded);

}  // namespace sealkeep
