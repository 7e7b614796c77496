/*
 * Checks the decoders against literal JSON bodies: the decoded fields, and the text printResponse
 * and printHealth make of them. Cases cover Go-style messages for wrong types and ranges, zero
 * values for missing members, and cutting long texts to 4 KiB with a note of the full size. They
 * also cover the generic answer rules: an empty body, "errors" alone or beside other members, and
 * falling back to the body as Data.
 */
#include "vault/decode.h"

#include <gtest/gtest.h>

#include "tests/support/answer_testing.h"

#include "base/log.h"
#include "vault/records.h"

namespace sealkeep::vault {
namespace {

using sealkeep::testing::recordOf;

// Records a test failure on invalid JSON but returns a null Json so the test can go on; a null
// body decodes as a record of zero values.
Json parse(std::string_view text) {
  auto parsed = parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Members a record does not list ("unknown", auth's "extra") are ignored, and wrap_info null
// leaves WrapInfo absent. Numbers in data print their literal text, so 1.50 stays 1.50 and the
// 30-digit integer is not rounded.
TEST(DecodeTest, ResponseFieldsAndPrinting) {
  auto response =
      decodeResponse(parse(R"({"request_id":"r1","lease_id":"l","lease_duration":3600,"renewable":true,)"
                           R"("data":{"big":123456789012345678901234567890,"f":1.50,"s":"x","n":null,"l":[1,"a"]},)"
                           R"("warnings":["w1","w2"],"auth":{"client_token":"hvs.t","policies":["p"],"extra":{}},)"
                           R"("wrap_info":null,"mount_type":"kv","unknown":[1,2]})"));
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_TRUE(response->Auth);
  EXPECT_EQ(response->Auth->ClientToken, "hvs.t");
  EXPECT_FALSE(response->WrapInfo);
  // A present auth block shows neither the token nor an address of the process.
  EXPECT_EQ(printResponse(*response),
            "&{RequestID:r1 LeaseID:l LeaseDuration:3600 Renewable:true "
            "Data:map[big:123456789012345678901234567890 f:1.50 l:[1 a] n:<nil> s:x] "
            "Warnings:[w1 w2] Auth:&{\u2026} WrapInfo:<nil> MountType:kv}");
}

// An absent response prints <nil>. A default record prints its absent Data and Warnings as map[]
// and [], the same as present but empty ones.
TEST(DecodeTest, AbsentPartsPrintAsZeroValues) {
  EXPECT_EQ(printResponse(std::nullopt), "<nil>");
  EXPECT_EQ(printResponse(VaultResponse{}),
            "&{RequestID: LeaseID: LeaseDuration:0 Renewable:false Data:map[] Warnings:[] Auth:<nil> "
            "WrapInfo:<nil> MountType:}");
}

// Each body has one bad member, and the message must name the record, the JSON key and the Go
// type. 1.5 fails because from_chars stops at the '.'. 9223372036854775808 is one past the int64
// maximum. The auth case shows a nested block's error naming SecretAuth.
TEST(DecodeTest, WrongTypesAndRangesAreErrorsNamingTheField) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"request_id":5})", "json: cannot unmarshal number 5 into field VaultResponse.request_id of type string"},
      {R"({"lease_duration":1.5})",
       "json: cannot unmarshal number 1.5 into field VaultResponse.lease_duration of type int64"},
      {R"({"lease_duration":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field VaultResponse.lease_duration of type int64"},
      {R"({"renewable":"yes"})", "json: cannot unmarshal string into field VaultResponse.renewable of type bool"},
      {R"({"data":[1]})", "json: cannot unmarshal array into field VaultResponse.data of type map[string]interface {}"},
      {R"({"warnings":["a",1]})", "json: cannot unmarshal array into field VaultResponse.warnings of type []string"},
      {R"({"auth":{"client_token":true}})",
       "json: cannot unmarshal bool into field SecretAuth.client_token of type string"},
      {R"([1])", "json: cannot unmarshal array into a value of type VaultResponse"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeResponse(parse(c.body));
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().message, c.want);
    EXPECT_EQ(decoded.error().kind, ErrorKind::parse);
  }
  // The literal is "0." plus 4998 sevens, 5000 bytes. The message keeps 4096 of them ("0." and
  // 4094 sevens), then an ellipsis and the full size.
  auto huge = decodeResponse(parse(R"({"request_id":0.)" + std::string(4998, '7') + "}"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message,
            "json: cannot unmarshal number 0." + std::string(4094, '7') +
                "\u2026 [cut: 5000 bytes in all] into field VaultResponse.request_id of type string");
  // A negative number is out of range for the uint64 field and fails, even though it is a valid
  // JSON integer.
  auto health = decodeHealth(parse(R"({"last_wal":-1})"));
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message, "json: cannot unmarshal number -1 into field HealthStatus.last_wal of type uint64");
}

// last_wal is the uint64 maximum and echo_duration_ms is negative; both must decode. The extra
// "more" member is ignored.
TEST(DecodeTest, HealthDecodesAndPrintsEveryFieldInOrder) {
  auto health = decodeHealth(
      parse(R"({"initialized":true,"sealed":false,"standby":false,"performance_standby":false,)"
            R"("replication_performance_mode":"disabled","replication_dr_mode":"disabled",)"
            R"("server_time_utc":1765000000,"version":"1.17.2","cluster_name":"c","cluster_id":"id",)"
            R"("last_wal":18446744073709551615,"enterprise":false,"echo_duration_ms":-3,"clock_skew_ms":0,)"
            R"("replication_primary_canary_age_ms":0,"ha_connection_healthy":false,)"
            R"("last_request_forwarding_heartbeat_ms":7,"more":"ignored"})"));
  ASSERT_TRUE(health) << health.error().message;
  // A present false must be told apart from absent: HAConnectionHealthy prints false while the
  // missing RemovedFromCluster prints <nil>.
  ASSERT_TRUE(health->HAConnectionHealthy);
  EXPECT_FALSE(*health->HAConnectionHealthy);
  // The optional booleans print their value, or <nil> when left out; never
  // an address of the process.
  EXPECT_EQ(printHealth(*health),
            "&{Initialized:true Sealed:false Standby:false PerformanceStandby:false "
            "ReplicationPerformanceMode:disabled ReplicationDRMode:disabled ServerTimeUTC:1765000000 "
            "Version:1.17.2 ClusterName:c ClusterID:id LastWAL:18446744073709551615 Enterprise:false "
            "EchoDurationMillis:-3 ClockSkewMillis:0 ReplicationPrimaryCanaryAgeMillis:0 "
            "RemovedFromCluster:<nil> HAConnectionHealthy:false LastRequestForwardingHeartbeatMillis:7}");
  auto removed = decodeHealth(parse(R"({"removed_from_cluster":true,"ha_connection_healthy":true})"));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_NE(printHealth(*removed).find(" RemovedFromCluster:true HAConnectionHealthy:true "), std::string::npos);
}

TEST(DecodeTest, RecordsPrintedWholeAreCutAt4KiBAsTheLogShowsThem) {
  auto health = decodeHealth(parse(R"({"version":")" + std::string(5000, 'v') + R"(","cluster_name":"c"})"));
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->Version.size(), 5000u);  // the record keeps what was sent
  const std::string head =
      "&{Initialized:false Sealed:false Standby:false PerformanceStandby:false "
      "ReplicationPerformanceMode: ReplicationDRMode: ServerTimeUTC:0 Version:";
  // An empty HealthStatus prints "ClusterName:" with nothing after it, so the whole text is that
  // length plus the 5000 v's plus one byte for "c".
  const size_t whole = printHealth(HealthStatus{}).size() + 5000 + 1;  // the version and "c"
  EXPECT_EQ(printHealth(*health),
            head + std::string(4096 - head.size(), 'v') + "\u2026 [cut: " + std::to_string(whole) + " bytes in all]");

  // A mounts answer of 31 MiB (DEL characters, which the log shows as
  // four bytes each): one line of 4 KiB and a note of the full size.
  VaultResponse mounts;
  mounts.Data.emplace();
  (*mounts.Data)["huge/"] = Json(JsonObject{{"description", std::string(31 << 20, '\x7f')}});
  const std::string printed = printResponse(mounts);
  const std::string start = "&{RequestID: LeaseID: LeaseDuration:0 Renewable:false Data:map[huge/:map[description:";
  // Each DEL takes four bytes in the log, so only a quarter of the room left after `start` is
  // filled.
  const size_t shown = (4096 - start.size()) / 4;
  // The total counts the raw 31 MiB of data, not its four-byte log form. It is the empty print,
  // with map[] swapped for the nested map's wrappers.
  const size_t total = printResponse(VaultResponse{}).size() - std::string("map[]").size() +
                       std::string("map[huge/:map[description:]]").size() + (31 << 20);
  EXPECT_EQ(printed, start + std::string(shown, '\x7f') + "\u2026 [cut: " + std::to_string(total) + " bytes in all]");
  // The literal 32505856 has as many digits as `total`, so this bounds the log line at 4096 bytes
  // plus one note.
  EXPECT_LE(logText(printed).size(), 4096 + std::string("\u2026 [cut: 32505856 bytes in all]").size());
}

TEST(DecodeTest, TypedRecordsKeepZeroValuesForMissingMembers) {
  // keys is null, so it stays an empty vector rather than an error.
  auto init = decodeInitResult(parse(R"({"keys_base64":["a","b"],"root_token":"hvs.r","keys":null})"));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->keys_base64, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(init->keys.empty());
  EXPECT_EQ(init->root_token, "hvs.r");
  auto seal =
      decodeSealStatus(parse(R"({"sealed":true,"t":3,"n":5,"progress":1,"type":"shamir","storage_type":"file"})"));
  ASSERT_TRUE(seal);
  EXPECT_TRUE(seal->sealed);
  EXPECT_EQ(seal->t, 3);
  auto root =
      decodeGenerateRootStatus(parse(R"({"nonce":"n","otp":"o","otp_length":28,"complete":true,"encoded_token":"e"})"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->otp_length, 28);
  EXPECT_TRUE(root->complete);
  // "1" is a string, so the integer field fails to decode.
  EXPECT_FALSE(decodeGenerateRootStatus(parse(R"({"progress":"1"})")));
}

TEST(DecodeTest, GenericAnswerRules) {
  struct Case {
    const char* body;
    bool record;
    const char* error;  // nullptr: no error
    const char* printed;
  } cases[] = {
      {"", false, nullptr, "<nil>"},
      // Only an empty body is nothing; white space alone does not decode.
      {" \n", false, "invalid JSON at byte offset 2: the document is empty", nullptr},
      {R"({"errors":[]})", false, nullptr, "<nil>"},
      {R"({"errors":["a","b"],"x":1})", false, "a b", nullptr},
      {R"({"keys":["k"],"n":12345678901234567890123})", true, nullptr,
       "&{RequestID: LeaseID: LeaseDuration:0 Renewable:false Data:map[keys:[k] n:12345678901234567890123] "
       "Warnings:[] Auth:<nil> WrapInfo:<nil> MountType:}"},
      {"{}", true, nullptr,
       "&{RequestID: LeaseID: LeaseDuration:0 Renewable:false Data:map[] Warnings:[] Auth:<nil> "
       "WrapInfo:<nil> MountType:}"},
      {R"({"request_id":"r","data":{"a":"b"}})", true, nullptr,
       "&{RequestID:r LeaseID: LeaseDuration:0 Renewable:false Data:map[a:b] Warnings:[] Auth:<nil> "
       "WrapInfo:<nil> MountType:}"},
      {R"({"data":{}})", true, nullptr,
       "&{RequestID: LeaseID: LeaseDuration:0 Renewable:false Data:map[] Warnings:[] Auth:<nil> "
       "WrapInfo:<nil> MountType:}"},
  };
  for (const Case& c : cases) {
    Answer answer = decodeAnswer(c.body);
    EXPECT_EQ(recordOf(answer).has_value(), c.record) << c.body;
    EXPECT_EQ(!answer, c.error != nullptr) << c.body;
    if (c.error && !answer) {
      EXPECT_EQ(answer.error().message, c.error);
    }
    if (c.printed) {
      EXPECT_EQ(printResponse(recordOf(answer)), c.printed) << c.body;
    }
  }
  // A truncated body fails in the parser, and its error keeps ErrorKind::parse.
  Answer broken = decodeAnswer("{\"data\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::parse);
}

// Errors beside other members are the server's: callers may branch on a
// refusal, and a long text is cut.
TEST(DecodeTest, ErrorsBesideDataAreServerErrors) {
  struct Case {
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {R"({"errors":["busy",""],"x":1})", ErrorKind::server, "busy "},
      {R"({"errors":["1 error occurred: permission denied"],"x":1})", ErrorKind::denied,
       "1 error occurred: permission denied"},
      {R"({"errors":"permission denied","x":1})", ErrorKind::denied, "permission denied"},
      {R"({"errors":[{"why":"permission denied"}],"x":1})", ErrorKind::denied, "map[why:permission denied]"},
      {R"({"errors":["root generation already in progress"],"x":1})", ErrorKind::rootGenerationInProgress,
       "root generation already in progress"},
      {R"({"errors":[")" + std::string(5000, 'e') + R"(","tail"],"x":1})", ErrorKind::server,
       std::string(4096, 'e') + "… [cut: 5005 bytes in all]"},
  };
  for (const Case& c : cases) {
    Answer answer = decodeAnswer(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().kind, c.kind) << c.body;
    EXPECT_EQ(answer.error().message, c.message);
  }
}

}  // namespace
}  // namespace sealkeep::vault
