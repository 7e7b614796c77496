#include "seal/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "hashi_setup/settings.h"
#include "base/files.h"
#include "seal/store_cipher.h"
#include "seal/store_key.h"
#include "vault/json.h"

namespace sealkeep::seal {
namespace {

constexpr unsigned kStoreDirMode = 0700;
constexpr unsigned kStoreFileMode = 0600;
// A fixed floor, independent of the unseal threshold: callers compare the
// count with their own threshold.
constexpr size_t kMinStoredKeys = 2;

// Directories are created only for a store file that does not exist yet; an
// existing file (or one the system cannot tell about) is left to the write.
Result<void> makeStoreDirectory(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return {};
  return makeDirectories(parentDirectory(path), kStoreDirMode);
}

std::unexpected<Error> cannotWrite(const std::string& path, const std::string& reason) {
  return fail("cannot write the key store " + path + ": " + reason);
}

// Opens the store file the way the write will, without truncating it, so
// that whatever makes the write fail (a dangling link, a missing or
// read-only directory, the file's own mode) fails here, before there are
// keys to lose. A file the probe creates is removed again.
Result<void> probeStoreFile(const std::string& path) {
  struct stat before{};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  // A FIFO or device would block or swallow the keys: refused unopened.
  if (existed && !S_ISREG(before.st_mode)) return cannotWrite(path, "not a file");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kStoreFileMode);
  if (fd < 0) return cannotWrite(path, systemReason(errno));
  struct stat opened{};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ::close(fd);
  if (!existed) {
    // Through a link the file was made at its target, which is what goes.
    char target[PATH_MAX];
    const char* made = ::realpath(path.c_str(), target) ? target : path.c_str();
    if (::unlink(made) != 0) {
      return cannotWrite(path, "cannot remove the probe: " + systemReason(errno));
    }
  }
  if (!regular) return cannotWrite(path, "not a file");
  return {};
}

Result<std::vector<std::string>> parseEntries(const std::string& text) {
  Result<vault::Json> json = vault::parseJson(text);
  SK_TRY(json);
  std::vector<std::string> entries;
  if (json->isNull()) return entries;
  const vault::JsonArray* array = json->asArray();
  if (!array) return fail("key store is not a JSON array of strings");
  for (const vault::Json& item : *array) {
    const std::string* entry = item.asString();
    if (!entry) return fail("key store is not a JSON array of strings");
    entries.push_back(*entry);
  }
  return entries;
}

}  // namespace

std::string keyStorePath() { return vaultPath(settings.key_store); }

Result<size_t> cstorew(std::string_view aesKey, const std::vector<std::string>& keys) {
  if (aesKey.size() != kStoreKeySize) {
    return fail("key store key must be " + std::to_string(kStoreKeySize) + " bytes, not " +
                std::to_string(aesKey.size()));
  }
  const std::string path = keyStorePath();
  SK_TRY(makeStoreDirectory(path));

  vault::JsonArray entries;
  for (const std::string& key : keys) {
    Result<std::string> entry = encode(aesKey, key);
    if (!entry) {
      logLine("Error encoding key: " + entry.error().message);
      continue;
    }
    entries.emplace_back(std::move(*entry));
  }
  const size_t count = entries.size();
  const std::string text = entries.empty() ? "null" : vault::toJsonText(vault::Json(std::move(entries)));
  SK_TRY(writeWholeFileSynced(path, text, kStoreFileMode));
  return count;
}

StoredKeys cstorer(std::string_view aesKey) {
  StoredKeys stored;
  Result<std::string> text = readWholeFile(keyStorePath());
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
  for (const std::string& entry : *entries) {
    Result<std::string> key = decode(aesKey, entry);
    if (!key) {
      logLine("Error decoding key: " + entry + ", error: " + key.error().message);
      continue;
    }
    stored.keys.push_back(std::move(*key));
  }
  return stored;
}

Result<std::string> prepareKeyStore() {
  Result<std::string> key = loadStoreKey();
  if (!key) return key;
  const std::string path = keyStorePath();
  SK_TRY(makeStoreDirectory(path));
  SK_TRY(probeStoreFile(path));
  return key;
}

}  // namespace sealkeep::seal
