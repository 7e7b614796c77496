#include "seal/key_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_system.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/wait_clock.h"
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
// form is 66, a recovery key's mark adds 9), and never less than a block: the reservation also has to
// hold an init answer whose keys could not be taken.
constexpr size_t kLongestKeyText = 88;
constexpr size_t kMinReservation = 4096;
// A store write stages its file as "<store><infix>XXXXXX" beside the store.
constexpr char kStagedInfix[] = ".new.";
constexpr size_t kStagedSuffix = 6;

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

// Every entry of `text` decrypted, or nothing when the text is no store
// or one entry does not decrypt. Nothing is logged: a staged file is only
// looked at.
std::optional<std::vector<std::string>> decryptWhole(const std::string& text, std::string_view aesKey) {
  Result<std::vector<std::string>> entries = parseEntries(text);
  if (!entries || entries->empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const std::string& entry : *entries) {
    Result<std::string> key = decode(aesKey, entry);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// What lies beside the store: the staged files a write left there that are
// newer than the store (all of them when there is none), and whether the
// store already has a second name (a write killed after keeping it aside).
struct Beside {
  std::vector<std::string> staged;  // file names, newest first
  bool storeKept = false;
};

Beside lookBeside(const std::string& target, const struct stat* store) {
  Beside found;
  const std::string dir = parentDirectory(target);
  const std::string base = baseName(target);
  const std::string prefix = base + kStagedInfix;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return found;
  std::vector<std::pair<struct timespec, std::string>> staged;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat status {};
    if (!name.starts_with(base + ".") || ::lstat((dir + "/" + name).c_str(), &status) != 0) continue;
    if (!S_ISREG(status.st_mode)) continue;
    if (name.size() == prefix.size() + kStagedSuffix && name.starts_with(prefix)) {
      if (!store || newer(status.st_mtim, store->st_mtim)) staged.emplace_back(status.st_mtim, name);
    } else if (store && status.st_ino == store->st_ino && status.st_dev == store->st_dev) {
      found.storeKept = true;
    }
  }
  ::closedir(listing);
  std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  for (auto& [time, name] : staged) found.staged.push_back(std::move(name));
  return found;
}

// The outcome of a look for a store whose write was cut short.
struct Recovery {
  std::vector<std::string> unreadable;     // staged files left alone: they do not decrypt whole
  std::optional<std::string> stagedInUse;  // a staged file read in the store's place
};

// A write killed after its staged file was complete and before the rename
// (in the fsync, or while the old store was being kept aside) leaves every
// key in "<store>.new.XXXXXX", and the store missing or the one it was to
// replace. The newest staged file that is newer than the store and whose
// every entry decrypts with `aesKey` takes the store's place, under the
// store's lock, as the write would have done: the older store is kept
// beside it first. Only file names are logged, in one line.
Result<Recovery> recoverStagedStore(const std::string& storePath, std::string_view aesKey) {
  Recovery recovery;
  Result<LinkTarget> followed = followLinks(storePath);
  if (!followed || (followed->exists && !S_ISREG(followed->type))) return recovery;
  const std::string target = followed->path;
  const std::string dir = parentDirectory(target);
  auto storeStatus = [&]() -> std::optional<struct stat> {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) return std::nullopt;
    return status;
  };
  std::optional<struct stat> store = storeStatus();
  Beside beside = lookBeside(target, store ? &*store : nullptr);
  if (beside.staged.empty()) return recovery;

  std::optional<std::string> chosen;
  std::vector<std::string> complete;
  for (const std::string& name : beside.staged) {
    Result<std::string> text = readRegularFile(dir + "/" + name, kMaxStoreBytes);
    // Only the filler of a reservation: the write never got its keys.
    if (text && std::all_of(text->begin(), text->end(), [](char c) { return c == '\0'; })) continue;
    if (!text || !decryptWhole(*text, aesKey)) {
      recovery.unreadable.push_back(name);
    } else if (!chosen) {
      chosen = name;
    } else {
      complete.push_back(name);
    }
  }
  if (!recovery.unreadable.empty()) {
    logLine("Left the staged key store " + joinNames(recovery.unreadable) + " beside " + target +
            " in place: it does not decrypt whole with the store key");
  }
  if (!chosen) return recovery;

  // A run at work on the store renames its own staged file: wait for it.
  Result<FileLock> lock = openLockFile(keyStoreLockPath(storePath), kStoreFileMode);
  Result<bool> locked = lock ? lockExclusive(*lock, kStoreLockWait) : Result<bool>(std::unexpected(lock.error()));
  if (!locked) return std::unexpected(cannotWrite(storePath, locked.error()));
  if (!*locked) return fail("waited for the key store lock " + lock->path + ", which another run holds");
  store = storeStatus();
  struct stat staged {};
  const std::string stagedPath = dir + "/" + *chosen;
  if (::stat(stagedPath.c_str(), &staged) != 0 || (store && !newer(staged.st_mtim, store->st_mtim))) {
    return recovery;  // that run finished its write meanwhile
  }

  const std::string found = store ? "Found the key store " + target + " older than a complete staged one, " + *chosen
                                  : "Found no key store at " + target + " but a complete staged one, " + *chosen;
  const std::string others = complete.empty() ? "" : "; left the older staged " + joinNames(complete) + " in place";
  std::string kept;
  if (store && !beside.storeKept && holdsEntries(target)) {
    Result<std::string> keptAs = linkBeside(target, target + "." + utcStamp());
    if (!keptAs) {
      logLine(found + ": cannot keep the older store aside (" + keptAs.error().message + "); reading the staged one" +
              others);
      recovery.stagedInUse = stagedPath;
      return recovery;
    }
    kept = ", after keeping the older one as " + baseName(*keptAs);
  }
  if (fileSystem().rename(stagedPath.c_str(), target.c_str()) != 0) {
    const Error renamed = systemError("rename", stagedPath, errno);
    logLine(found + ": cannot make it the key store (" + renamed.message + "); reading the staged one" + others);
    recovery.stagedInUse = stagedPath;
    return recovery;
  }
  Result<void> synced = syncDirectory(dir);
  logLine(found + ": made it the key store" + kept + others +
          (synced ? "" : " (the directory could not be flushed: " + synced.error().message + ")"));
  return recovery;
}

}  // namespace

std::string keyStoreLockPath(std::string_view storePath) { return std::string(storePath) + ".lock"; }

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}
bool keyStoreHoldsEntries(std::string_view storePath) { return holdsEntries(std::string(storePath)); }

bool keyStoreExists(std::string_view storePath) {
  struct stat status {};
  return ::lstat(std::string(storePath).c_str(), &status) == 0 || errno != ENOENT;
}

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
    return fail("waited " + secondsText(lockWait) + " for the key store lock " + reservation.lock.path +
                ", which another run holds");
  }

  Result<std::string> target = storeTarget(path);
  if (!target) return std::unexpected(cannotWrite(path, target.error()));
  reservation.target = std::move(*target);
  const size_t bytes = std::max(kMinReservation, storeSize(keyCount, kLongestKeyText));
  // Once it holds entries, the new file is never removed: it may be the
  // only place the keys of a fresh init are kept.
  Result<AtomicFile> file = createAtomicFile(
      reservation.target,
      {.perm = kStoreFileMode, .mode = NewFileMode::created, .infix = kStagedInfix, .keepWritten = true});
  if (!file) return std::unexpected(cannotWrite(path, file.error()));
  reservation.file = std::move(*file);
  Result<void> reserved = reserveAtomicFile(reservation.file, bytes);
  if (!reserved) return std::unexpected(cannotWrite(path, reserved.error()));
  return reservation;
}

StoreText storeText(std::string_view aesKey, const std::vector<std::string>& keys, StoredKeyKind kind,
                    std::string_view rootToken) {
  JsonArray entries;
  for (const std::string& key : keys) {
    Result<std::string> entry =
        encryptLogged(aesKey, kind == StoredKeyKind::recovery ? std::string(kRecoveryKeyMark) + key : key);
    if (!entry) {
      logLine("Error encoding key: " + entry.error().message);
      continue;
    }
    entries.emplace_back(std::move(*entry));
  }
  const size_t count = entries.size();
  if (!rootToken.empty()) {
    Result<std::string> entry = encryptLogged(aesKey, std::string(kRootTokenMark) + std::string(rootToken));
    if (entry) {
      entries.emplace_back(std::move(*entry));
    } else {
      logLine("Error encoding the root token: " + entry.error().message);
    }
  }
  return {.text = entries.empty() ? "null" : toJsonText(Json(std::move(entries))), .entries = count};
}

Result<size_t> commitKeyStore(StoreReservation& reservation, const std::vector<std::string>& keys, StoredKeyKind kind,
                              std::string_view rootToken) {
  StoreText text = storeText(reservation.key, keys, kind, rootToken);
  SK_TRY(placeReserved(reservation, text.text, reservation.target, "key store"));
  return text.entries;
}

std::optional<std::string> storeTextWithoutRootToken(std::string_view text, std::string_view aesKey) {
  Result<std::vector<std::string>> entries = parseEntries(std::string(text));
  if (!entries) return std::nullopt;
  JsonArray kept;
  bool dropped = false;
  for (const std::string& entry : *entries) {
    Result<std::string> opened = decode(aesKey, entry);
    if (opened && opened->starts_with(kRootTokenMark)) {
      dropped = true;
      continue;
    }
    kept.emplace_back(entry);
  }
  if (!dropped) return std::nullopt;
  return kept.empty() ? std::string("null") : toJsonText(Json(std::move(kept)));
}

Result<bool> dropKeyStoreRootToken(std::string_view storePath, std::string_view aesKey) {
  SK_ASSIGN_OR_RETURN(StoreReservation reservation, reserveKeyStore(storePath, aesKey, 0));
  SK_ASSIGN_OR_RETURN(const std::string text, readRegularFile(reservation.target, kMaxStoreBytes));
  std::optional<std::string> without = storeTextWithoutRootToken(text, aesKey);
  if (!without) return false;
  SK_TRY(writeAtomicFile(reservation.file, *without));
  SK_TRY(commitAtomicFile(reservation.file, reservation.target));
  return true;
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
  Result<Recovery> recovery = recoverStagedStore(std::string(storePath), aesKey);
  if (!recovery) {
    stored.error = recovery.error();
    return stored;
  }
  const std::string readPath = recovery->stagedInUse.value_or(std::string(storePath));
  Result<std::string> text = readRegularFile(readPath, kMaxStoreBytes);
  if (!text) {
    stored.error = text.error();
    if (!recovery->unreadable.empty()) {
      stored.error->message += "; the staged key store beside it, " + joinNames(recovery->unreadable) +
                               ", does not decrypt whole with the store key and is left in place";
    }
    return stored;
  }
  return keysOfStoreText(*text, aesKey);
}

std::optional<size_t> entriesOpening(std::string_view text, std::string_view aesKey) {
  if (isBlank(text)) return 0;
  Result<std::vector<std::string>> entries = parseEntries(std::string(text));
  if (!entries) return std::nullopt;
  if (entries->empty()) return 0;
  std::optional<std::vector<std::string>> keys = decryptWhole(std::string(text), aesKey);
  if (!keys) return std::nullopt;
  return keys->size();
}

StoredKeys keysOfStoreText(std::string_view text, std::string_view aesKey) {
  StoredKeys stored;
  Result<std::vector<std::string>> entries = parseEntries(std::string(text));
  if (!entries) {
    stored.error = entries.error();
    return stored;
  }
  std::vector<Result<std::string>> opened;
  for (const std::string& entry : *entries) {
    Result<std::string> key = decode(aesKey, entry);
    if (key && key->starts_with(kRootTokenMark)) {
      stored.rootToken = key->substr(kRootTokenMark.size());
      continue;
    }
    opened.push_back(std::move(key));
  }
  stored.entries = opened.size();
  if (stored.entries < kMinStoredKeys) {
    stored.error = makeError("number of keys retrieved less than expected");
    logLine("Actual number of keys: " + std::to_string(stored.entries) + ". " + stored.error->message);
  }
  // Not one entry opening is the store key's fault, not the entries': one
  // line says so instead of two for each entry.
  const bool noneOpens =
      !opened.empty() &&
      std::none_of(opened.begin(), opened.end(), [](const Result<std::string>& key) { return key.has_value(); });
  if (noneOpens) {
    stored.error = makeError("the store key opens none of its " + std::to_string(opened.size()) +
                             " entries: it is not the key this store was written with (" + kStoreKeyEnv + " or " +
                             kStoreKeyFileEnv + ")");
    return stored;
  }
  for (size_t i = 0; i < opened.size(); ++i) {
    Result<std::string>& key = opened[i];
    if (!key) {
      logLine(key.error().message);
      // By position: an entry's text is the key, encrypted, and stays out of logs.
      logLine("Error decoding key: entry " + std::to_string(i + 1) + ", error: " + key.error().message);
      continue;
    }
    stored.keys.push_back(std::move(*key));
  }
  const auto marked = [](const std::string& key) { return key.starts_with(kRecoveryKeyMark); };
  const auto recoveryKeys = static_cast<size_t>(std::count_if(stored.keys.begin(), stored.keys.end(), marked));
  if (recoveryKeys > 0 && recoveryKeys < stored.keys.size()) {
    stored.keys.clear();
    stored.error = makeError("the key store holds recovery keys and unseal keys together");
    return stored;
  }
  if (recoveryKeys > 0) {
    stored.kind = StoredKeyKind::recovery;
    for (std::string& key : stored.keys) key.erase(0, kRecoveryKeyMark.size());
  }
  return stored;
}

namespace {

// What lies beside the store under a name of its own and may hold entries
// under an older key: every "<store>.*" file but the lock and the staged
// writes.
std::vector<std::string> olderStoresBeside(const std::string& target) {
  std::vector<std::string> names;
  const std::string base = baseName(target);
  DIR* listing = ::opendir(parentDirectory(target).c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(base + ".") || name == baseName(keyStoreLockPath(target)) ||
        name.starts_with(base + kStagedInfix)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> storeEntries(std::string_view text) { return parseEntries(std::string(text)); }

Result<std::string> rekeyedStoreText(std::string_view text, std::string_view oldKey, std::string_view newKey) {
  SK_ASSIGN_OR_RETURN(const std::vector<std::string> entries, storeEntries(text));
  if (entries.empty()) return std::string("null");
  SK_ASSIGN_OR_RETURN(CipherCtxPtr cipher, storeCipher(newKey, true));
  JsonArray sealed;
  for (size_t i = 0; i < entries.size(); ++i) {
    Result<std::string> opened = decode(oldKey, entries[i]);
    if (!opened) {
      return fail("entry " + std::to_string(i + 1) + " of " + std::to_string(entries.size()) +
                  " does not open with the store key: " + opened.error().message);
    }
    SK_ASSIGN_OR_RETURN(std::string entry, encodeWith(cipher.get(), newKey, *opened));
    sealed.emplace_back(std::move(entry));
  }
  return toJsonText(Json(std::move(sealed)));
}

Result<Rekeyed> rekeyKeyStore(std::string_view storePath, std::string_view oldKey, std::string_view newKey) {
  const std::string path(storePath);
  if (!keyStoreExists(path)) return fail("there is no key store at " + path, ErrorKind::notFound);
  SK_ASSIGN_OR_RETURN(const Recovery recovery, recoverStagedStore(path, oldKey));
  if (recovery.stagedInUse) {
    return fail("a newer, complete key store beside it, " + *recovery.stagedInUse +
                ", could not take its place (see the line above); nothing was written");
  }
  SK_ASSIGN_OR_RETURN(StoreReservation reservation, reserveKeyStore(path, newKey, 0));
  SK_ASSIGN_OR_RETURN(const std::string text, readRegularFile(reservation.target, kMaxStoreBytes));
  SK_ASSIGN_OR_RETURN(const std::vector<std::string> entries, storeEntries(text));
  if (entries.empty()) return fail("the key store " + path + " holds no entries", ErrorKind::notFound);
  SK_ASSIGN_OR_RETURN(const std::string rekeyed, rekeyedStoreText(text, oldKey, newKey));
  SK_TRY(writeAtomicFile(reservation.file, rekeyed));
  SK_TRY(commitAtomicFile(reservation.file, reservation.target));
  return Rekeyed{.entries = entries.size(), .leftAsTheyAre = olderStoresBeside(reservation.target)};
}

Result<void> importKeyStore(std::string_view storePath, std::string_view aesKey, std::string_view text) {
  SK_ASSIGN_OR_RETURN(StoreReservation reservation, reserveKeyStore(storePath, aesKey, 0));
  if (holdsEntries(reservation.target)) {
    return fail("the key store " + std::string(storePath) +
                " holds entries already, and an import never replaces a store: move it away first");
  }
  SK_TRY(writeAtomicFile(reservation.file, text));
  return commitAtomicFile(reservation.file, reservation.target);
}

}  // namespace sealkeep::seal
