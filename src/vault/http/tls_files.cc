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

BioPtr memoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The certificates of a PEM text re-encoded as PEM; "" when there are none.
std::string pemCertificates(std::string_view text) {
  BioPtr in = memoryBio(text);
  BioPtr out(BIO_new(BIO_s_mem()));
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    PEM_write_bio_X509(out.get(), cert.get());
  }
  ERR_clear_error();  // the read loop ends with an error on the queue
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<size_t>(size)};
}

// OpenSSL's default would prompt on the terminal for the passphrase of an
// encrypted key; this one notes that a passphrase was wanted and gives none.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

Result<std::string> loadCaFile(std::string_view path) {
  SK_ASSIGN_OR_RETURN(std::string text, withPrefix("Error loading CA File: ", readRegularFile(path, kMaxPemFileBytes)));
  std::string pem = pemCertificates(text);
  if (pem.empty()) return fail("Error loading CA File: Couldn't parse PEM in: " + std::string(path));
  return pem;
}

Result<std::string> loadCaBytes(std::string_view text) {
  std::string pem = pemCertificates(text);
  if (pem.empty()) return fail("Error loading CA File: Couldn't parse PEM in CA bytes");
  return pem;
}

Result<std::string> loadCaPath(std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(dir), ec);
  if (ec) {
    return fail("Error loading CA Path: open " + std::string(dir) + ": " + ec.message(), fileErrorKind(ec.value()));
  }
  std::vector<std::string> files;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Error loading CA Path: " + ec.message(), fileErrorKind(ec.value()));
    if (it->is_directory(ec)) continue;
    if (files.size() == kMaxCaPathFiles) {
      return fail("Error loading CA Path: more than " + std::to_string(kMaxCaPathFiles) + " files in " +
                  std::string(dir));
    }
    files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());  // a stable order of anchors
  std::string all;
  size_t read = 0;
  for (const std::string& file : files) {
    SK_ASSIGN_OR_RETURN(std::string text,
                        withPrefix("Error loading file from CAPath: ", readRegularFile(file, kMaxPemFileBytes)));
    read += text.size();
    if (read > kMaxCaPathBytes) {
      return fail("Error loading CA Path: more than " + std::to_string(kMaxCaPathBytes) + " bytes in " +
                  std::string(dir));
    }
    std::string pem = pemCertificates(text);
    if (pem.empty()) return fail("Error loading CA Path: Couldn't parse PEM in: " + file);
    all += pem;
  }
  return all;
}

Result<KeyPair> loadKeyPair(std::string_view certFile, std::string_view keyFile) {
  SK_ASSIGN_OR_RETURN(std::string cert, readRegularFile(certFile, kMaxPemFileBytes));
  SK_ASSIGN_OR_RETURN(std::string key, readRegularFile(keyFile, kMaxPemFileBytes));

  BioPtr certBio = memoryBio(cert);
  X509Ptr x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  BioPtr keyBio = memoryBio(key);
  bool encrypted = false;
  EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassphrase, &encrypted));
  ERR_clear_error();
  std::string problem;
  if (!x509)
    problem = "tls: failed to find any PEM data in certificate input";
  else if (!pkey && encrypted)
    problem = "tls: private key is encrypted; only unencrypted keys can be used";
  else if (!pkey)
    problem = "tls: failed to find any PEM data in key input";
  else if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    problem = "tls: private key does not match public key";
  }
  x509.reset();
  pkey.reset();
  ERR_clear_error();
  if (!problem.empty()) return fail(problem);
  return KeyPair{std::move(cert), std::move(key)};
}

}  // namespace sealkeep::vault::http
