#include "secrets/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/support/secrets_testing.h"

namespace sealkeep::secrets {
namespace {

using sealkeep::Json;
using sealkeep::JsonObject;
using secrets::testing::errorsBody;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Secrets : public secrets::testing::KvFakeTest {
 protected:
  // The engine at "secret/": version 1 here, version 2 in SecretsV2.
  virtual JsonObject mountBody() const { return {{"type", "kv"}}; }
  void SetUp() override {
    ASSERT_TRUE(vault::write(client, token, "sys/mounts/secret", mountBody()));
    clearJournal();
  }
  static JsonObject data(std::string_view json) {
    Result<Json> parsed = parseJson(json);
    return parsed && parsed->asObject() ? *parsed->asObject() : JsonObject{};
  }
  Result<void> write(std::string_view path, const JsonObject& secs) {
    serve(path);
    return logged([&] { return writeSecrets(client, token, config, path, secs); });
  }
  Result<void> read(std::string_view path) {
    serve(path);
    return logged([&] { return listSecrets(client, token, config, path); });
  }
  // The server answers for the secret at `path` below the base path from
  // the first time it is asked for.
  void serve(std::string_view path) {
    std::string full = config.basePath + std::string(path);
    for (size_t twice = full.find("//"); twice != std::string::npos; twice = full.find("//")) full.erase(twice, 1);
    if (served.insert(full).second) server.serveSecret(full);
  }
  // The application's secrets below "secret/", as the settings put them.
  const SecretsConfig config{.basePath = "secret/data/webapp/"};
  std::set<std::string> served;
  // The stored text of the secret at `key` below "secret/", "" when none.
  std::string stored(std::string_view key) const { return server.stored("secret/", std::string(key)); }
};

// Either version of the engine, the table of what differs between them.
class SecretsEitherVersion : public Secrets, public ::testing::WithParamInterface<int> {
 protected:
  bool version2() const { return GetParam() == 2; }
  JsonObject mountBody() const override {
    return version2() ? JsonObject{{"type", "kv"}, {"options", JsonObject{{"version", "2"}}}} : Secrets::mountBody();
  }
};

// Version 1 takes the secret as given; version 2 wants it under "data" and
// answers it under "data" beside its "metadata". The log lines are the same.
TEST_P(SecretsEitherVersion, WriteSendsTheDataInTheEnginesShapeAndLogsOnlyKeyNames) {
  const JsonObject secs =
      data(R"({"user":"app-user","pass":"pa55-secret-value","nest":{"k":{"z":true,"deep":"nested-secret"}},)"
           R"("arr":[1,"array-secret",null],"big":12345678901234567891})");
  Result<void> done = write("app/db", secs);
  ASSERT_TRUE(done) << done.error().message;
  const std::string expected =
      R"({"arr":[1,"array-secret",null],"big":12345678901234567891,"nest":{"k":{"deep":"nested-secret","z":true}},)"
      R"("pass":"pa55-secret-value","user":"app-user"})";
  // Version 2 names the version it replaces: none yet.
  EXPECT_EQ(onlyBody("PUT", "/v1/secret/data/webapp/app/db"),
            version2() ? R"({"data":)" + expected + R"(,"options":{"cas":0}})" : expected);
  EXPECT_EQ(stored(version2() ? "webapp/app/db" : "data/webapp/app/db"), expected);
  EXPECT_THAT(log,
              ElementsAre("Successfully created secrets at path secret/data/webapp/app/db: [arr big nest pass user]"));
  const std::vector<std::string> values{"app-user",     "pa55-secret-value",    "nested-secret",
                                        "array-secret", "12345678901234567891", kRootToken};
  expectNotLogged(values);

  ASSERT_TRUE(read("app/db"));
  EXPECT_THAT(log, ElementsAre("Secrets at path secret/data/webapp/app/db: [arr big nest pass user]"));
  expectNotLogged(values);
}

TEST_P(SecretsEitherVersion, ReadLogsTheKeyNamesOfWhatIsStored) {
  ASSERT_TRUE(write("two", data(R"({"b":"second-secret","a":"first-secret"})")));
  EXPECT_THAT(log, ElementsAre("Successfully created secrets at path secret/data/webapp/two: [a b]"));
  Result<void> done = read("two");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(log, ElementsAre("Secrets at path secret/data/webapp/two: [a b]"));
  expectNotLogged({"first-secret", "second-secret"});

  ASSERT_TRUE(read("nothing-here"));
  EXPECT_THAT(log, ElementsAre("No secrets found at path secret/data/webapp/nothing-here"));
}

INSTANTIATE_TEST_SUITE_P(Kv, SecretsEitherVersion, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Version" + std::to_string(info.param);
                         });

TEST_F(Secrets, RecordWithoutDataReadsAsNoKeys) {
  constexpr char kPath[] = "/v1/secret/data/webapp/hollow";
  for (const char* answer : {R"({"data":{}})", R"({"request_id":"r-1"})"}) {
    fake.answer("GET", kPath, 200, answer);
    ASSERT_TRUE(read("hollow"));
    EXPECT_THAT(log, ElementsAre("Secrets at path secret/data/webapp/hollow: []")) << answer;
  }
  EXPECT_THAT(fake.unused(), ElementsAre());
}

TEST_F(Secrets, LeadingSlashShowsDoubledInTheLog) {
  ASSERT_TRUE(write("/lead", data(R"({"k":"v-secret"})")));
  EXPECT_THAT(log, ElementsAre("Successfully created secrets at path secret/data/webapp//lead: [k]"));
  EXPECT_EQ(onlyBody("PUT", "/v1/secret/data/webapp/lead"), R"({"k":"v-secret"})");
  ASSERT_TRUE(read("/lead"));
  EXPECT_THAT(log, ElementsAre("Secrets at path secret/data/webapp//lead: [k]"));
}

TEST_F(Secrets, RefusedWriteAndFailedReadAreLoggedAndReturned) {
  fake.answer("PUT", "/v1/secret/data/webapp/x", 403, errorsBody("permission denied"));
  Result<void> done = write("x", data(R"({"k":"refused-secret"})"));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to create secrets: "));
  EXPECT_THAT(log[0], HasSubstr("permission denied"));
  EXPECT_EQ(stored("data/webapp/x"), "");

  fake.answer("GET", "/v1/secret/data/webapp/x", 403, errorsBody("permission denied"));
  done = read("x");
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to list secrets at path secret/data/webapp/x: "));
  expectNotLogged({"refused-secret"});
}

// Version 1 as it always was: the one lookup of the engine's version comes
// before the request, which is unchanged. A server without the lookup (404)
// is taken as version 1, as the CLIs take it.
TEST_F(Secrets, VersionOneIsLookedUpThenWrittenAndReadAsBefore) {
  struct Case {
    const char* key;
    bool lookupMissing;
  } cases[] = {{"app/db", false}, {"old", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string lookup = std::string("/v1/sys/internal/ui/mounts/secret/data/webapp/") + c.key;
    const std::string path = std::string("/v1/secret/data/webapp/") + c.key;
    if (c.lookupMissing) {
      // Once for the write, once for the read.
      for (int times = 0; times < 2; ++times) fake.answer("GET", lookup, 404, errorsBody("unsupported path"));
    }
    clearJournal();
    ASSERT_TRUE(write(c.key, data(R"({"k":"v-secret"})")));
    EXPECT_THAT(requests(), ElementsAre("GET " + lookup, "PUT " + path));
    EXPECT_EQ(onlyBody("PUT", path), R"({"k":"v-secret"})");
    clearJournal();
    ASSERT_TRUE(read(c.key));
    EXPECT_THAT(requests(), ElementsAre("GET " + lookup, "GET " + path));
    EXPECT_THAT(log, ElementsAre(std::string("Secrets at path secret/data/webapp/") + c.key + ": [k]"));
  }
  EXPECT_THAT(fake.unused(), ElementsAre());
}

// A refused lookup is the operation's failure: nothing is written or read
// on a guess that could store the secret in the wrong shape.
TEST_F(Secrets, RefusedLookupFailsTheOperation) {
  constexpr char kLookup[] = "/v1/sys/internal/ui/mounts/secret/data/webapp/x";
  // Every lookup either operation makes is refused.
  for (int lookup = 0; lookup < 2 * (1 + kLookupRetries); ++lookup) {
    fake.answer("GET", kLookup, 403,
                errorsBody("preflight capability check returned 403, please ensure client's policies grant "
                           "access to path \"secret/data/webapp/x/\""));
  }
  Result<void> done = write("x", data(R"({"k":"refused-secret"})"));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to create secrets: cannot tell the version of the kv engine serving "
                                 "secret/data/webapp/x: "));
  EXPECT_THAT(log[0], HasSubstr("preflight capability check returned 403"));
  done = read("x");
  ASSERT_FALSE(done);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("Failed to list secrets at path secret/data/webapp/x: cannot tell the version of "
                                 "the kv engine serving secret/data/webapp/x: "));
  // Each operation asked again before it gave up.
  EXPECT_EQ(requests(), std::vector<std::string>(size_t{2} * (1 + kLookupRetries), std::string("GET ") + kLookup));
  expectNotLogged({"refused-secret"});
}

// A cluster's standby may refuse a login token the active node issued a
// moment before: a lookup refused a few times and then answered goes on.
TEST_F(Secrets, LookupRefusedForAMomentIsAskedAgain) {
  constexpr char kLookup[] = "/v1/sys/internal/ui/mounts/secret/data/webapp/x";
  fake.answer("GET", kLookup, 403, errorsBody("permission denied"));
  fake.answer("GET", kLookup, 403, errorsBody("permission denied"));
  Result<void> done = write("x", data(R"({"k":"later-secret"})"));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_THAT(requests(), ElementsAre(std::string("GET ") + kLookup, std::string("GET ") + kLookup,
                                      std::string("GET ") + kLookup, std::string("PUT /v1/secret/data/webapp/x")));
  expectNotLogged({"later-secret"});
}

class SecretsV2 : public Secrets {
 protected:
  JsonObject mountBody() const override { return {{"type", "kv"}, {"options", JsonObject{{"version", "2"}}}}; }
};

// A deleted version reads as 404 with its metadata and "data" null: nothing
// is there, and the metadata's names are not taken for the secret's.
TEST_F(SecretsV2, DeletedVersionReadsAsNothing) {
  ASSERT_TRUE(write("gone", data(R"({"k":"v-secret"})")));
  clearJournal();
  fake.answer("GET", "/v1/secret/data/webapp/gone", 404,
              R"({"data":{"data":null,"metadata":{"deletion_time":"2026-12-15T06:18:46Z","destroyed":false,)"
              R"("version":1}}})");
  ASSERT_TRUE(read("gone"));
  EXPECT_THAT(log, ElementsAre("No secrets found at path secret/data/webapp/gone"));
}

// Every write names the version it replaces (check-and-set), read just
// before with the same token: it goes through on an engine that requires
// check-and-set, as this one does, and on any other. Live data it replaces
// is named by its keys; a deleted or destroyed latest version still counts.
TEST_F(SecretsV2, WriteNamesTheVersionItReplaces) {
  server.requireCheckAndSet();
  struct Case {
    const char* key;
    std::vector<std::string> before;  // versions another writer made, the last one deleted when `deleted`
    bool deleted;
    const char* cas;
    const char* replacing;  // the line before the write, "" for none
  } cases[] = {
      {"fresh", {}, false, "0", ""},
      {"live",
       {R"({"b":"old-secret-b","a":"old-secret-a"})"},
       false,
       "1",
       "Replacing the secrets at path secret/data/webapp/live: [a b]"},
      {"deleted", {R"({"a":"old-secret-a"})", R"({"c":"old-secret-c"})"}, true, "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = std::string("webapp/") + c.key;
    for (const std::string& version : c.before) server.storeVersion("secret/", key, version);
    if (c.deleted) server.deleteLatest("secret/", key);
    serve(c.key);
    clearJournal();
    Result<void> done = write(c.key, data(R"({"k":"new-secret"})"));
    ASSERT_TRUE(done) << done.error().message;
    const std::string path = "/v1/secret/data/webapp/" + std::string(c.key);
    EXPECT_THAT(requests(), ElementsAre("GET /v1/sys/internal/ui/mounts/secret/data/webapp/" + std::string(c.key),
                                        "GET " + path, "PUT " + path));
    EXPECT_EQ(onlyBody("PUT", path), std::string(R"({"data":{"k":"new-secret"},"options":{"cas":)") + c.cas + "}}");
    EXPECT_EQ(stored(key), R"({"k":"new-secret"})");
    std::vector<std::string> lines;
    if (*c.replacing) lines.emplace_back(c.replacing);
    lines.push_back("Successfully created secrets at path secret/data/webapp/" + std::string(c.key) + ": [k]");
    EXPECT_EQ(log, lines);
    expectNotLogged({"old-secret-a", "old-secret-b", "old-secret-c", "new-secret"});
  }
}

// Another writer between the read and the write: the write is refused for
// the version it named, read again and written once more; a second time
// the refusal is the write's failure.
TEST_F(SecretsV2, AnotherWriterInBetweenIsReadAgainOnce) {
  const std::string path = "/v1/secret/data/webapp/race";
  for (int writersInBetween : {1, 2}) {
    SCOPED_TRACE(writersInBetween);
    const std::string key = "webapp/race";
    server.storeVersion("secret/", key, R"({"a":"first-secret"})");
    int left = writersInBetween;
    std::function<void()> otherWriter = [&] {
      server.storeVersion("secret/", key, R"({"c":"other-writer-secret"})");
      if (--left > 0) server.beforeNextWrite = otherWriter;
    };
    server.beforeNextWrite = otherWriter;
    serve("race");
    clearJournal();
    Result<void> done = write("race", data(R"({"k":"new-secret"})"));
    const std::vector<std::string> readAndWrite{"GET " + path, "PUT " + path};
    std::vector<std::string> expected{"GET /v1/sys/internal/ui/mounts/secret/data/webapp/race"};
    for (int attempt = 0; attempt < 2; ++attempt)
      expected.insert(expected.end(), readAndWrite.begin(), readAndWrite.end());
    EXPECT_EQ(requests(), expected);
    const std::string readAgain =
        "The secrets at path secret/data/webapp/race changed after this run read them (check-and-set): reading them "
        "again";
    if (writersInBetween == 1) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(stored(key), R"({"k":"new-secret"})");
      EXPECT_THAT(log, ElementsAre("Replacing the secrets at path secret/data/webapp/race: [a]", readAgain,
                                   "Replacing the secrets at path secret/data/webapp/race: [c]",
                                   "Successfully created secrets at path secret/data/webapp/race: [k]"));
    } else {
      ASSERT_FALSE(done);
      EXPECT_FALSE(done.error().endsRun);
      EXPECT_EQ(stored(key), R"({"c":"other-writer-secret"})");
      ASSERT_EQ(log.size(), 4u);
      EXPECT_THAT(log[3], StartsWith("Failed to create secrets: the secrets at path secret/data/webapp/race changed "
                                     "again while this run wrote them: "));
      EXPECT_THAT(log[3], HasSubstr("check-and-set parameter did not match the current version"));
    }
    expectNotLogged({"first-secret", "other-writer-secret", "new-secret"});
  }
}

// The read before the write is the application's too: refused, it is the
// write's refusal, left to the caller as any other, and nothing is written.
TEST_F(SecretsV2, RefusedReadBeforeTheWriteWritesNothing) {
  serve("x");
  fake.answer("GET", "/v1/secret/data/webapp/x", 403, errorsBody("permission denied"));
  clearJournal();
  Result<void> done = logged([&] {
    return writeSecrets(client, token, config, "x", data(R"({"k":"refused-secret"})"), Refusal::leftToCaller);
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::denied);
  EXPECT_THAT(done.error().message, StartsWith("reading the secrets at path secret/data/webapp/x before replacing "
                                               "them: "));
  EXPECT_THAT(log, ElementsAre());
  EXPECT_EQ(countRequests("PUT", "/v1/secret/data/webapp/x"), 0u);
}

}  // namespace
}  // namespace sealkeep::secrets
