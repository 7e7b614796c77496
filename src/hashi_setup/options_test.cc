/*
 * Tests parseOptions, usageText, hideSecretArguments and cutUnsealKeys against a fixed usage
 * listing and tables of argument lists with their expected results. parse puts a program name in
 * front, so each case lists only what follows it.
 */
#include "hashi_setup/options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace sealkeep {
namespace {

// usageText must match this text byte for byte, in the table's order.
constexpr const char* kUsage =
    "Usage of ./sealkeep:\n"
    "  -b string\n"
    "    \tVault base URL in format: https://<host/ip>:<port>\n"
    "  -c string\n"
    "    \tCreate secrets in format: {\"path\": <relative path to /secret/data/webapp/>, "
    "\"data\": {\"key1\": \"vaule1>\",\"key2\": \"value2\"}}\n"
    "  -d string\n"
    "    \tVault storage directory\n"
    "  -f string\n"
    "    \tKube CA cert file location\n"
    "  -r string\n"
    "    \tRoot key\n"
    "  -s string\n"
    "    \tKubernetes Secret holding the unseal key store\n"
    "  -u string\n"
    "    \tUnseal keys, separated by space\n";

// The arguments are string literals, so their pointers stay valid for parseOptions.
std::expected<Options, OptionsExit> parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"./sealkeep"};
  argv.insert(argv.end(), args);
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, UsageListsEveryOptionAlphabetically) { EXPECT_EQ(usageText("./sealkeep"), kUsage); }

// "-r=" sets an empty value, like the default. The last of a repeated option wins. The first
// non-option ("rest", "-", "") is counted as ignored together with every option after it. After
// "-u k1", "k2" is a non-option, so four arguments are ignored. A "--" is consumed and not
// counted.
TEST(OptionsTest, TakesValuesTheWayGoFlagsDo) {
  struct Case {
    std::initializer_list<const char*> args;
    Options want;
  } cases[] = {
      {{}, {}},
      {{"-r", "tok"}, {.r = "tok"}},
      {{"--r", "tok"}, {.r = "tok"}},
      {{"-r=tok"}, {.r = "tok"}},
      {{"--r=a=b"}, {.r = "a=b"}},
      {{"-r="}, {}},
      {{"-b", "-c"}, {.b = "-c"}},
      {{"-u", "a  b", "-d", "/v/", "-f", "/ca"}, {.u = "a  b", .f = "/ca", .d = "/v/"}},
      {{"-s", "vault-keys", "-d", "/v/"}, {.d = "/v/", .s = "vault-keys"}},
      {{"-r", "one", "-r", "two"}, {.r = "two"}},
      {{"-r", "x", "rest", "-b", "url"}, {.r = "x", .ignored = 3}},
      {{"-r", "x", "-", "-b", "url"}, {.r = "x", .ignored = 3}},
      {{"-r", "x", "", "-b", "url"}, {.r = "x", .ignored = 3}},
      {{"-u", "k1", "k2", "k3", "-b", "https://vault:8200"}, {.u = "k1", .ignored = 4}},
      {{"--", "-b", "url"}, {.ignored = 2}},
      {{"-r", "x", "--"}, {.r = "x"}},
      {{"-c", "{\"path\":\"p\"}", "--", "-nope"}, {.c = "{\"path\":\"p\"}", .ignored = 1}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Each argument in brackets, for the failure messages.
    for (const char* arg : c.args) shown += std::string("[") + arg + "]";
    auto got = parse(c.args);
    // A failed parse prints its exit text.
    ASSERT_TRUE(got) << shown << ": " << got.error().text;
    EXPECT_EQ(got->r, c.want.r) << shown;
    EXPECT_EQ(got->u, c.want.u) << shown;
    EXPECT_EQ(got->b, c.want.b) << shown;
    EXPECT_EQ(got->f, c.want.f) << shown;
    EXPECT_EQ(got->d, c.want.d) << shown;
    EXPECT_EQ(got->c, c.want.c) << shown;
    EXPECT_EQ(got->s, c.want.s) << shown;
    EXPECT_EQ(got->ignored, c.want.ignored) << shown;
  }
}

// Hidden values keep their length in stars, and "-c=" has nothing to hide. "-f" takes the next
// "-r" as its value, so that "-r" is not an option and stays. Parsing stops at "rest", so the "-u"
// after it is not touched.
TEST(OptionsTest, SecretValuesLeaveTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> hidden;
  } cases[] = {
      {{"-r", "hvs.root", "-u", "k1 k2 k3", "-c", "{\"path\":\"p\"}", "-b", "https://v:8200", "-d", "/v"},
       {"-r", "********", "-u", "********", "-c", "************", "-b", "https://v:8200", "-d", "/v"}},
      {{"--r=hvs.root", "-u=k1", "-c=", "-f", "-r"}, {"--r=********", "-u=**", "-c=", "-f", "-r"}},
      {{"-r", "one", "-r", "two", "rest", "-u", "k"}, {"-r", "***", "-r", "***", "rest", "-u", "k"}},
      // A command line that does not parse ends the run before anything.
      {{"-r", "hvs.root", "-x"}, {"-r", "hvs.root", "-x"}},
  };
  for (const Case& c : cases) {
    // storage owns writable strings and argv points into their buffers, so the overwrite is
    // visible when they are read back.
    std::vector<std::string> storage = {"./sealkeep"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    // A copy of the arguments as they were, for the failure message.
    const std::vector<std::string> before = storage;
    hideSecretArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> after(argv.begin() + 1, argv.end());
    EXPECT_EQ(after, c.hidden) << before[1];
    // The program name is never changed.
    EXPECT_EQ(argv[0], before[0]);
  }
}

// "-help" returns before "-nope" is seen, so the status is 0. "--c" with no argument after it
// needs one. "---x" is bad syntax. Control bytes in an unknown name are shown escaped.
TEST(OptionsTest, HelpAndErrorsPrintUsageAndChooseTheStatus) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* firstLine;  // before the usage listing; "" for none
    int status;
  } cases[] = {
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-h=1"}, "", 0},
      {{"-r", "x", "-help", "-nope"}, "", 0},
      {{"-x"}, "flag provided but not defined: -x\n", 2},
      {{"--verbose=1"}, "flag provided but not defined: -verbose\n", 2},
      {{"-R", "x"}, "flag provided but not defined: -R\n", 2},
      {{"-r"}, "flag needs an argument: -r\n", 2},
      {{"-b", "url", "--c"}, "flag needs an argument: -c\n", 2},
      {{"---x"}, "bad flag syntax: ---x\n", 2},
      // The value after "=" is never shown: it may be a key.
      {{"-=x"}, "bad flag syntax: -=\n", 2},
      {{"--=x"}, "bad flag syntax: --=\n", 2},
      {{"---r=s.root-token"}, "bad flag syntax: ---r=\n", 2},
      // What the terminal shows never comes from an argument's control bytes.
      {{"-\x1b[2J\n2026/12/15 05:00:00 x"}, "flag provided but not defined: -\\x1b[2J\\n2026/12/15 05:00:00 x\n", 2},
      {{"---\r\xff"}, "bad flag syntax: ---\\r\\xff\n", 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* arg : c.args) shown += std::string("[") + arg + "]";
    auto got = parse(c.args);
    // Every case ends parsing with an OptionsExit.
    ASSERT_FALSE(got) << shown;
    // The exit text is the error line, if any, followed by the whole usage listing; help has no
    // error line.
    EXPECT_EQ(got.error().text, std::string(c.firstLine) + kUsage) << shown;
    EXPECT_EQ(got.error().status, c.status) << shown;
  }
}

// The program name is shown escaped in the usage heading; "-h" is passed only to get the usage
// text.
TEST(OptionsTest, UsageNamesTheProgramAsInvoked) {
  struct Case {
    const char* program;
    const char* shown;
  } cases[] = {
      {"/usr/local/bin/sk", "/usr/local/bin/sk"},
      {"./sk\x1b]0;title\a", "./sk\\x1b]0;title\\x07"},
  };
  for (const Case& c : cases) {
    const char* argv[] = {c.program, "-h"};
    auto got = parseOptions(2, argv);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with(std::string("Usage of ") + c.shown + ":\n  -b string\n"))
        << got.error().text;
  }
}

// Leading and trailing spaces give empty keys, a single space gives two, and a tab stays inside a
// key.
TEST(OptionsTest, UnsealKeysAreCutAtEverySingleSpace) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* value;
    Keys keys;
  } cases[] = {
      {"", {}},
      {"k1", {"k1"}},
      {"k1 k2 k3", {"k1", "k2", "k3"}},
      {"k1  k2 k3", {"k1", "", "k2", "k3"}},
      {" k1 ", {"", "k1", ""}},
      {" ", {"", ""}},
      {"k1\tk2", {"k1\tk2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cutUnsealKeys(c.value), c.keys) << "[" << c.value << "]";
}

}  // namespace
}  // namespace sealkeep
