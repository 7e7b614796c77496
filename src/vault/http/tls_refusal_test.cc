#include "vault/http/tls_refusal.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/server_test_base.h"
#include "tests/support/test_server.h"
#include "vault/auth_login.h"
#include "vault/client.h"

namespace sealkeep::vault::http {
namespace {

using testing::CertFiles;
using testing::ScopedEnv;
using testing::TestServer;

// The Vault test server for its TLS material and the refusing listeners
// next to it: one per TLS version, and one whose close always comes before
// its alert. The client certificates: valid, from a CA the listeners do
// not know, expired, and not yet valid.
class CertificateRefusalTest : public testing::ServerTest {
 protected:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    if (!server_) return;
    auto refuser = [](testing::ClientCertServerOptions options) -> std::unique_ptr<TestServer> {
      auto started = testing::startClientCertServer(*server_, options);
      EXPECT_TRUE(started) << started.error().message;
      return started ? std::make_unique<TestServer>(std::move(*started)) : nullptr;
    };
    tls13_ = refuser({});
    tls12_ = refuser({.maxVersion = "TLSv1.2"});
    closer_ = refuser({.lostAlerts = testing::AlertLoss::always});
    loser_ = refuser({.lostAlerts = testing::AlertLoss::everyOther});

    const std::string dir = server_->dir + "/client-certs";
    const std::time_t now = std::time(nullptr);
    const std::time_t day = std::time_t{24} * 3600;
    auto other = testing::makeCertAuthority(dir, "other-ca");
    auto issue = [&](auto made) { return made ? std::optional<CertFiles>(*made) : std::nullopt; };
    valid_ = issue(testing::makeClientCert(*server_, "valid"));
    if (other) untrusted_ = issue(testing::makeClientCert(dir, other->certFile, other->keyFile, "untrusted"));
    expired_ = issue(testing::makeClientCertValidBetween(dir, server_->caCertFile, server_->caKeyFile, "expired",
                                                         now - 30 * day, now - day));
    future_ = issue(testing::makeClientCertValidBetween(dir, server_->caCertFile, server_->caKeyFile, "future",
                                                        now + day, now + 30 * day));
  }
  static void TearDownTestSuite() {
    tls13_.reset();
    tls12_.reset();
    closer_.reset();
    loser_.reset();
    ServerTest::TearDownTestSuite();
  }

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(tls13_ && tls12_ && closer_ && loser_);
    ASSERT_TRUE(valid_ && untrusted_ && expired_ && future_);
  }

  // A read through the run's client, with the pair of VAULT_CLIENT_CERT
  // and VAULT_CLIENT_KEY when `pair` is given.
  static Answer runClientRead(const TestServer& at, const std::optional<CertFiles>& pair) {
    ScopedEnv ca("VAULT_CACERT", at.caCertFile);
    std::optional<ScopedEnv> cert, key;
    if (pair) {
      cert.emplace("VAULT_CLIENT_CERT", pair->certFile);
      key.emplace("VAULT_CLIENT_KEY", pair->keyFile);
    }
    auto client = getVaultClient(at.address);
    if (!client) return std::unexpected(client.error());
    return read(*client, Token{}, "secret/x");
  }

  // The certificate login's client with `pair`, trusting the test CA.
  static Answer certLoginRead(const TestServer& at, const CertFiles& pair) {
    auto client = makeCertLoginClient(at.address, at.caCertFile, pair.certFile, pair.keyFile);
    if (!client) return std::unexpected(client.error());
    return read(*client, Token{}, "secret/x");
  }

  inline static std::unique_ptr<TestServer> tls13_, tls12_, closer_, loser_;
  inline static std::optional<CertFiles> valid_, untrusted_, expired_, future_;
};

TEST_F(CertificateRefusalTest, EachAlertIsNamedForWhatItMeans) {
  const std::string runCert = "the client certificate of VAULT_CLIENT_CERT";
  const struct {
    const char* name;
    const TestServer& at;
    std::function<Answer()> request;
    CertificateRefusal refusal;
    std::string meaning;
  } cases[] = {
      {"no certificate, TLS 1.3", *tls13_, [&] { return runClientRead(*tls13_, std::nullopt); },
       CertificateRefusal::required,
       "the server requires a client certificate: set VAULT_CLIENT_CERT and VAULT_CLIENT_KEY"},
      // A TLS 1.2 server says "handshake failure" right after it asked for one.
      {"no certificate, TLS 1.2", *tls12_, [&] { return runClientRead(*tls12_, std::nullopt); },
       CertificateRefusal::required,
       "the server requires a client certificate: set VAULT_CLIENT_CERT and VAULT_CLIENT_KEY"},
      {"no certificate, closed before the alert", *closer_, [&] { return runClientRead(*closer_, std::nullopt); },
       CertificateRefusal::required,
       "the server requires a client certificate: set VAULT_CLIENT_CERT and VAULT_CLIENT_KEY"},
      // The alert is asked for once more, and heard the second time.
      {"untrusted, closed before the alert", *loser_, [&] { return runClientRead(*loser_, untrusted_); },
       CertificateRefusal::untrusted, "the server does not trust " + runCert + " (its CA is unknown to the server)"},
      {"untrusted, run's client", *tls13_, [&] { return runClientRead(*tls13_, untrusted_); },
       CertificateRefusal::untrusted, "the server does not trust " + runCert + " (its CA is unknown to the server)"},
      {"untrusted, certificate login, TLS 1.2", *tls12_, [&] { return certLoginRead(*tls12_, *untrusted_); },
       CertificateRefusal::untrusted,
       "the server does not trust the client certificate " + untrusted_->certFile + " (its CA, " + tls12_->caCertFile +
           ", is unknown to the server)"},
      {"expired, TLS 1.3", *tls13_, [&] { return certLoginRead(*tls13_, *expired_); }, CertificateRefusal::expired,
       "the server refuses the client certificate " + expired_->certFile +
           " as expired or not yet valid: compare this machine's clock with the server's"},
      // Where curl alone says "SSL certificate verification failed", as if
      // the server's certificate had failed.
      {"expired, TLS 1.2", *tls12_, [&] { return certLoginRead(*tls12_, *expired_); }, CertificateRefusal::expired,
       "the server refuses the client certificate " + expired_->certFile +
           " as expired or not yet valid: compare this machine's clock with the server's"},
      {"not yet valid", *tls13_, [&] { return runClientRead(*tls13_, future_); }, CertificateRefusal::rejected,
       "the server refuses " + runCert + " (TLS alert \"bad certificate\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer first = c.request();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::certificateRefused) << first.error().message;
    EXPECT_EQ(certificateRefusal(first.error()), c.refusal) << first.error().message;
    EXPECT_TRUE(clientCertificateRefused(first.error()));
    EXPECT_EQ(first.error().message, "Get \"" + c.at.address + "/v1/secret/x\": " + c.meaning);
    // Whichever way the refusal comes, the next run says the same.
    for (int again = 0; again < 3; ++again) {
      Answer next = c.request();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message, first.error().message);
    }
  }
}

TEST_F(CertificateRefusalTest, AnAcceptedCertificateIsAnswered) {
  for (const TestServer* at : {tls13_.get(), tls12_.get()}) {
    Answer viaEnvironment = runClientRead(*at, valid_);
    EXPECT_TRUE(viaEnvironment) << viaEnvironment.error().message;
    Answer viaLogin = certLoginRead(*at, *valid_);
    EXPECT_TRUE(viaLogin) << viaLogin.error().message;
  }
}

// A server that asks for a certificate without requiring one (as the test
// server and a default Vault listener do) and then fails in another way:
// no refusal is made of it.
TEST_F(CertificateRefusalTest, OtherFailuresAfterACertificateRequestAreNoRefusal) {
  // A dropped request, over HTTP/2 and over HTTP/1.1 (where no data at all
  // comes before the answer).
  auto http1 = testing::startServer({.standbyOf = "", .http1Only = true});
  ASSERT_TRUE(http1) << http1.error().message;
  for (const TestServer* at : {&server(), static_cast<const TestServer*>(&*http1)}) {
    auto drop = parseJson(R"({"method":"GET","path":"/v1/secret/x","drop":true,"times":0})");
    ASSERT_TRUE(drop && testing::addRule(*at, *drop));
    Answer dropped = runClientRead(*at, std::nullopt);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, ErrorKind::transport) << at->address << ": " << dropped.error().message;
    EXPECT_FALSE(clientCertificateRefused(dropped.error()));
  }

  // This side refuses the server's certificate, after the request for its own.
  auto other = testing::makeCertAuthority(server().dir + "/anchors", "unrelated-ca");
  ASSERT_TRUE(other) << other.error().message;
  ScopedEnv ca("VAULT_CACERT", other->certFile);
  auto client = getVaultClient(tls13_->address);
  ASSERT_TRUE(client) << client.error().message;
  Answer unverified = read(*client, Token{}, "secret/x");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().kind, ErrorKind::transport) << unverified.error().message;
  EXPECT_FALSE(clientCertificateRefused(unverified.error()));
}

TEST(CertificateRefusalErrorTest, TheRefusalSurvivesPrefixes) {
  Error refused =
      certificateRefusalError("Put \"https://vault.test/v1/auth/cert/login\": ", CertificateRefusal::expired,
                              {.certFile = "/d/client.crt"}, "TLS alert \"certificate expired\"");
  Error wrapped = wrapError("unable to log in with cert auth: ", refused);
  EXPECT_EQ(certificateRefusal(wrapped), CertificateRefusal::expired);
  EXPECT_TRUE(clientCertificateRefused(wrapped));
  EXPECT_EQ(wrapped.kind, ErrorKind::certificateRefused);

  // Other errors, the same words in their text included, are none.
  for (const Error& other : {makeError("expired: TLS alert \"certificate expired\"", ErrorKind::transport),
                             makeError("the server refuses the client certificate", ErrorKind::server),
                             wrapError("x: ", makeError("required: y", ErrorKind::other))}) {
    EXPECT_EQ(certificateRefusal(other), CertificateRefusal::none) << other.message;
    EXPECT_FALSE(clientCertificateRefused(other));
  }
}

}  // namespace
}  // namespace sealkeep::vault::http
