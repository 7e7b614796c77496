/*
 * Tests the PEM helpers with keys and certificates from the test support code. fileExists is
 * checked on files, links, dangling links, directories and missing paths; parsePEMCertificate on
 * labels, surrounding text and broken DER; parsePEMPrivateKey on each supported key form under
 * mismatched labels and on forms it must refuse. encodePEM's output is checked line by line and
 * then read back with OpenSSL.
 */
#include "auth/pem.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "tests/support/seal_testing.h"
#include "tests/support/test_ca.h"

namespace sealkeep::auth {
namespace {

namespace fs = std::filesystem;
using seal::testing::modeOf;
using seal::testing::ScopedUmask;
using seal::testing::ScopedVaultDir;
using testing::keyDer;
using testing::KeyKind;
using testing::pemOf;
using testing::privateKeyDer;
using testing::testKey;

// `pem` with a header line after its begin line.
std::string withHeader(std::string pem) { return pem.insert(pem.find('\n') + 1, "Comment: made for a test\n\n"); }

TEST(FileExists, FollowsLinksAndRefusesDirectories) {
  ScopedVaultDir tmp;
  const std::string file = tmp.dir + "/file";
  std::ofstream(file) << "x";
  fs::create_directory(tmp.dir + "/dir");
  fs::create_symlink(file, tmp.dir + "/link");
  fs::create_symlink(tmp.dir + "/gone", tmp.dir + "/dangling");
  fs::create_symlink(tmp.dir + "/dir", tmp.dir + "/dirlink");

  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {tmp.dir + "/link", true},
      {tmp.dir + "/dir", false},
      {tmp.dir + "/dirlink", false},
      {tmp.dir + "/dangling", false},
      {tmp.dir + "/missing", false},
      {file + "/below-a-file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
}

TEST(ParsePEMCertificate, TakesOnlyACertificateInTheFirstBlock) {
  EvpPkeyPtr key = testKey(KeyKind::p256);
  X509Ptr ca = testing::makeCaCert(key.get(), true);
  const std::string der = testing::certDer(ca.get());
  const std::string cert = pemOf("CERTIFICATE", der);
  const std::string keyBlock = pemOf("PRIVATE KEY", privateKeyDer(key.get(), "PrivateKeyInfo"));
  const std::string decodeError = "failed to decode PEM certificate";

  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: parses to the CA certificate
  } cases[] = {
      {"plain", cert, std::nullopt},
      {"text around the block", "issued by hand\n" + cert + "trailing words\n", std::nullopt},
      {"second block ignored", cert + pemOf("CERTIFICATE", "junk"), std::nullopt},
      {"key block first", keyBlock + cert, decodeError},
      {"other label", pemOf("X509 CERTIFICATE", der), decodeError},
      {"trusted label", pemOf("TRUSTED CERTIFICATE", der), decodeError},
      {"no block", "just some text\n", decodeError},
      {"empty", "", decodeError},
      {"end line missing", cert.substr(0, cert.find("-----END")), decodeError},
  };
  for (const auto& c : cases) {
    Result<X509Ptr> parsed = parsePEMCertificate(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message, *c.error) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(X509_cmp(parsed->get(), ca.get()), 0) << c.name;
    }
  }

  // Bytes that are no certificate give the DER reader's own error.
  for (const std::string& bytes : {std::string("not DER"), der.substr(0, der.size() - 10), der + "xx"}) {
    Result<X509Ptr> parsed = parsePEMCertificate(pemOf("CERTIFICATE", bytes));
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message, decodeError);
    EXPECT_TRUE(parsed.error().message.starts_with("x509: ")) << parsed.error().message;
  }
}

TEST(ParsePEMPrivateKey, ReadsEveryFormWhateverTheLabel) {
  EvpPkeyPtr rsa = testKey(KeyKind::rsa);
  EvpPkeyPtr p256 = testKey(KeyKind::p256);
  EvpPkeyPtr p384 = testKey(KeyKind::p384);
  EvpPkeyPtr p521 = testKey(KeyKind::p521);
  EvpPkeyPtr ed25519 = testKey(KeyKind::ed25519);
  // X25519 cannot sign, so its PKCS #8 key must be refused by canSign.
  EvpPkeyPtr x25519 = testKey(KeyKind::x25519);
  const std::string rsaPkcs1 = privateKeyDer(rsa.get(), "type-specific");
  const std::string p256Sec1 = privateKeyDer(p256.get(), "type-specific");
  const std::string decodeError = "failed to decode PEM private key";
  const std::string unsupported = "unsupported PEM private key format";

  const struct {
    const char* name;
    std::string text;
    EVP_PKEY* expected;  // null: fails with `error`
    std::string error;
  } cases[] = {
      {"RSA PKCS #1", pemOf("RSA PRIVATE KEY", rsaPkcs1), rsa.get(), ""},
      {"RSA PKCS #1 as PRIVATE KEY", pemOf("PRIVATE KEY", rsaPkcs1), rsa.get(), ""},
      {"RSA PKCS #1 as EC PRIVATE KEY", pemOf("EC PRIVATE KEY", rsaPkcs1), rsa.get(), ""},
      {"RSA PKCS #8", pemOf("PRIVATE KEY", privateKeyDer(rsa.get(), "PrivateKeyInfo")), rsa.get(), ""},
      {"P-256 SEC 1", pemOf("EC PRIVATE KEY", p256Sec1), p256.get(), ""},
      {"P-256 SEC 1 as RSA PRIVATE KEY", pemOf("RSA PRIVATE KEY", p256Sec1), p256.get(), ""},
      {"P-384 PKCS #8", pemOf("PRIVATE KEY", privateKeyDer(p384.get(), "PrivateKeyInfo")), p384.get(), ""},
      {"P-521 SEC 1", pemOf("EC PRIVATE KEY", privateKeyDer(p521.get(), "type-specific")), p521.get(), ""},
      {"Ed25519 PKCS #8", pemOf("PRIVATE KEY", privateKeyDer(ed25519.get(), "PrivateKeyInfo")), ed25519.get(), ""},
      {"text before, certificate after", "key:\n" + pemOf("EC PRIVATE KEY", p256Sec1) + pemOf("CERTIFICATE", "x"),
       p256.get(), ""},
      {"headers are not looked at", withHeader(pemOf("EC PRIVATE KEY", p256Sec1)), p256.get(), ""},
      {"X25519 PKCS #8", pemOf("PRIVATE KEY", privateKeyDer(x25519.get(), "PrivateKeyInfo")), nullptr, unsupported},
      {"garbage", pemOf("PRIVATE KEY", "definitely not a key"), nullptr, unsupported},
      {"trailing bytes", pemOf("RSA PRIVATE KEY", rsaPkcs1 + "!"), nullptr, unsupported},
      {"RSA public key", pemOf("RSA PUBLIC KEY", keyDer(rsa.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific")),
       nullptr, unsupported},
      {"EC public key", pemOf("PUBLIC KEY", keyDer(p256.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo")),
       nullptr, unsupported},
      {"no block", "nothing here", nullptr, decodeError},
      {"empty", "", nullptr, decodeError},
  };
  for (const auto& c : cases) {
    Result<EvpPkeyPtr> parsed = parsePEMPrivateKey(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(EVP_PKEY_eq(parsed->get(), c.expected), 1) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message, c.error) << c.name;
    }
  }
}

TEST(EncodePEM, WritesRfc7468Lines) {
  // Sizes around the 48-byte line boundary, plus the empty and a long block.
  for (size_t size : {0, 1, 47, 48, 49, 96, 1000}) {
    std::string bytes(size, '\0');
    // A varied byte pattern, cut to char, so every base64 line differs.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string text = encodePEM({"SOME THING", bytes});

    ASSERT_TRUE(text.starts_with("-----BEGIN SOME THING-----\n")) << size;
    ASSERT_TRUE(text.ends_with("\n-----END SOME THING-----\n")) << size;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<size_t> lengths;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) lengths.push_back(line.size());
    // Begin and end lines plus one line per 48 bytes rounded up; size 0 gives 2, size 49 gives 4.
    ASSERT_EQ(lengths.size(), 2 + (size + 47) / 48) << size;
    for (size_t i = 1; i + 1 < lengths.size(); ++i) {
      // Full lines are 64 characters; the last holds r = size % 48 bytes (48 when it divides) as
      // (r + 2) / 3 * 4 characters, e.g. size 1000 gives r = 40 and 56.
      EXPECT_EQ(lengths[i], i + 2 < lengths.size() ? 64u : ((size % 48 ? size % 48 : 48) + 2) / 3 * 4) << size;
    }

    // OpenSSL reads back the same block.
    std::unique_ptr<BIO, OpensslFree<BIO_free>> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // An empty block has no body to read back; its begin and end lines are checked above.
    if (size > 0) {
      ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1) << size;
      EXPECT_STREQ(name, "SOME THING");
      // An empty header string confirms that encodePEM writes no headers.
      EXPECT_STREQ(header, "");
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), bytes);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace
}  // namespace sealkeep::auth
