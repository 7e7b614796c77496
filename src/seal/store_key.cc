#include "seal/store_key.h"

#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/env.h"
#include "base/files.h"

namespace sealkeep::seal {
namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Result<std::string> decodeKey(std::string_view text, const char* source) {
  Base64Decoded decoded = base64Decode(trimSpace(text), true);
  // The decoder's message is left out: it points into the key text.
  if (decoded.error) return fail(std::string(source) + " does not hold standard base64 text");
  if (decoded.bytes.size() != kStoreKeySize) {
    return fail(std::string(source) + " must hold a key of " + std::to_string(kStoreKeySize) + " bytes, not " +
                std::to_string(decoded.bytes.size()));
  }
  return std::move(decoded.bytes);
}

}  // namespace

Result<std::string> loadStoreKey() { return loadStoreKeyFrom(kStoreKeyEnv, kStoreKeyFileEnv); }

Result<std::string> loadStoreKeyFrom(const char* keyEnv, const char* fileEnv) {
  const std::string inlineKey = environmentValue(keyEnv);
  const std::string keyFile = environmentValue(fileEnv);
  if (!inlineKey.empty() && !keyFile.empty()) {
    return fail(std::string(keyEnv) + " and " + fileEnv + " are both set; set only one");
  }
  if (!inlineKey.empty()) return decodeKey(inlineKey, keyEnv);
  if (keyFile.empty()) {
    return fail(std::string("no key store key: set ") + keyEnv + " or " + fileEnv);
  }
  Result<std::string> text = readRegularFile(keyFile, kMaxStoreKeyFileBytes);
  if (!text) {
    // Only the system's reason: the variable is easily given the key itself
    // in place of a path, and the path would then carry it into the log.
    const std::string reason = text.error().cause ? text.error().cause->message : "unreadable";
    return fail(std::string(fileEnv) + ": cannot read the file it names: " + reason);
  }
  return decodeKey(*text, fileEnv);
}

Result<std::string> storeKeyForRun() {
  Result<std::string> key = loadStoreKey();
  if (!key) return std::unexpected(endRun("Cannot use the key store key: ", key.error()));
  return key;
}

}  // namespace sealkeep::seal
