#include "seal/root_token.h"

#include <optional>

#include "base/log.h"
#include "seal/base64.h"
#include "vault/sys.h"

namespace sealkeep::seal {
namespace {

// The attempt stays open on the server until someone cancels it, and while
// it is open no other attempt can start.
void cancelAttempt(vault::Client& client) {
  Result<void> cancelled = vault::sysGenerateRootCancel(client);
  if (cancelled) {
    logLine("Cancelled the incomplete root token generate process");
  } else {
    logLine("Failed to cancel root token generate process: " + cancelled.error().message);
  }
}

}  // namespace

Result<std::string> xorBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return fail("length of byte slices is not equivalent: " + std::to_string(a.size()) +
                " != " + std::to_string(b.size()));
  }
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

Result<std::string> regen(vault::Client& client, const std::vector<std::string>& keys) {
  Result<vault::GenerateRootStatus> attempt = vault::sysGenerateRootAttempt(client);
  if (!attempt) {
    logLine("Failed to initialize root token generate process: " + attempt.error().message);
    return std::unexpected(attempt.error());
  }
  logLine("Successfully initialzed root token generate process");
  const std::string nonce = attempt->nonce;
  const std::string otp = attempt->otp;

  std::optional<Error> last_error;
  for (const std::string& key : keys) {
    Result<vault::GenerateRootStatus> status = vault::sysGenerateRootUpdate(client, key, nonce);
    if (!status) {
      logLine("Failed to update root generate process: " + status.error().message);
      last_error = status.error();
      continue;
    }
    last_error.reset();
    logLine("Successfully updated root token generate process: " + std::to_string(status->progress));
    if (status->complete) {
      // A malformed token still goes to the XOR with what decoded, which
      // then reports the length mismatch.
      std::string encoded = base64Decode(status->encoded_token, false).bytes;
      Result<std::string> token = xorBytes(encoded, otp);
      // An empty token and an empty OTP XOR to nothing, without a length
      // error: no token is a failed generation like any other.
      if (token && token->empty()) token = fail("the root token generation completed without a token");
      if (!token) cancelAttempt(client);
      return token;
    }
  }
  cancelAttempt(client);
  if (last_error) return std::unexpected(*last_error);
  return fail("the unseal keys did not complete the root token generation");
}

Result<void> setClientToken(vault::Client& client, std::string_view rootToken,
                            const std::vector<std::string>& keys) {
  if (!rootToken.empty()) {
    vault::setToken(client, rootToken);
    return {};
  }
  Result<std::string> token = regen(client, keys);
  if (!token) return std::unexpected(endRun("Failed to regenerate root token: ", token.error()));
  vault::setToken(client, *token);
  return {};
}

}  // namespace sealkeep::seal
