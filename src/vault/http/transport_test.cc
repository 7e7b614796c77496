/*
 * Tests of the libcurl transport as the vault client uses it: the answer-body limit, a redirect to
 * plain HTTP, the time limit a request waits, and how a 429 is waited out. LocalServer plays a
 * server on loopback for answers the Vault test server cannot give. Its one thread accepts
 * connections one at a time, reads each request head and hands the connection to the test's reply,
 * so a slow reply holds up the next connection. RateLimitTest uses the shared test server instead,
 * setting answers by rule and counting requests through its journal.
 */
#include "vault/http/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/server_test_base.h"
#include "vault/client.h"
#include "vault/http/client_setup.h"
#include "vault/sys.h"

namespace sealkeep::vault {
namespace {

// A plain-HTTP server on 127.0.0.1 that answers each connection with
// `reply`, for answers the Vault test server cannot give (endless bodies,
// false lengths). It serves until destroyed.
class LocalServer {
 public:
  using Reply = std::function<void(int connection)>;

  // The address is zeroed, so port 0 lets the kernel pick a free port, which getsockname then
  // reads back. If any step fails, port_ stays 0 and no thread starts, so ready() is false.
  explicit LocalServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before shutdown so that serve() sees it once accept wakes. The join comes
  // before close, so the serving thread never touches a closed descriptor.
  ~LocalServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  // A port of 0 means the constructor gave up before listening.
  bool ready() const { return port_ != 0; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

  // Writes all of `text`; false once the client has gone.
  static bool send(int connection, std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL makes a write to a client that has hung up fail with an error instead of
      // raising SIGPIPE, which would kill the test process.
      ssize_t written = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

 private:
  // connections_ is counted before the reply runs, so a test can check how many times the client
  // connected even if the reply is cut short.
  void serve() {
    while (!stopping_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      ++connections_;
      readRequestHead(connection);
      reply_(connection);
      close(connection);
    }
  }
  // The requests these tests send have no body.
  static void readRequestHead(int connection) {
    // The head is thrown away; reading to the blank line just drains the request so the reply is
    // not sent while the client is still writing. A closed connection ends the wait early.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
  }

  Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident memory of this process, in bytes; -1 when unknown.
long peakMemory() {
  // VmHWM is given in kB. For example, "VmHWM:   51200 kB" gives stol 51200, with leading blanks
  // skipped and reading stopping at " kB", which is 52428800 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024L;
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasurableMemory = false;  // the sanitizer's own bookkeeping dominates
#else
constexpr bool kMeasurableMemory = true;
#endif

// 33554432 is 32 << 20, the same as kMaxAnswerBody, which appears in the error text.
const std::string kTooLarge = "answer body larger than 33554432 bytes";

// Never ends by itself: 256 MiB at most, far past the limit.
void endlessBody(int connection, std::atomic<size_t>& sent) {
  // Chunked encoding declares no length, so only the client's own count of bytes read can stop the
  // transfer.
  if (!LocalServer::send(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  // The chunk-size line is hex: 10000 is 0x10000, which is 65536 bytes. 4096 such chunks make 256
  // MiB.
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // sent grows only for chunks written in full; the loop ends at the first write that fails after
  // the client drops the connection.
  for (int i = 0; i < 4096 && LocalServer::send(connection, chunk); ++i) sent += 0x10000;
}

TEST(AnswerBodyLimitTest, EndlessBodyIsCutOff) {
  std::atomic<size_t> sent{0};
  LocalServer server([&](int connection) { endlessBody(connection, sent); });
  ASSERT_TRUE(server.ready());
  auto client = getVaultClient(server.address());
  ASSERT_TRUE(client) << client.error().message;

  auto health = sysHealth(*client);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, ErrorKind::transport);
  EXPECT_EQ(health.error().message.rfind("Get \"" + server.address() + "/v1/sys/health?", 0), 0u)
      << health.error().message;
  EXPECT_TRUE(health.error().message.ends_with("\": " + kTooLarge)) << health.error().message;
  // sent counts bytes the kernel accepted, socket buffers included, so it can run past 32 MiB even
  // though the client stopped at the limit; 40 MiB leaves room for that.
  EXPECT_LT(sent.load(), size_t{40} << 20);  // the client stopped reading soon after the limit
  EXPECT_EQ(server.connections(), 1);        // and did not ask again
}

// In a process of its own, so that what earlier tests left on the heap
// does not count.
TEST(AnswerBodyLimitDeathTest, RunAgainstAnEndlessBodyStaysUnder100MB) {
  if (!kMeasurableMemory) GTEST_SKIP() << "the sanitizer's own bookkeeping dominates";
  // The threadsafe style starts the test binary over for the child, so the child builds its own
  // LocalServer and thread rather than inheriting them through a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<size_t> sent{0};
  LocalServer server([&](int connection) { endlessBody(connection, sent); });
  ASSERT_TRUE(server.ready());
  auto run = [&] {
    auto client = getVaultClient(server.address());
    // A peak above 32 MiB shows the body really was read up to the limit. Without that check, an
    // early failure would pass the memory bound without testing anything.
    bool cutOff = client && !sysHealth(*client) && peakMemory() > (32L << 20);
    std::fprintf(stderr, "peak %ld bytes\n", peakMemory());
    // The exit code carries the verdict. The stderr line only has to match the regex, but it shows
    // the measured peak when the test fails.
    std::exit(cutOff && peakMemory() < (100L << 20) ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "peak [0-9]+ bytes");
}

TEST(AnswerBodyLimitTest, DeclaredLengthBeyondTheLimitIsRefusedAtOnce) {
  LocalServer server([](int connection) {
    // 104857600 is 100 MiB, past the limit, so the declared length alone is enough to refuse the
    // answer.
    LocalServer::send(connection, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n{\"data\":");
    // The rest never comes: only the declared length can end the request early.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_TRUE(server.ready());
  auto client = getVaultClient(server.address());
  ASSERT_TRUE(client) << client.error().message;
  auto start = std::chrono::steady_clock::now();
  Answer answer = read(*client, Token{}, "secret/data/webapp/x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Get \"" + server.address() + "/v1/secret/data/webapp/x\": " + kTooLarge);
  EXPECT_EQ(answer.error().kind, ErrorKind::transport);
  // The server keeps the connection open for 2 s, so finishing under 1 s shows the refusal came
  // from the header and not from a read that timed out.
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST(AnswerBodyLimitTest, LargeFailureBodyIsReadWholeButShownCut) {
  // 33554431 bytes is one under the limit, so the body is read whole and the failure comes from
  // the 502 status rather than from the size.
  const size_t size = (size_t{32} << 20) - 1;  // just within the limit
  LocalServer server([&](int connection) {
    LocalServer::send(connection, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                      std::string(size, 'x'));
  });
  ASSERT_TRUE(server.ready());
  auto client = getVaultClient(server.address());
  ASSERT_TRUE(client) << client.error().message;
  // write is sent as PUT. The error keeps 4096 bytes of the body, then an ellipsis and the full
  // length.
  Answer answer = write(*client, Token{}, "secret/data/webapp/x", {{"k", "v"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::server);
  EXPECT_EQ(answer.error().message, "Error making API request.\n\nURL: PUT " + server.address() +
                                        "/v1/secret/data/webapp/x\nCode: 502. Raw Message:\n\n" +
                                        std::string(4096, 'x') + "\u2026 [cut: 33554431 bytes in all]");
}

TEST(RedirectTest, PlainHttpRedirectLeavesOnlyForThisMachine) {
  LocalServer server([](int connection) {
    LocalServer::send(connection,
                      "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://vault.invalid:8200/v1/sys/auth\r\n"
                      "Content-Length: 0\r\n\r\n");
  });
  // Answering just one connection shows the redirect was refused before anything was sent to the
  // other host.
  ASSERT_TRUE(server.ready());
  auto client = getVaultClient(server.address());
  ASSERT_TRUE(client) << client.error().message;
  Answer answer = read(*client, Token{"hvs.secret"}, "sys/auth");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "redirect to plain http:// on vault.invalid refused: only a loopback host may be reached without TLS");
  EXPECT_EQ(server.connections(), 1);
}

// The server may answer without any delay; these tests are about the limit
// a request waits, so the client's own limit is shortened.
TEST(TimeLimitTest, InitWaitsLongerThanTheClientsOwnLimit) {
  // The reply comes after 1.5 s, past the 1 s limit set below. health must time out while init
  // gets its answer, so init waits longer than the client's own limit.
  LocalServer server([](int connection) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string body = R"({"keys_base64":["a","b","c"],"root_token":"hvs.root"})";
    LocalServer::send(connection,
                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(server.ready());
  auto env = http::readEnvironment();
  ASSERT_TRUE(env) << env.error().message;
  auto options = http::clientOptions({.kind = http::ClientKind::run, .address = server.address()}, *env);
  ASSERT_TRUE(options) << options.error().message;
  // The timeout is set after clientOptions, so it overrides whatever the environment gave.
  options->timeout = std::chrono::seconds(1);
  auto opened = http::Client::open(*options);
  ASSERT_TRUE(opened) << opened.error().message;
  std::optional<Client> client(Client(std::move(*opened)));

  auto health = sysHealth(*client);
  ASSERT_FALSE(health);
  // The deadline error names neither the method nor the URL, unlike the other transport errors.
  EXPECT_EQ(health.error().message, "context deadline exceeded");
  EXPECT_EQ(health.error().kind, ErrorKind::transport);

  auto init = sysInit(*client, 5, 3);
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ(init->root_token, "hvs.root");
}

// The server's rate limit (429) as a quota gives it, waited out by the
// run's own client, which retries nothing else.
class RateLimitTest : public testing::ServerTest {
 protected:
  // VAULT_CACERT is set only while the client is built, so that the client trusts the test
  // server's CA. On failure, the failed EXPECT marks the test and nullopt is returned.
  std::optional<Client> client() {
    testing::ScopedEnv ca("VAULT_CACERT", server().caCertFile);
    auto made = getVaultClient(server().address);
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  // How many requests for `path` the server saw.
  size_t seen(std::string_view path) { return testing::journalEntries(server(), path).size(); }
};

TEST_F(RateLimitTest, A429IsAskedAgainAfterItsRetryAfter) {
  struct Case {
    const char* retryAfter;  // nullptr: no header
    double atLeast;          // seconds before the answer
  } cases[] = {{"2", 2.0}, {nullptr, 1.0}, {"0", 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter ? c.retryAfter : "none");
    ASSERT_TRUE(testing::clearJournal(server()));
    const std::string headers = c.retryAfter ? std::string(R"({"retry-after":")") + c.retryAfter + R"("})" : "{}";
    // times 1 makes only the first request get the 429. The second reaches the real server, which
    // reports it sealed.
    rule(R"({"path":"/v1/sys/seal-status","status":429,"times":1,"headers":)" + headers +
         R"(,"body":{"errors":["request path \"sys/seal-status\": rate limit quota exceeded"]}})");
    auto c1 = client();
    ASSERT_TRUE(c1);
    auto start = std::chrono::steady_clock::now();
    Result<SealStatus> status = sysSealStatus(*c1);
    const double took = secondsSince(start);
    // The server's own answer to the second try.
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->sealed);
    EXPECT_EQ(seen("/v1/sys/seal-status"), 2u);
    EXPECT_GE(took, c.atLeast);
    // The upper bound of 2 s above the minimum leaves room for the retry and for scheduling.
    EXPECT_LT(took, c.atLeast + 2.0);
  }
}

TEST_F(RateLimitTest, A429ThatStaysIsTheAnswerWithinBounds) {
  struct Case {
    const char* retryAfter;
    size_t tries;
    double atMost;  // seconds
  } cases[] = {
      {"1", 3, 7.0},   // three tries: waits of 1 to 1.5 s, then 2 to 3 s
      {"30", 1, 2.0},  // more than the 10 s allowed: not waited for at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    // Rules from the previous case are cleared, because this rule keeps answering 429 on every
    // try.
    ASSERT_TRUE(testing::clearRules(server()));
    ASSERT_TRUE(testing::clearJournal(server()));
    rule(std::string(R"({"path":"/v1/sys/mounts","status":429,"times":0,"headers":{"retry-after":")") + c.retryAfter +
         R"("},"body":{"errors":["rate limit quota exceeded"]}})");
    auto c1 = client();
    ASSERT_TRUE(c1);
    auto start = std::chrono::steady_clock::now();
    Answer mounts = read(*c1, Token{"hvs.test"}, "sys/mounts");
    const double took = secondsSince(start);
    ASSERT_FALSE(mounts);
    // Once the tries or the wait run out, the 429 becomes a rateLimited error carrying the
    // server's errors text, and is not a transport failure.
    EXPECT_EQ(mounts.error().kind, ErrorKind::rateLimited);
    EXPECT_NE(mounts.error().message.find("Code: 429. Errors:\n\n* rate limit quota exceeded"), std::string::npos)
        << mounts.error().message;
    // With "30", the wait asked for exceeds kRateLimitedWait, so the first 429 is the answer and
    // one try is seen. With "1", all three tries are spent.
    EXPECT_EQ(seen("/v1/sys/mounts"), c.tries);
    EXPECT_LT(took, c.atMost);
  }
}

}  // namespace
}  // namespace sealkeep::vault
