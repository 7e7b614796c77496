// The PEM certificate and private-key readers on any text. An error is
// fixed wording and the library's reason, never the text (a key file's
// text is the key), and no failure stays queued in OpenSSL for a later,
// unrelated error to pick up.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/pem.h"
#include "common.h"

using namespace sealkeep;
using namespace sealkeep::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = withMarkers({reinterpret_cast<const char*>(data), size});

  auto cert = auth::parsePEMCertificate(text);
  if (!cert && holdsMarker(cert.error().message)) failCheck("certificate text in the error", cert.error().message);
  if (ERR_peek_error() != 0) failCheck("OpenSSL error left queued by the certificate reader", text);

  auto key = auth::parsePEMPrivateKey(text);
  if (!key && holdsMarker(key.error().message)) failCheck("key text in the error", key.error().message);
  if (ERR_peek_error() != 0) failCheck("OpenSSL error left queued by the key reader", text);
  return 0;
}
