/*
 * Turns the calling thread's OpenSSL error queue into an Error: the caller's text, then the
 * library and reason of the oldest queued failure.
 */
#include "base/openssl_types.h"

#include <openssl/err.h>

namespace sealkeep {

Error opensslError(std::string_view what) {
  std::string message(what);
  unsigned long code = ERR_peek_error();
  if (code != 0) {
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    message += ": ";
    if (library) message += std::string(library) + ": ";
    // Without a reason text, the numeric reason code is shown.
    message += reason ? std::string(reason) : "error " + std::to_string(ERR_GET_REASON(code));
  }
  // Cleared even when empty, so a stale entry cannot attach to a later failure.
  ERR_clear_error();
  return makeError(std::move(message));
}

}  // namespace sealkeep
