#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep {

// Kubernetes mode: the file system gives any status at all for
// `caCertPath`, the pod's CA certificate (links followed). The file is not
// opened.
bool isInKube(const std::string& caCertPath);

// In certificate mode (not `inKube`) the application logs in with its
// client certificate, which only a TLS handshake carries: a base address
// other than https:// (plain http://, a unix:// socket, any other scheme)
// is an error that ends the run, before any request is sent. An address
// that does not parse is left to the client, which says why.
Result<void> requireTlsForCertificateLogin(std::string_view baseUrl, bool inKube);

}  // namespace sealkeep
