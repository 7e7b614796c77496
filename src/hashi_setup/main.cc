#include <string>
#include <vector>

#include "hashi_setup/options.h"
#include "hashi_setup/sequence.h"

int main(int argc, char** argv) {
  // The run works on copies; the originals, which every local user can
  // read in /proc/PID/cmdline, lose the keys, tokens and secret values.
  std::vector<std::string> args(argv, argv + argc);
  std::vector<const char*> copies;
  for (const std::string& arg : args) copies.push_back(arg.c_str());
  copies.push_back(nullptr);
  sealkeep::hideSecretArguments(argc, argv);
  return sealkeep::runSealkeep(argc, copies.data());
}
