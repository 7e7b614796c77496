#include "hashi_setup/secret_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "hashi_setup/settings.h"

namespace sealkeep {
namespace {

struct Parsed {
  Result<SecretRequest> request;
  std::string log;
};

Parsed parse(const std::string& text) {
  ScopedLogCapture logCapture;
  Result<SecretRequest> request = getSecretData(text, Settings{}.base_path);
  return {std::move(request), logCapture.take()};
}

TEST(SecretRequestTest, AcceptedRequests) {
  struct Case {
    const char* text;
    const char* secpath;
    const char* secs;  // as compact JSON
  } cases[] = {
      {R"({"path":"app/db","data":{"user":"me","on":true,"none":null}})", "app/db",
       R"({"none":null,"on":true,"user":"me"})"},
      // Numbers keep the text the caller wrote, nested ones too: a secret
      // is stored exactly as given, even past what a double holds.
      {R"({"path":"p","data":{"n":1.50,"e":1E+2,"neg":-0.0,"nest":{"a":[1,2.5e-7,{"b":3}]}}})", "p",
       R"({"e":1E+2,"n":1.50,"neg":-0.0,"nest":{"a":[1,2.5e-7,{"b":3}]}})"},
      {R"({"path":"p","data":{"a":9007199254740993,"b":12345678901234567890,"c":1e21,"d":1e-400}})", "p",
       R"({"a":9007199254740993,"b":12345678901234567890,"c":1e21,"d":1e-400})"},
      // Beyond a double: JSON all the same, sent as written.
      {R"({"path":"p","data":{"big":1e400,"deep":[[-1e999]]}})", "p", R"({"big":1e400,"deep":[[-1e999]]})"},
      {R"({"path":"p"})", "p", "{}"},
      {R"({"path":"p","data":null})", "p", "{}"},
      {R"({"path":"p","data":[1,2]})", "p", "{}"},
      {R"({"path":"p","data":"x"})", "p", "{}"},
      {R"({"path":"p","data":{}})", "p", "{}"},
      {R"({"path":"","data":{"k":"v"}})", "", R"({"k":"v"})"},
      {R"({"path":"a","path":"b","Path":"c"})", "b", "{}"},
      {R"({"path":"a/../b"})", "a/../b", "{}"},
      {R"({"path":"/lead"})", "/lead", "{}"},
      {R"({"path":"./x/"})", "./x/", "{}"},
  };
  for (const Case& c : cases) {
    Parsed got = parse(c.text);
    ASSERT_TRUE(got.request) << c.text << ": " << got.request.error().message;
    EXPECT_EQ(got.request->secpath, c.secpath) << c.text;
    EXPECT_EQ(toJsonText(got.request->secs), c.secs) << c.text;
    EXPECT_EQ(got.log, "") << c.text;
  }
}

TEST(SecretRequestTest, RefusedRequestsAreLoggedWithTheirReason) {
  struct Case {
    const char* text;
    const char* reason;  // part of the message; "" when the parser words it
  } cases[] = {
      {"{", ""},
      {"path=x", ""},
      {R"({"path":"x"} trailing)", ""},
      {R"([{"path":"x"}])", "not an array"},
      {R"("path")", "not a string"},
      {"42", "not a number"},
      {"true", "not a boolean"},
      {"null", "not null"},
      {R"({"data":{"k":"v"}})", "\"path\" must be a JSON string"},
      {R"({"path":null})", "\"path\" must be a JSON string"},
      {R"({"path":7})", "\"path\" must be a JSON string"},
      {R"({"path":["a"]})", "\"path\" must be a JSON string"},
      {R"({"path":"../x"})", "leads outside secret/data/webapp/"},
      {R"({"path":"a/../../../../sys/policy/x"})", "leads outside"},
      {R"({"path":"../webapp2/x"})", "leads outside"},
      {R"({"path":".."})", "leads outside"},
      {R"({"path":"."})", "leads outside"},
      {R"({"path":"a/.."})", "leads outside"},
  };
  for (const Case& c : cases) {
    Parsed got = parse(c.text);
    ASSERT_FALSE(got.request) << c.text;
    const std::string& message = got.request.error().message;
    EXPECT_FALSE(message.empty()) << c.text;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
    // One dated line carrying the message.
    EXPECT_TRUE(got.log.ends_with(" Error parsing json string: " + message + "\n")) << got.log;
    EXPECT_EQ(std::count(got.log.begin(), got.log.end(), '\n'), 1) << got.log;
  }
}

}  // namespace
}  // namespace sealkeep
