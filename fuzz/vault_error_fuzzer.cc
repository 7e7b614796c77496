// The VaultError builder and its message: any status, body and namespace.
// The message carries the server's texts by design; what must hold is its
// layout, that a raw body is kept as far as it is shown (whole size noted),
// that reading it in place changes nothing, and that the log shows it safely.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "common.h"
#include "vault/vault_error.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const long status = in.ConsumeIntegralInRange<int>(-1, 1000);
  const std::string method = in.PickValueInArray({"GET", "PUT", "POST", "LIST", "DELETE"});
  const std::string ns = in.ConsumeRandomLengthString(32);
  const std::string url = "https://127.0.0.1:8200/v1/" + in.ConsumeRandomLengthString(64);
  const std::string body = in.ConsumeRemainingBytesAsString();

  vault::VaultError error = vault::makeVaultError(method, url, status, body, ns);
  // A raw body is kept as far as a message shows it, with its whole size.
  auto keptRaw = [&](const vault::VaultError& e) {
    return e.errors.size() == 1 && e.rawSize == body.size() &&
           e.errors.front() == body.substr(0, LogTextBuilder::kKeep);
  };
  if (error.raw && !keptRaw(error)) failCheck("raw body not kept as far as shown", body);
  // Made from the body read beforehand (a 404's way), the same error.
  if (Result<Json> tree = parseJson(body)) {
    vault::VaultError fromTree = vault::makeVaultErrorFromTree(method, url, status, *tree,
                                                               body.substr(0, LogTextBuilder::kKeep), body.size(), ns);
    if (fromTree.raw != error.raw || fromTree.errors != error.errors || fromTree.rawSize != error.rawSize) {
      failCheck("reading from the tree differs", body);
    }
  }
  const std::string message = vault::vaultErrorMessage(error);
  if (!message.starts_with("Error making API request.\n\n")) failCheck("layout", message);
  if (message.find("URL: " + method + " " + url + "\nCode: " + std::to_string(status) + ". ") == std::string::npos) {
    failCheck("URL and code lines", message);
  }
  checkLog(captureStderr([&] { logLine("Failed to get Vault health: " + message); }));
  return 0;
}
