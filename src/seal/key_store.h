#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/files.h"

namespace sealkeep::seal {

// The unseal key store, at a path the caller gives (SealConfig::keyStorePath),
// is a compact JSON array of encrypted entries ("null" when there are none).

// Beside the store at `storePath`, the lock that lets one run at a time
// write it.
std::string keyStoreLockPath(std::string_view storePath);

// A store file is a handful of entries; anything larger is not one.
inline constexpr size_t kMaxStoreBytes = size_t{1} << 20;
// Another run may be in the middle of an init, which can take two minutes.
inline constexpr std::chrono::milliseconds kStoreLockWait{150'000};

// Everything a store write needs, made ready before the server hands out the
// keys: the store key, the lock (held while this value lives), and a file in
// the store's directory that already holds the space the store will take.
// Dropping it unused removes that file and releases the lock.
struct StoreReservation {
  std::string key;
  std::string target;  // the store file, a link at the store path followed
  FileLock lock;
  AtomicFile file;
};

// Creates the directory of the store at `storePath` when the store is
// missing, takes the lock
// (waiting up to `lockWait` for another run, which is logged once), checks
// that the store is a regular file or absent, and reserves room for
// `keyCount` entries. A wrong-size key is refused before anything is made.
Result<StoreReservation> reserveKeyStore(std::string_view storePath, std::string_view aesKey, size_t keyCount,
                                         std::chrono::milliseconds lockWait = kStoreLockWait);

// What the store's keys open: a server's unseal keys, or the recovery keys
// of a server with an auto-unseal seal, which unseals itself and takes them
// only to prove a person's control (root token generation). A recovery key's
// entry holds its text behind kRecoveryKeyMark, which no base64 key contains.
enum class StoredKeyKind { unseal, recovery };
inline constexpr std::string_view kRecoveryKeyMark = "recovery:";

// The root token the init handed out is kept in the store beside the keys,
// in an entry of its own behind kRootTokenMark, until the first setup with
// it is complete: a run cut short between the init and that point leaves
// the next run a root token to finish with, on servers that refuse
// generate-root too. It is encrypted as the keys are, which can make a root
// token anyway.
inline constexpr std::string_view kRootTokenMark = "root-token:";

// The store's text for `keys` (and `rootToken`, when not empty): a compact
// JSON array of their entries, each encrypted with `aesKey` ("null" for
// none), and how many keys made it in. A key that cannot be encrypted is
// logged and left out; a root token that cannot be is logged and left out.
struct StoreText {
  std::string text;
  size_t entries = 0;
};
StoreText storeText(std::string_view aesKey, const std::vector<std::string>& keys, StoredKeyKind kind,
                    std::string_view rootToken = {});

// Encrypts every key (and `rootToken`) into the reserved file and puts it
// in the store's place. A store that already holds entries is never
// replaced unkept: it stays beside the new one under its name and the UTC
// time (logged, by path only). A key that cannot be encrypted is logged and
// left out; the result is the number of keys written.
Result<size_t> commitKeyStore(StoreReservation& reservation, const std::vector<std::string>& keys,
                              StoredKeyKind kind = StoredKeyKind::unseal, std::string_view rootToken = {});

// The store text `text` without its root token entry, every other entry as
// it was; nothing when it holds none (or is no store text opening with
// `aesKey`).
std::optional<std::string> storeTextWithoutRootToken(std::string_view text, std::string_view aesKey);

// Rewrites the store at `storePath` without its root token entry, under the
// store's lock and in one rename; the key entries stay byte for byte, so
// nothing is kept aside. True when there was one to drop.
Result<bool> dropKeyStoreRootToken(std::string_view storePath, std::string_view aesKey);

// Keeps `answer`, an init answer whose keys could not be taken, encrypted as
// one store entry (its base64 text alone) in the store's name followed by
// ".init-answer" (an earlier one is kept beside it). Returns that path.
Result<std::string> commitInitAnswer(StoreReservation& reservation, std::string_view answer);

// Whether the store at `storePath` may hold keys: it exists and is not
// empty (what cannot be read counts as holding keys). Needs no store key.
bool keyStoreHoldsEntries(std::string_view storePath);

// "20261215T054500Z": now in UTC, as the second name of a file set aside
// has it.
std::string utcStamp();

// Whether anything is at `storePath` (a store, or a link to one).
bool keyStoreExists(std::string_view storePath);

// reserveKeyStore and commitKeyStore in one, for a store written outside an
// init.
Result<size_t> cstorew(std::string_view storePath, std::string_view aesKey, const std::vector<std::string>& keys);

// The store's keys and, at the same time, a possible error: fewer than two
// entries give the error together with whatever did decrypt.
struct StoredKeys {
  std::vector<std::string> keys;  // without their mark
  std::optional<Error> error;
  StoredKeyKind kind = StoredKeyKind::unseal;
  std::string rootToken = {};  // the init's root token while the store keeps it
  size_t entries = 0;          // key entries in the store, opened or not
};

// The keys of a store's text, decrypted with `aesKey`, as cstorer gives
// them. A store that mixes the two kinds is an error: no run writes one.
StoredKeys keysOfStoreText(std::string_view text, std::string_view aesKey);

// How many entries the store text `text` holds when it is one whose every
// entry opens with `aesKey` (0 for "null", "[]" or nothing at all); nothing
// when it is no store text or an entry does not open. Logs nothing.
std::optional<size_t> entriesOpening(std::string_view text, std::string_view aesKey);

// The entries of a store's text as they are stored ("null": none); the
// error for a text that is no store.
Result<std::vector<std::string>> storeEntries(std::string_view text);

// `text` (a store's text) with every entry opened with `oldKey` and sealed
// again under `newKey`, in its order and each with a fresh nonce: keys,
// their marks and the kept root token alike. An entry that does not open is
// the error, named by its position; so is a text that is no store. "null"
// stays "null". Logs nothing.
Result<std::string> rekeyedStoreText(std::string_view text, std::string_view oldKey, std::string_view newKey);

// What a new store key did: the entries it sealed again, and what it left
// as it was beside the store, under the keys it was written with (older
// stores "cks.<UTC time>", a rescued init answer): file names, or the
// Secret's data keys.
struct Rekeyed {
  size_t entries = 0;
  std::vector<std::string> leftAsTheyAre = {};
};

// Re-encrypts the store at `storePath` under `newKey`: under the store's
// lock, a new file beside it renamed over it. Unlike an init's write, the
// store it replaces is not kept: no copy under the old key stays behind.
// Every entry must open with `oldKey`, or nothing is written; a missing
// store, or one without entries, is the error. A write a run left
// unfinished beside the store is finished first, as a run's read would.
Result<Rekeyed> rekeyKeyStore(std::string_view storePath, std::string_view oldKey, std::string_view newKey);

// Writes `text` (a store text of keys given by hand, under `aesKey`) as
// the store at `storePath`, under its lock, when the store holds no
// entries; one that holds some is never replaced (the error says so).
Result<void> importKeyStore(std::string_view storePath, std::string_view aesKey, std::string_view text);

// Reads and decrypts the store at `storePath` (a regular file of at most
// kMaxStoreBytes).
// Entries that do not decrypt are logged by position and skipped; callers
// count what came back.
StoredKeys cstorer(std::string_view storePath, std::string_view aesKey);

}  // namespace sealkeep::seal
