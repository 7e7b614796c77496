/*
 * Loads librnp at run time on first use, binds the functions this code calls into a table, and
 * wraps OpenPGP key checking and encryption around them. Each public entry point fetches that
 * process-wide table and silences standard error for the call. It then imports the key text into a
 * fresh librnp context, requires no secret key and exactly one primary key, and encrypts to that
 * key as armored AES256. checkOpenPgpRecipient encrypts a fixed test string and returns the key's
 * fingerprint, while encryptToOpenPgpKey returns the ciphertext. Every librnp handle sits in an
 * Owned wrapper, so it is destroyed on each return path.
 */
#include "seal/openpgp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <utility>

namespace sealkeep::seal {
namespace {

// The few functions of librnp the escrow uses, found once the library is
// loaded. Their types come from its header, so a library that changed them
// would not build.
struct Rnp {
  decltype(&rnp_result_to_string) resultToString = nullptr;
  decltype(&rnp_ffi_create) ffiCreate = nullptr;
  decltype(&rnp_ffi_destroy) ffiDestroy = nullptr;
  decltype(&rnp_input_from_memory) inputFromMemory = nullptr;
  decltype(&rnp_input_destroy) inputDestroy = nullptr;
  decltype(&rnp_output_to_memory) outputToMemory = nullptr;
  decltype(&rnp_output_memory_get_buf) outputMemoryGetBuf = nullptr;
  decltype(&rnp_output_destroy) outputDestroy = nullptr;
  decltype(&rnp_import_keys) importKeys = nullptr;
  decltype(&rnp_get_secret_key_count) secretKeyCount = nullptr;
  decltype(&rnp_identifier_iterator_create) iteratorCreate = nullptr;
  decltype(&rnp_identifier_iterator_next) iteratorNext = nullptr;
  decltype(&rnp_identifier_iterator_destroy) iteratorDestroy = nullptr;
  decltype(&rnp_locate_key) locateKey = nullptr;
  decltype(&rnp_key_handle_destroy) keyHandleDestroy = nullptr;
  decltype(&rnp_key_is_primary) keyIsPrimary = nullptr;
  decltype(&rnp_op_encrypt_create) encryptCreate = nullptr;
  decltype(&rnp_op_encrypt_add_recipient) encryptAddRecipient = nullptr;
  decltype(&rnp_op_encrypt_set_armor) encryptSetArmor = nullptr;
  decltype(&rnp_op_encrypt_set_cipher) encryptSetCipher = nullptr;
  decltype(&rnp_op_encrypt_execute) encryptExecute = nullptr;
  decltype(&rnp_op_encrypt_destroy) encryptDestroy = nullptr;
};

// Stores the symbol's address, cast to the field's own pointer type, and reports whether dlsym
// found it.
template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

Result<Rnp> loadRnp() {
  // Kept loaded for the rest of the process: its functions are held here.
  void* library = ::dlopen(kOpenPgpLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load the OpenPGP library ") + kOpenPgpLibrary +
                " (the package librnp0): " + (why ? why : "unknown reason"));
  }
  Rnp rnp;
  // The && chain stops at the first missing symbol, so any absent function fails the whole load
  // and the table is never returned half bound.
  const bool bound =
      bind(library, "rnp_result_to_string", rnp.resultToString) && bind(library, "rnp_ffi_create", rnp.ffiCreate) &&
      bind(library, "rnp_ffi_destroy", rnp.ffiDestroy) && bind(library, "rnp_input_from_memory", rnp.inputFromMemory) &&
      bind(library, "rnp_input_destroy", rnp.inputDestroy) &&
      bind(library, "rnp_output_to_memory", rnp.outputToMemory) &&
      bind(library, "rnp_output_memory_get_buf", rnp.outputMemoryGetBuf) &&
      bind(library, "rnp_output_destroy", rnp.outputDestroy) && bind(library, "rnp_import_keys", rnp.importKeys) &&
      bind(library, "rnp_get_secret_key_count", rnp.secretKeyCount) &&
      bind(library, "rnp_identifier_iterator_create", rnp.iteratorCreate) &&
      bind(library, "rnp_identifier_iterator_next", rnp.iteratorNext) &&
      bind(library, "rnp_identifier_iterator_destroy", rnp.iteratorDestroy) &&
      bind(library, "rnp_locate_key", rnp.locateKey) && bind(library, "rnp_key_handle_destroy", rnp.keyHandleDestroy) &&
      bind(library, "rnp_key_is_primary", rnp.keyIsPrimary) &&
      bind(library, "rnp_op_encrypt_create", rnp.encryptCreate) &&
      bind(library, "rnp_op_encrypt_add_recipient", rnp.encryptAddRecipient) &&
      bind(library, "rnp_op_encrypt_set_armor", rnp.encryptSetArmor) &&
      bind(library, "rnp_op_encrypt_set_cipher", rnp.encryptSetCipher) &&
      bind(library, "rnp_op_encrypt_execute", rnp.encryptExecute) &&
      bind(library, "rnp_op_encrypt_destroy", rnp.encryptDestroy);
  if (!bound) {
    return fail(std::string("the OpenPGP library ") + kOpenPgpLibrary + " lacks a function this program uses");
  }
  return rnp;
}

Result<const Rnp*> rnpLibrary() {
  // The static is initialised once, and thread-safely, on the first call; a failed load is cached
  // too, so later calls return the same error without trying dlopen again.
  static const Result<Rnp> loaded = loadRnp();
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer refers to the static, so it stays valid for the life of the process.
  return &*loaded;
}

// A librnp object, destroyed with the library's own function.
template <typename Handle>
struct Owned {
  Handle handle = nullptr;
  rnp_result_t (*destroy)(Handle) = nullptr;

  explicit Owned(rnp_result_t (*destroyWith)(Handle)) : destroy(destroyWith) {}
  // Only a non-null handle is destroyed, so a wrapper whose create call failed, or whose handle
  // was swapped out, frees nothing; copying is deleted so no handle is freed twice.
  ~Owned() {
    if (handle) destroy(handle);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// librnp writes diagnostics of its own to standard error, where they would
// read as the continuation of the run's last log line. While it works,
// standard error goes nowhere; its failures come back as errors.
struct QuietStandardError {
  // Keeps a close-on-exec duplicate of the current standard error so it can be restored; it is
  // negative if the duplicate fails.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  QuietStandardError() {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when both descriptors exist, so standard error is never sent to /dev/null
    // without a saved copy to restore.
    if (saved >= 0 && devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    if (devNull >= 0) ::close(devNull);
  }
  ~QuietStandardError() {
    // A failed save means nothing was redirected, so there is nothing to restore.
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;
};

// Appends librnp's own text for the code, for example "cannot read the key: " followed by that
// text.
Error rnpError(const Rnp& rnp, std::string what, rnp_result_t code) {
  return makeError(std::move(what) + ": " + rnp.resultToString(code));
}

// One recipient's key, ready to encrypt to.
struct LoadedKey {
  // ffi is declared before key, so members are destroyed in reverse order and the key handle is
  // freed before the context that owns it.
  Owned<rnp_ffi_t> ffi;
  Owned<rnp_key_handle_t> key;
  std::string fingerprint;

  explicit LoadedKey(const Rnp& rnp) : ffi(rnp.ffiDestroy), key(rnp.keyHandleDestroy) {}
};

Result<void> loadKey(const Rnp& rnp, std::string_view keyText, LoadedKey& loaded) {
  rnp_result_t code = rnp.ffiCreate(&loaded.ffi.handle, "GPG", "GPG");
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "cannot set up OpenPGP", code));

  Owned<rnp_input_t> input(rnp.inputDestroy);
  // The final false asks librnp not to copy, so the input reads keyText in place, and keyText must
  // outlive input, which it does within this call.
  code = rnp.inputFromMemory(&input.handle, reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size(), false);
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "cannot read the key", code));
  code =
      rnp.importKeys(loaded.ffi.handle, input.handle, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "no OpenPGP key could be read from it", code));

  size_t secret = 0;
  // A failed count is treated the same as finding a secret key, so the file is rejected either
  // way.
  if (rnp.secretKeyCount(loaded.ffi.handle, &secret) != RNP_SUCCESS || secret > 0) {
    return fail("it holds a private key: give the operator's public key alone (gpg --armor --export)");
  }
  Owned<rnp_identifier_iterator_t> fingerprints(rnp.iteratorDestroy);
  code = rnp.iteratorCreate(loaded.ffi.handle, &fingerprints.handle, "fingerprint");
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "cannot list its keys", code));
  size_t primaries = 0;
  const char* fingerprint = nullptr;
  // The iteration covers every fingerprint, subkeys included, and ends on an error or a null
  // fingerprint.
  while (rnp.iteratorNext(fingerprints.handle, &fingerprint) == RNP_SUCCESS && fingerprint) {
    Owned<rnp_key_handle_t> key(rnp.keyHandleDestroy);
    bool primary = false;
    // Keys that cannot be located, and subkeys, are skipped, so only primary keys are counted.
    if (rnp.locateKey(loaded.ffi.handle, "fingerprint", fingerprint, &key.handle) != RNP_SUCCESS || !key.handle ||
        rnp.keyIsPrimary(key.handle, &primary) != RNP_SUCCESS || !primary) {
      continue;
    }
    // The first primary's handle is swapped into loaded.key, leaving the loop's wrapper null so it
    // does not free it; later primaries only raise the count. A certificate with one primary and
    // one subkey gives 1, while two exported certificates give 2 and an error.
    if (++primaries == 1) {
      loaded.fingerprint = fingerprint;
      std::swap(loaded.key.handle, key.handle);
    }
  }
  if (primaries == 0) return fail("it holds no OpenPGP public key");
  if (primaries > 1)
    return fail("it holds " + std::to_string(primaries) + " OpenPGP keys: one operator's key per file");
  return {};
}

Result<std::string> encryptTo(const Rnp& rnp, LoadedKey& loaded, std::string_view message) {
  Owned<rnp_input_t> input(rnp.inputDestroy);
  Owned<rnp_output_t> output(rnp.outputDestroy);
  Owned<rnp_op_encrypt_t> op(rnp.encryptDestroy);
  rnp_result_t code =
      rnp.inputFromMemory(&input.handle, reinterpret_cast<const uint8_t*>(message.data()), message.size(), false);
  // The 0 passed here is the output's allocation limit.
  if (code == RNP_SUCCESS) code = rnp.outputToMemory(&output.handle, 0);
  // The setup calls are chained, so the first failing code skips the rest and produces one error.
  if (code == RNP_SUCCESS) code = rnp.encryptCreate(&op.handle, loaded.ffi.handle, input.handle, output.handle);
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "cannot set up the encryption", code));
  code = rnp.encryptAddRecipient(op.handle, loaded.key.handle);
  if (code == RNP_SUCCESS) code = rnp.encryptSetArmor(op.handle, true);
  if (code == RNP_SUCCESS) code = rnp.encryptSetCipher(op.handle, "AES256");
  if (code == RNP_SUCCESS) code = rnp.encryptExecute(op.handle);
  // The code can come from any of the four steps above and is checked before the generic failure,
  // so an unusable key gets its own message.
  if (code == RNP_ERROR_NO_SUITABLE_KEY) {
    return fail("the key cannot encrypt: it is expired, revoked, or for signing alone");
  }
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "the encryption failed", code));
  uint8_t* bytes = nullptr;
  size_t length = 0;
  // The final false leaves the buffer owned by output; the bytes are copied into the returned
  // string before output's destructor frees them.
  code = rnp.outputMemoryGetBuf(output.handle, &bytes, &length, false);
  if (code != RNP_SUCCESS) return std::unexpected(rnpError(rnp, "the encryption failed", code));
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

Result<OpenPgpRecipient> checkOpenPgpRecipient(std::string_view keyText) {
  SK_ASSIGN_OR_RETURN(const Rnp* rnp, rnpLibrary());
  // Standard error stays redirected until this function returns, covering the import, the test
  // encryption and the destruction of every handle.
  QuietStandardError quiet;
  // loaded is declared after quiet, so it is destroyed first and librnp's cleanup also runs while
  // standard error is silenced.
  LoadedKey loaded(*rnp);
  SK_TRY(loadKey(*rnp, keyText, loaded));
  // The test encryption proves the key can actually encrypt, catching expired, revoked or
  // signing-only keys; its ciphertext is discarded.
  SK_TRY(encryptTo(*rnp, loaded, "sealkeep escrow test"));
  return OpenPgpRecipient{.fingerprint = loaded.fingerprint};
}

Result<std::string> encryptToOpenPgpKey(std::string_view keyText, std::string_view message) {
  SK_ASSIGN_OR_RETURN(const Rnp* rnp, rnpLibrary());
  QuietStandardError quiet;
  LoadedKey loaded(*rnp);
  // The key is imported and checked again for each message, so every call validates its key text
  // on its own.
  SK_TRY(loadKey(*rnp, keyText, loaded));
  return encryptTo(*rnp, loaded, message);
}

}  // namespace sealkeep::seal
