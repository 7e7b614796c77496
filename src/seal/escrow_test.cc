/*
 * Tests the escrow of init key shares to operators' OpenPGP keys: the plan's checks of the key
 * directory, the encryption and writing of each share, and escrow as a step of an init against a
 * fake server. Operator key pairs are generated once for the suite with librnp. decrypt() reads an
 * escrow file back with one operator's private key, so a test shows that its operator opens a
 * share and the next one does not. The fixture sets a 022 umask, so the 0700 and 0600 modes
 * checked must come from the escrow code itself.
 */
#include "seal/escrow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "seal/init_unseal.h"
#include "seal/key_store.h"
#include "seal/openpgp.h"
#include "seal/store_key.h"
#include "tests/support/env_testing.h"
#include "tests/support/fake_seal_server.h"
#include "tests/support/seal_testing.h"

namespace sealkeep::seal {
namespace {

namespace fs = std::filesystem;
using sealkeep::testing::ScopedEnv;
using ::testing::HasSubstr;
using testing::kTestKey;
using ::testing::StartsWith;

// An operator's key pair, made with librnp itself (the escrow's reader
// here; the real-server drill decrypts with gpg): the public key as an
// operator hands it over, the private one to decrypt with.
struct Operator {
  std::string publicKey;
  std::string privateKey;
};

// Exports the key and its subkeys armored into a memory output; the buffer is copied into the
// string before the output is destroyed, since with copying off it still belongs to the output.
std::string exported(rnp_key_handle_t key, uint32_t flags) {
  rnp_output_t output = nullptr;
  rnp_output_to_memory(&output, 0);
  EXPECT_EQ(rnp_key_export(key, output, flags | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS), RNP_SUCCESS);
  uint8_t* bytes = nullptr;
  size_t length = 0;
  rnp_output_memory_get_buf(output, &bytes, &length, false);
  std::string text(reinterpret_cast<const char*>(bytes), length);
  rnp_output_destroy(output);
  return text;
}

// `encrypts` false makes a key for signing alone.
Operator makeOperator(const std::string& name, bool encrypts = true) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  // An EdDSA primary key for signing and, only when `encrypts`, a Curve25519 ECDH subkey for
  // encryption; without that subkey the key is one that escrowPlan must refuse as unable to
  // encrypt.
  const std::string json = R"({"primary":{"type":"EDDSA","userid":")" + name + R"(","usage":"sign"})" +
                           (encrypts ? R"(,"sub":{"type":"ECDH","curve":"Curve25519","usage":"encrypt"}})" : "}");
  char* results = nullptr;
  EXPECT_EQ(rnp_generate_key_json(ffi, json.c_str(), &results), RNP_SUCCESS);
  rnp_buffer_destroy(results);
  rnp_key_handle_t key = nullptr;
  rnp_locate_key(ffi, "userid", name.c_str(), &key);
  Operator made{.publicKey = exported(key, RNP_KEY_EXPORT_PUBLIC), .privateKey = exported(key, RNP_KEY_EXPORT_SECRET)};
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(ffi);
  return made;
}

// The clear text of `message`, decrypted with the operator's private key;
// "" when it does not decrypt.
std::string decrypt(const Operator& op, const std::string& message) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  rnp_input_t keyInput = nullptr;
  rnp_input_from_memory(&keyInput, reinterpret_cast<const uint8_t*>(op.privateKey.data()), op.privateKey.size(), false);
  // Secret and public keys are both imported so that rnp_decrypt finds the private half of the
  // subkey the message was encrypted to.
  rnp_import_keys(ffi, keyInput, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
  rnp_input_destroy(keyInput);
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(message.data()), message.size(), false);
  rnp_output_to_memory(&output, 0);
  std::string text;
  // A message encrypted to another operator fails here and leaves `text` empty, which the tests
  // compare against.
  if (rnp_decrypt(ffi, input, output) == RNP_SUCCESS) {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    rnp_output_memory_get_buf(output, &bytes, &length, false);
    text.assign(reinterpret_cast<const char*>(bytes), length);
  }
  rnp_input_destroy(input);
  rnp_output_destroy(output);
  rnp_ffi_destroy(ffi);
  return text;
}

// Three operators for the whole suite: key generation is not free.
const std::vector<Operator>& operators() {
  // Built on first use, in the order alice, bob, carol, which handOver relies on to pair
  // operators()[i] with the i-th file name.
  static const std::vector<Operator> made = {makeOperator("alice"), makeOperator("bob"), makeOperator("carol")};
  return made;
}

std::string readText(const std::string& path) { return readWholeFile(path).value_or(""); }

class Escrow : public ::testing::Test {
 protected:
  // `count` of the operators' public keys, as <name>.asc files.
  void handOver(size_t count) {
    const char* names[] = {"alice.asc", "bob.asc", "carol.asc"};
    // Writes the first `count` public keys, so handOver(2) leaves carol out; `count` must not
    // exceed the three names.
    for (size_t i = 0; i < count; ++i) std::ofstream(keysDir + "/" + names[i]) << operators()[i].publicKey;
  }
  template <typename Step>
  auto logged(Step step) {
    return sealkeep::testing::capturingLog(log, step);
  }

  // Declared before the paths below, which are made from it and are initialized in declaration
  // order.
  testing::ScopedVaultDir vaultDir;
  std::string keysDir = vaultDir.path("operators");
  std::string escrowDir = vaultDir.path("escrow");
  ScopedEnv escrowKeys{kEscrowKeysEnv, keysDir};
  testing::ScopedUmask mask{022};
  std::vector<std::string> log;
  // Only the key directory is created; the escrow directory is left for writeEscrow to make.
  Escrow() { fs::create_directories(keysDir); }
};

TEST_F(Escrow, KeysThatCannotServeThePlanAreRefusedNamingTheFile) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // a part of the error
  } cases[] = {
      {"fewer than the threshold", [&] { handOver(2); }, "holds 2 key files (*.asc), fewer than the 3 shares"},
      {"more than the shares",
       [&] {
         handOver(3);
         // Copies of alice's key make three more files; only the count is expected in the error.
         for (const char* extra : {"dave.asc", "erin.asc", "frank.asc"})
           fs::copy(keysDir + "/alice.asc", keysDir + "/" + extra);
       },
       "holds 6 key files (*.asc), more than the 5 key shares"},
      {"not a key",
       [&] {
         handOver(2);
         std::ofstream(keysDir + "/carol.asc") << "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnonsense\n";
       },
       "carol.asc: no OpenPGP key could be read from it"},
      {"a private key",
       [&] {
         handOver(2);
         std::ofstream(keysDir + "/carol.asc") << operators()[2].privateKey;
       },
       "carol.asc: it holds a private key"},
      {"two keys in one file",
       [&] {
         handOver(2);
         std::ofstream(keysDir + "/carol.asc") << operators()[0].publicKey << operators()[1].publicKey;
       },
       "carol.asc: it holds 2 OpenPGP keys"},
      {"a key for signing alone",
       [&] {
         handOver(2);
         // A fresh key pair with no encryption subkey, made for this case alone rather than taken
         // from operators().
         std::ofstream(keysDir + "/carol.asc") << makeOperator("signer", false).publicKey;
       },
       "carol.asc: the key cannot encrypt"},
      {"a directory in a key's place",
       [&] {
         handOver(2);
         // A directory whose name matches *.asc but which cannot be read as a key; only its name
         // is expected in the error.
         fs::create_directory(keysDir + "/carol.asc");
       },
       "carol.asc"},
      {"no directory", [&] { fs::remove_all(keysDir); }, "cannot list " + keysDir},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty key directory, so the files of the case before cannot change
    // its count.
    fs::remove_all(keysDir);
    fs::create_directories(keysDir);
    c.arrange();
    // Every case asks for 5 shares, 3 of them to open: 2 key files fall below the 3, and 3 handed
    // over plus 3 copies make 6, above the 5.
    Result<std::optional<EscrowPlan>> plan = escrowPlan(escrowDir, 5, 3);
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error().message, HasSubstr(c.error));
  }
  // With kEscrowKeysEnv replaced for the rest of the test, escrow is not asked for: the same call
  // succeeds and holds no plan.
  ScopedEnv unset(kEscrowKeysEnv, "");
  Result<std::optional<EscrowPlan>> none = escrowPlan(escrowDir, 5, 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Escrow, EachOperatorGetsOneShareInNameOrderAndAnEarlierOneIsKept) {
  handOver(3);
  // A file not ending in .asc is not a key file and leaves the recipients at three.
  std::ofstream(keysDir + "/notes.txt") << "not a key file";
  Result<std::optional<EscrowPlan>> plan = escrowPlan(escrowDir, 5, 3);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(*plan);
  ASSERT_EQ((*plan)->recipients.size(), 3u);
  EXPECT_EQ((*plan)->recipients[1].name, "bob.asc");
  // The fingerprint is its 40-character hex form, as the OpenPgp test below also checks.
  EXPECT_EQ((*plan)->recipients[1].fingerprint.size(), 40u);

  // Five shares for three recipients: shares one to three go out in name order, four and five to
  // no one.
  const std::vector<std::string> shares = {"share-one", "share-two", "share-three", "share-four", "share-five"};
  Result<std::vector<std::string>> written = writeEscrow(**plan, shares);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written,
            (std::vector<std::string>{escrowDir + "/alice.asc", escrowDir + "/bob.asc", escrowDir + "/carol.asc"}));
  EXPECT_EQ(testing::modeOf(escrowDir), 0700u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string message = readText((*written)[i]);
    EXPECT_THAT(message, StartsWith("-----BEGIN PGP MESSAGE-----"));
    EXPECT_EQ(message.find(shares[i]), std::string::npos);
    EXPECT_EQ(testing::modeOf((*written)[i]), 0600u);
    EXPECT_EQ(decrypt(operators()[i], message), shares[i]);
    // (i + 1) % 3 picks the next operator, carol wrapping to alice, whose key must not open this
    // share.
    EXPECT_EQ(decrypt(operators()[(i + 1) % 3], message), "") << "only its operator opens it";
  }

  // A later init's escrow keeps the earlier one beside it.
  const std::string earlier = readText(escrowDir + "/alice.asc");
  // Three new shares replace each file; the earlier alice.asc must then appear exactly once, under
  // a name starting "alice.asc.", with its old text.
  ASSERT_TRUE(writeEscrow(**plan, {"new-1", "new-2", "new-3"}));
  EXPECT_EQ(decrypt(operators()[0], readText(escrowDir + "/alice.asc")), "new-1");
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(escrowDir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("alice.asc.")) kept += readText(entry.path()) == earlier;
  }
  EXPECT_EQ(kept, 1u);
  // Fewer shares than operators: nothing is written.
  fs::remove_all(escrowDir);
  // Two shares for three recipients are refused before anything is written: not even the removed
  // escrow directory is made again.
  Result<std::vector<std::string>> tooFew = writeEscrow(**plan, {"a", "b"});
  ASSERT_FALSE(tooFew);
  EXPECT_FALSE(fs::exists(escrowDir));
}

class EscrowAtInit : public Escrow {
 protected:
  // Made from the base fixture's members, which are initialized before these; the store key comes
  // from the environment and the key file variable is cleared.
  SealConfig config{.keyStorePath = vaultDir.storePath(), .escrowDir = escrowDir};
  OwnRootTokens own;
  ScopedEnv storeKey{kStoreKeyEnv, testing::kTestKeyBase64};
  ScopedEnv noKeyFile{kStoreKeyFileEnv, ""};
  testing::FakeSealServer server;
  vault::Client client = server.client();
};

TEST_F(EscrowAtInit, KeysThatCannotBeUsedLeaveTheServerUntouched) {
  // Two key files fall short of the plan, so escrowPlan fails before the init: no init request
  // reaches the server and no key store is made.
  handOver(2);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().endsRun);
  EXPECT_THAT(done.error().message, StartsWith("Not initializing vault, its keys could not be escrowed: "
                                               "SEALKEEP_ESCROW_KEYS (" +
                                               keysDir + ") holds 2 key files"));
  EXPECT_EQ(server.requests("PUT", "/v1/sys/init"), 0u);
  EXPECT_FALSE(keyStoreExists(config.keyStorePath));
}

TEST_F(EscrowAtInit, TheSharesAreEscrowedBesideTheStoreAndAFailedEscrowCostsNothingElse) {
  handOver(3);
  Result<InitOutcome> done = logged([&] { return initUnsealVault(client, config, own); });
  ASSERT_TRUE(done) << done.error().message;
  // The shares as the store holds them; escrow file i must decrypt to stored key i, in name order.
  StoredKeys stored = cstorer(config.keyStorePath, kTestKey);
  ASSERT_EQ(stored.keys.size(), 5u);
  const char* names[] = {"alice.asc", "bob.asc", "carol.asc"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decrypt(operators()[i], readText(escrowDir + "/" + names[i])), stored.keys[i]);
  }
  EXPECT_THAT(log, ::testing::Contains("Escrowed one key share to each of the 3 operator keys in " + escrowDir +
                                       ": alice.asc, bob.asc, carol.asc"));
  for (const std::string& line : log) {
    for (const std::string& key : stored.keys) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }

  // The escrow's place is taken by a file: the init goes on, loudly.
  testing::FakeSealServer fresh;
  vault::Client freshClient = fresh.client();
  testing::ScopedVaultDir otherDir;
  SealConfig blocked{.keyStorePath = otherDir.storePath(), .escrowDir = otherDir.path("escrow")};
  // A regular file where the escrow directory should be, so writing the escrow fails; a fresh
  // server and directory are needed because the first server is already initialized.
  std::ofstream(blocked.escrowDir) << "in the way";
  log.clear();
  Result<InitOutcome> goesOn = logged([&] { return initUnsealVault(freshClient, blocked, own); });
  // The failed escrow must not fail the init: the server ends unsealed, all 5 keys are stored, and
  // a warning naming the key files is logged.
  ASSERT_TRUE(goesOn) << goesOn.error().message;
  EXPECT_FALSE(fresh.sealed());
  EXPECT_EQ(cstorer(blocked.keyStorePath, kTestKey).keys.size(), 5u);
  EXPECT_THAT(log, ::testing::Contains(StartsWith("WARNING: the key shares were NOT escrowed to the operators' keys "
                                                  "(alice.asc, bob.asc, carol.asc): ")));
}

TEST(OpenPgp, ACheckedRecipientHasItsFingerprint) {
  Result<OpenPgpRecipient> checked = checkOpenPgpRecipient(operators()[0].publicKey);
  ASSERT_TRUE(checked) << checked.error().message;
  // Forty uppercase hex digits; a text holding no key is refused.
  EXPECT_THAT(checked->fingerprint, ::testing::MatchesRegex("[0-9A-F]{40}"));
  EXPECT_FALSE(checkOpenPgpRecipient(""));
}

}  // namespace
}  // namespace sealkeep::seal
