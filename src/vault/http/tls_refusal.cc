/*
 * Turns a server's refusal of the client certificate into an error and reads the refusal back out
 * of it. certificateRefusalError builds an error whose message says what the refusal means. It
 * attaches a cause whose message starts with the refusal's word from kWords and ": ".
 * certificateRefusal finds the innermost error of kind certificateRefused and matches that prefix
 * against the same table, so both depend on the words staying unchanged.
 */
#include "vault/http/tls_refusal.h"

#include <memory>
#include <utility>

namespace sealkeep::vault::http {
namespace {

// The refusal's word, which leads the attached cause's message.
constexpr struct {
  CertificateRefusal refusal;
  std::string_view word;
} kWords[] = {
    {CertificateRefusal::required, "required"},
    {CertificateRefusal::untrusted, "untrusted"},
    {CertificateRefusal::expired, "expired"},
    {CertificateRefusal::rejected, "rejected"},
};

std::string_view wordOf(CertificateRefusal refusal) {
  for (const auto& entry : kWords) {
    if (entry.refusal == refusal) return entry.word;
  }
  // none has no entry and gets an empty word, so its cause begins with ": ", which
  // certificateRefusal reads back as none.
  return "";
}

std::string meaning(CertificateRefusal refusal, const CertificateNames& names, std::string_view alert) {
  // An empty certFile marks the run's client, whose pair comes from the environment, so its
  // messages name the variable instead of a file.
  const bool fromFiles = !names.certFile.empty();
  const std::string certificate =
      fromFiles ? "the client certificate " + names.certFile : "the client certificate of VAULT_CLIENT_CERT";
  switch (refusal) {
    case CertificateRefusal::required:
      return fromFiles ? "the server requires a client certificate, and none was sent"
                       : "the server requires a client certificate: set VAULT_CLIENT_CERT and VAULT_CLIENT_KEY";
    case CertificateRefusal::untrusted:
      return "the server does not trust " + certificate +
             (names.caFile.empty() ? std::string(" (its CA is unknown to the server)")
                                   : " (its CA, " + names.caFile + ", is unknown to the server)");
    case CertificateRefusal::expired:
      return "the server refuses " + certificate +
             " as expired or not yet valid: compare this machine's clock with the server's";
    case CertificateRefusal::rejected:
      return "the server refuses " + certificate + " (" + std::string(alert) + ")";
    case CertificateRefusal::none:
      break;
  }
  // none, or any value outside the cases, yields only the alert text.
  return std::string(alert);
}

}  // namespace

Error certificateRefusalError(std::string_view prefix, CertificateRefusal refusal, const CertificateNames& names,
                              std::string_view alert) {
  Error cause = makeError(std::string(wordOf(refusal)) + ": " + std::string(alert), ErrorKind::certificateRefused);
  return Error{std::string(prefix) + meaning(refusal, names, alert), std::make_shared<const Error>(std::move(cause)),
               ErrorKind::certificateRefused};
}

CertificateRefusal certificateRefusal(const Error& error) {
  // The innermost error of the kind is the one the transport attached.
  const Error* innermost = nullptr;
  for (const Error* at = &error; at; at = at->cause.get()) {
    // The last match along the chain, the one deepest in, wins.
    if (at->kind == ErrorKind::certificateRefused) innermost = at;
  }
  if (!innermost) return CertificateRefusal::none;
  for (const auto& entry : kWords) {
    // A cause reading "expired: TLS alert \"certificate expired\"" matches "expired: " and gives
    // expired.
    if (std::string_view(innermost->message).starts_with(std::string(entry.word) + ": ")) return entry.refusal;
  }
  return CertificateRefusal::none;
}

bool clientCertificateRefused(const Error& error) { return certificateRefusal(error) != CertificateRefusal::none; }

}  // namespace sealkeep::vault::http
