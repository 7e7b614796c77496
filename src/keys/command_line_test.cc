/*
 * Tests the sealkeep-keys parser through a helper that puts the program name before the arguments.
 * The tests cover what a good line yields, the reason and status of each refusal, and how
 * hideOperands masks import's keys in argv.
 */
#include "keys/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace sealkeep::keys {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// `args` is taken by value, so inserting the program name leaves the caller's list as it was.
std::expected<KeysRequest, UsageExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "sealkeep-keys");
  return parseKeysCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(KeysCommandLine, TakesTheRunsOptionsAroundTheCommandAndEachCommandsOwnFlags) {
  auto request = parse({"-d=/srv/vault", "import", "--recovery", "-b", "https://vault:8200", "--unseal", "k1 k2 k3"});
  ASSERT_TRUE(request) << request.error().text;
  EXPECT_EQ(request->command, "import");
  EXPECT_EQ(request->d, "/srv/vault");
  EXPECT_EQ(request->b, "https://vault:8200");
  EXPECT_TRUE(request->recovery);
  EXPECT_TRUE(request->unseal);
  EXPECT_EQ(request->operands, std::vector<std::string>{"k1 k2 k3"});
  // Index 7 counts the program name: "-d=/srv/vault" is 1, import 2, --recovery 3, -b 4, the URL
  // 5, --unseal 6 and the key string 7.
  EXPECT_EQ(request->operandIndexes, std::vector<int>{7});

  request = parse({"export", "--yes-print-keys", "-s", "vault-keys", "-f", "/ca.crt", "--", "-d"});
  ASSERT_FALSE(request) << "after --, -d is an operand, which export does not take";
  request = parse({"export", "--yes-print-keys", "-s", "vault-keys", "-f", "/ca.crt"});
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->printKeys);
  EXPECT_EQ(request->s, "vault-keys");
  EXPECT_EQ(request->f, "/ca.crt");
}

TEST(KeysCommandLine, RefusesWhatItCannotTakeWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<const char*> args;
    std::string line;
  } cases[] = {
      {{}, "no command given"},
      {{"a2V5LW9uZQ=="}, "unknown command (the commands are verify, rotate, import, export, escrow)"},
      {{"verify", "--yes-print-keys"}, "--yes-print-keys is a flag of export alone"},
      {{"rotate", "--recovery"}, "--recovery is a flag of import alone"},
      {{"verify", "extra"}, "verify takes no arguments besides its options"},
      {{"import", "--unseal"}, "--unseal needs the server: give -b"},
      {{"verify", "-b"}, "flag needs an argument: -b"},
      {{"export", "--yes-print-keys=secret"}, "flag provided but not defined: -yes-print-keys"},
      {{"verify", "-x\x1b[2J"}, "flag provided but not defined: -x\\x1b[2J"},
  };
  for (const Case& c : cases) {
    auto request = parse(c.args);
    ASSERT_FALSE(request) << c.line;
    // Every refusal, whatever its reason, exits with 2 and carries the usage after its line.
    EXPECT_EQ(request.error().status, 2);
    EXPECT_THAT(request.error().text, StartsWith(c.line + "\nUsage:\n"));
  }
  // Help works even without a command, because it returns before the check for a missing command.
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status, 0);
  EXPECT_THAT(help.error().text, HasSubstr("sealkeep-keys export --yes-print-keys"));
}

TEST(KeysCommandLine, HidesTheKeysGivenAsOperands) {
  std::vector<std::string> args = {"sealkeep-keys", "import", "-d", "/srv", "a2V5LW9uZQ== a2V5LXR3bw=="};
  std::vector<char*> argv;
  // argv points into the strings' own buffers, so writing through argv changes `args`, which the
  // checks below read.
  for (std::string& arg : args) argv.push_back(arg.data());
  auto request = parseKeysCommandLine(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(request);
  hideOperands(*request, argv.data());
  EXPECT_EQ(args[3], "/srv");
  // That is one '*' for each of the operand's 25 characters, its space included, while the option
  // value at index 3 is untouched.
  EXPECT_EQ(args[4], std::string(25, '*'));
}

}  // namespace
}  // namespace sealkeep::keys
