// cstorer on any store file, under a fixed store key: the file is parsed and
// every entry decrypted. Neither the file's text nor a decrypted unseal key
// may come back in the error or the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "common.h"
#include "seal/key_store.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

namespace {

// The store the targets write and read, in a scratch directory of its own.
std::string storePath;

// Bytes 1..32: the key the seed entries were made with.
std::string fixedKey() {
  std::string key;
  for (int i = 1; i <= 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

void checkQuiet(std::string_view text, const seal::StoredKeys& stored, const char* where) {
  if (holdsMarker(text)) failCheck(where, text);
  for (const std::string& key : stored.keys) {
    if (key.size() >= 8 && text.find(key) != std::string_view::npos) failCheck(where, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string dir = scratchDirectory() + "/sealkeep-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  std::atexit([] { std::filesystem::remove_all(dir); });
  storePath = joinPath(dir, "vdata/quorvelstore/cks");
  if (!makeDirectories(parentDirectory(storePath), 0700)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = fixedKey();
  const std::string text = withMarkers({reinterpret_cast<const char*>(data), size});
  const std::string& path = storePath;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);

  seal::StoredKeys stored;
  std::string log = captureStderr([&] { stored = seal::cstorer(path, key); });
  checkLog(log);
  checkQuiet(log, stored, "store text or a key in the log");
  for (const Error* error = stored.error ? &*stored.error : nullptr; error; error = error->cause.get()) {
    checkQuiet(error->message, stored, "store text or a key in the error");
  }
  return 0;
}
