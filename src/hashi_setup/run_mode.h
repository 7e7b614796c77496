#pragma once

namespace sealkeep {

// Kubernetes mode: the file system gives any status at all for
// settings.ca_cert_path (links followed). The file is not opened.
bool isInKube();

}  // namespace sealkeep
