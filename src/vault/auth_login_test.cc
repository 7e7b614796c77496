/*
 * Tests the certificate login client and both logins. One fixture makes a temporary CA and a
 * client certificate signed by it. Against that fixture, the tests cover creation errors and the
 * order they come in, encrypted keys refused without waiting on input, and an agent address on a
 * unix socket answered by a one-shot server. The other fixtures start a test server once per
 * suite, initialise and unseal it, and keep its root token. Their tests set up the auth methods
 * with that token, make the server answer with chosen statuses, delays or redirects through rules,
 * and check what was sent through the server's journal.
 */
#include "vault/auth_login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "tests/support/answer_testing.h"
#include "tests/support/server_test_base.h"
#include "vault/print.h"
#include "vault/token.h"

namespace sealkeep::vault {
namespace {

using sealkeep::testing::recordOf;

using testing::header;
using testing::ScopedEnv;
using testing::text;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A CA and a client key pair it signed, in a directory of their own.
class CertLoginClientTest : public ::testing::Test {
 protected:
  // The CA is made before the client certificate, because the certificate is signed with the CA's
  // certificate and key files. A failed ASSERT ends SetUp, and googletest then skips the test
  // body, so ca and pair are set in every body that runs.
  void SetUp() override {
    dir = testing::makeTempDir();
    auto authority = testing::makeCertAuthority(dir, "ca");
    ASSERT_TRUE(authority) << authority.error().message;
    ca = *authority;
    auto issued = testing::makeClientCert(dir, ca->certFile, ca->keyFile, "client");
    ASSERT_TRUE(issued) << issued.error().message;
    pair = *issued;
  }
  // Removes the whole temporary directory, including any files a test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir;
  // Kept optional so that the fixture can be constructed before the files exist.
  std::optional<testing::CertFiles> ca;
  std::optional<testing::CertFiles> pair;
};

// Each case keeps one argument wrong and expects the exact message. Key files, CA files, and the
// address are checked in the order the client building code applies them.
TEST_F(CertLoginClientTest, CreationErrors) {
  std::string notPem = dir + "/plain.txt";
  std::ofstream(notPem) << "no certificate here";
  const std::string addr = "https://127.0.0.1:8200";
  struct Case {
    std::string address, caFile, certFile, keyFile, want;
  } cases[] = {
      {addr, "", "", "", "tls config is required for cert auth client"},
      {addr, ca->certFile, pair->certFile, "", "client cert and key are required for cert auth client"},
      {addr, ca->certFile, "", pair->keyFile, "client cert and key are required for cert auth client"},
      {"", ca->certFile, pair->certFile, pair->keyFile, "address is required for cert auth client"},
      {addr, ca->certFile, dir + "/none.crt", pair->keyFile,
       "failed configuring TLS on client config: open " + dir + "/none.crt: no such file or directory"},
      {addr, ca->certFile, pair->certFile, ca->keyFile,
       "failed configuring TLS on client config: tls: private key does not match public key"},
      {addr, notPem, pair->certFile, pair->keyFile,
       "failed configuring TLS on client config: Error loading CA File: Couldn't parse PEM in: " + notPem},
      {addr, dir + "/none.pem", pair->certFile, pair->keyFile,
       "failed configuring TLS on client config: Error loading CA File: open " + dir +
           "/none.pem: no such file or directory"},
      // No CA file is no licence to trust other anchors.
      {addr, "", pair->certFile, pair->keyFile,
       "failed configuring TLS on client config: Error loading CA File: open : no such file or directory"},
  };
  // Anchors in the environment must not stand in for the CA file.
  ScopedEnv envAnchors("VAULT_CACERT", ca->certFile);
  // Every case must fail, even though VAULT_CACERT names a valid CA. This shows that an empty or
  // bad CA file is never replaced by the environment's anchors.
  for (const Case& c : cases) {
    auto client = makeCertLoginClient(c.address, c.caFile, c.certFile, c.keyFile);
    ASSERT_FALSE(client) << c.want;
    EXPECT_EQ(client.error().message, c.want);
  }
  {
    // The files and address are all valid here, so the unparsable VAULT_MAX_RETRIES only fails
    // when the HTTP client is built, with the "failed to create client" prefix.
    ScopedEnv bad("VAULT_MAX_RETRIES", "many");
    auto client = makeCertLoginClient(addr, ca->certFile, pair->certFile, pair->keyFile);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message,
              "failed to create client: error encountered setting up default configuration: "
              "strconv.ParseUint: parsing \"many\": invalid syntax");
  }
  // Only the prefix is compared, because the rest of the parse message is not fixed here.
  auto badAddress = makeCertLoginClient("::x", ca->certFile, pair->certFile, pair->keyFile);
  ASSERT_FALSE(badAddress);
  EXPECT_EQ(badAddress.error().message.rfind("failed to create client: parse \"::x\": ", 0), 0u);
}

// Standard input reads from /dev/null for the life of the value.
struct StdinFromDevNull {
  // Saves the real standard input with dup before replacing it. If /dev/null cannot be opened,
  // standard input is left as it was.
  StdinFromDevNull() {
    saved = dup(STDIN_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      close(devNull);
    }
  }
  // Restores standard input only when the dup succeeded, then closes the saved copy.
  ~StdinFromDevNull() {
    if (saved >= 0) {
      dup2(saved, STDIN_FILENO);
      close(saved);
    }
  }
  // -1 marks a failed dup, so the destructor restores nothing.
  int saved = -1;
};

// With standard input at /dev/null, any attempt to read a passphrase would meet end of input
// instead of waiting. The 2 s bound checks that neither client stalls on the encrypted key.
TEST_F(CertLoginClientTest, EncryptedClientKeyIsRefusedWithoutPrompting) {
  auto encrypted = testing::encryptKey(pair->keyFile, "x");
  ASSERT_TRUE(encrypted) << encrypted.error().message;
  const std::string cause = "tls: private key is encrypted; only unencrypted keys can be used";
  StdinFromDevNull noInput;
  auto start = std::chrono::steady_clock::now();

  auto certClient = makeCertLoginClient("https://127.0.0.1:8200", ca->certFile, pair->certFile, *encrypted);
  ASSERT_FALSE(certClient);
  EXPECT_EQ(certClient.error().message, "failed configuring TLS on client config: " + cause);

  // The run client reads its key pair from these variables and refuses the same key, with the
  // prefix of default configuration setup.
  ScopedEnv cert("VAULT_CLIENT_CERT", pair->certFile);
  ScopedEnv key("VAULT_CLIENT_KEY", *encrypted);
  auto runClient = getVaultClient("https://127.0.0.1:8200");
  ASSERT_FALSE(runClient);
  EXPECT_EQ(runClient.error().message, "error encountered setting up default configuration: " + cause);
  EXPECT_LT(secondsSince(start), 2.0);
}

// Answers one plain HTTP/1.1 request on a unix socket; `request` holds what
// arrived once the thread has been joined.
struct OneShotSocketServer {
  // address is zeroed and the copy is bounded to one byte less than sun_path, so the path always
  // ends with a zero byte. If bind or listen fails, ready stays false and no thread starts.
  explicit OneShotSocketServer(const std::string& socketPath) {
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ready = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0;
    if (ready) thread = std::thread([this] { serve(); });
  }
  // Joins before closing the listener, so serve never works with a closed socket.
  ~OneShotSocketServer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
  void serve() {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    // Reads until the header end has been seen and the body has fully arrived. For example, if the
    // header ends at offset 100 and Content-Length is 2, reading stops at 106 bytes. Without a
    // Content-Length, it stops once the blank line arrives. End of input or a read error stops it
    // early.
    while (headerEnd == std::string::npos || request.size() < headerEnd + 4 + wanted) {
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      headerEnd = request.find("\r\n\r\n");
      size_t length = request.find("Content-Length: ");
      if (length != std::string::npos) wanted = std::stoul(request.substr(length + 16));
    }
    // The fixed reply carries a token in its auth block, which the test expects back from
    // certLogin. "Connection: close" ends the exchange after one answer.
    std::string body = R"({"auth":{"client_token":"hvs.agent"}})";
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ssize_t written = ::write(connection, reply.data(), reply.size());
    static_cast<void>(written);
    close(connection);
  }
  int listener = -1;
  bool ready = false;
  std::thread thread;
  std::string request;
};

// VAULT_AGENT_ADDR takes the place of the address passed in, so the client talks to the unix
// socket rather than port 1.
TEST_F(CertLoginClientTest, AgentAddressOnAUnixSocket) {
  std::string received;
  {
    OneShotSocketServer agent(dir + "/agent.sock");
    ASSERT_TRUE(agent.ready);
    ScopedEnv agentAddress("VAULT_AGENT_ADDR", "unix://" + dir + "/agent.sock");
    auto client = makeCertLoginClient("https://127.0.0.1:1", ca->certFile, pair->certFile, pair->keyFile);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(address(*client), "unix://" + dir + "/agent.sock");
    Answer answer = certLogin(*client);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(recordOf(answer) && recordOf(answer)->Auth);
    EXPECT_EQ(recordOf(answer)->Auth->ClientToken, "hvs.agent");
    // The request string is written by the server thread, so it is read only after the join.
    agent.thread.join();
    received = agent.request;
  }
  // Checks the request line and that the body ends with the empty object certLogin sends.
  EXPECT_EQ(received.rfind("PUT /v1/auth/cert/login HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_EQ(received.substr(received.size() - 2), "{}");
}

// A server that is initialised, unsealed and has both auth methods set up.
class LoginTest : public testing::ServerTest {
 protected:
  // The server is started once for the whole suite. If initialising or unsealing fails, the
  // message is kept and the server is dropped.
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    if (!server_) return;
    auto root = testing::initializeAndUnseal(*server_);
    if (!root) {
      startError_ = root.error().message;
      server_.reset();
      return;
    }
    rootToken_ = *root;
  }

  // A client of the server; the requests of the setup carry the root token.
  std::optional<Client> rootClient() {
    // VAULT_CACERT is set only while the client is built, and unset again when the function
    // returns.
    ScopedEnv ca("VAULT_CACERT", server().caCertFile);
    auto client = getVaultClient(server().address);
    EXPECT_TRUE(client);
    if (!client) return std::nullopt;
    return std::move(*client);
  }

  // Setup writes carry the root token; a failure is recorded but does not stop the test.
  void expectWritten(Client& client, std::string_view path, const JsonObject& data) {
    Answer answer = write(client, Token{rootToken_}, path, data);
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
  }

  // One root token shared by every test of the suite, set once in SetUpTestSuite.
  inline static std::string rootToken_;
};

TEST_F(LoginTest, KubernetesLoginAnswersAWorkingTokenAndSendsNone) {
  auto root = rootClient();
  ASSERT_TRUE(root);
  // Enables the Kubernetes method, configures it, and makes a role bound to the service account
  // the token is registered under.
  expectWritten(*root, "sys/auth/kubernetes", {{"type", "kubernetes"}});
  expectWritten(*root, "auth/kubernetes/config", {{"kubernetes_host", "https://10.0.0.1:443"}});
  expectWritten(*root, "auth/kubernetes/role/webapp",
                {{"bound_service_account_names", JsonArray{"webapp"}},
                 {"bound_service_account_namespaces", JsonArray{"default"}},
                 {"policies", JsonArray{"default"}},
                 {"ttl", "1h"}});
  std::string jwt = "eyJhbGciOi.jwt-body.sig\n";  // sent unchanged, line break included
  ASSERT_TRUE(testing::registerKubernetesToken(server(), jwt, "default", "webapp"));
  // The journal is cleared, so the counts below see only the requests made from here on.
  ASSERT_TRUE(testing::clearJournal(server()));

  // A token in the environment is not sent with a login.
  ScopedEnv environment("VAULT_TOKEN", rootToken_);
  auto client = rootClient();
  ASSERT_TRUE(client);
  // The braces fill KubernetesLogin in field order: the role first, then the token.
  Answer answer = kubernetesLogin(*client, {"webapp", jwt});
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(recordOf(answer) && recordOf(answer)->Auth);
  const Token app{recordOf(answer)->Auth->ClientToken};
  EXPECT_FALSE(app.empty());
  EXPECT_NE(app.text, rootToken_);
  auto sent = testing::journalEntries(server(), "/v1/auth/kubernetes/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0], "method"), "PUT");
  // The body must be exactly the JSON text of jwt and role, with the token's line break unchanged.
  EXPECT_EQ(text(sent[0], "body"), toJsonText(Json(JsonObject{{"jwt", jwt}, {"role", "webapp"}})));

  // The server knows the answered token, with the role's time to live.
  auto facts = lookupSelf(*client, app);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->accessor, recordOf(answer)->Auth->Accessor);
  EXPECT_GT(facts->ttlSeconds, 0);
  EXPECT_LE(facts->ttlSeconds, 3600);
  auto lookups = testing::journalEntries(server(), "/v1/auth/token/lookup-self");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(header(lookups[0], "x-vault-token"), app.text);

  // A token the server does not know gives a 403. Only the start of the message is compared,
  // because the server's error text follows it.
  Answer refused = kubernetesLogin(*client, {"webapp", "unknown-jwt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("unable to log in to auth method: unable to log in with Kubernetes "
                                          "auth: Error making API request.\n\nURL: PUT " +
                                              server().address + "/v1/auth/kubernetes/login\nCode: 403.",
                                          0),
            0u)
      << refused.error().message;

  // The rule answers 200 with data and warnings but no auth block, which kernelLogin must still
  // refuse.
  rule(R"({"path":"/v1/auth/kubernetes/login","status":200,"body":{"data":{"x":1},"warnings":["w"]}})");
  Answer tokenless = kubernetesLogin(*client, {"webapp", jwt});
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().message, "response did not return ClientToken, client token not set");

  sent = testing::journalEntries(server(), "/v1/auth/kubernetes/login");
  // Three logins reached the server: the success, the 403, and the tokenless answer. None of them
  // carried a token header.
  ASSERT_EQ(sent.size(), 3u);
  for (const Json& entry : sent) EXPECT_FALSE(testing::hasHeader(entry, "x-vault-token"));
  EXPECT_EQ(environmentToken(*client), Token{rootToken_});  // the client holds what it was given
}

class CertLoginTest : public LoginTest {
 protected:
  // Returns early if the base fixture's SetUp had a fatal failure, and only then makes a client
  // certificate through the server.
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    auto pair = testing::makeClientCert(server(), "webapp-client");
    ASSERT_TRUE(pair) << pair.error().message;
    files_ = *pair;
  }

  Result<Client> certClient(const std::string& caFile) {
    return makeCertLoginClient(server().address, caFile, files_.certFile, files_.keyFile);
  }

  testing::CertFiles files_;
};

// The cert method is set up to trust the server's CA, so a certificate made through the server
// logs in.
TEST_F(CertLoginTest, LogsInWithTheClientCertificate) {
  auto root = rootClient();
  ASSERT_TRUE(root);
  expectWritten(*root, "sys/auth/cert", {{"type", "cert"}});
  auto caPem = readWholeFile(server().caCertFile);
  ASSERT_TRUE(caPem);
  expectWritten(*root, "auth/cert/certs/webapp",
                {{"certificate", *caPem}, {"policies", "default"}, {"display_name", "webapp"}, {"ttl", "1h"}});
  ASSERT_TRUE(testing::clearJournal(server()));

  auto client = certClient(server().caCertFile);
  ASSERT_TRUE(client) << client.error().message;
  Answer answer = certLogin(*client);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(recordOf(answer) && recordOf(answer)->Auth);
  EXPECT_FALSE(recordOf(answer)->Auth->ClientToken.empty());
  auto sent = testing::journalEntries(server(), "/v1/auth/cert/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(testing::hasHeader(sent[0], "x-vault-token"));  // a login carries no token
  EXPECT_EQ(text(sent[0], "method"), "PUT");
  EXPECT_EQ(text(sent[0], "body"), "{}");
  EXPECT_EQ(header(sent[0], "x-vault-request"), "true");
  // The server records the presented client certificate as a string, which shows the certificate
  // was sent during the handshake.
  const Json* presented = sent[0].find("clientCert");
  ASSERT_TRUE(presented && presented->asString());
}

TEST_F(CertLoginTest, TrustsTheGivenCaFileAlone) {
  // A second CA that did not sign the server's certificate.
  auto other = testing::makeCertAuthority(server().dir + "/other", "other-ca");
  ASSERT_TRUE(other);
  // The right anchors in the environment do not rescue a wrong CA file.
  ScopedEnv ca("VAULT_CACERT", server().caCertFile);
  auto client = certClient(other->certFile);
  ASSERT_TRUE(client) << client.error().message;
  auto start = std::chrono::steady_clock::now();
  Answer answer = certLogin(*client);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.rfind(
                "unable to log in with cert auth: Put \"" + server().address + "/v1/auth/cert/login\": ", 0),
            0u)
      << answer.error().message;
  // The failure comes within 0.9 s, quicker than the first retry wait, and no request reached the
  // server.
  EXPECT_LT(secondsSince(start), 0.9);  // an untrusted certificate is not retried
  EXPECT_TRUE(testing::journalEntries(server(), "/v1/auth/cert/login").empty());
}

// The rule answers 500 on every login, so the journal counts one try and two retries.
TEST_F(CertLoginTest, RetriesServerErrorsWithGrowingWaits) {
  rule(R"({"path":"/v1/auth/cert/login","status":500,"times":0,"body":{"errors":["busy"]}})");
  auto client = certClient(server().caCertFile);
  ASSERT_TRUE(client) << client.error().message;
  auto start = std::chrono::steady_clock::now();
  Answer answer = certLogin(*client);
  double seconds = secondsSince(start);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "unable to log in with cert auth: Error making API request.\n\nURL: PUT " +
                                        server().address + "/v1/auth/cert/login\nCode: 500. Errors:\n\n* busy");
  EXPECT_EQ(testing::journalEntries(server(), "/v1/auth/cert/login").size(), 3u);
  // Waits of 1 to 1.5 s and 2 to 3 s.
  EXPECT_GE(seconds, 3.0);
  // The two waits add 3 to 4.5 s; the upper bound leaves room for the requests themselves.
  EXPECT_LT(seconds, 5.5);  // a third wait would add at least 3 s
}

TEST_F(CertLoginTest, EnvironmentShapesTheRetriesAndRedirects) {
  // The redirect goes to the test server itself, so a followed one shows in
  // the journal.
  const std::string redirect =
      R"({"path":"/v1/auth/cert/login","redirect":")" + server().address + R"(/v1/sys/health"})";
  struct Case {
    std::string rule;
    const char* variable;
    const char* value;
    size_t requests;  // all that reached the server
  } cases[] = {
      {R"({"path":"/v1/auth/cert/login","status":501,"times":0})", nullptr, nullptr, 1},
      {R"({"path":"/v1/auth/cert/login","status":412,"times":0})", "VAULT_MAX_RETRIES", "1", 2},
      {R"({"path":"/v1/auth/cert/login","status":503,"times":0})", "VAULT_MAX_RETRIES", "0", 1},
      {redirect, "VAULT_DISABLE_REDIRECTS", "true", 1},
      {redirect, "VAULT_DISABLE_REDIRECTS", "false", 2},
      {redirect, nullptr, nullptr, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::clearRules(server()));
    ASSERT_TRUE(testing::clearJournal(server()));
    rule(c.rule);
    // Makes the redirect's target answer 200, so a followed redirect ends there.
    rule(R"({"path":"/v1/sys/health","status":200,"body":{},"times":0})");
    std::unique_ptr<ScopedEnv> env;
    // The variable is set only for cases that name one, and unset at the end of each iteration.
    if (c.variable) env = std::make_unique<ScopedEnv>(c.variable, c.value);
    auto client = certClient(server().caCertFile);
    ASSERT_TRUE(client) << client.error().message;
    // The answer itself is ignored; only the number of requests that reached the server is
    // checked.
    certLogin(*client);
    Json all = testing::journal(server());
    ASSERT_TRUE(all.asArray()) << "the test server's journal could not be read";
    EXPECT_EQ(all.asArray()->size(), c.requests) << c.rule << " " << (c.value ? c.value : "");
  }
}

// The server delays 3 s against a 1 s limit. The failure within 1.8 s shows the limit covers the
// operation as a whole, not each attempt.
TEST_F(CertLoginTest, ClientTimeoutCoversTheWholeOperation) {
  rule(R"({"path":"/v1/auth/cert/login","delayMs":3000})");
  ScopedEnv timeout("VAULT_CLIENT_TIMEOUT", "1s");
  auto client = certClient(server().caCertFile);
  ASSERT_TRUE(client) << client.error().message;
  auto start = std::chrono::steady_clock::now();
  Answer answer = certLogin(*client);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "unable to log in with cert auth: context deadline exceeded");
  EXPECT_LT(secondsSince(start), 1.8);
}

}  // namespace
}  // namespace sealkeep::vault
