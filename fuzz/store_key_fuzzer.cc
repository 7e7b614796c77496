// loadStoreKey on any SEALKEEP_STORE_KEY value or SEALKEEP_STORE_KEY_FILE
// content: a usable key is 32 bytes, and no error carries any of the text.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "seal/store_key.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

namespace {
// Path of the scratch key file, created once by LLVMFuzzerInitialize and rewritten for each input
// that uses the file.
std::string keyFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string name = scratchDirectory() + "/sealkeep-fuzz-key-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file empty; only its path is kept.
  int fd = mkstemp(name.data());
  if (fd < 0) std::abort();
  ::close(fd);
  keyFile = name;
  std::atexit([] { ::unlink(keyFile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mode 0 sets only the inline variable, 1 only the file variable, and 2 both.
  const int mode = in.ConsumeIntegralInRange(0, 2);  // inline, file, both
  std::string text = withMarkers(in.ConsumeRemainingBytesAsString());

  ::unsetenv(seal::kStoreKeyEnv);
  ::unsetenv(seal::kStoreKeyFileEnv);
  if (mode != 1) {
    // setenv takes a C string, so "ab\0cd" sets "ab" inline while the file gets all five bytes.
    std::string value = text.substr(0, text.find('\0'));  // what an environment can hold
    ::setenv(seal::kStoreKeyEnv, value.c_str(), 1);
  }
  if (mode != 0) {
    // No O_CREAT: the file must still exist from LLVMFuzzerInitialize.
    int fd = ::open(keyFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    ::setenv(seal::kStoreKeyFileEnv, keyFile.c_str(), 1);
  }

  Result<std::string> key = seal::loadStoreKey();
  if (key) {
    if (key->size() != seal::kStoreKeySize) failCheck("store key of the wrong size", *key);
    return 0;
  }
  // Each error in the cause chain is checked, not only the outermost.
  for (const Error* error = &key.error(); error; error = error->cause.get()) {
    if (holdsMarker(error->message)) failCheck("key text in the error", error->message);
  }
  return 0;
}
