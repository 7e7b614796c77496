#include "seal/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "seal/store_cipher.h"
#include "seal/store_key.h"

namespace sealkeep::seal {
namespace {

constexpr unsigned kStoreDirMode = 0700;
constexpr unsigned kStoreFileMode = 0600;
// A fixed floor, independent of the unseal threshold: callers compare the
// count with their own threshold.
constexpr size_t kMinStoredKeys = 2;
// Room for key texts well beyond the 44 characters Vault gives (its hex
// form is 66), and never less than a block: the reservation also has to
// hold an init answer whose keys could not be taken.
constexpr size_t kLongestKeyText = 88;
constexpr size_t kMinReservation = 4096;

// Directories are created only for a store file that does not exist yet; an
// existing file (or one the system cannot tell about) is left to the write.
Result<void> makeStoreDirectory(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return {};
  return makeDirectories(parentDirectory(path), kStoreDirMode);
}

Error cannotWrite(const std::string& path, const Error& error) {
  // The reason alone reads best ("no space left on device"); the path of
  // the reserved file adds nothing for the person reading it.
  const std::string reason = error.cause ? error.cause->message : error.message;
  return makeError("cannot write the key store " + path + ": " + reason);
}

// The file a store write replaces: a link at the store path is followed, so
// the new store takes the place of the link's target, as a write through
// the link would, and lands in the target's directory.
Result<std::string> storeTarget(const std::string& path) {
  SK_ASSIGN_OR_RETURN(LinkTarget target, followLinks(path));
  if (target.exists && !S_ISREG(target.type)) return fail("not a file");
  return target.path;
}

size_t storeSize(size_t keyCount, size_t keyLength) {
  const size_t entry = (kNonceSize + keyLength + kTagSize + 2) / 3 * 4;
  return 2 + keyCount * (entry + 3);
}

// "20261215T054500Z": the time a file was set aside, in UTC.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// True when the file at `path` may hold keys: it exists and is neither
// empty nor the empty store. What cannot be read is kept to be safe.
bool holdsEntries(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (status.st_size == 0) return false;
  Result<std::string> text = readRegularFile(path, kMaxStoreBytes);
  return !text || (*text != "null" && *text != "[]");
}

// Fills the reservation with `text` and puts it at `target`. What was at
// `target` and may hold keys is first given a second name, which is logged.
Result<void> placeReserved(StoreReservation& reservation, std::string_view text, const std::string& target,
                           std::string_view what) {
  SK_TRY(writeAtomicFile(reservation.file, text));
  if (holdsEntries(target)) {
    Result<std::string> kept = linkBeside(target, target + "." + utcStamp());
    if (!kept) {
      return std::unexpected(wrapError("cannot keep the existing " + std::string(what) + " " + target +
                                           "; the new one is in " + reservation.file.temp + ": ",
                                       kept.error()));
    }
    logLine("Kept the existing " + std::string(what) + " as " + *kept);
  }
  const std::string reserved = reservation.file.temp;
  Result<void> placed = commitAtomicFile(reservation.file, target);
  if (!placed) {
    return std::unexpected(wrapError("the new " + std::string(what) + " stays in " + reserved + ": ", placed.error()));
  }
  return {};
}

// One store entry for `text`, logged as the store logs every entry: the
// nonce size once the cipher is ready, and a failure's bare message.
Result<std::string> encryptLogged(std::string_view aesKey, std::string_view text) {
  Result<CipherCtxPtr> cipher = storeCipher(aesKey, true);
  if (!cipher) {
    logLine(cipher.error().message);
    return std::unexpected(cipher.error());
  }
  logLine("nonce size: " + std::to_string(kNonceSize));
  Result<std::string> entry = encodeWith(cipher->get(), aesKey, text);
  if (!entry) logLine(entry.error().message);
  return entry;
}

Result<std::vector<std::string>> parseEntries(const std::string& text) {
  Result<Json> json = parseJson(text);
  SK_TRY(json);
  std::vector<std::string> entries;
  if (json->isNull()) return entries;
  const JsonArray* array = json->asArray();
  if (!array) return fail("key store is not a JSON array of strings");
  for (const Json& item : *array) {
    const std::string* entry = item.asString();
    if (!entry) return fail("key store is not a JSON array of strings");
    entries.push_back(*entry);
  }
  return entries;
}

}  // namespace

std::string keyStoreLockPath(std::string_view storePath) { return std::string(storePath) + ".lock"; }
bool keyStoreHoldsEntries(std::string_view storePath) { return holdsEntries(std::string(storePath)); }

Result<StoreReservation> reserveKeyStore(std::string_view storePath, std::string_view aesKey, size_t keyCount,
                                         std::chrono::milliseconds lockWait) {
  if (aesKey.size() != kStoreKeySize) {
    return fail("key store key must be " + std::to_string(kStoreKeySize) + " bytes, not " +
                std::to_string(aesKey.size()));
  }
  const std::string path(storePath);
  StoreReservation reservation;
  reservation.key = aesKey;
  SK_TRY(makeStoreDirectory(path));

  Result<FileLock> lock = openLockFile(keyStoreLockPath(path), kStoreFileMode);
  if (!lock) return std::unexpected(cannotWrite(path, lock.error()));
  reservation.lock = std::move(*lock);
  Result<bool> locked = lockExclusive(reservation.lock, std::chrono::milliseconds(0));
  if (locked && !*locked) {
    logLine("Waiting for another run to finish with the key store (lock " + reservation.lock.path + ")");
    locked = lockExclusive(reservation.lock, lockWait);
  }
  if (!locked) return std::unexpected(cannotWrite(path, locked.error()));
  if (!*locked) {
    return fail("waited " + std::to_string(std::chrono::ceil<std::chrono::seconds>(lockWait).count()) +
                " s for the key store lock " + reservation.lock.path + ", which another run holds");
  }

  Result<std::string> target = storeTarget(path);
  if (!target) return std::unexpected(cannotWrite(path, target.error()));
  reservation.target = std::move(*target);
  const size_t bytes = std::max(kMinReservation, storeSize(keyCount, kLongestKeyText));
  // Once it holds entries, the new file is never removed: it may be the
  // only place the keys of a fresh init are kept.
  Result<AtomicFile> file =
      createAtomicFile(reservation.target,
                       {.perm = kStoreFileMode, .mode = NewFileMode::created, .infix = ".new.", .keepWritten = true});
  if (!file) return std::unexpected(cannotWrite(path, file.error()));
  reservation.file = std::move(*file);
  Result<void> reserved = reserveAtomicFile(reservation.file, bytes);
  if (!reserved) return std::unexpected(cannotWrite(path, reserved.error()));
  return reservation;
}

Result<size_t> commitKeyStore(StoreReservation& reservation, const std::vector<std::string>& keys) {
  JsonArray entries;
  for (const std::string& key : keys) {
    Result<std::string> entry = encryptLogged(reservation.key, key);
    if (!entry) {
      logLine("Error encoding key: " + entry.error().message);
      continue;
    }
    entries.emplace_back(std::move(*entry));
  }
  const size_t count = entries.size();
  const std::string text = entries.empty() ? "null" : toJsonText(Json(std::move(entries)));
  SK_TRY(placeReserved(reservation, text, reservation.target, "key store"));
  return count;
}

Result<std::string> commitInitAnswer(StoreReservation& reservation, std::string_view answer) {
  SK_ASSIGN_OR_RETURN(const std::string entry, encryptLogged(reservation.key, answer));
  // Beside the store's real file, where the reservation was made.
  const std::string path = reservation.target + ".init-answer";
  SK_TRY(placeReserved(reservation, entry, path, "init answer"));
  return path;
}

Result<size_t> cstorew(std::string_view storePath, std::string_view aesKey, const std::vector<std::string>& keys) {
  SK_ASSIGN_OR_RETURN(StoreReservation reservation, reserveKeyStore(storePath, aesKey, keys.size()));
  return commitKeyStore(reservation, keys);
}

StoredKeys cstorer(std::string_view storePath, std::string_view aesKey) {
  StoredKeys stored;
  Result<std::string> text = readRegularFile(storePath, kMaxStoreBytes);
  if (!text) {
    stored.error = text.error();
    return stored;
  }
  Result<std::vector<std::string>> entries = parseEntries(*text);
  if (!entries) {
    stored.error = entries.error();
    return stored;
  }
  if (entries->size() < kMinStoredKeys) {
    stored.error = makeError("number of keys retrieved less than expected");
    logLine("Actual number of keys: " + std::to_string(entries->size()) + ". " + stored.error->message);
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    Result<std::string> key = decode(aesKey, (*entries)[i]);
    if (!key) {
      logLine(key.error().message);
      // By position: an entry's text is the key, encrypted, and stays out of logs.
      logLine("Error decoding key: entry " + std::to_string(i + 1) + ", error: " + key.error().message);
      continue;
    }
    stored.keys.push_back(std::move(*key));
  }
  return stored;
}

}  // namespace sealkeep::seal
