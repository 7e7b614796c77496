#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep::seal {

// OpenPGP encryption to an operator's public key, through librnp. The
// library (and the Botan and other libraries it pulls in) is loaded at the
// first call, not when the program starts: every run would otherwise pay
// some milliseconds for it, and only an init that escrows its keys needs it.
inline constexpr char kOpenPgpLibrary[] = "librnp.so.0";

// What an operator's key file holds, once checked.
struct OpenPgpRecipient {
  std::string fingerprint;  // of its primary key, in upper-case hex
};

// Checks that `keyText` (a key file's text, ASCII-armored or binary) holds
// exactly one OpenPGP public key, with no private key beside it, that can
// encrypt now (valid, neither expired nor revoked, with an encryption
// subkey or primary): a test message is encrypted to it. The error says
// what is wrong, never quoting the text.
Result<OpenPgpRecipient> checkOpenPgpRecipient(std::string_view keyText);

// `message` encrypted to the key of `keyText` (checked as above), as an
// ASCII-armored OpenPGP message ("-----BEGIN PGP MESSAGE-----") that the
// standard gpg decrypts.
Result<std::string> encryptToOpenPgpKey(std::string_view keyText, std::string_view message);

}  // namespace sealkeep::seal
