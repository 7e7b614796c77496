#include "seal/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hashi_setup/log.h"
#include "hashi_setup/settings.h"
#include "seal/files.h"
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

Result<std::vector<std::string>> parseEntries(const std::string& text) {
  Result<vault::Json> json = vault::parseJson(text);
  if (!json) return std::unexpected(json.error());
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

Result<void> cstorew(std::string_view aesKey, const std::vector<std::string>& keys) {
  if (aesKey.size() != kStoreKeySize) {
    return fail("key store key must be " + std::to_string(kStoreKeySize) + " bytes, not " +
                std::to_string(aesKey.size()));
  }
  const std::string path = keyStorePath();
  Result<void> dir = makeStoreDirectory(path);
  if (!dir) return dir;

  vault::JsonArray entries;
  for (const std::string& key : keys) {
    Result<std::string> entry = encode(aesKey, key);
    if (!entry) {
      logLine("Error encoding key: " + entry.error().message);
      continue;
    }
    entries.emplace_back(std::move(*entry));
  }
  const std::string text = entries.empty() ? "null" : vault::toJsonText(vault::Json(std::move(entries)));
  return writeWholeFileSynced(path, text, kStoreFileMode);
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
  Result<void> dir = makeStoreDirectory(path);
  if (!dir) return std::unexpected(dir.error());

  struct stat status{};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) return fail("cannot write the key store " + path + ": not a file");
  const std::string& target = exists ? path : parentDirectory(path);
  const int wanted = exists ? W_OK : W_OK | X_OK;
  if (::access(target.c_str(), wanted) != 0) {
    return fail("cannot write the key store " + path + ": " + std::strerror(errno));
  }
  return key;
}

}  // namespace sealkeep::seal
