#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/openssl_types.h"

namespace sealkeep::vault::http {

// Trust anchors, decoded once when their file is read and handed as they
// are to every TLS context that trusts them.
struct TrustAnchors {
  std::vector<X509Ptr> certificates;  // never empty
  std::string pem;                    // the file they were decoded from; "" for a directory
};
using SharedAnchors = std::shared_ptr<const TrustAnchors>;

// A client certificate (with the certificates after it in its file, sent
// as its chain) and its key, decoded once and checked to belong together.
struct ClientPair {
  X509Ptr certificate;
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};
using SharedPair = std::shared_ptr<const ClientPair>;

// Each loader fails when a file cannot be read or holds no PEM certificate.
// A file that holds the very text `known` was decoded from gives `known`
// (often both of a run's clients trust one CA: it is decoded once).
Result<SharedAnchors> loadCaFile(std::string_view path, const SharedAnchors& known = nullptr);
Result<SharedAnchors> loadCaBytes(std::string_view pem);
// Every file in the directory tree, each of which must hold a certificate.
// Each file is read as a PEM file is, and the tree as a whole is bounded
// too: a system store (/etc/ssl/certs) takes a few hundred files and well
// under a mebibyte.
inline constexpr size_t kMaxCaPathFiles = 10000;
inline constexpr size_t kMaxCaPathBytes = size_t{16} << 20;
Result<SharedAnchors> loadCaPath(std::string_view dir);

// The client certificate and key of these files, checked to belong
// together; an encrypted key is refused, never prompted for.
Result<SharedPair> loadKeyPair(std::string_view certFile, std::string_view keyFile);

}  // namespace sealkeep::vault::http
