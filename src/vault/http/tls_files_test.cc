#include "vault/http/tls_files.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tests/support/file_testing.h"
#include "tests/support/test_server.h"

namespace sealkeep::vault::http {
namespace {

std::string copyWith(const std::string& from, const std::string& to, std::string_view tail) {
  auto text = readRegularFile(from, kMaxPemFileBytes);
  std::ofstream(to) << (text ? *text : "") << tail;
  return to;
}

// Both clients of a run often trust one CA: a file with the very text of
// anchors already decoded gives those anchors, anything else is decoded.
TEST(TlsFilesTest, AFileWithTheTextOfKnownAnchorsIsNotDecodedAgain) {
  testing::ScopedTempDir tmp;
  auto ca = testing::makeCertAuthority(tmp.dir, "one");
  auto other = testing::makeCertAuthority(tmp.dir + "/other", "two");
  ASSERT_TRUE(ca && other);
  auto known = loadCaFile(ca->certFile);
  ASSERT_TRUE(known) << known.error().message;

  auto same = loadCaFile(copyWith(ca->certFile, tmp.dir + "/copy.pem", ""), *known);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->get(), known->get());

  // The same certificate with a comment after it: another text, decoded.
  auto commented = loadCaFile(copyWith(ca->certFile, tmp.dir + "/commented.pem", "# the team's CA\n"), *known);
  ASSERT_TRUE(commented) << commented.error().message;
  EXPECT_NE(commented->get(), known->get());
  ASSERT_EQ((*commented)->certificates.size(), 1u);
  EXPECT_EQ(X509_cmp((*commented)->certificates[0].get(), (*known)->certificates[0].get()), 0);

  auto unrelated = loadCaFile(other->certFile, *known);
  ASSERT_TRUE(unrelated) << unrelated.error().message;
  ASSERT_EQ((*unrelated)->certificates.size(), 1u);
  EXPECT_NE(X509_cmp((*unrelated)->certificates[0].get(), (*known)->certificates[0].get()), 0);

  // Anchors of a directory have no one text to match.
  std::filesystem::create_directories(tmp.dir + "/store");
  copyWith(ca->certFile, tmp.dir + "/store/ca.pem", "");
  auto fromDirectory = loadCaPath(tmp.dir + "/store");
  ASSERT_TRUE(fromDirectory) << fromDirectory.error().message;
  auto afterDirectory = loadCaFile(ca->certFile, *fromDirectory);
  ASSERT_TRUE(afterDirectory) << afterDirectory.error().message;
  EXPECT_NE(afterDirectory->get(), fromDirectory->get());

  // A file that cannot be read fails whatever is known.
  EXPECT_FALSE(loadCaFile(tmp.dir + "/missing.pem", *known));
}

}  // namespace
}  // namespace sealkeep::vault::http
