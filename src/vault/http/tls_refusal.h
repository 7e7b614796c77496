#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep::vault::http {

// Why the server refused this client's certificate in the TLS handshake,
// as its alert says. A server that verifies client certificates itself
// (a listener with tls_require_and_verify_client_cert) ends the handshake
// this way instead of answering.
enum class CertificateRefusal {
  none,
  required,   // no certificate given: "certificate required", or "handshake
              // failure" or a closed connection right after the request for one
  untrusted,  // "unknown CA": the server knows no CA that issued it
  expired,    // "certificate expired": outside its validity by the server's clock
  rejected,   // "bad certificate" and its kin (unsupported, revoked, unknown)
};

// What a refusal calls the client certificate: the files of the
// certificate-login client, or nothing for the run's client, whose pair
// comes from VAULT_CLIENT_CERT and VAULT_CLIENT_KEY.
struct CertificateNames {
  std::string certFile = {};
  std::string caFile = {};  // the CA that issued it
};

// The error of a refused handshake: `prefix` (the request's), then what
// the refusal means, naming where the certificate comes from. The same
// text whichever way the refusal reached the client. Its kind is
// ErrorKind::certificateRefused, and `alert` (the server's alert, or how
// the connection ended) stays attached for certificateRefusal.
Error certificateRefusalError(std::string_view prefix, CertificateRefusal refusal, const CertificateNames& names,
                              std::string_view alert);

// The refusal `error` carries, through any prefixes put before it; none
// for every other error.
CertificateRefusal certificateRefusal(const Error& error);

// True when the server refused the client certificate in the handshake,
// for whichever reason.
bool clientCertificateRefused(const Error& error);

}  // namespace sealkeep::vault::http
