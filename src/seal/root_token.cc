#include "seal/root_token.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/log.h"
#include "seal/generate_root_refusal.h"
#include "seal/key_store.h"
#include "seal/store_backend.h"
#include "seal/store_key.h"
#include "vault/sys.h"
#include "vault/token.h"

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

// An attempt left open by a run that was killed halfway through blocks every
// later one until it is cancelled.
bool attemptInProgress(const Error& error) { return error.kind == ErrorKind::rootGenerationInProgress; }

Result<vault::GenerateRootStatus> openAttempt(vault::Client& client) {
  Result<vault::GenerateRootStatus> attempt = vault::sysGenerateRootAttempt(client);
  if (attempt || !attemptInProgress(attempt.error())) return attempt;
  Result<void> cancelled = vault::sysGenerateRootCancel(client);
  if (!cancelled) return attempt;
  logLine("Cancelled a root token generate process this run did not start");
  return vault::sysGenerateRootAttempt(client);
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
  Result<vault::GenerateRootStatus> attempt = openAttempt(client);
  if (!attempt) {
    logLine("Failed to initialize root token generate process: " + attempt.error().message);
    return std::unexpected(attempt.error());
  }
  logLine("Successfully initialzed root token generate process");
  const std::string nonce = attempt->nonce;
  const std::string otp = attempt->otp;

  std::optional<Error> lastError;
  for (const std::string& key : keys) {
    Result<vault::GenerateRootStatus> status = vault::sysGenerateRootUpdate(client, key, nonce);
    if (!status) {
      logLine("Failed to update root generate process: " + status.error().message);
      // A rate limit that outlasted its waits, or no answer at all, would
      // meet every further key the same way.
      if (status.error().kind == ErrorKind::rateLimited || status.error().kind == ErrorKind::transport) {
        cancelAttempt(client);
        return std::unexpected(status.error());
      }
      lastError = status.error();
      continue;
    }
    lastError.reset();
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
  if (lastError) return std::unexpected(*lastError);
  return fail("the unseal keys did not complete the root token generation");
}

vault::Token takeOwnRootToken(vault::Client& client, const vault::Token& obtained, OwnRootTokens& own) {
  // Learned first, while the token surely works: should it outlive the run,
  // its accessor is how it is revoked or reported.
  Result<vault::TokenFacts> facts = vault::lookupSelf(client, obtained);
  OwnRootToken first{.token = obtained, .accessor = facts ? facts->accessor : ""};
  Result<vault::IssuedToken> shortLived = vault::createOrphanToken(client, obtained, {"root"}, kOwnRootTokenTtl);
  if (!shortLived) {
    logLine("Failed to exchange the root token for one that expires by itself, working on with it: " +
            shortLived.error().message);
    own.held.push_back(std::move(first));
    return obtained;
  }
  OwnRootToken working{
      .token = shortLived->token, .accessor = shortLived->facts.accessor, .expires = shortLived->facts.ttlSeconds > 0};
  own.held.push_back(working);
  if (Result<void> revoked = revokeOwnRootToken(client, first, {working}); !revoked) {
    logLine("Failed to revoke the root token this run obtained: " + revoked.error().message);
    own.unrevoked.push_back(std::move(first));
  }
  logLine(working.expires
              ? "Working with a root token that expires in " + vault::durationText(shortLived->facts.ttlSeconds)
              : std::string("Working with a root token that does not expire"));
  return working.token;
}

Result<vault::Token> regainRootToken(vault::Client& client, const SealConfig& config,
                                     const std::vector<std::string>& keys, OwnRootTokens& own) {
  const size_t threshold = static_cast<size_t>(std::max(config.secretThreshold, 1));
  std::vector<std::string> chosen = keys;
  if (chosen.size() < threshold) {
    // Without a usable store key the stored keys cannot be read: the same
    // failure as an unreadable store.
    Result<std::string> storeKey = loadStoreKey();
    if (!storeKey) return std::unexpected(endRun("Failed to retrieve user keys: ", storeKey.error()));
    StoreRead read = readKeyStore(config, *storeKey);
    StoredKeys& stored = read.stored;
    if (stored.error || stored.keys.size() < threshold) {
      std::string line =
          "Failed to retrieve user keys: " + (stored.error ? stored.error->message : std::string("<nil>"));
      // A server initialised elsewhere, or with an auto-unseal seal by hand:
      // the way out is the operator's.
      if (!read.missing.empty()) {
        line += ": " + read.missing +
                "; give a root token with -r, or with -u the server's unseal keys (its recovery keys, for a server "
                "with an auto-unseal seal)";
      }
      return std::unexpected(endRun(line));
    }
    chosen = std::move(stored.keys);
  }
  Result<std::string> token = regen(client, chosen);
  if (!token) {
    if (generateRootRefused(token.error())) return std::unexpected(generateRootRefusedError());
    return std::unexpected(endRun("Failed to regenerate root token: ", token.error()));
  }
  logLine("Successfully regenerated root token");
  return takeOwnRootToken(client, vault::Token{std::move(*token)}, own);
}

}  // namespace sealkeep::seal
