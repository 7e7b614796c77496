/*
 * Starts test servers as node child processes, drives them over an HTTP control port, and makes
 * certificate files for tests. startServer and startClientCertServer build an argument list, and
 * spawnNode launches node with stdin on a pipe and stdout in a file under the server's temporary
 * directory, then waits for a first line of JSON whose ports, address and CA material fill a
 * TestServer. control sends JSON requests with curl to the control port, and the journal, rule,
 * Kubernetes, seal and restart helpers are thin wrappers over it. A TestServer owns its child
 * process, pipe end and directory; a move transfers them, and stopServer, run by the destructor
 * and by move assignment, releases them. Certificate helpers work either through the openssl
 * command line or through the OpenSSL library.
 */
#include "tests/support/test_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/openssl_types.h"
#include "vault/client.h"
#include "vault/sys.h"

// Passed to posix_spawnp so the node child inherits the test process's environment.
extern char** environ;

namespace sealkeep::testing {
namespace {

namespace fs = std::filesystem;
using sealkeep::Json;
using sealkeep::JsonObject;

// Yields an empty string when the file cannot be opened or has no content yet, so spawnNode can
// poll it before the child writes anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The temporary stream is flushed and closed at the end of the statement; write errors are
// ignored.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The server reports its CA either as PEM text or as a file path.
std::string asFile(const std::string& reported, const std::string& dir, const char* name) {
  // rfind with position 0 is a prefix test: a reported value that is not PEM text is taken as a
  // path already and returned unchanged, while PEM text is written to dir/name and that new path
  // is returned.
  if (reported.rfind("-----BEGIN", 0) != 0) return reported;
  std::string path = dir + "/" + name;
  writeFile(path, reported);
  return path;
}

// curl write callback; returning the full byte count tells curl every byte was taken, since any
// other count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Gives the command's exit code, or -1 when the shell did not exit normally, for example when it
// was killed by a signal.
int runShell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single-quotes text for a POSIX shell; an embedded quote closes the string, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

// Delegates to move assignment so the transfer of ownership is written once.
TestServer::TestServer(TestServer&& other) noexcept { *this = std::move(other); }

// Whatever this object owned is stopped first, so moving onto a running server does not leak its
// child or directory.
TestServer& TestServer::operator=(TestServer&& other) noexcept {
  if (this != &other) {
    stopServer(*this);
    port = other.port;
    controlPort = other.controlPort;
    address = std::move(other.address);
    caCert = std::move(other.caCert);
    caKey = std::move(other.caKey);
    caCertFile = std::move(other.caCertFile);
    caKeyFile = std::move(other.caKeyFile);
    pid = other.pid;
    stdinFd = other.stdinFd;
    dir = std::move(other.dir);
    // Clearing the source's pid, pipe and directory makes stopServer on the moved-from object do
    // nothing, because it checks each of them.
    other.pid = -1;
    other.stdinFd = -1;
    other.dir.clear();
  }
  return *this;
}

// Stops the child and deletes the directory, so a TestServer dropped on an early error return
// cleans up after itself.
TestServer::~TestServer() { stopServer(*this); }

namespace {

// Starts `node` with `args` on `server.dir` (made fresh beforehand) and
// waits for the first line it prints: the ready line, as JSON.
Result<Json> spawnNode(TestServer& server, std::vector<std::string> args) {
  // argv points into the strings of args, which is taken by value and outlives the spawn call; the
  // trailing null ends the list as exec expects.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Close-on-exec on our end, so later children do not keep the pipe open.
  int fds[2];
  // The dup2 into fd 0 produces a descriptor without close-on-exec, so the child still gets the
  // read end as stdin; the write end kept in stdinFd lets stopServer give the child end-of-file by
  // closing it.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  std::string outPath = server.dir + "/server.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // A file rather than a pipe: the server can log freely without blocking.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawnp searches PATH for node and returns an error number instead of setting errno, so
  // strerror is applied to rc.
  int rc = posix_spawnp(&server.pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the read end so only the child holds it.
  close(fds[0]);
  server.stdinFd = fds[1];
  if (rc != 0) {
    server.pid = -1;
    return fail("cannot start node: " + std::string(strerror(rc)));
  }

  // Polls the whole output file every 20 ms until a newline appears, the child exits, or 30
  // seconds pass.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string out;
  while (true) {
    out = readFile(outPath);
    if (out.find('\n') != std::string::npos) break;
    int status = 0;
    // With WNOHANG, waitpid returns the pid only once the child has exited; resetting pid keeps
    // stopServer from signalling a process already reaped. The partial output goes into the error
    // message.
    if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = -1;
      return fail("the test server exited before it was ready: " + out);
    }
    // On timeout the child is still running with its pid set, so the caller's TestServer
    // destructor kills it.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("the test server did not report ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Only the text before the first newline is parsed, so log lines the server prints afterwards
  // are ignored; the ready line must be a JSON object.
  auto ready = parseJson(out.substr(0, out.find('\n')));
  if (!ready || !ready->asObject()) return fail("bad ready line: " + out);
  return *ready;
}

// Empty when the member is missing or not a string.
std::string textMember(const Json& object, const char* key) {
  const Json* member = object.find(key);
  return member && member->asString() ? *member->asString() : std::string();
}

// Converts the number's text with atoi, so a missing or non-number member gives 0, which callers
// treat as a bad ready line.
int numberMember(const Json& object, const char* key) {
  const Json* member = object.find(key);
  return member && member->asNumber() ? std::atoi(member->asNumber()->text.c_str()) : 0;
}

}  // namespace

// The server's state lives in dir/server; startClientCertServer later reads TLS material from that
// directory's tls subfolder.
Result<TestServer> startServer(const StartOptions& options) {
  TestServer server;
  server.dir = makeTempDir();
  if (server.dir.empty()) return fail("cannot create a temporary directory");

  std::string script = std::string(SEALKEEP_SOURCE_DIR) + "/tests/vault_server/main.mjs";
  std::string stateDir = server.dir + "/server";
  fs::create_directories(stateDir);
  std::vector<std::string> args = {"node", script, "--dir", stateDir};
  // An empty standbyOf means no standby flag is passed.
  if (!options.standbyOf.empty()) {
    args.push_back("--standby-of");
    args.push_back(options.standbyOf);
  }
  if (options.http1Only) args.push_back("--http1-only");
  // Any early return destroys the local server, whose destructor stops the child and removes the
  // directory.
  SK_ASSIGN_OR_RETURN(Json ready, spawnNode(server, std::move(args)));

  server.port = numberMember(ready, "port");
  server.controlPort = numberMember(ready, "controlPort");
  server.address = textMember(ready, "address");
  server.caCert = textMember(ready, "caCert");
  server.caKey = textMember(ready, "caKey");
  // asFile gives a path in both cases, so caCertFile and caKeyFile can be handed to openssl or the
  // client whether the server reported PEM text or a file.
  server.caCertFile = asFile(server.caCert, server.dir, "test-ca.pem");
  server.caKeyFile = asFile(server.caKey, server.dir, "test-ca.key");
  // Fields are filled before this check so the error message can show the whole ready line.
  if (server.port == 0 || server.controlPort == 0) return fail("bad ready line: " + toJsonText(ready));
  return server;
}

// Needs a vault started by startServer, since it passes vault.dir + "/server/tls" to the script;
// it copies the vault's CA fields so certificates made for one work with the other.
Result<TestServer> startClientCertServer(const TestServer& vault, const ClientCertServerOptions& options) {
  TestServer server;
  server.dir = makeTempDir();
  if (server.dir.empty()) return fail("cannot create a temporary directory");
  std::string script = std::string(SEALKEEP_SOURCE_DIR) + "/tests/support/client_cert_server.mjs";
  std::vector<std::string> args = {
      "node", script, "--tls-dir", vault.dir + "/server/tls", "--max-version", options.maxVersion};
  if (options.lostAlerts != AlertLoss::none) {
    args.push_back("--lose-alerts");
    // Maps AlertLoss to the script's flag values; none adds no flag.
    args.push_back(options.lostAlerts == AlertLoss::always ? "always" : "every-other");
  }
  SK_ASSIGN_OR_RETURN(Json ready, spawnNode(server, std::move(args)));
  server.port = numberMember(ready, "port");
  server.address = textMember(ready, "address");
  server.caCert = vault.caCert;
  server.caKey = vault.caKey;
  server.caCertFile = vault.caCertFile;
  server.caKeyFile = vault.caKeyFile;
  if (server.port == 0) return fail("bad ready line: " + toJsonText(ready));
  return server;
}

// Order matters: stdin is closed first, then SIGTERM, then up to 250 polls of 20 ms (5 seconds)
// before SIGKILL and a blocking wait. Each step is guarded, so repeated calls and moved-from
// objects are harmless; directory removal ignores errors.
void stopServer(TestServer& server) {
  if (server.stdinFd >= 0) {
    close(server.stdinFd);
    server.stdinFd = -1;
  }
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = waitpid(server.pid, &status, WNOHANG) == server.pid;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, &status, 0);
    }
    server.pid = -1;
  }
  if (!server.dir.empty()) {
    std::error_code ignored;
    fs::remove_all(server.dir, ignored);
    server.dir.clear();
  }
}

// Uses a new curl handle per call; CUSTOMREQUEST lets DELETE and PUT carry the method, NOPROXY "*"
// keeps proxy variables from rerouting the loopback request, and requests time out after 30
// seconds.
Result<Json> control(const TestServer& server, std::string_view method, std::string_view path, const Json* body) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(server.controlPort) + std::string(path);
  std::string methodText(method);
  std::string bodyText = body ? toJsonText(*body) : "";
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (body) {
    // curl does not copy POSTFIELDS, so bodyText must live until curl_easy_perform returns; the
    // explicit size keeps curl from measuring it with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodyText.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyText.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Read before cleanup; it stays 0 when no response arrived, and that case already failed through
  // code.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return fail(methodText + " " + url + ": " + curl_easy_strerror(code));
  }
  // Status 400 and above fails with the response body in the message, so the server's error text
  // reaches the test output.
  if (status >= 400) {
    return fail(methodText + " " + url + ": status " + std::to_string(status) + ": " + response);
  }
  // An empty or whitespace-only body gives a null Json instead of a parse error.
  if (response.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
  return parseJson(response);
}

namespace {
// Discards the response body and keeps only success or the error.
Result<void> action(const TestServer& server, std::string_view method, std::string_view path,
                    const Json* body = nullptr) {
  auto result = control(server, method, path, body);
  if (!result) return std::unexpected(result.error());
  return {};
}
}  // namespace

// A failed request and a null journal look the same: both give a null Json.
Json journal(const TestServer& server) {
  auto result = control(server, "GET", "/journal");
  return result ? *result : Json();
}

Result<void> clearJournal(const TestServer& server) { return action(server, "DELETE", "/journal"); }

Result<void> addRule(const TestServer& server, const Json& rule) { return action(server, "POST", "/rules", &rule); }

Result<void> clearRules(const TestServer& server) { return action(server, "DELETE", "/rules"); }

Result<Json> state(const TestServer& server) { return control(server, "GET", "/state"); }

Result<void> registerKubernetesToken(const TestServer& server, std::string_view jwt, std::string_view ns,
                                     std::string_view serviceAccount) {
  Json body = JsonObject{
      {"jwt", std::string(jwt)}, {"namespace", std::string(ns)}, {"serviceAccount", std::string(serviceAccount)}};
  return action(server, "POST", "/k8s/tokens", &body);
}

Result<Json> kubeSecrets(const TestServer& server) { return control(server, "GET", "/k8s/secrets"); }

Result<Json> putKubeSecret(const TestServer& server, const Json& secret) {
  return control(server, "PUT", "/k8s/secrets", &secret);
}

Result<void> kubeRefusals(const TestServer& server, const Json& refusals) {
  Json body = JsonObject{{"refusals", refusals}};
  return action(server, "PUT", "/k8s/forbidden", &body);
}

Result<void> resetKube(const TestServer& server) { return action(server, "DELETE", "/k8s"); }

Result<void> sealServer(const TestServer& server) { return action(server, "POST", "/seal"); }

Result<void> restartServer(const TestServer& server) { return action(server, "POST", "/restart"); }

// Keeps entries whose path string equals path exactly; a journal that is not an array gives an
// empty result.
JsonArray journalEntries(const TestServer& server, std::string_view path) {
  JsonArray matching;
  Json all = journal(server);
  if (!all.asArray()) return matching;
  for (const Json& entry : *all.asArray()) {
    const Json* entryPath = entry.find("path");
    if (entryPath && entryPath->asString() && *entryPath->asString() == path) {
      matching.push_back(entry);
    }
  }
  return matching;
}

Result<std::string> initializeAndUnseal(const TestServer& server) {
  ScopedEnv ca("VAULT_CACERT", server.caCertFile);
  auto client = vault::getVaultClient(server.address);
  if (!client) return std::unexpected(client.error());
  // Requests 5 key shares with a threshold of 3, then submits the first three; at() throws if
  // fewer than three keys come back. The root token is returned.
  auto init = vault::sysInit(*client, 5, 3);
  if (!init) return std::unexpected(init.error());
  for (int i = 0; i < 3; ++i) {
    auto status = vault::sysUnseal(*client, init->keys_base64.at(i));
    if (!status) return std::unexpected(status.error());
  }
  return init->root_token;
}

// Runs openssl twice, joined by && so signing runs only after the key and request succeed: a new
// unencrypted RSA 2048 key and request, then a certificate signed by the CA for 2 days. Files are
// named after commonName inside dir; -CAcreateserial creates the CA's serial file when it is
// missing.
Result<CertFiles> makeClientCert(std::string_view dir, std::string_view caCertFile, std::string_view caKeyFile,
                                 std::string_view commonName) {
  std::error_code ignored;
  fs::create_directories(fs::path(dir), ignored);
  std::string base = std::string(dir) + "/" + std::string(commonName);
  CertFiles files{base + ".crt", base + ".key"};
  std::string csr = base + ".csr";
  std::string command = "openssl req -new -newkey rsa:2048 -nodes -keyout " + quote(files.keyFile) + " -subj " +
                        quote("/CN=" + std::string(commonName)) + " -out " + quote(csr) + " 2>/dev/null && " +
                        "openssl x509 -req -in " + quote(csr) + " -CA " + quote(caCertFile) + " -CAkey " +
                        quote(caKeyFile) + " -CAcreateserial -days 2 -out " + quote(files.certFile) + " 2>/dev/null";
  if (runShell(command) != 0) return fail("openssl failed: " + command);
  return files;
}

// Uses the server's directory and CA files, so the files are deleted with the server.
Result<CertFiles> makeClientCert(const TestServer& server, std::string_view commonName) {
  return makeClientCert(server.dir, server.caCertFile, server.caKeyFile, commonName);
}

// Builds the certificate with the OpenSSL library so notBefore and notAfter can be set to any
// times. The serial is the low 31 bits of notBefore, so two certificates for one name with
// different start times differ; the extended key usage holds only clientAuth, non-critical.
Result<CertFiles> makeClientCertValidBetween(std::string_view dir, std::string_view caCertFile,
                                             std::string_view caKeyFile, std::string_view commonName,
                                             std::time_t notBefore, std::time_t notAfter) {
  std::error_code ignored;
  fs::create_directories(fs::path(dir), ignored);
  std::string base = std::string(dir) + "/" + std::string(commonName);
  CertFiles files{base + ".crt", base + ".key"};
  BioPtr caCertIn(BIO_new_file(std::string(caCertFile).c_str(), "r"));
  BioPtr caKeyIn(BIO_new_file(std::string(caKeyFile).c_str(), "r"));
  X509Ptr caCert(caCertIn ? PEM_read_bio_X509(caCertIn.get(), nullptr, nullptr, nullptr) : nullptr);
  EvpPkeyPtr caKey(caKeyIn ? PEM_read_bio_PrivateKey(caKeyIn.get(), nullptr, nullptr, nullptr) : nullptr);
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  X509Ptr cert(X509_new());
  if (!caCert || !caKey || !key || !cert) return std::unexpected(opensslError("test certificate"));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string name(commonName);
  std::unique_ptr<EXTENDED_KEY_USAGE, OpensslFree<EXTENDED_KEY_USAGE_free>> usage(sk_ASN1_OBJECT_new_null());
  // The && chain stops at the first failed call, and every failure is reported as one OpenSSL
  // error.
  bool made = usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_client_auth)) > 0 &&
              X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(notBefore & 0x7fffffff)) == 1 &&
              X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
              X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
  if (!made) return std::unexpected(opensslError("test certificate"));
  // The private key is written as unencrypted PEM next to the certificate.
  BioPtr certOut(BIO_new_file(files.certFile.c_str(), "w"));
  BioPtr keyOut(BIO_new_file(files.keyFile.c_str(), "w"));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(opensslError("test certificate files"));
  }
  return files;
}

// Writes keyFile + ".enc" encrypted with AES-256 under the passphrase; stdin from /dev/null keeps
// openssl from waiting on a prompt.
Result<std::string> encryptKey(std::string_view keyFile, std::string_view passphrase) {
  std::string out = std::string(keyFile) + ".enc";
  std::string command = "openssl pkey -in " + quote(keyFile) + " -aes256 -passout " +
                        quote("pass:" + std::string(passphrase)) + " -out " + quote(out) + " </dev/null 2>/dev/null";
  if (runShell(command) != 0) return fail("openssl failed: " + command);
  return out;
}

// A self-signed RSA 2048 certificate with a critical CA:TRUE basic constraint, valid for 2 days,
// plus its unencrypted key.
Result<CertFiles> makeCertAuthority(std::string_view dir, std::string_view commonName) {
  std::error_code ignored;
  fs::create_directories(fs::path(dir), ignored);
  std::string base = std::string(dir) + "/" + std::string(commonName);
  CertFiles files{base + ".crt", base + ".key"};
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + quote(files.keyFile) + " -out " +
                        quote(files.certFile) + " -subj " + quote("/CN=" + std::string(commonName)) +
                        " -addext basicConstraints=critical,CA:TRUE 2>/dev/null";
  if (runShell(command) != 0) return fail("openssl failed: " + command);
  return files;
}

}  // namespace sealkeep::testing
