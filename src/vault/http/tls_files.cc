/*
 * Loads trust anchors and a client certificate and key from PEM files for TLS contexts. Each
 * file's text is read with a size limit and decoded by pemCertificates. The result goes into a
 * shared, const TrustAnchors or ClientPair, so one decode can be handed to many contexts.
 * loadCaFile hands back `known` when the file text matches it byte for byte. OpenSSL's error queue
 * is cleared after each decode so later calls do not find stale errors.
 */
#include "vault/http/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/openssl_types.h"
#include "base/with_prefix.h"

namespace sealkeep::vault::http {
namespace {

// BIO_new_mem_buf reads the buffer in place, so `text` must outlive the BIO.
BioPtr memoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The certificates of a PEM text, decoded; none when there are none.
std::vector<X509Ptr> pemCertificates(std::string_view text) {
  // Reads certificates until a read returns null; a BIO that failed to allocate gives an empty
  // vector.
  std::vector<X509Ptr> certificates;
  BioPtr in = memoryBio(text);
  while (X509Ptr cert{in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr}) {
    certificates.push_back(std::move(cert));
  }
  ERR_clear_error();  // the read loop ends with an error on the queue
  return certificates;
}

// The pem text defaults to "" for anchors that have no single source text.
SharedAnchors shared(std::vector<X509Ptr> certificates, std::string pem = "") {
  auto anchors = std::make_shared<TrustAnchors>();
  anchors->certificates = std::move(certificates);
  anchors->pem = std::move(pem);
  return anchors;
}

// OpenSSL's default would prompt on the terminal for the passphrase of an
// encrypted key; this one notes that a passphrase was wanted and gives none.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes the key decode fail instead of prompting; the flag lets the caller say why.
  return -1;
}

}  // namespace

Result<SharedAnchors> loadCaFile(std::string_view path, const SharedAnchors& known) {
  SK_ASSIGN_OR_RETURN(std::string text, withPrefix("Error loading CA File: ", readRegularFile(path, kMaxPemFileBytes)));
  // Only a `known` with non-empty pem is compared, so anchors from a directory never match. A
  // match returns the same shared pointer.
  if (known && !known->pem.empty() && known->pem == text) return known;
  std::vector<X509Ptr> certificates = pemCertificates(text);
  if (certificates.empty()) return fail("Error loading CA File: Couldn't parse PEM in: " + std::string(path));
  // The text is kept so later loads can compare against it.
  return shared(std::move(certificates), std::move(text));
}

Result<SharedAnchors> loadCaBytes(std::string_view text) {
  std::vector<X509Ptr> certificates = pemCertificates(text);
  if (certificates.empty()) return fail("Error loading CA File: Couldn't parse PEM in CA bytes");
  return shared(std::move(certificates), std::string(text));
}

Result<SharedAnchors> loadCaPath(std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads report failures in `ec` instead of throwing.
  fs::recursive_directory_iterator it(fs::path(dir), ec);
  if (ec) {
    return fail("Error loading CA Path: open " + std::string(dir) + ": " + ec.message(), fileErrorKind(ec.value()));
  }
  std::vector<std::string> files;
  // increment(ec) instead of ++ so iteration errors also come back in `ec`.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Error loading CA Path: " + ec.message(), fileErrorKind(ec.value()));
    if (it->is_directory(ec)) continue;
    // Checked before the push, so exactly kMaxCaPathFiles files are allowed and the next one
    // fails.
    if (files.size() == kMaxCaPathFiles) {
      return fail("Error loading CA Path: more than " + std::to_string(kMaxCaPathFiles) + " files in " +
                  std::string(dir));
    }
    files.push_back(it->path().string());
  }
  // Sorting path strings makes the anchor order independent of directory iteration order.
  std::sort(files.begin(), files.end());  // a stable order of anchors
  std::vector<X509Ptr> all;
  size_t read = 0;
  for (const std::string& file : files) {
    SK_ASSIGN_OR_RETURN(std::string text,
                        withPrefix("Error loading file from CAPath: ", readRegularFile(file, kMaxPemFileBytes)));
    read += text.size();
    // The total is checked after each read, so the file that crosses the limit is read before the
    // failure.
    if (read > kMaxCaPathBytes) {
      return fail("Error loading CA Path: more than " + std::to_string(kMaxCaPathBytes) + " bytes in " +
                  std::string(dir));
    }
    std::vector<X509Ptr> certificates = pemCertificates(text);
    // One file without a certificate fails the whole directory.
    if (certificates.empty()) return fail("Error loading CA Path: Couldn't parse PEM in: " + file);
    for (X509Ptr& cert : certificates) all.push_back(std::move(cert));
  }
  // No pem text is stored, so this result never matches in loadCaFile.
  return shared(std::move(all));
}

Result<SharedPair> loadKeyPair(std::string_view certFile, std::string_view keyFile) {
  SK_ASSIGN_OR_RETURN(std::string cert, readRegularFile(certFile, kMaxPemFileBytes));
  SK_ASSIGN_OR_RETURN(std::string key, readRegularFile(keyFile, kMaxPemFileBytes));
  // The key text is wiped when the function returns, on every path.
  WipeOnExit wipeKey{key};

  auto pair = std::make_shared<ClientPair>();
  // The certificates after the first are its chain, sent along with it.
  std::vector<X509Ptr> certificates = pemCertificates(cert);
  // An empty list leaves the certificate null, which is reported below.
  if (!certificates.empty()) {
    pair->certificate = std::move(certificates.front());
    certificates.erase(certificates.begin());
    pair->chain = std::move(certificates);
  }
  BioPtr keyBio = memoryBio(key);
  bool encrypted = false;
  // refusePassphrase receives &encrypted and sets it if the key asks for a passphrase.
  pair->key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassphrase, &encrypted) : nullptr);
  ERR_clear_error();
  std::string problem;
  // The checks run in order: no certificate, then an encrypted key, then no key, then a key that
  // does not match the certificate.
  if (!pair->certificate)
    problem = "tls: failed to find any PEM data in certificate input";
  else if (!pair->key && encrypted)
    problem = "tls: private key is encrypted; only unencrypted keys can be used";
  else if (!pair->key)
    problem = "tls: failed to find any PEM data in key input";
  else if (X509_check_private_key(pair->certificate.get(), pair->key.get()) != 1) {
    problem = "tls: private key does not match public key";
  }
  // Cleared again because X509_check_private_key can also leave errors queued.
  ERR_clear_error();
  if (!problem.empty()) return fail(problem);
  return SharedPair(std::move(pair));
}

}  // namespace sealkeep::vault::http
