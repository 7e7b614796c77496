#pragma once

#include <string>

namespace sealkeep {

// Kubernetes mode: the file system gives any status at all for
// `caCertPath`, the pod's CA certificate (links followed). The file is not
// opened.
bool isInKube(const std::string& caCertPath);

}  // namespace sealkeep
