/*
 * Gives each operator one unseal key share, encrypted to that operator's OpenPGP key, read from
 * the *.asc files in the directory named by the kEscrowKeysEnv variable. escrowPlan runs first: it
 * reads and checks every key file and fixes which recipient gets which share, by sorted file name.
 * writeEscrow then encrypts every share before it touches the escrow directory, so a failed
 * encryption writes nothing. escrowInitKeys calls writeEscrow and only logs the outcome; it never
 * fails the run.
 */
#include "seal/escrow.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "seal/key_store.h"
#include "seal/openpgp.h"

namespace sealkeep::seal {
namespace {

constexpr unsigned kEscrowDirMode = 0700;
constexpr unsigned kEscrowFileMode = 0600;
constexpr std::string_view kKeyFileSuffix = ".asc";

// Skips hidden files and a name that is only ".asc". Sorting keeps the order of recipients, and so
// which share each one gets, the same on every run.
Result<std::vector<std::string>> keyFileNames(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::unexpected(systemError("cannot list", dir, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > kKeyFileSuffix.size() && name.ends_with(kKeyFileSuffix) && !name.starts_with(".")) {
      names.push_back(name);
    }
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Result<std::optional<EscrowPlan>> escrowPlan(const std::string& escrowDir, int shares, int threshold) {
  const std::string keysDir = environmentValue(kEscrowKeysEnv);
  // An unset or empty variable means there is no escrow; it is not an error.
  if (keysDir.empty()) return std::nullopt;
  if (escrowDir.empty()) return fail(std::string(kEscrowKeysEnv) + " is set, but there is no place for the escrow");
  SK_ASSIGN_OR_RETURN(const std::vector<std::string> names, keyFileNames(keysDir));
  const std::string where = std::string(kEscrowKeysEnv) + " (" + keysDir + ")";
  // Example: with 5 shares and a threshold of 3, from 3 to 5 key files are accepted. With 2 files
  // the operators could never open vault, and with 6 files one operator would get no share.
  if (names.size() < static_cast<size_t>(threshold)) {
    return fail(where + " holds " + std::to_string(names.size()) + " key files (*.asc), fewer than the " +
                std::to_string(threshold) + " shares that open vault: the operators could not use them");
  }
  if (names.size() > static_cast<size_t>(shares)) {
    return fail(where + " holds " + std::to_string(names.size()) + " key files (*.asc), more than the " +
                std::to_string(shares) + " key shares to give out");
  }
  EscrowPlan plan{.dir = escrowDir};
  for (const std::string& name : names) {
    const std::string path = joinPath(keysDir, name);
    Result<std::string> text = readRegularFile(path, kMaxPemFileBytes);
    if (!text) return std::unexpected(wrapError("the operator key ", text.error()));
    Result<OpenPgpRecipient> checked = checkOpenPgpRecipient(*text);
    if (!checked) return std::unexpected(wrapError("the operator key " + path + ": ", checked.error()));
    // The whole key text is kept for the encryption; the fingerprint is what the check reported.
    plan.recipients.push_back({.name = name, .keyText = std::move(*text), .fingerprint = checked->fingerprint});
  }
  return plan;
}

Result<std::vector<std::string>> writeEscrow(const EscrowPlan& plan, const std::vector<std::string>& keys) {
  // Share i goes to recipient i. Any shares beyond the number of recipients are not escrowed.
  if (keys.size() < plan.recipients.size()) {
    return fail("there are " + std::to_string(keys.size()) + " key shares for " +
                std::to_string(plan.recipients.size()) + " operator keys");
  }
  std::vector<std::string> messages;
  for (size_t i = 0; i < plan.recipients.size(); ++i) {
    Result<std::string> message = encryptToOpenPgpKey(plan.recipients[i].keyText, keys[i]);
    if (!message) return std::unexpected(wrapError("to " + plan.recipients[i].name + ": ", message.error()));
    messages.push_back(std::move(*message));
  }
  SK_TRY(makeDirectories(plan.dir, kEscrowDirMode));
  // A directory that was there already may be looser than the files need.
  if (::chmod(plan.dir.c_str(), kEscrowDirMode) != 0) return std::unexpected(systemError("chmod", plan.dir, errno));

  std::vector<std::string> written;
  for (size_t i = 0; i < plan.recipients.size(); ++i) {
    const std::string path = joinPath(plan.dir, plan.recipients[i].name);
    struct stat status {};
    // Only a regular file is kept, beside the original under a UTC-stamped name, before the new
    // share replaces it through a staged file that is then committed.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      // An earlier init's share, perhaps of a server that still runs.
      SK_TRY(linkBeside(path, path + "." + utcStamp()));
    }
    SK_ASSIGN_OR_RETURN(AtomicFile file, stageFile(path, messages[i], kEscrowFileMode, NewFileMode::exactly));
    SK_TRY(commitAtomicFile(file));
    written.push_back(path);
  }
  // If this loop fails part way, the files already committed stay in place, and their paths are
  // not returned.
  return written;
}

void escrowInitKeys(const EscrowPlan& plan, const std::vector<std::string>& keys) {
  Result<std::vector<std::string>> written = writeEscrow(plan, keys);
  std::vector<std::string> names;
  for (const EscrowRecipient& recipient : plan.recipients) names.push_back(recipient.name);
  // Failure is only a warning, and the run goes on without the escrow.
  if (!written) {
    logLine("WARNING: the key shares were NOT escrowed to the operators' keys (" + joinNames(names) +
            "): " + written.error().message +
            ". The keys themselves are where the lines above say: escrow them "
            "again with sealkeep-keys escrow");
    return;
  }
  logLine("Escrowed one key share to each of the " + std::to_string(names.size()) + " operator keys in " + plan.dir +
          ": " + joinNames(names));
}

}  // namespace sealkeep::seal
