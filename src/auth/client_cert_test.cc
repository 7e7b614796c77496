/*
 * Tests the code that issues the client certificate and key used for certificate login, and the
 * checks that decide whether an existing pair can be reused. The ClientCert fixture points an
 * AuthConfig at a scoped vault directory under umask 022. It installs a CA there and runs
 * ensureClientCertificate with log capture. Each test then reads the written PEM files back
 * through OpenSSL to check certificate fields, file modes, log lines and error messages.
 * ClientCertIssued starts from a pair already issued, so tests that inject a failing file call can
 * compare against the old contents. Other tests call createClientCertificate, hundredYearsLater,
 * clientPairUsable, lockClientPair and certificateRejectedAsInvalidNow directly, fork concurrent
 * runs, or run the openssl command line.
 */
#include "auth/client_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "auth/pem.h"
#include "base/files.h"
#include "base/log.h"
#include "tests/support/auth_config_testing.h"
#include "tests/support/env_testing.h"
#include "tests/support/seal_testing.h"
#include "tests/support/test_ca.h"
#include "vault/http/tls_refusal.h"

namespace sealkeep::auth {
namespace {

namespace fs = std::filesystem;
using seal::testing::logMessages;
using seal::testing::modeOf;
using seal::testing::ScopedUmask;
using seal::testing::ScopedVaultDir;
using sealkeep::testing::FileCall;
using sealkeep::testing::ScopedFileFault;
using ::testing::ElementsAre;
using testing::KeyKind;
using testing::testKey;

// Log lines the tests match exactly: the first when no usable pair was found, the second when
// issuing is forced, the third when an existing pair is kept.
constexpr char kGenerating[] = "Generating client certificate and key for certificate auth";
constexpr char kRegenerating[] = "Regenerating client certificate and key for certificate auth";
constexpr char kExist[] = "Client certificate and key already exist";

// A missing or unreadable file yields a marker text rather than a failure here, so it shows up as
// a mismatch in the comparisons.
std::string contentOf(const std::string& path) { return readWholeFile(path).value_or("<unreadable>"); }

// Parent directories are created first so a case can place files in a fresh, empty tree; binary
// mode keeps the text byte for byte.
void putFile(const std::string& path, const std::string& text) {
  fs::create_directories(parentDirectory(path));
  std::ofstream(path, std::ios::binary) << text;
}

// A file's first PEM block as OpenSSL reads it; `exact` tells whether the
// file is that block alone, in the form RFC 7468 gives.
struct FileBlock {
  std::string type;
  std::string headers;
  std::string bytes;
  bool exact = false;
};

// PEM_read_bio allocates type, headers and data, and all three are freed on every path;
// OPENSSL_free on a null pointer does nothing. When no block can be read, the result keeps empty
// fields and exact false, so readCert and readKey decode zero bytes and return null. exact
// re-encodes the decoded type and bytes and compares the result with the whole file, so headers, a
// trailing block or any extra text make it false.
FileBlock readBlock(const std::string& path) {
  const std::string text = contentOf(path);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* type = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  FileBlock block;
  if (PEM_read_bio(bio.get(), &type, &headers, &data, &size) == 1) {
    block = {type, headers, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size))};
    block.exact = text == encodePEM({block.type, block.bytes});
  }
  OPENSSL_free(type);
  OPENSSL_free(headers);
  OPENSSL_free(data);
  return block;
}

// Decodes the first block's bytes as DER whatever its label says; null when they are not a
// certificate.
X509Ptr readCert(const std::string& path) {
  FileBlock block = readBlock(path);
  const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
  return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(block.bytes.size())));
}

// d2i_AutoPrivateKey works out the structure itself, so PKCS #1, SEC 1 and PKCS #8 DER all decode
// here.
EvpPkeyPtr readKey(const std::string& path) {
  FileBlock block = readBlock(path);
  const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
  return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(block.bytes.size())));
}

// Serial as hex through a BIGNUM, or empty if BN_bn2hex fails; used only to tell two issued
// certificates apart.
std::string serialOf(X509* cert) {
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  char* hex = BN_bn2hex(serial.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

// Raw DER of a name, so issuer and subject compare byte for byte, string types and RDN order
// included, not just as printed text.
std::string nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t size = 0;
  X509_NAME_get0_der(name, &der, &size);
  return {reinterpret_cast<const char*>(der), size};
}

// A CA of `kind` written to the Vault storage directory, its key in
// `structure` under the PEM label `label`.
struct InstalledCa {
  X509Ptr cert;
  std::string keyPem;
};

// Each test gets its own vault directory and umask 022, so any mode other than 0644 for files or
// 0755 for directories shows that the code set it. config holds the four paths every helper reads;
// useDir replaces them with ones under a per-case directory.
class ClientCert : public ::testing::Test {
 protected:
  ScopedVaultDir vault;
  ScopedUmask mask{022};
  AuthConfig config = sealkeep::testing::authConfigIn(vault);

  // Puts every file below `dir`, for one case.
  void useDir(const ScopedVaultDir& dir) { config = sealkeep::testing::authConfigIn(dir); }

  std::string certPath() { return config.clientCertPath; }
  std::string keyPath() { return config.clientKeyPath; }
  std::string caCertPath() { return config.caCertPath; }
  std::string caKeyPath() { return config.caKeyPath; }

  // Generates a test key of `kind`, builds a CA certificate from it, and writes the certificate
  // PEM at caCertPath and the key, in the requested DER structure and label, at caKeyPath. Both
  // are returned so tests can compare issuer names and key identifiers against the CA.
  InstalledCa installCa(KeyKind kind, bool withSubjectKeyId, const char* structure = "PrivateKeyInfo",
                        const char* label = "PRIVATE KEY") {
    EvpPkeyPtr key = testKey(kind);
    InstalledCa ca{testing::makeCaCert(key.get(), withSubjectKeyId),
                   testing::pemOf(label, testing::privateKeyDer(key.get(), structure))};
    putFile(caCertPath(), testing::certPem(ca.cert.get()));
    putFile(caKeyPath(), ca.keyPem);
    return ca;
  }

  // ensureClientCertificate with its log messages, at `now` when given.
  Result<bool> ensure(bool force, std::vector<std::string>& logs, std::optional<std::time_t> now = std::nullopt) {
    // The capture spans just this call and `logs` is overwritten, so a test calling ensure twice
    // sees only the second call's lines.
    ScopedLogCapture logCapture;
    // Without `now`, the overload that takes no time argument is called.
    Result<bool> result = now ? ensureClientCertificate(config, force, *now) : ensureClientCertificate(config, force);
    logs = logMessages(logCapture.take());
    return result;
  }

  // The last line of a successful issue, built from the configured paths.
  std::string generatedLine() { return "Generated client certificate " + certPath() + " and key " + keyPath(); }

  // X509_check_private_key returns 1 only when the key's public part is the one in the
  // certificate.
  void expectMatchingPair() {
    X509Ptr cert = readCert(certPath());
    EvpPkeyPtr key = readKey(keyPath());
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  }
};

// Every CA key kind and PEM structure in the table, each with and without a subject key identifier
// on the CA, in its own directory. The issued subject key is checked to be RSA in every case; only
// the signature algorithm follows the CA's key.
TEST_F(ClientCert, IssuesExactlyTheCertificateOfTheTable) {
  const struct {
    const char* name;
    KeyKind kind;
    const char* structure;
    const char* label;
    int signatureNid;
  } cases[] = {
      {"RSA PKCS #1", KeyKind::rsa, "type-specific", "RSA PRIVATE KEY", NID_sha256WithRSAEncryption},
      {"RSA PKCS #8", KeyKind::rsa, "PrivateKeyInfo", "PRIVATE KEY", NID_sha256WithRSAEncryption},
      {"P-256 SEC 1", KeyKind::p256, "type-specific", "EC PRIVATE KEY", NID_ecdsa_with_SHA256},
      {"P-384 PKCS #8", KeyKind::p384, "PrivateKeyInfo", "PRIVATE KEY", NID_ecdsa_with_SHA384},
      {"P-521 SEC 1", KeyKind::p521, "type-specific", "EC PRIVATE KEY", NID_ecdsa_with_SHA512},
      {"Ed25519 PKCS #8", KeyKind::ed25519, "PrivateKeyInfo", "PRIVATE KEY", NID_ED25519},
  };
  for (const auto& c : cases) {
    for (bool withSubjectKeyId : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withSubjectKeyId ? ", CA with key identifier" : ", CA without"));
      ScopedVaultDir caseDir;
      useDir(caseDir);
      InstalledCa ca = installCa(c.kind, withSubjectKeyId, c.structure, c.label);

      std::vector<std::string> logs;
      // The real clock brackets the call, so the issuing time can be checked without passing a
      // time in.
      const std::time_t before = std::time(nullptr);
      Result<bool> generated = ensure(false, logs);
      const std::time_t after = std::time(nullptr);
      ASSERT_TRUE(generated) << generated.error().message;
      EXPECT_TRUE(*generated);
      EXPECT_THAT(logs, ElementsAre(kGenerating, generatedLine()));

      // The files: one canonical PEM block each, the key in PKCS #1.
      FileBlock certBlock = readBlock(certPath());
      FileBlock keyBlock = readBlock(keyPath());
      EXPECT_EQ(certBlock.type, "CERTIFICATE");
      EXPECT_EQ(keyBlock.type, "RSA PRIVATE KEY");
      EXPECT_TRUE(certBlock.exact && keyBlock.exact);
      EXPECT_EQ(certBlock.headers + keyBlock.headers, "");
      X509Ptr cert = readCert(certPath());
      EvpPkeyPtr key = readKey(keyPath());
      ASSERT_TRUE(cert && key);
      // The stored key must equal the parsed key re-encoded as type-specific DER, which for RSA is
      // PKCS #1.
      EXPECT_EQ(keyBlock.bytes, testing::privateKeyDer(key.get(), "type-specific"));

      // Subject key: a fresh two-prime RSA-2048 key with exponent 65537.
      EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
      EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
      BIGNUM* exponent = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
      EXPECT_TRUE(BN_is_word(exponent, 65537));
      BN_free(exponent);
      // Looking up a third RSA factor must fail with 0, which shows the key has two primes. The
      // failed lookup leaves an entry on OpenSSL's error queue, and ERR_clear_error empties it so
      // later calls start clean.
      BIGNUM* thirdPrime = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), "rsa-factor3", &thirdPrime), 0);
      BN_free(thirdPrime);
      ERR_clear_error();

      EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
      // The serial must be non-negative and fit in 128 bits.
      BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
      EXPECT_FALSE(BN_is_negative(serial.get()));
      EXPECT_LE(BN_num_bits(serial.get()), 128);

      // Subject: one value per RDN, in this order, as PrintableString.
      const std::pair<int, std::string> subject[] = {{NID_countryName, "US"},
                                                     {NID_stateOrProvinceName, "North Carolina"},
                                                     {NID_localityName, "RTP"},
                                                     {NID_organizationName, "Belmara Systems"},
                                                     {NID_organizationalUnitName, "Wexlo"},
                                                     {NID_commonName, "quorvel-django-0"}};
      const X509_NAME* name = X509_get_subject_name(cert.get());
      ASSERT_EQ(X509_NAME_entry_count(name), 6);
      for (int i = 0; i < 6; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // The entry's set index equals its position only when each RDN holds a single value; a
        // multi-valued RDN would repeat an index.
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), subject[i].first);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<size_t>(ASN1_STRING_length(value))),
                  subject[i].second);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
      }
      // The issuer must be the CA's subject, compared in DER.
      EXPECT_EQ(nameDer(X509_get_issuer_name(cert.get())), nameDer(X509_get_subject_name(ca.cert.get())));

      // Validity: from an hour before issuing to the same local date and
      // time 100 years on; UTCTime, then GeneralizedTime.
      const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
      const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
      EXPECT_EQ(ASN1_STRING_type(notBefore), V_ASN1_UTCTIME);
      EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
      // notBefore plus one hour gives the issuing instant, which must fall between the two clock
      // readings.
      const std::time_t issued = testing::timeOf(notBefore) + 3600;
      EXPECT_GE(issued, before);
      EXPECT_LE(issued, after);
      std::tm issuedLocal{};
      std::tm endLocal{};
      const std::time_t end = testing::timeOf(notAfter);
      localtime_r(&issued, &issuedLocal);
      localtime_r(&end, &endLocal);
      EXPECT_EQ(endLocal.tm_year, issuedLocal.tm_year + 100);
      // Month and day are skipped for 29 February because the target year may lack it (2000-02-29
      // maps to 2100-03-01 in the HundredYearsLater table); year and time of day are still
      // compared.
      if (issuedLocal.tm_mon != 1 || issuedLocal.tm_mday != 29) {
        EXPECT_EQ(endLocal.tm_mon, issuedLocal.tm_mon);
        EXPECT_EQ(endLocal.tm_mday, issuedLocal.tm_mday);
      }
      // Time of day as seconds since local midnight, so a change in daylight saving between the
      // two dates cannot shift it.
      EXPECT_EQ(endLocal.tm_hour * 3600 + endLocal.tm_min * 60 + endLocal.tm_sec,
                issuedLocal.tm_hour * 3600 + issuedLocal.tm_min * 60 + issuedLocal.tm_sec);

      // Extensions: these and no others.
      std::vector<std::pair<int, bool>> extensions;
      for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        extensions.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) == 1);
      }
      std::vector<std::pair<int, bool>> expected = {
          {NID_key_usage, true}, {NID_ext_key_usage, false}, {NID_basic_constraints, true}};
      // An authority key identifier is expected only when the CA has a subject key identifier to
      // copy.
      if (withSubjectKeyId) expected.emplace_back(NID_authority_key_identifier, false);
      EXPECT_THAT(extensions, ::testing::UnorderedElementsAreArray(expected));
      // Key usage must be exactly digitalSignature plus keyEncipherment, with no other bits.
      EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
      auto* extended =
          static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
      ASSERT_NE(extended, nullptr);
      EXPECT_EQ(sk_ASN1_OBJECT_num(extended), 1);
      EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(extended, 0)), NID_client_auth);
      // X509_get_ext_d2i returns a newly decoded structure that the caller frees.
      sk_ASN1_OBJECT_pop_free(extended, ASN1_OBJECT_free);
      auto* constraints =
          static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
      ASSERT_NE(constraints, nullptr);
      EXPECT_FALSE(constraints->ca);
      // Not a CA and no path length constraint.
      EXPECT_EQ(constraints->pathlen, nullptr);
      BASIC_CONSTRAINTS_free(constraints);
      if (withSubjectKeyId) {
        auto* authority =
            static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert.get(), NID_authority_key_identifier, nullptr, nullptr));
        ASSERT_NE(authority, nullptr);
        ASSERT_NE(authority->keyid, nullptr);
        // The key identifier must be the CA's subject key identifier, with neither the issuer-name
        // nor the serial form present.
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority->keyid, X509_get0_subject_key_id(ca.cert.get())), 0);
        EXPECT_EQ(authority->issuer, nullptr);
        EXPECT_EQ(authority->serial, nullptr);
        AUTHORITY_KEYID_free(authority);
      }

      // The signature algorithm must match the table's column for the CA's key type.
      EXPECT_EQ(X509_get_signature_nid(cert.get()), c.signatureNid);
      // Chain verification for client use against the CA alone must succeed.
      EXPECT_EQ(testing::verifyForClientUse(cert.get(), ca.cert.get(), !withSubjectKeyId), X509_V_OK);
    }
  }
}

// Runs the openssl command-line verify with -x509_strict and the sslclient purpose on the issued
// certificate. stderr is merged into the pipe, so any complaint shows in the output, which must be
// exactly the path followed by ": OK".
TEST_F(ClientCert, OpensslCommandLineVerifiesTheCertificate) {
  installCa(KeyKind::rsa, true, "type-specific", "RSA PRIVATE KEY");
  std::vector<std::string> logs;
  ASSERT_TRUE(ensure(false, logs));
  const std::string command =
      "openssl verify -x509_strict -purpose sslclient -CAfile '" + caCertPath() + "' '" + certPath() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, certPath() + ": OK\n");
}

// Sets the local time zone for one test.
struct ScopedTimeZone {
  std::optional<sealkeep::testing::ScopedEnv> tz;
  // TZ is set through ScopedEnv and tzset is called so mktime and localtime_r see the zone. The
  // destructor restores the variable before calling tzset again, so later tests run in the earlier
  // zone; the optional lets the restore happen first.
  explicit ScopedTimeZone(const char* zone) {
    tz.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    tz.reset();
    ::tzset();
  }
};

// tm_isdst of -1 lets mktime decide whether daylight time applies on that date, so the result is
// the wall-clock time asked for in the current TZ.
std::time_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// timegm reads the fields as UTC whatever TZ is, giving fixed instants for the tables.
std::time_t utcTime(int year, int month, int day, int hour, int minute) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  return timegm(&parts);
}

// Each case sets its own zone before calling hundredYearsLater, so one function is checked against
// plain UTC, New York summer and winter time, and a date where only one of the two years is in
// summer time.
TEST(HundredYearsLater, KeepsTheLocalDateAndTimeOfDay) {
  const struct {
    const char* zone;
    std::time_t now;
    std::time_t expected;
  } cases[] = {
      {"UTC0", utcTime(2023, 3, 15, 8, 30), utcTime(2123, 3, 15, 8, 30)},
      {"UTC0", utcTime(2024, 2, 29, 12, 0), utcTime(2124, 2, 29, 12, 0)},   // 2124 is a leap year
      {"UTC0", utcTime(2000, 2, 29, 23, 59), utcTime(2100, 3, 1, 23, 59)},  // 2100 is not
      {"UTC0", utcTime(2025, 12, 31, 23, 59), utcTime(2125, 12, 31, 23, 59)},
      // New York local time, whether daylight saving time applies or not.
      {"EST5EDT,M3.2.0,M11.1.0", utcTime(2024, 7, 1, 16, 0), utcTime(2124, 7, 1, 16, 0)},
      {"EST5EDT,M3.2.0,M11.1.0", utcTime(2024, 1, 15, 17, 0), utcTime(2124, 1, 15, 17, 0)},
      // Summer time on 11 March 2024 (it began on the 10th) but not on
      // 11 March 2124 (it begins on the 12th): noon stays noon local time,
      // an hour later in UTC.
      {"EST5EDT,M3.2.0,M11.1.0", utcTime(2024, 3, 11, 16, 0), utcTime(2124, 3, 11, 17, 0)},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(hundredYearsLater(c.now), c.expected) << c.zone << " " << c.now;
  }
  // Both sides use localTime here, so the leap day is checked as New York wall-clock time, with
  // 2124 also a leap year.
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(hundredYearsLater(localTime(2024, 2, 29, 9, 15)), localTime(2124, 2, 29, 9, 15));
}

// UTC is fixed so the encoded text is predictable. Times before 2050 must be UTCTime and later
// ones GeneralizedTime. Worked case: now 2050-01-01 00:30 puts notBefore at 2049-12-31 23:30,
// encoded as UTCTime "491231233000Z"; at 01:00 notBefore is 2050-01-01 00:00 and turns
// GeneralizedTime. notAfter is always past 2049.
TEST(CreateClientCertificate, EncodesTimesAsRfc5280Requires) {
  ScopedTimeZone zone("UTC0");
  EvpPkeyPtr caKey = testKey(KeyKind::p256);
  X509Ptr ca = testing::makeCaCert(caKey.get(), true);
  EvpPkeyPtr clientKey = testKey(KeyKind::rsa);
  // Any serial serves; createClientCertificate takes it as a BIGNUM.
  BignumPtr serial(BN_new());
  BN_set_word(serial.get(), 7);

  const struct {
    std::time_t now;
    const char* notBefore;
    const char* notAfter;
  } cases[] = {
      {utcTime(2024, 6, 1, 10, 0), "240601090000Z", "21240601100000Z"},
      {utcTime(2050, 1, 1, 0, 30), "491231233000Z", "21500101003000Z"},
      {utcTime(2050, 1, 1, 1, 0), "20500101000000Z", "21500101010000Z"},
  };
  for (const auto& c : cases) {
    Result<X509Ptr> cert = createClientCertificate(ca.get(), caKey.get(), clientKey.get(), serial.get(), c.now);
    ASSERT_TRUE(cert) << cert.error().message;
    auto text = [](const ASN1_TIME* time) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<size_t>(ASN1_STRING_length(time)));
    };
    EXPECT_EQ(text(X509_get0_notBefore(cert->get())), c.notBefore);
    EXPECT_EQ(text(X509_get0_notAfter(cert->get())), c.notAfter);
  }
}

// A certificate and key that belong together, and a key that does not.
struct LocalPair {
  std::string cert;
  std::string key;
};
// Generates one key and a CA certificate from it without a key identifier, the key in PKCS #8;
// separate calls give unrelated pairs.
LocalPair pairOf(KeyKind kind) {
  EvpPkeyPtr key = testKey(kind);
  return {testing::certPem(testing::makeCaCert(key.get(), false).get()),
          testing::pemOf("PRIVATE KEY", testing::privateKeyDer(key.get(), "PrivateKeyInfo"))};
}

// Table of starting files for ensure. The first case has no CA files and still succeeds, which
// shows the CA is read only when issuing. Expected lines use CERT and KEY as placeholders for the
// real paths.
TEST_F(ClientCert, IssuesUnlessAUsablePairIsThereOrWhenForced) {
  const LocalPair pair = pairOf(KeyKind::p384);
  const LocalPair other = pairOf(KeyKind::ed25519);
  const std::string unusable = "Client certificate and key cannot be used: ";
  const struct {
    const char* name;
    std::optional<std::string> cert;  // none: no file
    std::optional<std::string> key;
    bool force;
    bool caPresent;
    bool generated;
    std::vector<std::string> firstLines;  // before "Generated ..."; CERT and KEY stand for the paths
  } cases[] = {
      {"a matching pair, CA files missing", pair.cert, pair.key, false, false, false, {kExist}},
      {"certificate only",
       pair.cert,
       std::nullopt,
       false,
       true,
       true,
       {unusable + "client key KEY is missing", kGenerating}},
      {"key only",
       std::nullopt,
       pair.key,
       false,
       true,
       true,
       {unusable + "client certificate CERT is missing", kGenerating}},
      {"neither", std::nullopt, std::nullopt, false, true, true, {kGenerating}},
      // What a run killed between its two renames leaves.
      {"a key beside another certificate",
       other.cert,
       pair.key,
       false,
       true,
       true,
       {unusable + "client key KEY does not match the certificate CERT", kGenerating}},
      {"files that are not PEM",
       "old certificate, not even PEM",
       "old key, not even PEM",
       false,
       true,
       true,
       {unusable + "client certificate CERT: failed to decode PEM certificate", kGenerating}},
      {"a matching pair, forced", pair.cert, pair.key, true, true, true, {kRegenerating}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVaultDir caseDir;
    useDir(caseDir);
    if (c.caPresent) installCa(KeyKind::p256, true);
    if (c.cert) putFile(certPath(), *c.cert);
    if (c.key) putFile(keyPath(), *c.key);

    std::vector<std::string> logs;
    Result<bool> generated = ensure(c.force, logs);
    ASSERT_TRUE(generated) << generated.error().message;
    EXPECT_EQ(*generated, c.generated);
    std::vector<std::string> expected;
    // Only the first occurrence of each placeholder is replaced, which covers every line in the
    // table.
    for (std::string line : c.firstLines) {
      for (const auto& [name, path] : {std::pair{"CERT", certPath()}, std::pair{"KEY", keyPath()}}) {
        if (size_t at = line.find(name); at != std::string::npos) line.replace(at, std::string(name).size(), path);
      }
      expected.push_back(line);
    }
    // On an issue, the last line must be the Generated line and the new files a matching pair;
    // otherwise both files must be byte-identical to what was written.
    if (c.generated) {
      expected.push_back(generatedLine());
      expectMatchingPair();
    } else {
      EXPECT_EQ(contentOf(certPath()), *c.cert);
      EXPECT_EQ(contentOf(keyPath()), *c.key);
    }
    EXPECT_EQ(logs, expected);
  }
}

// clientPairUsable is checked against every kind of bad input, each within a second. A FIFO with
// no writer would block on read, /dev/zero never ends, and the sparse file is 3 GiB, so the time
// bound shows none of them is read through. Every failure is of kind reissue.
TEST_F(ClientCert, PairUsableNamesWhatIsWrong) {
  const LocalPair pair = pairOf(KeyKind::p256);
  const LocalPair rsa = pairOf(KeyKind::rsa);
  fs::create_directories(vault.dir + "/creds");
  const std::string fifo = vault.dir + "/creds/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // truncate extends the file with a hole, so it reports 3 GiB without that much being written.
  const std::string big = vault.dir + "/creds/sparse";
  {
    std::ofstream(big) << pair.cert;
    ASSERT_EQ(::truncate(big.c_str(), off_t{3} << 30), 0);  // 3 GiB, all but the start a hole
  }
  const std::string cert = vault.dir + "/creds/client.crt";
  const std::string key = vault.dir + "/creds/client.key";
  putFile(cert, pair.cert);
  putFile(key, pair.key);
  const std::string rsaCert = vault.dir + "/creds/rsa.crt";
  const std::string rsaKey = vault.dir + "/creds/rsa.key";
  putFile(rsaCert, rsa.cert);
  putFile(rsaKey, rsa.key);

  // Messages say which file failed and how: the certificate given as the key fails as an
  // unsupported key format, and the key given as the certificate fails PEM certificate decoding.
  const struct {
    std::string cert;
    std::string key;
    std::string error;  // empty: usable
  } cases[] = {
      {cert, key, ""},
      {rsaCert, rsaKey, ""},
      {cert, rsaKey, "client key " + rsaKey + " does not match the certificate " + cert},
      {rsaCert, key, "client key " + key + " does not match the certificate " + rsaCert},
      {cert, cert, "client key " + cert + ": unsupported PEM private key format"},
      {key, key, "client certificate " + key + ": failed to decode PEM certificate"},
      {cert, fifo, "client key: read " + fifo + ": not a regular file"},
      {"/dev/zero", key, "client certificate: read /dev/zero: not a regular file"},
      {big, key, "client certificate: read " + big + ": larger than 1048576 bytes"},
      {cert, vault.dir + "/none", "client key " + vault.dir + "/none is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    // A steady clock, so a wall-clock change during the test cannot affect the bound.
    const auto started = std::chrono::steady_clock::now();
    Result<void> usable = clientPairUsable(c.cert, c.key);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    if (c.error.empty()) {
      EXPECT_TRUE(usable) << usable.error().message;
    } else {
      ASSERT_FALSE(usable);
      EXPECT_EQ(usable.error().message, c.error);
      EXPECT_EQ(usable.error().kind, ErrorKind::reissue);
    }
  }
}

// Six forked processes each force an issue twice, then take the shared lock a login takes and
// check the pair. Exit status 1 means issuing failed and 2 means the lock or pair check failed.
// Afterwards the directory must hold only the pair, the lock file and the CA files the default
// config places there.
TEST_F(ClientCert, RunsIssuingAtOnceNeverLeaveAMismatchedPair) {
  installCa(KeyKind::p256, true);
  // Several processes, as several runs are, each issuing twice and then
  // checking the pair under the shared lock a login takes.
  constexpr int kRuns = 6;
  int start[2];
  // The pipe is a start barrier: each child reads until end of file, which comes only once every
  // write end is closed.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // All start together, once the pipe closes.
      ::close(start[1]);
      char none;
      while (::read(start[0], &none, 1) > 0) {
      }
      int status = 0;
      // stderr goes to /dev/null in each round, keeping the children's log output out of the test
      // output.
      for (int round = 0; round < 2 && status == 0; ++round) {
        ::freopen("/dev/null", "w", stderr);
        if (!ensureClientCertificate(config, true)) status = 1;
        Result<FileLock> lock = lockClientPair(certPath(), PairLock::shared);
        if (!lock || !clientPairUsable(certPath(), keyPath())) status = 2;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  // The parent closed both pipe ends just above, which releases all children at once; each must
  // then exit with status 0.
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  expectMatchingPair();
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  // Nothing staged is left behind; the lock file stays.
  std::vector<std::string> names;
  // Directory names are sorted so ElementsAre can require an exact, ordered list.
  for (const auto& entry : fs::directory_iterator(vault.dir + "/creds")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("client.crt", "client.key", "client.lock", "vault.crt.base", "vault.key.base"));
}

// The CA is Ed25519 without a key identifier. A forced second issue must bring a new serial and a
// new public key; EVP_PKEY_eq returns 1 only for equal keys.
TEST_F(ClientCert, ForcedIssueBringsANewKeyAndSerial) {
  installCa(KeyKind::ed25519, false);
  std::vector<std::string> logs;
  ASSERT_TRUE(ensure(false, logs));
  X509Ptr first = readCert(certPath());
  ASSERT_TRUE(ensure(true, logs));
  EXPECT_THAT(logs, ElementsAre(kRegenerating, generatedLine()));
  X509Ptr second = readCert(certPath());
  ASSERT_TRUE(first && second);
  EXPECT_NE(serialOf(first.get()), serialOf(second.get()));
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(first.get()), X509_get0_pubkey(second.get())), 1);
  expectMatchingPair();
}

// Two hours in seconds, the clock offset used below.
constexpr std::time_t kTwoHours = 7200;

// Formats like the tool's messages, so expected error text can be built from instants.
std::string utc(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The pair counts as usable exactly within its validity by the tool's
// clock: from an hour before it was issued to 100 years after.
TEST_F(ClientCert, APairOutsideItsValidityByTheToolsClockIsUnusable) {
  // Issuing at a fixed instant makes both bounds exact. The cases cover both ends, which count as
  // valid, one second outside each end, and two hours early.
  installCa(KeyKind::p256, true);
  const std::time_t issued = 1765000000;  // 2025-12-06 05:46:40 UTC
  std::vector<std::string> logs;
  ASSERT_TRUE(ensure(false, logs, issued));
  // One hour before issuing, the backdating the first test also checks.
  const std::time_t notBefore = issued - 3600;
  const std::time_t notAfter = hundredYearsLater(issued);
  const struct {
    std::time_t now;
    std::string error;  // empty: usable
  } cases[] = {
      {issued, ""},
      {notBefore, ""},
      {notAfter, ""},
      {notBefore - 1, "client certificate " + certPath() + " is not yet valid: valid from " + utc(notBefore) +
                          " (this machine's clock says " + utc(notBefore - 1) + ")"},
      {issued - kTwoHours, "client certificate " + certPath() + " is not yet valid: valid from " + utc(notBefore) +
                               " (this machine's clock says " + utc(issued - kTwoHours) + ")"},
      {notAfter + 1, "client certificate " + certPath() + " expired at " + utc(notAfter) +
                         " (this machine's clock says " + utc(notAfter + 1) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utc(c.now));
    Result<void> usable = clientPairUsable(certPath(), keyPath(), c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(usable) << usable.error().message;
    } else {
      ASSERT_FALSE(usable);
      EXPECT_EQ(usable.error().message, c.error);
      EXPECT_EQ(usable.error().kind, ErrorKind::reissue);
    }
  }
}

// A pair issued while the clock ran two hours ahead, then a run at the
// right time: the pair is issued anew without being forced, and says why.
TEST_F(ClientCert, APairNotYetValidIsReissuedWithALineSayingWhy) {
  // Worked numbers: issued at ahead = 1765007200, notBefore is 1765003600, an hour after `now`. So
  // at `now` the pair is not yet valid and is issued again without being forced, with notBefore at
  // now - 3600. A third call at `now` finds that pair usable and logs only the kept line.
  installCa(KeyKind::rsa, true);
  const std::time_t now = 1765000000;
  const std::time_t ahead = now + kTwoHours;
  std::vector<std::string> logs;
  ASSERT_TRUE(ensure(false, logs, ahead));
  X509Ptr early = readCert(certPath());
  ASSERT_TRUE(early);

  Result<bool> reissued = ensure(false, logs, now);
  ASSERT_TRUE(reissued) << reissued.error().message;
  EXPECT_TRUE(*reissued);
  EXPECT_THAT(logs, ElementsAre("Client certificate and key cannot be used: client certificate " + certPath() +
                                    " is not yet valid: valid from " + utc(ahead - 3600) +
                                    " (this machine's clock says " + utc(now) + ")",
                                kGenerating, generatedLine()));
  X509Ptr fresh = readCert(certPath());
  ASSERT_TRUE(fresh);
  EXPECT_NE(serialOf(early.get()), serialOf(fresh.get()));
  EXPECT_EQ(testing::timeOf(X509_get0_notBefore(fresh.get())), now - 3600);
  expectMatchingPair();

  ASSERT_TRUE(ensure(false, logs, now));
  EXPECT_THAT(logs, ElementsAre(kExist));
}

// Only a certificate-expired or bad-certificate alert, or the server's not-yet-valid text in an
// error of kind server, count as invalid now. The last case carries the same words with kind
// transport and must not count, so the kind matters as well as the text.
TEST(CertificateRejectedAsInvalidNow, TellsTheServersClockRefusalsFromOthers) {
  using vault::http::CertificateRefusal;
  // Builds the error a refused login yields: the refusal from the TLS layer, wrapped with the
  // login prefix, naming the client certificate file.
  auto refused = [](CertificateRefusal refusal, const char* alert) {
    return wrapError("unable to log in with cert auth: ",
                     vault::http::certificateRefusalError("Put \"https://vault.test/v1/auth/cert/login\": ", refusal,
                                                          {.certFile = "/d/creds/client.crt"}, alert));
  };
  const std::string notYetValid =
      "Error making API request.\n\nURL: PUT https://vault.test/v1/auth/cert/login\nCode: 500. Errors:\n\n* failed "
      "to verify client's certificate: x509: certificate has expired or is not yet valid: current time "
      "2026-12-16T01:15:43Z is before 2026-12-17T01:15:24Z";
  const struct {
    const char* name;
    Error error;
    bool invalidNow;
  } cases[] = {
      {"alert certificate expired", refused(CertificateRefusal::expired, "TLS alert \"certificate expired\""), true},
      {"alert bad certificate", refused(CertificateRefusal::rejected, "TLS alert \"bad certificate\""), true},
      {"alert unknown CA", refused(CertificateRefusal::untrusted, "TLS alert \"unknown CA\""), false},
      {"alert certificate required", refused(CertificateRefusal::required, "TLS alert \"certificate required\""),
       false},
      {"the cert method's check",
       wrapError("unable to log in with cert auth: ", makeError(notYetValid, ErrorKind::server)), true},
      {"another server failure",
       makeError("Error making API request.\n\nCode: 400. Errors:\n\n* invalid certificate or no client certificate "
                 "supplied",
                 ErrorKind::server),
       false},
      {"the words, but no answer", makeError(notYetValid, ErrorKind::transport), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificateRejectedAsInvalidNow(c.error), c.invalidNow) << c.name;
  }
}

// Each case fails at a named step. The message must be the step's prefix followed by the cause's
// message, nothing may be written beside the pair, and only the generating line is logged. "both
// files read before parsing" has a garbage certificate and no key, and fails on reading the key,
// so both files are read before either is parsed.
TEST_F(ClientCert, FailuresNameTheirStepAndWriteNothing) {
  EvpPkeyPtr p256 = testKey(KeyKind::p256);
  // A P-256 key unrelated to p256, for the key-of-another-certificate case.
  EvpPkeyPtr other = EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EvpPkeyPtr rsa = testKey(KeyKind::rsa);
  EvpPkeyPtr ed25519 = testKey(KeyKind::ed25519);
  EvpPkeyPtr x25519 = testKey(KeyKind::x25519);
  EvpPkeyPtr k256 = testKey(KeyKind::secp256k1);
  X509Ptr p256Ca = testing::makeCaCert(p256.get(), true);
  const std::string p256Cert = testing::certPem(p256Ca.get());
  auto keyPem = [](EVP_PKEY* key) {
    return testing::pemOf("PRIVATE KEY", testing::privateKeyDer(key, "PrivateKeyInfo"));
  };
  const std::string mismatch = "x509: CA private key does not match the CA certificate's public key";

  const struct {
    const char* name;
    std::optional<std::string> caCert;  // none: no file
    std::optional<std::string> caKey;
    std::string prefix;
    std::string cause;  // empty: a system error naming the file, checked by prefix only
  } cases[] = {
      {"no CA files", std::nullopt, std::nullopt, "failed to read CA certificate: ", ""},
      {"no CA key", p256Cert, std::nullopt, "failed to read CA private key: ", ""},
      {"both files read before parsing", "garbage", std::nullopt, "failed to read CA private key: ", ""},
      {"key block before the certificate", keyPem(p256.get()) + p256Cert, keyPem(p256.get()),
       "failed to parse CA certificate: ", "failed to decode PEM certificate"},
      {"certificate under another label", testing::pemOf("X509 CERTIFICATE", testing::certDer(p256Ca.get())),
       keyPem(p256.get()), "failed to parse CA certificate: ", "failed to decode PEM certificate"},
      {"X25519 key", p256Cert, keyPem(x25519.get()),
       "failed to parse CA private key: ", "unsupported PEM private key format"},
      {"key of another certificate", p256Cert, keyPem(other.get()), "failed to create client certificate: ", mismatch},
      {"key of another type", p256Cert, keyPem(ed25519.get()), "failed to create client certificate: ", mismatch},
      {"RSA key for an EC certificate", p256Cert, keyPem(rsa.get()), "failed to create client certificate: ", mismatch},
      {"curve without a signature algorithm", testing::certPem(testing::makeCaCert(k256.get(), true).get()),
       testing::pemOf("EC PRIVATE KEY", testing::privateKeyDer(k256.get(), "type-specific")),
       "failed to create client certificate: ", "x509: CA key on unsupported elliptic curve secp256k1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVaultDir caseDir;
    useDir(caseDir);
    if (c.caCert) putFile(caCertPath(), *c.caCert);
    if (c.caKey) putFile(caKeyPath(), *c.caKey);

    std::vector<std::string> logs;
    Result<bool> generated = ensure(false, logs);
    ASSERT_FALSE(generated);
    const Error& error = generated.error();
    ASSERT_NE(error.cause, nullptr);
    EXPECT_EQ(error.message, c.prefix + error.cause->message);
    if (!c.cause.empty()) {
      EXPECT_EQ(error.cause->message, c.cause);
    } else {
      // With no cause given, the file is absent, so the cause ends with the system's error text.
      EXPECT_THAT(error.cause->message, ::testing::EndsWith(": no such file or directory"));
    }
    EXPECT_THAT(logs, ElementsAre(kGenerating));
    EXPECT_FALSE(fs::exists(certPath()) || fs::exists(keyPath()));
    EXPECT_FALSE(fs::exists(certPath() + ".tmp") || fs::exists(keyPath() + ".tmp"));
    // No piece of the CA key in the message.
    if (c.caKey) {
      // Skips the key's first line, takes the next 64 characters and looks for each 12-character
      // slice of them in the message.
      const std::string body = c.caKey->substr(c.caKey->find('\n') + 1, 64);
      for (size_t at = 0; at + 12 <= body.size(); at += 12) {
        EXPECT_EQ(error.message.find(body.substr(at, 12)), std::string::npos);
      }
    }
  }
}

// Nested directories are created 0750 and the key 0600 under umask 022, while the certificate gets
// the umask's 0644.
TEST_F(ClientCert, TheKeyIsAlways0600AndARewrittenCertificateKeepsItsMode) {
  config.caCertPath = vault.path("ca/vault.crt.base");
  config.caKeyPath = vault.path("ca/vault.key.base");
  config.clientCertPath = vault.path("creds/client/client.crt");
  installCa(KeyKind::p384, true);
  std::vector<std::string> logs;
  ASSERT_TRUE(ensure(false, logs));
  EXPECT_EQ(modeOf(vault.dir + "/creds"), 0750u);
  EXPECT_EQ(modeOf(vault.dir + "/creds/client"), 0750u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(certPath()), 0644u);

  // An older key readable by all gets a private one in its place.
  for (unsigned oldMode : {0644u, 0400u}) {
    ::chmod(keyPath().c_str(), oldMode);
    ::chmod(certPath().c_str(), 0640);
    // Before each forced issue, the old key is set to 0644 or 0400 and the certificate to 0640.
    // The new key must be 0600 either way, while the certificate keeps 0640.
    Result<bool> again = ensure(true, logs);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(*again);
    EXPECT_EQ(modeOf(keyPath()), 0600u) << "old key " << std::oct << oldMode;
    EXPECT_EQ(modeOf(certPath()), 0640u);
    expectMatchingPair();
  }
}

// A pair issued already, as a fault during the next issue finds it.
class ClientCertIssued : public ClientCert {
 protected:
  // Issues a pair under a P-256 CA and keeps its text, for tests to check that a failed issue left
  // it unchanged.
  void SetUp() override {
    installCa(KeyKind::p256, true);
    std::vector<std::string> logs;
    ASSERT_TRUE(ensure(false, logs));
    oldKey = contentOf(keyPath());
    oldCert = contentOf(certPath());
  }
  // Nothing an issue staged is left beside the pair.
  void expectNothingStaged() {
    for (const auto& entry : fs::directory_iterator(vault.dir + "/creds")) {
      EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
  }

  std::string oldKey;
  std::string oldCert;
};

// The leftover staged files with made-up suffixes must be gone afterwards, even though this issue
// fails.
TEST_F(ClientCertIssued, AFailedCertificateWriteLeavesTheOldPairWhole) {
  std::vector<std::string> logs;
  // What a run killed before its renames left is cleared by the next issue.
  putFile(keyPath() + ".tmp.Xy12Zw", "a dead run's key");
  putFile(certPath() + ".tmp.Ab34Cd", "a dead run's certificate");

  // A directory where the certificate belongs counts as no certificate;
  // issuing stops before the key is replaced.
  fs::remove(certPath());
  fs::create_directories(certPath() + "/in-the-way");
  Result<bool> onDirectory = ensure(false, logs);
  ASSERT_FALSE(onDirectory);
  EXPECT_THAT(logs,
              ElementsAre("Client certificate and key cannot be used: client certificate " + certPath() + " is missing",
                          kGenerating));
  // The error names the write step and the path, followed by the system's error text.
  EXPECT_EQ(onDirectory.error().message, "failed to write client certificate: open " + certPath() + ": is a directory");
  EXPECT_EQ(contentOf(keyPath()), oldKey);
  expectNothingStaged();
}

// The key is renamed into place before the certificate. A failure before
// the key's rename leaves the old pair whole; one between the two leaves a
// new key beside the old certificate, which the next run finds unusable and
// issues anew. Either way nothing is left beside them.
TEST_F(ClientCertIssued, AFailedRenameLeavesAPairTheNextRunMends) {
  // The first injected failure hits the key's rename. With a count of 1, one rename goes through
  // first, so the certificate's rename fails after the new key is in place. The third, unforced
  // run then logs the mismatch on its first line and issues a matching pair.
  std::vector<std::string> logs;
  Result<bool> keyRenameFails;
  {
    ScopedFileFault fault(FileCall::rename, EIO);
    keyRenameFails = ensure(true, logs);
    EXPECT_EQ(fault.failures(), 1);
  }
  ASSERT_FALSE(keyRenameFails);
  // Only the prefix up to the staged suffix is fixed, since the suffix varies per run.
  EXPECT_TRUE(keyRenameFails.error().message.starts_with("failed to write client key: rename " + keyPath() + ".tmp."))
      << keyRenameFails.error().message;
  EXPECT_TRUE(keyRenameFails.error().message.ends_with(": input/output error")) << keyRenameFails.error().message;
  EXPECT_EQ(contentOf(keyPath()), oldKey);
  EXPECT_EQ(contentOf(certPath()), oldCert);
  expectNothingStaged();

  Result<bool> certRenameFails;
  {
    ScopedFileFault fault(FileCall::rename, ENOSPC, 1);
    certRenameFails = ensure(true, logs);
    EXPECT_EQ(fault.failures(), 1);
  }
  ASSERT_FALSE(certRenameFails);
  EXPECT_TRUE(
      certRenameFails.error().message.starts_with("failed to write client certificate: rename " + certPath() + ".tmp."))
      << certRenameFails.error().message;
  EXPECT_NE(contentOf(keyPath()), oldKey);
  // The key that did land is already private.
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(contentOf(certPath()), oldCert);
  expectNothingStaged();

  ASSERT_TRUE(ensure(false, logs));
  EXPECT_EQ(logs.front().find("Client certificate and key cannot be used: client key " + keyPath() +
                              " does not match the certificate " + certPath()),
            0u)
      << logs.front();
  expectMatchingPair();
}

TEST_F(ClientCertIssued, AFullDiskWhileStagingReplacesNothing) {
  std::vector<std::string> logs;
  // A pwrite failure while staging the key or the certificate must leave both old files untouched
  // and no staged file behind.
  for (int after : {0, 1}) {  // the key's content, or the certificate's
    Result<bool> issued;
    {
      ScopedFileFault fault(FileCall::pwrite, ENOSPC, after);
      issued = ensure(true, logs);
      EXPECT_EQ(fault.failures(), 1);
    }
    ASSERT_FALSE(issued);
    const std::string what = after == 0 ? "failed to write client key: write " + keyPath()
                                        : "failed to write client certificate: write " + certPath();
    EXPECT_TRUE(issued.error().message.starts_with(what + ".tmp.")) << issued.error().message;
    EXPECT_TRUE(issued.error().message.ends_with(": no space left on device")) << issued.error().message;
    EXPECT_EQ(contentOf(keyPath()), oldKey);
    EXPECT_EQ(contentOf(certPath()), oldCert);
    expectNothingStaged();
  }
}

}  // namespace
}  // namespace sealkeep::auth
