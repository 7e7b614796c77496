/*
 * Revokes the root tokens a run obtained itself. It also keeps the accessors of any it could not
 * revoke in a small file beside the key store, so that a later run can revoke them.
 * revokeOwnRootTokens tries the non-expiring tokens first, while the expiring held ones are still
 * valid for revokeWithAnother to use against them. Whatever stays valid comes back as accessors,
 * which keepLeftoverAccessors merges into the file. readAccessors and writeAccessors are the
 * file's only reader and writer. revokeLeftoverRootTokens revokes each recorded accessor and
 * rewrites the file with only those that failed.
 */
#include "seal/own_root_tokens.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "vault/token.h"

namespace sealkeep::seal {
namespace {

// Byte limit handed to readRegularFile for the leftover file: 64 << 10 = 65536. Any read that
// fails yields no accessors at all.
constexpr size_t kMaxLeftoverBytes = size_t{64} << 10;

// Another token of the run's own, still valid, revokes `token` by its
// accessor.
bool revokeWithAnother(vault::Client& client, const OwnRootToken& token, const std::vector<OwnRootToken>& others) {
  // Without an accessor there is nothing to revoke by, so the caller keeps the revoke-self error.
  if (token.accessor.empty()) return false;
  for (const OwnRootToken& other : others) {
    if (other.token == token.token) continue;
    Result<void> revoked = vault::revokeAccessor(client, other.token, token.accessor);
    // The first other token that succeeds ends the search. Each failure is logged naming the
    // accessor only, never a token.
    if (revoked) return true;
    logLine("Failed to revoke the root token with accessor " + token.accessor +
            " by its accessor: " + revoked.error().message);
  }
  return false;
}

// Reads the leftover file one accessor a line. A missing or unreadable file gives an empty list.
std::vector<std::string> readAccessors(const std::string& path) {
  Result<std::string> text = readRegularFile(path, kMaxLeftoverBytes);
  std::vector<std::string> accessors;
  if (!text) return accessors;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline is still read, up to the end of the text.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    // An accessor is a short printable word; anything else is not ours.
    if (!line.empty() && line.size() <= 128 &&
        std::all_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 127; })) {
      accessors.push_back(std::move(line));
    }
    // Skips the newline. For "a\n\nb" the empty middle line fails the check above and is dropped.
    start = end + 1;
  }
  return accessors;
}

Result<void> writeAccessors(const std::string& path, const std::vector<std::string>& accessors) {
  if (accessors.empty()) {
    // With no accessors left the file is removed rather than written empty, so its existence alone
    // signals leftovers. A file already missing is not an error.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(systemError("remove", path, errno));
    return {};
  }
  std::string text;
  for (const std::string& accessor : accessors) text += accessor + "\n";
  // Staged and committed as a whole with mode 0600, replacing any earlier list.
  SK_ASSIGN_OR_RETURN(AtomicFile file, stageFile(path, text, 0600, NewFileMode::exactly));
  return commitAtomicFile(file);
}

}  // namespace

Result<void> revokeOwnRootToken(vault::Client& client, const OwnRootToken& token,
                                const std::vector<OwnRootToken>& others) {
  Result<void> revoked = vault::revokeSelf(client, token.token);
  // The revoke-self result stands when it succeeded, when the token expires by itself, or when no
  // other token could revoke it. Only a non-expiring token revoked by accessor turns a failure
  // into success.
  if (revoked || token.expires || !revokeWithAnother(client, token, others)) return revoked;
  return {};
}

std::vector<std::string> revokeOwnRootTokens(vault::Client& client, OwnRootTokens& own) {
  // Both lists are moved out first, so `own` ends empty whatever happens below.
  std::vector<OwnRootToken> held = std::exchange(own.held, {});
  std::vector<OwnRootToken> unrevoked = std::exchange(own.unrevoked, {});
  std::vector<std::string> leftover;

  // Those that would live on first, while the short-lived ones can still
  // revoke them by accessor.
  auto lastsForever = [](const OwnRootToken& t) { return !t.expires; };
  std::vector<OwnRootToken> order;
  std::copy_if(held.begin(), held.end(), std::back_inserter(order), lastsForever);
  std::copy_if(unrevoked.begin(), unrevoked.end(), std::back_inserter(order), lastsForever);
  // Expiring unrevoked tokens are left out, since they lapse anyway. Example: held {A forever, B
  // expiring} and unrevoked {C forever} give the order A, C, B.
  std::copy_if(held.begin(), held.end(), std::back_inserter(order), [](const OwnRootToken& t) { return t.expires; });

  // Only held tokens can act as revokers. Each token that is revoked is dropped from this pool, so
  // later ones never try it.
  std::vector<OwnRootToken> valid = held;
  for (const OwnRootToken& token : order) {
    Result<void> revoked = revokeOwnRootToken(client, token, valid);
    if (revoked) {
      logLine("Revoked the root token this run obtained");
      std::erase_if(valid, [&](const OwnRootToken& t) { return t.token == token.token; });
      continue;
    }
    logLine("Failed to revoke the root token this run obtained: " + revoked.error().message);
    // An expiring token that failed is not reported, since it lapses by itself.
    if (!token.expires) leftover.push_back(token.accessor.empty() ? "unknown" : token.accessor);
  }
  return leftover;
}

std::string leftoverAccessorsPath(const std::string& keyStorePath) {
  return joinPath(parentDirectory(keyStorePath), "unrevoked-root-accessors");
}

bool hasLeftoverRootTokens(const std::string& path) { return !readAccessors(path).empty(); }

Result<void> keepLeftoverAccessors(const std::string& path, const std::vector<std::string>& accessors) {
  // Merges with what earlier runs kept. "unknown" cannot be revoked later and is dropped, and
  // duplicates are skipped.
  std::vector<std::string> kept = readAccessors(path);
  for (const std::string& accessor : accessors) {
    if (accessor != "unknown" && std::find(kept.begin(), kept.end(), accessor) == kept.end()) kept.push_back(accessor);
  }
  // The directory may not exist yet.
  SK_TRY(makeDirectories(parentDirectory(path), 0750));
  return writeAccessors(path, kept);
}

void revokeLeftoverRootTokens(vault::Client& client, const vault::Token& token, const std::string& path) {
  std::vector<std::string> accessors = readAccessors(path);
  if (accessors.empty()) return;
  std::vector<std::string> kept;
  for (const std::string& accessor : accessors) {
    Result<void> revoked = vault::revokeAccessor(client, token, accessor);
    // An accessor the server no longer knows belongs to a token gone already.
    if (revoked || revoked.error().kind == ErrorKind::notFound) {
      logLine("Revoked the root token an earlier run left valid (accessor " + accessor + ")");
      continue;
    }
    logLine("Failed to revoke the root token an earlier run left valid (accessor " + accessor +
            "): " + revoked.error().message);
    // Stays in the file for the next run.
    kept.push_back(accessor);
  }
  // Rewritten even when nothing was revoked. An empty list removes the file.
  if (Result<void> written = writeAccessors(path, kept); !written) {
    logLine("Failed to update " + path + ": " + written.error().message);
  }
}

}  // namespace sealkeep::seal
