/*
 * Tests enableKVEngine against the KvFakeTest fixture, which offers a scripted fake and a
 * simulated server. An answer queued with fake.answer replaces the server's reply to one request;
 * any unqueued request reaches the server, whose mounts persist for the rest of the test. Each
 * test calls enable() and then checks the requests sent, the bodies written and the captured log
 * lines.
 */
#include "secrets/kv_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/secrets_testing.h"

namespace sealkeep::secrets {
namespace {

using sealkeep::Json;
using sealkeep::JsonArray;
using sealkeep::JsonObject;
using secrets::testing::endingLine;
using secrets::testing::errorsBody;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The mount table read and the mount write for "secret/", as request paths.
constexpr char kMounts[] = "/v1/sys/mounts";
constexpr char kMount[] = "/v1/sys/mounts/secret";

class KvEngine : public secrets::testing::KvFakeTest {
 protected:
  // Runs one enableKVEngine call with the fixture's client and token, capturing what it logs so
  // each test can check `log`.
  Result<void> enable() {
    return logged([&] { return enableKVEngine(client, token); });
  }
};

// What the mount table holds at "secret/" decides alone whether the engine
// is mounted; the write is always the bare {"type":"kv"}. An engine that
// names another type is never mounted over.
TEST_F(KvEngine, MountDecisionTable) {
  // `write` says whether a PUT is both scripted and expected. `ends` says whether the run must end
  // with the "An engine of type" line.
  struct Case {
    const char* name;
    JsonObject table;
    bool write;
    bool ends = false;
  } cases[] = {
      {"no secret/", {{"sys/", JsonObject{{"type", "system"}}}, {"secrets/", JsonObject{{"type", "kv"}}}}, true},
      {"not an object", {{"secret/", "kv"}}, true},
      {"type absent", {{"secret/", JsonObject{{"description", "kv"}, {"options", nullptr}}}}, true},
      {"type not a string", {{"secret/", JsonObject{{"type", JsonArray{"kv"}}}}}, true},
      {"type KV", {{"secret/", JsonObject{{"type", "KV"}}}}, false, true},
      {"type kv-v2", {{"secret/", JsonObject{{"type", "kv-v2"}}}}, false, true},
      {"kv", {{"secret/", JsonObject{{"type", "kv"}}}}, false},
      {"kv with options",
       {{"secret/", JsonObject{{"type", "kv"},
                               {"options", JsonObject{{"version", "2"}}},
                               {"description", "key/value secret storage"},
                               {"accessor", "kv_1234"}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request journal and the log for each case, so the counts and log indexes below
    // are per case.
    clearJournal();
    fake.answer("GET", kMounts, 200, toJsonText(JsonObject{{"data", c.table}}));
    // Answered from the script, so nothing is really mounted between cases.
    if (c.write) fake.answer("PUT", kMount, 204);

    Result<void> done = enable();
    EXPECT_EQ(countRequests("PUT", kMount), c.write ? 1u : 0u);
    if (c.ends) {
      EXPECT_THAT(endingLine(done), StartsWith("An engine of type "));
      continue;
    }
    ASSERT_TRUE(done) << done.error().message;
    if (c.write) {
      EXPECT_EQ(onlyBody("PUT", kMount), R"({"type":"kv"})");
    }

    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log[0], StartsWith("Existing mounts: &{"));
    // The engine line is logged only when "secret/" holds an object. The "not an object" case, for
    // example, has a mount entry that is the text "kv", so no engine line appears and the engine
    // is mounted.
    const Json* entry = c.table.contains("secret/") ? &c.table.at("secret/") : nullptr;
    const bool object = entry && entry->asObject();
    EXPECT_EQ(lineStarting("Path /secret enabled with engine: ").empty(), !object);
    if (object) {
      EXPECT_THAT(lineStarting("Path /secret enabled with engine: "),
                  StartsWith("Path /secret enabled with engine: map["));
    }
    if (c.write) {
      EXPECT_EQ(log.back(), "Successfully enabled kv engine on path /secret: <nil>");
    } else {
      // A mount that is kept logs exactly two lines: the mount table and the engine.
      EXPECT_THAT(log, SizeIs(2));
    }
  }
  // Every queued answer was used, so each case whose `write` is true made its PUT.
  EXPECT_THAT(fake.unused(), ElementsAre());
}

TEST_F(KvEngine, FreshServerGetsOneMountThenNoMore) {
  ASSERT_TRUE(enable());
  EXPECT_THAT(writes(), ElementsAre(std::string("PUT ") + kMount));
  EXPECT_EQ(onlyBody("PUT", kMount), R"({"type":"kv"})");
  const JsonObject* secret = server.mount("secret/");
  ASSERT_TRUE(secret);
  EXPECT_EQ(toJsonText(secret->at("type")), R"("kv")");
  // A mount without options shows them empty, as a real server does: version 1.
  ASSERT_TRUE(secret->at("options").asObject());
  EXPECT_TRUE(secret->at("options").asObject()->empty());
  EXPECT_EQ(log.back(), "Successfully enabled kv engine on path /secret: <nil>");

  // The second call reaches the server, which now holds the mount from the first call, so nothing
  // is written.
  clearJournal();
  ASSERT_TRUE(enable());
  EXPECT_TRUE(writes().empty());
  EXPECT_THAT(log,
              ElementsAre(StartsWith("Existing mounts: &{"), StartsWith("Path /secret enabled with engine: map[")));
}

TEST_F(KvEngine, MountAnswerIsLoggedByItsValues) {
  // A 200 answer with a body is logged by its values, starting with the request id. The 204
  // answers above log "<nil>" instead.
  fake.answer("PUT", kMount, 200, R"({"request_id":"mount-1","data":{}})");
  ASSERT_TRUE(enable());
  EXPECT_THAT(log.back(), StartsWith("Successfully enabled kv engine on path /secret: &{mount-1 "));
}

TEST_F(KvEngine, AnotherEngineAtSecretEndsTheRunWithoutAMount) {
  // Mounts a "transit" engine on the simulated server directly, so the table read by enable()
  // names it.
  ASSERT_TRUE(vault::write(client, token, "sys/mounts/secret", {{"type", "transit"}}));
  clearJournal();
  Result<void> done = enable();
  EXPECT_EQ(endingLine(done),
            "An engine of type \"transit\" is mounted at secret/, where the application's kv engine belongs: move or "
            "remove it, or mount a kv engine there");
  EXPECT_THAT(lineStarting("Path /secret enabled with engine: "), HasSubstr("type:transit"));
  EXPECT_EQ(countRequests("PUT", kMount), 0u);
}

// A refusal is returned for the caller to mend with another token; any
// other failure ends the run.
TEST_F(KvEngine, RefusalsAreReturnedOtherFailuresEndTheRun) {
  fake.answer("GET", kMounts, 403, errorsBody("permission denied"));
  Result<void> done = enable();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_EQ(done.error().kind, ErrorKind::denied);
  EXPECT_THAT(done.error().message, StartsWith("Not able to get sys/mounts: "));

  // A server error, unlike a refusal, ends the run.
  fake.answer("GET", kMounts, 500, errorsBody("internal error"));
  done = enable();
  EXPECT_THAT(endingLine(done), StartsWith("Not able to get sys/mounts: "));

  // The mount table read here is not queued, so it reaches the server, which has no "secret/"
  // mount. The PUT is therefore made, and it is refused.
  fake.answer("PUT", kMount, 403, errorsBody("permission denied"));
  done = enable();
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().endsRun);
  EXPECT_THAT(done.error().message, StartsWith("Failed to enable kv engine on path /secret: "));
}

}  // namespace
}  // namespace sealkeep::secrets
