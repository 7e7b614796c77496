#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "tests/support/env_testing.h"
#include "tests/support/file_testing.h"

namespace sealkeep::testing {

using sealkeep::Json;
using sealkeep::JsonArray;
using sealkeep::JsonObject;

// A running Vault test server (tests/vault_server/main.mjs), a child of this
// process. It stops when the value is destroyed, so a failing test cannot
// leak it; the value can be moved but not copied.
struct TestServer {
  int port = 0;            // the HTTPS API
  int controlPort = 0;     // the plain-HTTP control API on 127.0.0.1
  std::string address;     // "https://127.0.0.1:<port>"
  std::string caCert;      // the test CA certificate as the server reported it
  std::string caKey;       // the test CA key as the server reported it
  std::string caCertFile;  // a PEM file holding the test CA certificate
  std::string caKeyFile;   // a PEM file holding the test CA key
  pid_t pid = -1;
  int stdinFd = -1;  // the server exits when this closes
  std::string dir;   // the server's fresh state directory

  TestServer() = default;
  TestServer(TestServer&& other) noexcept;
  TestServer& operator=(TestServer&& other) noexcept;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();
};

struct StartOptions {
  std::string standbyOf;   // base URL of an active server; empty: none
  bool http1Only = false;  // offer HTTP/1.1 alone in the TLS handshake
};

// Starts a server on a fresh temporary directory and waits for its ready line.
Result<TestServer> startServer(const StartOptions& options = {});

// A TLS listener that demands a client certificate signed by the test CA
// of `vault` (tests/support/client_cert_server.mjs), as a Vault listener
// with tls_require_and_verify_client_cert does: a missing, untrusted or
// invalid certificate ends the handshake with a TLS alert; an accepted one
// gets 200 {"data":{}} for a GET of /v1/secret/x. It has no control API.
enum class AlertLoss {
  none,
  always,      // every connection is reset where the alert would come
  everyOther,  // the first, third, ... connection
};
struct ClientCertServerOptions {
  std::string maxVersion = "TLSv1.3";  // or "TLSv1.2"
  // Reset the connection where the alert would come (over TLS 1.2), as a
  // server's close can overtake its alert.
  AlertLoss lostAlerts = AlertLoss::none;
};
Result<TestServer> startClientCertServer(const TestServer& vault, const ClientCertServerOptions& options = {});

// SIGTERM, wait, remove the directory. Safe to call twice.
void stopServer(TestServer& server);

// The control API. Each call fails when the server cannot be reached or
// answers with a status of 400 or more.
Result<Json> control(const TestServer& server, std::string_view method, std::string_view path,
                     const Json* body = nullptr);

// Every request the API port saw since the last clear, oldest first; a null
// value when the control API failed.
Json journal(const TestServer& server);
Result<void> clearJournal(const TestServer& server);
// Rule members: "method", "path" ("*" wildcards), "nth", "times", "status",
// "headers", "body", "rawBody", "delayMs", "drop", "redirect".
Result<void> addRule(const TestServer& server, const Json& rule);
Result<void> clearRules(const TestServer& server);
Result<Json> state(const TestServer& server);
Result<void> registerKubernetesToken(const TestServer& server, std::string_view jwt, std::string_view ns,
                                     std::string_view serviceAccount);
// The Kubernetes API beside the Vault API (tests/vault_server/kube_api.mjs):
// its bearer tokens are those registered above. `putKubeSecret` stores an
// object as another client would have (a new resourceVersion); `kubeRefusals`
// makes the listed {"verb", "resource"} pairs 403; `resetKube` forgets every
// Secret and refusal.
Result<Json> kubeSecrets(const TestServer& server);
Result<Json> putKubeSecret(const TestServer& server, const Json& secret);
Result<void> kubeRefusals(const TestServer& server, const Json& refusals);
Result<void> resetKube(const TestServer& server);
Result<void> sealServer(const TestServer& server);
Result<void> restartServer(const TestServer& server);

// Initialises the server (5 shares, threshold 3) through the Vault client
// and unseals it; returns the root token.
Result<std::string> initializeAndUnseal(const TestServer& server);

// The journal entries whose "path" equals `path`.
JsonArray journalEntries(const TestServer& server, std::string_view path);

// PEM files of a client key pair signed by `caCertFile`/`caKeyFile`
// (openssl CLI), written into `dir`.
struct CertFiles {
  std::string certFile;
  std::string keyFile;
};
Result<CertFiles> makeClientCert(std::string_view dir, std::string_view caCertFile, std::string_view caKeyFile,
                                 std::string_view commonName);
// The same, signed by the server's test CA, written into the server's directory.
Result<CertFiles> makeClientCert(const TestServer& server, std::string_view commonName);
// The same, valid from `notBefore` to `notAfter` (Unix seconds): for
// certificates not yet valid or expired.
Result<CertFiles> makeClientCertValidBetween(std::string_view dir, std::string_view caCertFile,
                                             std::string_view caKeyFile, std::string_view commonName,
                                             std::time_t notBefore, std::time_t notAfter);
// A copy of `keyFile` encrypted with AES-256 under `passphrase`, written
// beside it as `keyFile` + ".enc"; returns the new path.
Result<std::string> encryptKey(std::string_view keyFile, std::string_view passphrase);
// A self-signed CA unrelated to the server, for trust failures.
Result<CertFiles> makeCertAuthority(std::string_view dir, std::string_view commonName);

}  // namespace sealkeep::testing
