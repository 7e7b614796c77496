#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace sealkeep::vault::http {

// Trust anchors are handed to the TLS layer as one PEM text of certificates.
// Each loader fails when a file cannot be read or holds no PEM certificate.
Result<std::string> loadCaFile(std::string_view path);
Result<std::string> loadCaBytes(std::string_view pem);
// Every file in the directory tree, each of which must hold a certificate.
// Each file is read as a PEM file is, and the tree as a whole is bounded
// too: a system store (/etc/ssl/certs) takes a few hundred files and well
// under a mebibyte.
inline constexpr size_t kMaxCaPathFiles = 10000;
inline constexpr size_t kMaxCaPathBytes = size_t{16} << 20;
Result<std::string> loadCaPath(std::string_view dir);

// A client certificate and its key as PEM texts, checked to belong together.
struct KeyPair {
  std::string certPem;
  std::string keyPem;
};
Result<KeyPair> loadKeyPair(std::string_view certFile, std::string_view keyFile);

}  // namespace sealkeep::vault::http
