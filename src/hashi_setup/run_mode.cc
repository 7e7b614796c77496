#include "hashi_setup/run_mode.h"

#include <sys/stat.h>

#include "vault/http/request.h"

namespace sealkeep {

bool isInKube(const std::string& caCertPath) {
  struct stat status;
  return ::stat(caCertPath.c_str(), &status) == 0;
}

Result<void> requireTlsForCertificateLogin(std::string_view baseUrl, bool inKube) {
  if (inKube) return {};
  Result<vault::http::BaseAddress> address = vault::http::parseAddress(baseUrl);
  if (!address || (address->scheme == "https" && address->socket.empty())) return {};
  // Without TLS the run would initialise and unseal the server, sending
  // the unseal keys in the clear, and only then fail at the login; every
  // repeat would do the same. The address is rebuilt from its parts, so
  // no user name or password written in it reaches the log.
  return std::unexpected(endRun("Certificate login needs TLS: the base address " + vault::http::addressText(*address) +
                                " is not https://; give an https:// address with -b (plain http:// to this "
                                "machine serves Kubernetes auth only)"));
}

}  // namespace sealkeep
